#pragma once

#include <juce_core/juce_core.h>
#include <torch/script.h>

#include "InferenceJobFence.h"
#include "ModelRunner.h"
#include "SampleQueue.h"

#include <memory>
#include <mutex>

class AurivoxAudioProcessor;

/**
    The inference job on the processor's backgroundPool: waits for a whole block of N
    samples in every input and parameter queue, runs forward_bt on it and queues the result.
    It sleeps while starved and wakes when the audio thread posts inputReady; it posts
    outputReady for the audio thread when the result is queued.

    It is the only consumer of the input and parameter queues and the only producer of the
    output queues (the audio thread is the other end of each). It holds pointers to the
    processor's queue vectors, not to the queues, because resetStreams replaces the queues.
    It obeys `preparing`, `resetPending` and `processingBlock`, and enters the model only
    through the processor's gate. The only lock it takes is its fence's (InferenceJobFence),
    which it holds while it touches the processor and lets go of for each forward_bt: a model
    that never returns leaves the job behind, never the processor.
*/
class BackgroundProcess : public juce::ThreadPoolJob
{
public:
    using QueueGroup = std::vector<std::unique_ptr<SampleQueue>>;

    BackgroundProcess (AurivoxAudioProcessor* processor,
                       QueueGroup* inputQueues, QueueGroup* outputQueues, QueueGroup* paramQueues,
                       double sampleRate, int blockSize, std::shared_ptr<InferenceJobFence> fence);
    ~BackgroundProcess() override;

    JobStatus runJob() override;

    /** One pass: a pending stream reset, or one block in and out, or a sleep until the audio
        thread posts inputReady. `held` is the fence's lock, held on entry and on return. */
    void processNextBlock (std::unique_lock<std::mutex>& held);

    bool isPaused() const;

private:
    void sleepForFractionOfBlock() const;
    void passOnBlockSizeRequest();

    AurivoxAudioProcessor* processor;
    QueueGroup* inputQueues;
    QueueGroup* outputQueues;
    QueueGroup* paramQueues;
    int blockSize;
    double sampleRate;
    ModelRunner runner;
    std::shared_ptr<InferenceJobFence> fence;
    bool reportedOverlongOutput = false;
    static constexpr double idleWaitSeconds = 0.01;
    int passedOnBlockSize = 0;
    juce::uint32 passedOnAtMs = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BackgroundProcess)
};
