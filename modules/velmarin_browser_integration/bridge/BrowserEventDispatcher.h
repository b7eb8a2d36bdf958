#pragma once

namespace velmarin::BrowserIntegration
{
    /**
        The one router between the page and native code: page messages go to the callbacks
        added for their "eventType" with their "data"; native events go to the page wrapped in
        the {"eventType", "data"} envelope. Message thread only, apart from pageReady.
    */
    class BrowserEventDispatcher
    {
    public:
        explicit BrowserEventDispatcher (BrowserComponent& browser);
        ~BrowserEventDispatcher();

        /** Appends a callback for an eventType; the same callback added twice runs twice. */
        void addEventListener (const juce::String& eventType, NativeFunction callback);

        void handleMessage (const juce::var& message);

        /** Sends {"eventType": eventType, "data": data} to the page; never waits, never checks pageReady. */
        void emitEvent (const juce::String& eventType, const juce::var& data);

        /** Set once the page has called "init" as ready; read by the mirror and the editor. */
        std::atomic<bool> pageReady { false };

    private:
        std::unordered_map<juce::String, std::vector<NativeFunction>> listeners;
        BrowserComponent& browser;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrowserEventDispatcher)
    };
}
