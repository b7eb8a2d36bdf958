#include "BackgroundProcess.h"
#include "ModelEngine.h"
#include "PluginProcessor.h"

#include <iostream>
#include <thread>

#if ! JUCE_WINDOWS
 #include <time.h>
#endif

namespace
{
    /** The calling thread's own CPU time in nanoseconds, or -1 where the platform has no such
        clock. A system call, not a vDSO read: a fraction of a microsecond, on this thread only. */
    juce::int64 threadCpuNanos() noexcept
    {
#if ! JUCE_WINDOWS
        timespec now {};
        if (clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now) == 0)
            return (juce::int64) now.tv_sec * 1000000000 + (juce::int64) now.tv_nsec;
#endif
        return -1;
    }
}

BackgroundProcess::BackgroundProcess (AurivoxAudioProcessor* p, StreamQueues* liveQueues,
                                      double rate, int size, std::shared_ptr<InferenceJobFence> jobFence)
    : juce::ThreadPoolJob ("BackgroundProcessThread"),
      processor (p),
      queues (liveQueues),
      blockSize (size),
      sampleRate (rate),
      runner (p->getEngine(), p->getModelFailureLog(), size),
      fence (std::move (jobFence))
{
}

BackgroundProcess::~BackgroundProcess() = default;

juce::ThreadPoolJob::JobStatus BackgroundProcess::runJob()
{
    if (shouldExit())
        return jobNeedsRunningAgain;

    while (! shouldExit())
    {
        std::unique_lock<std::mutex> held (fence->mutex);

        // Left behind while inside the model: the processor has gone on without this job.
        if (fence->abandoned)
            break;

        processNextBlock (held);
    }

    return jobHasFinished;
}

bool BackgroundProcess::isPaused() const
{
    const auto& flags = processor->getStreamFlags();
    return flags.preparing || flags.resetPending || shouldExit();
}

void BackgroundProcess::sleepForFractionOfBlock() const
{
    // A posted reset request or block ends the sleep early.
    (void) processor->getInputReady().waitFor ((double) blockSize / sampleRate * 0.1);
}

void BackgroundProcess::passOnBlockSizeRequest()
{
    // The audio thread only raises the request; this thread may allocate, so it queues the change
    // on the update pool. Once per size, again after a second in case a model load replaced it.
    const auto requested = processor->getModelSettings().requestedModelBlockSize.load();
    const auto now = juce::Time::getMillisecondCounter();

    if (requested == passedOnBlockSize && now - passedOnAtMs < 1000)
        return;

    passedOnBlockSize = requested;
    passedOnAtMs = now;
    processor->scheduleModelBlockSizeChange();
}

void BackgroundProcess::processNextBlock (std::unique_lock<std::mutex>& held)
{
    auto& flags = processor->getStreamFlags();

    if (processor->getModelConfigurator().isBlockSizeChangeWanted())
        passOnBlockSizeRequest();

    // Stream reset hand-shake: the audio thread sets processingBlock before it reads
    // resetPending, so with resetPending seen set and processingBlock seen clear, no block
    // is using the queues and any block that starts now leaves them alone.
    if (flags.resetPending)
    {
        if (flags.processingBlock)
            return;

        // The reset also calls into the model: only when nobody is reconfiguring it.
        const auto entry = processor->getModelGate().enter();

        if (! entry)
        {
            sleepForFractionOfBlock();
            return;
        }

        processor->resetStreams();
        flags.resetPending = false;
    }

    if (isPaused())
    {
        // Idle while a model loads, without spinning a core the load needs.
        sleepForFractionOfBlock();
        return;
    }

    bool starved = false;

    for (auto* group : { &queues->input, &queues->params })
        for (auto& queue : *group)
            if (queue->size_approx() < (size_t) blockSize)
                starved = true;

    if (starved)
    {
        // Asleep until the audio thread posts its next block (or a reset): no timer, no spinning.
        // The timeout only bounds how late a request to stop is seen when no audio comes.
        (void) processor->getInputReady().waitFor (idleWaitSeconds);
        return;
    }

    // Whole blocks: one read per queue, straight into the model's input tensors.
    for (size_t i = 0; i < queues->input.size(); ++i)
        queues->input[i]->read (runner.audioRow ((int) i), blockSize);

    for (size_t i = 0; i < queues->params.size(); ++i)
        queues->params[i]->read (runner.parameterRow ((int) i), blockSize);

    if (isPaused())
        return;

    if (processor->getEngine().loaded)
    {
        auto entry = processor->getModelGate().enter();

        if (! entry)
            return;

        // With one LibTorch thread per call (the default) the call runs on this thread alone, so
        // this thread's CPU time is the model's: set against the wall time, it tells a call the
        // machine interrupted from one whose work ran slower.
        const auto startTicks = juce::Time::getHighResolutionTicks();
        const auto startCpu = threadCpuNanos();
        const auto outcome = runner.runModel (*fence, held);
        const auto endCpu = threadCpuNanos();

        if (! outcome)
        {
            entry.abandon();   // left behind inside the call: our place was given back, and the processor is no longer ours to touch
            return;
        }

        auto& diagnostics = processor->getDiagnostics();
        const auto callTicks = juce::Time::getHighResolutionTicks() - startTicks;
        diagnostics.lastModelCallTicks.store (callTicks, std::memory_order_relaxed);
        diagnostics.modelCallTicksTotal.fetch_add (callTicks, std::memory_order_relaxed);
        diagnostics.modelCallCount.fetch_add (1, std::memory_order_relaxed);
        diagnostics.lastModelCallCpuNanos.store (startCpu >= 0 && endCpu >= 0 ? endCpu - startCpu : -1, std::memory_order_relaxed);

        if (! *outcome)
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
    const auto queued = (int64_t) std::max (queues->output[0]->size_approx(), queues->output[1]->size_approx());
    const auto room = std::max<int64_t> (0, (int64_t) queues->output[0]->getCapacity() - queued);

    if (length > room)
    {
        // Not counted as a failed block: the model ran, and what fits is heard.
        if (! reportedOverlongOutput)
            std::cerr << "forward_bt returned more samples than the output can hold; the rest of the block is dropped" << std::endl;
        reportedOverlongOutput = true;
        length = room;
    }

    for (size_t i = 0; i < queues->output.size(); ++i)
        queues->output[i]->write (runner.outputRow ((int) i), (int) length);

    // Hand-over: the queues' stores published the block; this wakes the audio thread if it waits.
    processor->getOutputReady().post();
}
