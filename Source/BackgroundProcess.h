#pragma once

#include <juce_core/juce_core.h>
#include <torch/script.h>

#include "InferenceJobFence.h"
#include "ModelRunner.h"
#include "StreamBuffers.h"

#include <memory>
#include <mutex>

class AurivoxAudioProcessor;

/**
    The inference job on InferenceJobControl's pool: waits for a whole block of N samples in
    every live input and parameter queue, runs forward_bt on it and queues the result. It sleeps
    while starved and wakes when the audio thread posts inputReady; it posts outputReady for the
    audio thread when the result is queued. It also renews the streams when a reset is asked for
    (the processor's resetStreams), and passes the audio thread's block-size requests on to the
    update pool.

    It is the only consumer of the live input and parameter queues and the only producer of the
    live output queues (the audio thread is the other end of each). It holds the queue groups,
    not the queues, because resetStreams may replace a queue that is too small. It obeys
    `preparing`, `resetPending` and `processingBlock`, and enters the model only through the
    model gate. The only lock it takes is its fence's (InferenceJobFence), which it holds while
    it touches the processor and lets go of for each forward_bt: a model that never returns
    leaves the job behind, never the processor.
*/
class BackgroundProcess : public juce::ThreadPoolJob
{
public:
    BackgroundProcess (AurivoxAudioProcessor* processor, StreamQueues* queues,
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
    StreamQueues* queues;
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
