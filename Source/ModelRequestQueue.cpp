#include "ModelRequestQueue.h"

#include <algorithm>

std::vector<ModelRequest> ModelRequestQueue::add (const juce::File& folder, const juce::String& relativePath, bool applyModelDefaults)
{
    const std::lock_guard<std::mutex> held (lock);

    unfinished.push_back ({ folder, relativePath, applyModelDefaults, ++count });
    awaitedRestore = applyModelDefaults ? 0 : count;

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

    settledRequest = std::max (settledRequest.load(), serial);
}
