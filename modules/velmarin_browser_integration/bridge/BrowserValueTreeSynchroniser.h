#pragma once

namespace velmarin::BrowserIntegration
{
    class BrowserEventDispatcher;

    /**
        Mirrors a value tree into the page: every change arrives as JUCE's change blob, is kept
        as base64 text, and a 16 ms timer sends all waiting changes in one "valueTreeStateChange"
        event once the page has said it is ready.

        Changes can come from any thread that writes the tree (the engine-update job writes
        hidden values), so the waiting list is guarded by a lock, held only to append and to
        swap the list out; the timer runs on the message thread.
    */
    class BrowserValueTreeSynchroniser : public juce::ValueTreeSynchroniser,
                                         private juce::Timer
    {
    public:
        BrowserValueTreeSynchroniser (const juce::ValueTree& tree, const juce::Identifier& treeId,
                                      BrowserEventDispatcher& dispatcher);
        ~BrowserValueTreeSynchroniser() override;

        void stateChanged (const void* encodedChange, size_t encodedChangeSize) override;

        /** One tick of the timer (public so tests can drive it). */
        void timerCallback() override;

        int getNumPendingChanges() const;

    private:
        const juce::String treeId;
        juce::StringArray pendingChanges;
        juce::CriticalSection pendingLock;
        BrowserEventDispatcher& dispatcher;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrowserValueTreeSynchroniser)
    };
}
