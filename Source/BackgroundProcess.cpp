#include "BackgroundProcess.h"
#include "PluginProcessor.h"

#include <iostream>
#include <thread>

BackgroundProcess::BackgroundProcess (AurivoxAudioProcessor* p,
                                      QueueGroup* inputs, QueueGroup* outputs, QueueGroup* params,
                                      double rate, int size)
    : juce::ThreadPoolJob ("BackgroundProcessThread"),
      processor (p),
      inputQueues (inputs),
      outputQueues (outputs),
      paramQueues (params),
      blockSize (size),
      sampleRate (rate),
      runner (*p->engine, p->getModelFailureLog(), size)
{
}

BackgroundProcess::~BackgroundProcess() = default;

juce::ThreadPoolJob::JobStatus BackgroundProcess::runJob()
{
    if (shouldExit())
        return jobNeedsRunningAgain;

    while (! shouldExit())
        processNextBlock();

    return jobHasFinished;
}

bool BackgroundProcess::isPaused() const
{
    return processor->preparing || processor->resetPending || shouldExit();
}

void BackgroundProcess::sleepForFractionOfBlock() const
{
    const auto micros = (juce::int64) ((double) blockSize / sampleRate * 0.1 * 1.0e6);
    std::this_thread::sleep_for (std::chrono::microseconds (micros));
}

void BackgroundProcess::passOnBlockSizeRequest()
{
    // The audio thread only raises the request; this thread may allocate, so it queues the change
    // on the update pool. Once per size, again after a second in case a model load replaced it.
    const auto requested = processor->requestedModelBlockSize.load();
    const auto now = juce::Time::getMillisecondCounter();

    if (requested == passedOnBlockSize && now - passedOnAtMs < 1000)
        return;

    passedOnBlockSize = requested;
    passedOnAtMs = now;
    processor->scheduleModelBlockSizeChange();
}

void BackgroundProcess::processNextBlock()
{
    if (processor->isModelBlockSizeChangeWanted())
        passOnBlockSizeRequest();

    // Stream reset hand-shake: the audio thread sets processingBlock before it reads
    // resetPending, so with resetPending seen set and processingBlock seen clear, no block
    // is using the queues and any block that starts now leaves them alone.
    if (processor->resetPending)
    {
        if (processor->processingBlock)
            return;

        // The reset also calls into the model: only when nobody is reconfiguring it.
        if (! processor->tryEnterModel())
        {
            sleepForFractionOfBlock();
            return;
        }

        processor->resetStreams();
        processor->resetPending = false;
        processor->leaveModel();
    }

    if (isPaused())
    {
        // Idle while a model loads, without spinning a core the load needs.
        sleepForFractionOfBlock();
        return;
    }

    bool starved = false;

    for (auto* group : { inputQueues, paramQueues })
        for (auto& queue : *group)
            if (queue->size_approx() < (size_t) blockSize)
                starved = true;

    if (! starved)
    {
        for (size_t i = 0; i < inputQueues->size(); ++i)
        {
            auto* row = runner.audioRow ((int) i);
            for (int j = 0; j < blockSize; ++j)
            {
                float sample = 0.0f;
                row[j] = (*inputQueues)[i]->try_dequeue (sample) ? sample : 0.0f;
            }
        }

        for (size_t i = 0; i < paramQueues->size(); ++i)
        {
            auto* row = runner.parameterRow ((int) i);
            for (int j = 0; j < blockSize; ++j)
            {
                float value = 0.0f;
                row[j] = (*paramQueues)[i]->try_dequeue (value) ? value : 0.0f;
            }
        }
    }

    if (isPaused())
        return;

    if (starved)
    {
        sleepForFractionOfBlock();
        return;
    }

    if (isPaused())
        return;

    if (processor->engine->loaded)
    {
        if (! processor->tryEnterModel())
            return;

        const auto hasOutput = runner.runModel();
        processor->leaveModel();

        if (! hasOutput)
            return;   // the model returned None: this block yields no output
    }
    else
    {
        runner.useSilenceWithoutModel();
    }

    if (isPaused())
        return;

    // All the samples a model returns are output, up to what the queues hold: a model returning
    // far more than it is given would otherwise grow them, and the delay through them, for as
    // long as it stays loaded. Seen from this end a queue's size is never below the truth.
    auto length = (int64_t) runner.outputLength();
    const auto queued = (int64_t) std::max ((*outputQueues)[0]->size_approx(), (*outputQueues)[1]->size_approx());
    const auto room = std::max<int64_t> (0, AurivoxAudioProcessor::queueCapacity - queued);

    if (length > room)
    {
        // Not counted as a failed block: the model ran, and what fits is heard.
        if (! reportedOverlongOutput)
            std::cerr << "forward_bt returned more samples than the output can hold; the rest of the block is dropped" << std::endl;
        reportedOverlongOutput = true;
        length = room;
    }

    for (size_t i = 0; i < outputQueues->size(); ++i)
    {
        const auto* row = runner.outputRow ((int) i);
        auto& queue = *(*outputQueues)[i];

        for (int64_t j = 0; j < length; ++j)
            queue.enqueue (row[j]);
    }
}
