// A page message through the browser's own entry points into the dispatcher and the native
// functions: an input starting with "juce://" is a navigation (pageAboutToLoad), anything
// else is JSON posted on the message channel (handleWebMessage). The page can name files,
// set parameters and hidden values and choose models; nothing it sends may break the state
// tree, reach outside the data folder or make a reply the page cannot read.

#include "FuzzSupport.h"
#include "RecordingBrowser.h"
#include "SharedConstants.h"

using namespace velmarin::BrowserIntegration;

namespace
{
    struct Bridge
    {
        Bridge()
        {
            client.addNativeFunctions();

            // These two start other programs (the web browser, the file manager) and would do so
            // thousands of times; everything else runs as in the plug-in.
            auto route = browser.onMessage;
            browser.onMessage = [route] (const juce::var& message) {
                if (auto* object = message.getDynamicObject())
                {
                    const auto type = object->getProperty ("eventType").toString();
                    if (type == "Plugin::openBrowser" || type == "Plugin::openResourcesDirectory")
                        return;
                }
                route (message);
            };

            // As after the page's "init": the mirror sends, so its waiting list stays short.
            dispatcher.pageReady = true;
        }

        AurivoxAudioProcessor processor;
        testing_support::RecordingBrowser browser;
        BrowserEventDispatcher dispatcher { browser };
        BrowserIntegrationPluginClient client { dispatcher, processor.parameters, processor.getStateValidator(), APP_DATA_FOLDER.getFullPathName(),
                                                APP_DATA_FOLDER.getChildFile ("Source/PluginEditor.cpp").getFullPathName(), "Plugin" };
    };

    std::unique_ptr<Bridge> bridge;

    void shutdown()
    {
        bridge.reset();
    }
}

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    fuzzing::initialise (argc, argv);
    bridge = std::make_unique<Bridge>();
    fuzzing::settle (bridge->processor);
    fuzzing::shutDownAtExit (shutdown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto text = fuzzing::textFrom (data, size);

    if (text.startsWith ("juce://"))
    {
        if (bridge->browser.pageAboutToLoad (text))
            fuzzing::fail ("a juce:// message was let through as a navigation");
    }
    else
    {
        bridge->browser.handleWebMessage (juce::JSON::parse (text));
    }

    fuzzing::settle (bridge->processor);
    bridge->client.getSynchroniser().timerCallback();

    // Every delivery must reach the page as one readable event.
    for (const auto& message : bridge->browser.messages())
        if (! message.isObject() || ! message["eventType"].isString())
            fuzzing::fail ("a message to the page does not decode as an event: " + juce::JSON::toString (message, true));

    bridge->browser.urls.clear();

    fuzzing::checkStateTree (bridge->processor);
    fuzzing::checkNothingOutsideDataFolder();
    return 0;
}
