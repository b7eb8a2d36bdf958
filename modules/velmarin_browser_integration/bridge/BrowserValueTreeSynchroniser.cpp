/*
 * Turns each value tree change into base64 text in stateChanged and queues it under pendingLock.
 * The message-thread timer then hands all queued texts to the dispatcher as one event tagged with
 * treeId, in the order they arrived.
 */
namespace velmarin::BrowserIntegration
{
    BrowserValueTreeSynchroniser::BrowserValueTreeSynchroniser (const juce::ValueTree& tree, const juce::Identifier& id,
                                                                BrowserEventDispatcher& dispatcherToUse)
        : juce::ValueTreeSynchroniser (tree),
          treeId (id.toString()),
          dispatcher (dispatcherToUse)
    {
        startTimer (16);
    }

    BrowserValueTreeSynchroniser::~BrowserValueTreeSynchroniser()
    {
        stopTimer();
    }

    void BrowserValueTreeSynchroniser::stateChanged (const void* encodedChange, size_t encodedChangeSize)
    {
        auto text = juce::Base64::toBase64 (encodedChange, encodedChangeSize);

        const juce::ScopedLock lock (pendingLock);
        pendingChanges.add (std::move (text));
    }

    int BrowserValueTreeSynchroniser::getNumPendingChanges() const
    {
        const juce::ScopedLock lock (pendingLock);
        return pendingChanges.size();
    }

    void BrowserValueTreeSynchroniser::timerCallback()
    {
        // Before the page is ready nothing is dropped: changes keep queuing, and all of them go
        // out in the first batch afterwards.
        if (! dispatcher.pageReady)
            return;

        juce::StringArray changes;
        {
            const juce::ScopedLock lock (pendingLock);
            // Swapping holds the lock only briefly and leaves the queue empty, so emitEvent runs
            // unlocked and writers on other threads never wait for a send.
            changes.swapWith (pendingChanges);
        }

        if (changes.isEmpty())
            return;

        juce::Array<juce::var> texts;
        for (const auto& change : changes)
            texts.add (change);

        auto* data = new juce::DynamicObject();
        data->setProperty ("treeId", treeId);
        data->setProperty ("changes", texts);
        dispatcher.emitEvent ("valueTreeStateChange", juce::var (data));
    }
}
