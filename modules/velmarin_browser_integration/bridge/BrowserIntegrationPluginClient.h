#pragma once

namespace velmarin::BrowserIntegration
{
    /**
        The plug-in side of the bridge: owns the mirror of the parameter state and offers the
        native functions the page calls ("Plugin::init", "Plugin::setParameter", the file
        functions, ...). Every file the page names is reached through a ConfinedFolder on the
        data folder, whose models folder the page may list and read but never change, and
        every value it writes is first accepted by the plug-in's ValueGuard.

        Message thread only. clientLock is held by the functions that change the tree or
        delete files, for their whole run.
    */
    class BrowserIntegrationPluginClient : private juce::Timer
    {
    public:
        BrowserIntegrationPluginClient (BrowserEventDispatcher& dispatcher,
                                        juce::AudioProcessorValueTreeState& parameterManager,
                                        const ValueGuard& valueGuard,
                                        const juce::String& dataFolderPath,
                                        const juce::String& sourceFilePath,
                                        const juce::String& pluginNamespace);
        ~BrowserIntegrationPluginClient();

        void addNativeFunction (const juce::String& name, NativeFunction function);
        void emitPluginEvent (const juce::String& name, const juce::var& data);

        /** Adds the twelve native functions. */
        void addNativeFunctions();

        /** Sends "parameterMetadata": one description per child of the state tree. */
        void sendParameterMetadata();
        juce::var createParameterMetadata() const;

        /** The development declarations file for the page, built from the same description. */
        juce::String createParameterDeclarations() const;

        BrowserValueTreeSynchroniser& getSynchroniser() noexcept { return synchroniser; }

        /** Sends the page "engineStatus" with the text `source` gives (JSON: what runs, what it
            costs, the latency), engineStatusHz times a second while the page is ready. The
            source is called on the message thread and must not block. */
        void setEngineStatusSource (std::function<juce::String()> source);
        static constexpr int engineStatusHz = 4;

        /** readFileHandler's and saveFileHandler's reply for a file over ConfinedFolder::maxPageFileBytes
            (no base64 text holds a space, so the page tells it from content). */
        static const juce::String fileTooLargeReply;

    private:
        void init (const juce::var& data);
        void readFile (const juce::var& data);
        void saveFile (const juce::var& data);
        void listFiles (const juce::var& data);
        void listModelLibrary (const juce::var& data);
        void deleteFile (const juce::var& data);
        void purgeDirectory (const juce::var& data);
        void openBrowser (const juce::var& data);
        void setModelPath (const juce::var& data);
        void openResourcesDirectory (const juce::var& data);
        void setParameter (const juce::var& data);
        void setHiddenParameter (const juce::var& data);

        /** Writes a hidden child's value as text and moves the child to the end. False if there is no such child. */
        bool writeHiddenChild (const juce::String& id, const juce::String& value);
        void timerCallback() override;
        void reply (const juce::var& data, const juce::String& text);
        void writeParameterDeclarationsFile() const;

        juce::String pluginNamespace;
        BrowserEventDispatcher& dispatcher;
        juce::CriticalSection clientLock;
        juce::AudioProcessorValueTreeState& parameterManager;
        const ValueGuard& valueGuard;
        BrowserValueTreeSynchroniser synchroniser;
        juce::String dataFolderPath;
        juce::File sourceFile;
        std::function<juce::String()> engineStatusSource;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrowserIntegrationPluginClient)
    };
}
