namespace velmarin::BrowserIntegration
{
    BrowserEventDispatcher::BrowserEventDispatcher (BrowserComponent& browserToUse) : browser (browserToUse)
    {
        browser.onMessage = [this] (const juce::var& message) { handleMessage (message); };
    }

    // The browser's callback is left alone: on a rebuild a new dispatcher has already taken it
    // over, and otherwise the browser goes right after us.
    BrowserEventDispatcher::~BrowserEventDispatcher() = default;

    void BrowserEventDispatcher::addEventListener (const juce::String& eventType, NativeFunction callback)
    {
        listeners[eventType].push_back (std::move (callback));
    }

    void BrowserEventDispatcher::handleMessage (const juce::var& message)
    {
        // The browser delivers page messages on the message thread; the native functions rely on it.
        JUCE_ASSERT_MESSAGE_THREAD
        auto* object = message.getDynamicObject();

        if (object == nullptr || ! object->hasProperty ("eventType"))
            return;

        const auto found = listeners.find (object->getProperty ("eventType").toString());

        if (found == listeners.end())
            return;

        // A copy: a callback may add listeners (and so move the vector) while we iterate.
        const auto callbacks = found->second;
        const auto data = object->getProperty ("data");

        for (const auto& callback : callbacks)
            callback (data.clone());
    }

    void BrowserEventDispatcher::emitEvent (const juce::String& eventType, const juce::var& data)
    {
        JUCE_ASSERT_MESSAGE_THREAD
        auto* envelope = new juce::DynamicObject();
        envelope->setProperty ("eventType", eventType);
        envelope->setProperty ("data", data);
        browser.sendMessage (juce::var (envelope));
    }
}
