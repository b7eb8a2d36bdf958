#pragma once

#include <juce_core/juce_core.h>
#include <torch/script.h>

#include "SampleQueue.h"

class AurivoxAudioProcessor;

/**
    The inference job on the processor's backgroundPool: waits for a whole block of N
    samples in every input and parameter queue, runs forward_bt on it and queues the result.

    It is the only consumer of the input and parameter queues and the only producer of the
    output queues (the audio thread is the other end of each). It holds pointers to the
    processor's queue vectors, not to the queues, because resetStreams replaces the queues.
    It takes no lock; it obeys `preparing`, `resetPending` and `processingBlock`, and enters
    the model only through the processor's gate.
*/
class BackgroundProcess : public juce::ThreadPoolJob
{
public:
    using QueueGroup = std::vector<std::unique_ptr<SampleQueue>>;

    BackgroundProcess (AurivoxAudioProcessor* processor,
                       QueueGroup* inputQueues, QueueGroup* outputQueues, QueueGroup* paramQueues,
                       double sampleRate, int blockSize);
    ~BackgroundProcess() override;

    JobStatus runJob() override;

    /** One pass: a pending stream reset, or one block in and out, or a short sleep. */
    void processNextBlock();

    bool isPaused() const;

private:
    void sleepForFractionOfBlock() const;
    /** False when the model returned None, so this pass queues nothing. */
    bool runModel();
    void reportModelFailure (const juce::String& details);

    AurivoxAudioProcessor* processor;
    QueueGroup* inputQueues;
    QueueGroup* outputQueues;
    QueueGroup* paramQueues;
    at::Tensor inferenceOutput;
    std::vector<c10::IValue> inferenceInputs;
    int blockSize;
    double sampleRate;
    std::vector<float*> inputRows;
    std::vector<float*> paramRows;

    bool modelHasRun = false;
    int outputGeneration = 0;   // the engine's load whose model produced inferenceOutput
    int reportedGeneration = 0;
    int failuresSinceReport = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BackgroundProcess)
};
