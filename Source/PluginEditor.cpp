#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "SharedConstants.h"

using namespace velmarin::BrowserIntegration;

namespace
{
    AurivoxAudioProcessorEditor::BrowserFactory& browserFactory()
    {
        static AurivoxAudioProcessorEditor::BrowserFactory factory;
        return factory;
    }

    juce::WebBrowserComponent::Options makeWebViewPreferences()
    {
        const auto loader = juce::JUCEApplicationBase::isStandaloneApp() ? STANDALONE_WEBVIEW2_LOADER : PLUGIN_WEBVIEW2_LOADER;

        return juce::WebBrowserComponent::Options {}
#if JUCE_WINDOWS
            .withBackend (juce::WebBrowserComponent::Options::Backend::webview2)
#endif
            .withKeepPageLoadedWhenBrowserIsHidden()
            .withWinWebView2Options (juce::WebBrowserComponent::Options::WinWebView2 {}
                                         .withUserDataFolder (APP_DATA_FOLDER)
                                         .withDLLLocation (loader));
    }
}

void AurivoxAudioProcessorEditor::setBrowserFactoryForTesting (BrowserFactory factory)
{
    browserFactory() = std::move (factory);
}

AurivoxAudioProcessorEditor::AurivoxAudioProcessorEditor (AurivoxAudioProcessor& owner, ParameterManager& manager)
    : AudioProcessorEditor (owner),
      parameterManager (manager),
      audioProcessor (owner),
      engineStatus (owner),
      webViewPreferences (makeWebViewPreferences())
{
    JUCE_ASSERT_MESSAGE_THREAD
    browser = browserFactory() ? browserFactory() (webViewPreferences)
                               : std::make_unique<BrowserComponent> (webViewPreferences);
    browser->onPageProcessEnded = [this] (const juce::String& reason) { pageProcessEnded (reason); };

    // The bridge before the page: the page may speak at once, and a browser that cannot start
    // reports it from loadPage (the LV2 build's description helper makes an editor with no
    // browser program beside it).
    buildBridge();
    browser->loadPage();
    addAndMakeVisible (*browser);

    parameterManager.state.addListener (this);

    getConstrainer()->setMinimumSize (minimumWidth, minimumHeight);
    getConstrainer()->setFixedAspectRatio (aspectRatio);
    setSize (initialWidth, initialHeight);
    setResizable (true, true);
}

AurivoxAudioProcessorEditor::~AurivoxAudioProcessorEditor()
{
    JUCE_ASSERT_MESSAGE_THREAD
    parameterManager.state.removeListener (this);
}

void AurivoxAudioProcessorEditor::buildBridge()
{
    JUCE_ASSERT_MESSAGE_THREAD
    // The dispatcher first: from then on it receives every page message. The old client (on a
    // rebuild) goes before the new one is made, so only one mirror watches the tree.
    dispatcher = std::make_unique<BrowserEventDispatcher> (*browser);
    pluginClient.reset();
    pluginClient = std::make_unique<BrowserIntegrationPluginClient> (*dispatcher, parameterManager, audioProcessor.getStateValidator(),
                                                                     APP_DATA_FOLDER.getFullPathName(),
                                                                     juce::String (AURIVOX_EDITOR_SOURCE_FILE), "Plugin");
    pluginClient->addNativeFunctions();
    pluginClient->setEngineStatusSource ([this] { return engineStatus.next(); });
}

void AurivoxAudioProcessorEditor::pageProcessEnded (const juce::String& reason)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // The page is gone with its state; the reloaded one says "init" and gets the whole tree
    // (values, model metadata, loading flag) again. Until then nothing is sent to it.
    if (dispatcher != nullptr)
        dispatcher->pageReady = false;

    // A page that dies again soon after each reload is reloaded less and less often, so a
    // fault that kills it at once cannot keep this thread and the helper busy.
    const auto now = juce::Time::getMillisecondCounter();
    pageEndsInARow = now - lastPageEnd < 30000 ? pageEndsInARow + 1 : 1;
    lastPageEnd = now;
    const auto delayMs = pageEndsInARow <= 1 ? 0 : juce::jmin (30000, 1000 << juce::jmin (pageEndsInARow - 2, 5));

    audioProcessor.getLogger().logMessage (reason + "; reloading the interface"
                                           + (delayMs > 0 ? " in " + juce::String (delayMs / 1000) + " s" : juce::String()));

    juce::Timer::callAfterDelay (delayMs, [editor = juce::Component::SafePointer<AurivoxAudioProcessorEditor> (this)] {
        if (editor != nullptr)
            editor->browser->loadPage();
    });
}

void AurivoxAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff000000));
}

void AurivoxAudioProcessorEditor::resized()
{
    browser->setBounds (getLocalBounds());
}

void AurivoxAudioProcessorEditor::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier&)
{
    const auto id = tree.getProperty ("id", "invalid").toString();

    if (id == IS_MODEL_LOADING)
    {
        const auto value = tree.getProperty ("value", "invalid");
        if (value.isBool())
            forwardToPage (IS_MODEL_LOADING, value);
    }
    else if (id == MODEL_METADATA)
    {
        const auto value = tree.getProperty ("value", "invalid");
        if (value.isString())
            forwardToPage (MODEL_METADATA, value);
    }
}

void AurivoxAudioProcessorEditor::forwardToPage (const juce::String& eventType, const juce::var& value)
{
    // Nothing of the editor is touched here, whichever thread wrote the value: the message
    // thread checks that the editor still exists, then reads its current dispatcher (a
    // restore may have replaced it) and whether the page is ready.
    juce::MessageManager::callAsync ([editor = juce::Component::SafePointer<AurivoxAudioProcessorEditor> (this), eventType, value] {
        if (editor != nullptr && editor->dispatcher->pageReady)
            editor->dispatcher->emitEvent (eventType, value);
    });
}

void AurivoxAudioProcessorEditor::valueTreeRedirected (juce::ValueTree&)
{
    // The state was replaced as a whole (a restore): a new bridge on the same page. It stays
    // silent until the page calls "init" again; tell the page so.
    buildBridge();
    dispatcher->emitEvent ("reinitialise", {});
}
