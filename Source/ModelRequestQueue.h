#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <vector>

/** One request for a model: `relativePath` below `folder` (an empty path asks for nothing). */
struct ModelRequest
{
    juce::File folder;
    juce::String relativePath;
    bool applyModelDefaults = false;
    int serial = 0;   // the order of requests, to settle them in order
};

/**
    The model requests no engine-update job has finished yet, newest last. A job carries all of
    them: a request whose job was replaced before it loaded is not lost, and if the newest file
    does not load, the newest request that does is the one that plays.

    It also tells a render whether to wait: a restore (a request that keeps the restored
    parameter values) is awaited until a job has settled it.

    Any thread: the message thread (or a restoring thread) adds, the update job settles, the
    host's rendering thread asks. One lock inside; never taken on the real-time audio thread.
*/
class ModelRequestQueue
{
public:
    /** Adds a request and returns every unfinished one, newest last, for the job that replaces any waiting one. */
    std::vector<ModelRequest> add (const juce::File& folder, const juce::String& relativePath, bool applyModelDefaults);

    /** A job has finished with the requests up to `serial`. */
    void settle (int serial);

    /** Whether the newest request is a restore that no job has settled yet. Lock-free. */
    bool isRestoreAwaited() const noexcept { return awaitedRestore.load() > settledRequest.load(); }

    /** Waits, polling, until no restore is awaited or `timeoutMs` has passed; true when none is.
        Never on the real-time audio thread: a rendering or a host's own thread. */
    bool waitWhileRestoreAwaited (double timeoutMs) const;

    /** How many requests a job carries at most; older ones are forgotten. */
    static constexpr size_t maxUnfinished = 8;

private:
    std::mutex lock;
    std::vector<ModelRequest> unfinished;
    int count = 0;
    std::atomic<int> awaitedRestore { 0 }, settledRequest { 0 };
};
