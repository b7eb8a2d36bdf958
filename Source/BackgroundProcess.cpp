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
      sampleRate (rate)
{
    inferenceOutput = at::zeros ({ 2, blockSize });
    inferenceInputs = { at::zeros ({ 2, blockSize }), at::zeros ({ 4, blockSize }) };

    // Rows of contiguous tensors: dequeuing through these pointers fills the tensors in place.
    auto audio = inferenceInputs[0].toTensor();
    auto parameters = inferenceInputs[1].toTensor();

    for (size_t i = 0; i < inputQueues->size(); ++i)
        inputRows.push_back (audio[(int64_t) i].contiguous().data_ptr<float>());
    for (size_t i = 0; i < paramQueues->size(); ++i)
        paramRows.push_back (parameters[(int64_t) i].contiguous().data_ptr<float>());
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

void BackgroundProcess::processNextBlock()
{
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
            for (int j = 0; j < blockSize; ++j)
            {
                float sample = 0.0f;
                inputRows[i][j] = (*inputQueues)[i]->try_dequeue (sample) ? sample : 0.0f;
            }

        for (size_t i = 0; i < paramQueues->size(); ++i)
            for (int j = 0; j < blockSize; ++j)
            {
                float value = 0.0f;
                paramRows[i][j] = (*paramQueues)[i]->try_dequeue (value) ? value : 0.0f;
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

        // A failing model repeats its own previous block, never one an earlier model left
        // behind: that block would otherwise loop for as long as the new model fails.
        if (modelHasRun && processor->engine->loadGeneration.load() != outputGeneration)
        {
            inferenceOutput = at::zeros ({ 2, blockSize });
            modelHasRun = false;
        }

        const auto hasOutput = runModel();
        processor->leaveModel();

        if (! hasOutput)
            return;   // the model returned None: this block yields no output
    }
    else if (modelHasRun)
    {
        // No model (a load failed): silence, not the last block the old model left behind,
        // which would otherwise loop for as long as no model is loaded.
        inferenceOutput = at::zeros ({ 2, blockSize });
        modelHasRun = false;
    }

    if (isPaused())
        return;

    // All the samples a model returns are output, up to what the queues hold: a model returning
    // far more than it is given would otherwise grow them, and the delay through them, for as
    // long as it stays loaded. Seen from this end a queue's size is never below the truth.
    auto length = inferenceOutput.size (1);
    const auto queued = (int64_t) std::max ((*outputQueues)[0]->size_approx(), (*outputQueues)[1]->size_approx());
    const auto room = std::max<int64_t> (0, AurivoxAudioProcessor::queueCapacity - queued);

    if (length > room)
    {
        reportModelFailure ("forward_bt returned more samples than the output can hold; the rest of the block is dropped");
        length = room;
    }

    for (size_t i = 0; i < outputQueues->size(); ++i)
    {
        const auto* row = inferenceOutput[(int64_t) i].data_ptr<float>();
        auto& queue = *(*outputQueues)[i];

        for (int64_t j = 0; j < length; ++j)
            queue.enqueue (row[j]);
    }
}

bool BackgroundProcess::runModel()
{
    try
    {
        c10::InferenceMode guard;
        auto result = processor->engine->forward (inferenceInputs);

        if (result.isNone())
        {
            // A fresh buffer: the previous one may be a tensor the model still owns.
            inferenceOutput = at::zeros ({ 2, blockSize });
            return false;
        }

        auto tensor = result.toTensor();

        if (const auto* problem = ModelEngine::describeUnusableOutput (tensor))
        {
            reportModelFailure (juce::String (problem) + "; the previous output is repeated");
            return true;
        }

        inferenceOutput = tensor;   // adopted, not copied
        modelHasRun = true;
        outputGeneration = processor->engine->loadGeneration.load();
    }
    catch (const c10::Error& e)
    {
        reportModelFailure (juce::String (e.what()) + "\n" + e.msg() + "\nerror running the model");
    }
    catch (const std::exception& e)
    {
        reportModelFailure (juce::String (e.what()) + "\nerror running the model");
    }

    return true;   // after a failure the previous output is queued again
}

void BackgroundProcess::reportModelFailure (const juce::String& details)
{
    // A model that fails on every block would write hundreds of lines a second: report the
    // first failure of each loaded model, then a count every thousand failures.
    const auto generation = processor->engine->loadGeneration.load();

    if (generation != reportedGeneration)
    {
        reportedGeneration = generation;
        failuresSinceReport = 0;
        std::cerr << details << std::endl;
        return;
    }

    if (++failuresSinceReport % 1000 == 0)
        std::cerr << "the model failed " << failuresSinceReport << " more times; last: " << details << std::endl;
}
