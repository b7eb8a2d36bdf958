/*
 * Wires a processor's parameter state to a RecordingBrowser through the dispatcher and the plug-in
 * client, so tests can post page calls and read what came back. object and call build the var a
 * page posts, an object with eventType "Plugin::<function>" and data; fromPage hands it to the
 * browser, and replies gathers the data of each message sent back under "Plugin::<uid>".
 */
#pragma once

#include "ProcessorHarness.h"
#include "RecordingBrowser.h"

namespace testing_support
{
    inline juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        /* The var takes reference-counted ownership of the new DynamicObject, so nothing here
           deletes it. */
        auto* o = new juce::DynamicObject();
        for (const auto& [name, value] : members)
            o->setProperty (name, value);
        return juce::var (o);
    }

    inline juce::var call (const juce::String& function, const juce::var& data)
    {
        return object ({ { "eventType", "Plugin::" + function }, { "data", data } });
    }

    /** A processor's state wired to a recording page, as the editor wires it. */
    struct Bridge
    {
        Bridge()
        {
            /* Registered in the constructor, so the first fromPage of any test already finds the
               client's functions. */
            client.addNativeFunctions();
        }

        /** The reply texts sent for a uid. */
        std::vector<juce::String> replies (const juce::String& uid) const
        {
            std::vector<juce::String> texts;
            for (const auto& message : browser.messagesOfType ("Plugin::" + uid))
                texts.push_back (message["data"].toString());
            return texts;
        }

        juce::String lastReply (const juce::String& uid) const
        {
            const auto all = replies (uid);
            /* A readable placeholder instead of back() on an empty vector, so a test comparing
               replies fails with text rather than undefined behaviour. */
            return all.empty() ? juce::String ("<no reply>") : all.back();
        }

        void fromPage (const juce::String& function, const juce::var& data) { browser.postFromPage (call (function, data)); }

        /* Members are built in declaration order: the dispatcher needs the browser, and the client
           needs the processor's parameters and the dispatcher, so this order must stay. */
        AurivoxAudioProcessor processor;
        RecordingBrowser browser;
        velmarin::BrowserIntegration::BrowserEventDispatcher dispatcher { browser };
        velmarin::BrowserIntegration::BrowserIntegrationPluginClient client { dispatcher, processor.parameters, processor.getStateValidator(), APP_DATA_FOLDER.getFullPathName(),
                                                                              APP_DATA_FOLDER.getChildFile ("Source/PluginEditor.cpp").getFullPathName(), "Plugin" };
        juce::File dataFolder { APP_DATA_FOLDER };
    };
}
