/*
 * The list of unfinished requests changes only under the lock: add appends with a new serial, and
 * settle drops every request up to a serial. The atomics awaitedRestore and settledRequest let the
 * restore checks run without the lock.
 */
#include "ModelRequestQueue.h"

#include <algorithm>
#include <chrono>
#include <thread>

std::vector<ModelRequest> ModelRequestQueue::add (const juce::File& folder, const juce::String& relativePath, bool applyModelDefaults)
{
    const std::lock_guard<std::mutex> held (lock);

    unfinished.push_back ({ folder, relativePath, applyModelDefaults, ++count });
    // A request that applies defaults clears any awaited restore; a restore awaits its own serial,
    // for example serial 5 while settledRequest is still 4.
    awaitedRestore = applyModelDefaults ? 0 : count;

    // A ninth unfinished request pushes out the oldest.
    if (unfinished.size() > maxUnfinished)
        unfinished.erase (unfinished.begin());

    return unfinished;
}

void ModelRequestQueue::settle (int serial)
{
    const std::lock_guard<std::mutex> held (lock);

    unfinished.erase (std::remove_if (unfinished.begin(), unfinished.end(),
                                      [serial] (const auto& request) { return request.serial <= serial; }),
                      unfinished.end());

    // max keeps settledRequest from moving back when an older serial settles late.
    settledRequest = std::max (settledRequest.load(), serial);
}

bool ModelRequestQueue::waitWhileRestoreAwaited (double timeoutMs) const
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (isRestoreAwaited())
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}
