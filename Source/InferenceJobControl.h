#pragma once

#include "InferenceJobFence.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

/**
    Owns the inference job's one-thread pool and replaces the job: a new job for new settings,
    stopped on closing, and left behind (with its pool) when it is inside a forward_bt that does
    not return. jobLock serialises the replacements; it is never taken on the audio thread.

    The job itself (BackgroundProcess) is made by the owner's factory, which hands it the fence
    it shares with this control: once the fence says `abandoned`, the job touches nothing of the
    processor's again.
*/
class InferenceJobControl
{
public:
    /** Makes a job for a sample rate and model block size, with the fence it shares with this control. */
    using JobFactory = std::function<juce::ThreadPoolJob*(double sampleRate, int modelBlockSize, std::shared_ptr<InferenceJobFence>)>;
    /** Called under jobLock when a job is left behind inside the model: give its place in the
        model gate back and fail the model. */
    using LeftBehindHandler = std::function<void (bool wasInsideGate)>;

    InferenceJobControl (JobFactory makeJob, LeftBehindHandler onLeftBehind);
    ~InferenceJobControl();

    /** Stops the running job (leaving it behind after `stopWaitMs` if it is stuck inside the
        model) and starts a new one for the rate and model block size. Any thread but the audio thread. */
    void restart (double sampleRate, int modelBlockSize, int stopWaitMs);

    /** When the running job has been inside the model past its time: leaves it behind and
        returns true. */
    bool leaveBehindIfInsideModel();

    /** Stops the job for good; a job stuck inside the model after `waitMs` is left behind. */
    void shutDown (int waitMs);

private:
    void stop (int waitMs);
    void leaveBehind();

    JobFactory makeJob;
    LeftBehindHandler onLeftBehind;
    juce::CriticalSection jobLock;
    std::unique_ptr<juce::ThreadPool> pool;
    /** The running job's fence (under jobLock). */
    std::shared_ptr<InferenceJobFence> fence;
};
