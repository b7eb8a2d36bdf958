#include "InferenceJobControl.h"

InferenceJobControl::InferenceJobControl (JobFactory factory, LeftBehindHandler handler)
    : makeJob (std::move (factory)),
      onLeftBehind (std::move (handler)),
      pool (std::make_unique<juce::ThreadPool> (1))
{
}

// The owner shuts the job down first (shutDown), while what the left-behind handler touches is alive.
InferenceJobControl::~InferenceJobControl() = default;

void InferenceJobControl::restart (double sampleRate, int modelBlockSize, int stopWaitMs)
{
    const juce::ScopedLock held (jobLock);

    if (pool == nullptr)
        return;

    stop (stopWaitMs);
    fence = std::make_shared<InferenceJobFence>();
    pool->addJob (makeJob (sampleRate, modelBlockSize, fence), true);
}

bool InferenceJobControl::leaveBehindIfInsideModel()
{
    const juce::ScopedLock held (jobLock);

    if (fence == nullptr)
        return false;

    {
        const std::lock_guard<std::mutex> fenceLock (fence->mutex);
        if (! fence->insideModel)
            return false;
    }

    leaveBehind();
    return true;
}

void InferenceJobControl::shutDown (int waitMs)
{
    const juce::ScopedLock held (jobLock);

    if (pool == nullptr)
        return;

    stop (waitMs);
    pool.reset();
}

void InferenceJobControl::stop (int waitMs)
{
    // Under jobLock. A job between two blocks stops within a block's time; one that does not
    // stop within `waitMs` is inside a forward_bt that does not return.
    if (pool == nullptr || pool->removeAllJobs (true, waitMs))
        return;

    leaveBehind();
}

void InferenceJobControl::leaveBehind()
{
    // Under jobLock. Hand-over through the job's fence: once `abandoned` is set under its lock,
    // the job touches nothing of ours again, and its place in the model gate is ours to give back.
    auto wasInsideGate = false;

    if (fence != nullptr)
    {
        const std::lock_guard<std::mutex> fenceLock (fence->mutex);
        fence->abandoned = true;
        wasInsideGate = fence->insideModel;
    }

    // The pool's thread is inside the model, perhaps for ever: the pool and the job stay with it
    // (destroying the pool would kill the thread inside LibTorch). Later jobs get a new pool.
    (void) pool.release();
    pool = std::make_unique<juce::ThreadPool> (1);

    onLeftBehind (wasInsideGate);
}
