#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <velmarin_browser_integration/velmarin_browser_integration.h>

#include "EngineStatusReport.h"

class AurivoxAudioProcessor;
class ParameterManager;

/**
    The plug-in window: the web page in a browser at a fixed 0.92 aspect ratio, wired to the
    processor's parameter state through the bridge. It also forwards the model-loading state
    and the model's metadata to the page as events.

    Message thread only. The engine-update job's writes of the two forwarded values reach the
    tree on the message thread too; valueTreePropertyChanged still only posts, so a write from
    any other thread cannot touch the editor or its dispatcher.
*/
class AurivoxAudioProcessorEditor : public juce::AudioProcessorEditor,
                                    public juce::ValueTree::Listener
{
public:
    AurivoxAudioProcessorEditor (AurivoxAudioProcessor&, ParameterManager&);
    ~AurivoxAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeRedirected (juce::ValueTree& tree) override;

    velmarin::BrowserIntegration::BrowserEventDispatcher& getDispatcher() noexcept { return *dispatcher; }
    velmarin::BrowserIntegration::BrowserComponent& getBrowser() noexcept { return *browser; }
    velmarin::BrowserIntegration::BrowserIntegrationPluginClient& getPluginClient() noexcept { return *pluginClient; }

    /** The browser the editor shows; tests substitute one that records instead of navigating. */
    using BrowserFactory = std::function<std::unique_ptr<velmarin::BrowserIntegration::BrowserComponent> (const juce::WebBrowserComponent::Options&)>;
    static void setBrowserFactoryForTesting (BrowserFactory factory);

    static constexpr int initialWidth = 690, initialHeight = 750;
    static constexpr int minimumWidth = 345, minimumHeight = 375;
    static constexpr double aspectRatio = 0.92;

private:
    void buildBridge();
    void forwardToPage (const juce::String& eventType, const juce::var& value);
    void pageProcessEnded (const juce::String& reason);

    ParameterManager& parameterManager;
    AurivoxAudioProcessor& audioProcessor;
    EngineStatusReport engineStatus;   // the page's status line; read on the message thread
    juce::WebBrowserComponent::Options webViewPreferences;
    std::unique_ptr<velmarin::BrowserIntegration::BrowserIntegrationPluginClient> pluginClient;
    std::unique_ptr<velmarin::BrowserIntegration::BrowserComponent> browser;
    std::unique_ptr<velmarin::BrowserIntegration::BrowserEventDispatcher> dispatcher;
    int pageEndsInARow = 0;
    juce::uint32 lastPageEnd = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AurivoxAudioProcessorEditor)
};
