#include "ModelCallThread.h"

#include <condition_variable>
#include <mutex>
#include <thread>

struct ModelCallThread::Shared
{
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> pending;   // the call handed over, until the thread takes it
    bool closing = false;            // the owner is gone: end once idle
    long long started = 0, finished = 0;
};

ModelCallThread::ModelCallThread()
    : shared (std::make_shared<Shared>())
{
    // Detached: the owner never waits for this thread, which may be inside a call that does not
    // end. It holds the shared state itself, so the state outlives the owner as long as needed.
    std::thread ([state = shared] {
        std::unique_lock<std::mutex> lock (state->mutex);

        for (;;)
        {
            state->changed.wait (lock, [&] { return state->pending != nullptr || state->closing; });

            if (state->pending == nullptr)
                return;   // closing, and idle

            auto call = std::move (state->pending);
            state->pending = nullptr;
            ++state->started;
            lock.unlock();

            call();
            call = nullptr;   // what the closure holds (a module, say) goes before the caller hears

            lock.lock();
            ++state->finished;
            state->changed.notify_all();
        }
    }).detach();
}

ModelCallThread::~ModelCallThread()
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    shared->closing = true;
    shared->changed.notify_all();
}

ModelCallThread::Outcome ModelCallThread::run (std::function<void()> call, std::chrono::milliseconds timeout,
                                               const std::function<bool()>& giveUp)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock (shared->mutex);

    // Still inside an earlier call that its caller stopped waiting for: this thread is lost.
    if (shared->pending != nullptr || shared->started != shared->finished)
        return Outcome::timedOut;

    const auto ticket = shared->finished + 1;
    shared->pending = std::move (call);
    shared->changed.notify_all();

    // Checked in slices, so that giving up is seen within a few milliseconds.
    constexpr auto slice = std::chrono::milliseconds (5);

    while (shared->finished < ticket)
    {
        const auto now = std::chrono::steady_clock::now();

        if (now >= deadline)
            return Outcome::timedOut;

        if (giveUp != nullptr)
        {
            lock.unlock();
            const auto stop = giveUp();
            lock.lock();

            if (stop)
                return Outcome::gaveUp;
        }

        shared->changed.wait_until (lock, std::min (deadline, now + slice), [&] { return shared->finished >= ticket; });
    }

    return Outcome::returned;
}
