#pragma once

#include <chrono>
#include <functional>
#include <memory>

/**
    A thread of its own for a model's calls, so that the thread that asks for a call can stop
    waiting for it. A model is a program and may never return; the thread inside such a call is
    lost, but the caller is not: it waits until the call returns, its deadline passes or it is
    told to give up, whichever comes first.

    The thread shares only what the call's closure holds (shared pointers to the module and to
    the result) and its own queue state: once a caller has stopped waiting, nothing of the
    caller's is touched when the call at last returns. Destroying this object lets an idle
    thread end and leaves a busy one to end after its call; it never waits for the thread.

    One caller at a time (the model gate keeps model calls to one thread at a time).
*/
class ModelCallThread
{
public:
    ModelCallThread();
    ~ModelCallThread();

    enum class Outcome
    {
        returned,   // the call ran to its end (it may have thrown inside; the closure catches)
        timedOut,   // the deadline passed first: the call may still be running on this thread
        gaveUp      // the caller's giveUp() said so first: likewise
    };

    /** Runs `call` on this object's thread and waits for it, at most `timeout`, checking
        `giveUp` (when given) every few milliseconds. After any outcome but `returned` this
        thread is lost to the call: the owner should make a new ModelCallThread for later calls. */
    Outcome run (std::function<void()> call, std::chrono::milliseconds timeout, const std::function<bool()>& giveUp = {});

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};
