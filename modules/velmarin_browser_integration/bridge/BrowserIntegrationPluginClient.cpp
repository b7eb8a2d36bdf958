namespace velmarin::BrowserIntegration
{
    namespace
    {
        const juce::Identifier idProperty { "id" };
        const juce::Identifier valueProperty { "value" };

        /** The data folder's models folder: what lies there is loaded and run, so the page may
            list and read it but never change it. Models reach it only through the user. */
        const juce::String modelsFolderName { aurivox::shared::modelsFolderName };

        juce::String member (const juce::var& data, const char* name)
        {
            return data[name].toString();
        }

        /** The page's folder and file name as one path below the data folder. */
        juce::String pathOf (const juce::var& data, bool withFile)
        {
            const auto directory = member (data, "directory");
            return withFile ? directory + "/" + member (data, "filename") : directory;
        }

        /** An address the system's opener may be given: http or https with a host, written
            only with the characters an address may hold unescaped (no spaces, quotes, braces,
            backticks, backslashes or control characters), so that nothing in it can read as more
            than one address to the opener or the browser it starts. */
        bool isWebAddress (const juce::String& text)
        {
            if (text.isEmpty() || text.length() > 2048
                || ! text.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&'()*+,;=%"))
                return false;

            const juce::URL url (text);
            const auto scheme = url.getScheme().toLowerCase();
            const auto afterScheme = text.fromFirstOccurrenceOf ("://", false, false);
            const auto host = afterScheme.upToFirstOccurrenceOf ("/", false, false)
                                  .upToFirstOccurrenceOf ("?", false, false)
                                  .upToFirstOccurrenceOf ("#", false, false);

            return (scheme == "http" || scheme == "https")
                && text.startsWithIgnoreCase (scheme + "://")
                && host.isNotEmpty()
                && ! host.startsWithChar ('-')
                && host.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]@_~%!$&'()*+,;=");
        }
    }

    const juce::String BrowserIntegrationPluginClient::fileTooLargeReply { "file too large" };

    BrowserIntegrationPluginClient::BrowserIntegrationPluginClient (BrowserEventDispatcher& dispatcherToUse,
                                                                    juce::AudioProcessorValueTreeState& manager,
                                                                    const ValueGuard& guard,
                                                                    const juce::String& dataFolder,
                                                                    const juce::String& sourceFilePath,
                                                                    const juce::String& namespaceToUse)
        : pluginNamespace (namespaceToUse),
          dispatcher (dispatcherToUse),
          parameterManager (manager),
          valueGuard (guard),
          synchroniser (manager.state, "PARAMETERS", dispatcherToUse),
          dataFolderPath (dataFolder),
          sourceFile (sourceFilePath)
    {
    }

    BrowserIntegrationPluginClient::~BrowserIntegrationPluginClient() = default;

    void BrowserIntegrationPluginClient::addNativeFunction (const juce::String& name, NativeFunction function)
    {
        dispatcher.addEventListener (pluginNamespace + "::" + name, std::move (function));
    }

    void BrowserIntegrationPluginClient::emitPluginEvent (const juce::String& name, const juce::var& data)
    {
        dispatcher.emitEvent (pluginNamespace + "::" + name, data);
    }

    void BrowserIntegrationPluginClient::reply (const juce::var& data, const juce::String& text)
    {
        emitPluginEvent (member (data, "uid"), text);
    }

    void BrowserIntegrationPluginClient::addNativeFunctions()
    {
        const std::pair<const char*, void (BrowserIntegrationPluginClient::*) (const juce::var&)> functions[] {
            { "init", &BrowserIntegrationPluginClient::init },
            { "readFileHandler", &BrowserIntegrationPluginClient::readFile },
            { "saveFileHandler", &BrowserIntegrationPluginClient::saveFile },
            { "fileListHandler", &BrowserIntegrationPluginClient::listFiles },
            { "modelLibrary", &BrowserIntegrationPluginClient::listModelLibrary },
            { "deleteFileHandler", &BrowserIntegrationPluginClient::deleteFile },
            { "purgeDirectory", &BrowserIntegrationPluginClient::purgeDirectory },
            { "openBrowser", &BrowserIntegrationPluginClient::openBrowser },
            { "model_path", &BrowserIntegrationPluginClient::setModelPath },
            { "openResourcesDirectory", &BrowserIntegrationPluginClient::openResourcesDirectory },
            { "setParameter", &BrowserIntegrationPluginClient::setParameter },
            { "setHiddenParameter", &BrowserIntegrationPluginClient::setHiddenParameter },
        };

        for (const auto& [name, function] : functions)
            addNativeFunction (name, [this, function = function] (const juce::var& data) { (this->*function) (data); });
    }

    //==============================================================================
    void BrowserIntegrationPluginClient::setEngineStatusSource (std::function<juce::String()> source)
    {
        engineStatusSource = std::move (source);

        if (engineStatusSource)
            startTimerHz (engineStatusHz);
        else
            stopTimer();
    }

    void BrowserIntegrationPluginClient::timerCallback()
    {
        // A page that is loading (or reloading after its process ended) would only queue these.
        if (dispatcher.pageReady && engineStatusSource)
            emitPluginEvent ("engineStatus", engineStatusSource());
    }

    void BrowserIntegrationPluginClient::init (const juce::var& data)
    {
        sendParameterMetadata();
        synchroniser.sendFullSyncCallback();

        const auto isReady = data["isReady"];
        if (isReady.toString() == "1" || (isReady.isBool() && (bool) isReady))
            dispatcher.pageReady = true;
    }

    void BrowserIntegrationPluginClient::readFile (const juce::var& data)
    {
        // Each call opens the data folder anew: the user may have moved or recreated it.
        const ConfinedFolder folder { juce::File (dataFolderPath) };
        juce::MemoryBlock content;
        const auto outcome = folder.read (pathOf (data, true), ConfinedFolder::maxPageFileBytes, content);

        if (outcome == ConfinedFolder::Outcome::done)
            reply (data, juce::Base64::toBase64 (content.getData(), content.getSize()));
        else
            reply (data, outcome == ConfinedFolder::Outcome::tooLarge ? fileTooLargeReply : juce::String());
    }

    void BrowserIntegrationPluginClient::saveFile (const juce::var& data)
    {
        const auto text = member (data, "data");
        const auto content = text.containsChar (',') ? text.fromFirstOccurrenceOf (",", false, false) : juce::String();

        // Decoded in full before anything is written: a text that is not base64 leaves the
        // file as it was, rather than cut short where the bad character stood.
        juce::MemoryOutputStream decoded;
        if (! juce::Base64::convertFromBase64 (decoded, content))
        {
            reply (data, "failed");
            return;
        }

        if ((juce::int64) decoded.getDataSize() > ConfinedFolder::maxPageFileBytes)
        {
            reply (data, fileTooLargeReply);
            return;
        }

        const ConfinedFolder folder { juce::File (dataFolderPath), modelsFolderName };
        const auto outcome = folder.write (pathOf (data, true), decoded.getData(), decoded.getDataSize());
        reply (data, outcome == ConfinedFolder::Outcome::done ? "success" : "failed");
    }

    void BrowserIntegrationPluginClient::listFiles (const juce::var& data)
    {
        const ConfinedFolder folder { juce::File (dataFolderPath) };
        juce::StringArray names;

        if (folder.listFiles (pathOf (data, false), names) != ConfinedFolder::Outcome::done)
        {
            reply (data, "not a valid directory");
            return;
        }

        reply (data, names.joinIntoString (","));
    }

    void BrowserIntegrationPluginClient::listModelLibrary (const juce::var& data)
    {
        // The folder the engine loads model_path from, so that every path listed is one it can
        // load. The walk is bounded (ModelLibrary::Limits, including the time spent hashing new
        // .pt files) and runs here, on the message thread, as every file function does.
        const juce::File dataFolder (dataFolderPath);
        const ModelLibrary library { dataFolder.getChildFile (modelsFolderName), ModelLibrary::Limits {},
                                     ModelMetadataCache::fileInDataFolder (dataFolder) };
        reply (data, library.listAsJson());
    }

    void BrowserIntegrationPluginClient::deleteFile (const juce::var& data)
    {
        const juce::ScopedLock lock (clientLock);
        const ConfinedFolder folder { juce::File (dataFolderPath), modelsFolderName };

        reply (data, folder.removeFile (pathOf (data, true)) == ConfinedFolder::Outcome::done ? "success" : "failed");
    }

    void BrowserIntegrationPluginClient::purgeDirectory (const juce::var& data)
    {
        const juce::ScopedLock lock (clientLock);
        const ConfinedFolder folder { juce::File (dataFolderPath), modelsFolderName };

        // The data folder itself (an empty path) is refused: it holds the user's models,
        // presets and browser profile; so is the models folder and anything in it.
        reply (data, folder.removeFolder (pathOf (data, false)) == ConfinedFolder::Outcome::done ? "success" : "failed");
    }

    void BrowserIntegrationPluginClient::openBrowser (const juce::var& data)
    {
        const auto address = member (data, "url");

        // Only web pages, and never through a shell: JUCE's launchInDefaultBrowser builds a
        // /bin/sh command line from the address on Linux. The opener gets the address as one
        // argument of its own.
        reply (data, isWebAddress (address) && SystemOpener::open (address) ? "Opened system browser succesfully"
                                                                            : "Failed to open system browser");
    }

    void BrowserIntegrationPluginClient::setModelPath (const juce::var& data)
    {
        const juce::ScopedLock lock (clientLock);
        const auto accepted = valueGuard.acceptHiddenValueFromPage ("model_path", data["path"]);

        // The same rule as every other write of model_path; an empty path would unload the model.
        if (! accepted || accepted->isEmpty())
        {
            reply (data, "failed");
            return;
        }

        const auto& path = *accepted;

        const auto previous = parameterManager.state.getChildWithProperty (idProperty, "model_path")[valueProperty].toString();

        if (! writeHiddenChild ("model_path", path))
            return;

        // A changed value already makes the processor reload; announcing the request as well
        // would start a second load of the same file, whose defaults would then overwrite
        // whatever the page set after the first. Re-choosing the same file still reloads it.
        if (previous == path)
            parameterManager.state.sendPropertyChangeMessage ("HOST_SETSTATE_REQUEST");

        reply (data, "set model_path parameter");
    }

    void BrowserIntegrationPluginClient::openResourcesDirectory (const juce::var&)
    {
        const juce::ScopedLock lock (clientLock);
        const juce::File dataFolder (dataFolderPath);

        if (dataFolder.isDirectory())
            (void) SystemOpener::open (dataFolder.getFullPathName());
    }

    void BrowserIntegrationPluginClient::setParameter (const juce::var& data)
    {
        const auto id = member (data, "id");
        const auto number = valueGuard.acceptParameterFromPage (id, data["value"]);

        if (! number || parameterManager.getParameter (id) == nullptr)
            return;

        auto value = parameterManager.getParameterAsValue (id);
        value = *number;
    }

    void BrowserIntegrationPluginClient::setHiddenParameter (const juce::var& data)
    {
        const juce::ScopedLock lock (clientLock);
        const auto id = member (data, "id");

        if (const auto accepted = valueGuard.acceptHiddenValueFromPage (id, data["value"]))
            (void) writeHiddenChild (id, *accepted);
    }

    bool BrowserIntegrationPluginClient::writeHiddenChild (const juce::String& id, const juce::String& value)
    {
        auto state = parameterManager.state;

        if (! state.isValid())
            return false;

        auto child = state.getChildWithProperty (idProperty, id);

        if (! child.isValid())
            return false;

        child.setProperty (valueProperty, value, nullptr);

        // Moved to the end: the mirror and the page always see the child leave and come back.
        state.removeChild (child, nullptr);
        state.appendChild (child, nullptr);
        return true;
    }

    //==============================================================================
    juce::var BrowserIntegrationPluginClient::createParameterMetadata() const
    {
        juce::Array<juce::var> entries;

        for (const auto& child : parameterManager.state)
        {
            const auto id = child[idProperty].toString();
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("id", id);

            auto* parameter = parameterManager.getParameter (id);

            if (auto* floatParameter = dynamic_cast<juce::AudioParameterFloat*> (parameter))
            {
                entry->setProperty ("type", "float");
                entry->setProperty ("label", floatParameter->getLabel());
                entry->setProperty ("min", (double) floatParameter->range.start);
                entry->setProperty ("max", (double) floatParameter->range.end);
                entry->setProperty ("step", (double) floatParameter->range.interval);
            }
            else if (auto* intParameter = dynamic_cast<juce::AudioParameterInt*> (parameter))
            {
                entry->setProperty ("type", "int");
                entry->setProperty ("label", intParameter->getLabel());
                entry->setProperty ("min", intParameter->getRange().getStart());
                entry->setProperty ("max", intParameter->getRange().getEnd());
                entry->setProperty ("step", 1);
            }
            else if (auto* boolParameter = dynamic_cast<juce::AudioParameterBool*> (parameter))
            {
                entry->setProperty ("type", "bool");
                entry->setProperty ("label", boolParameter->getLabel());
            }
            else if (auto* choiceParameter = dynamic_cast<juce::AudioParameterChoice*> (parameter))
            {
                juce::Array<juce::var> choices;
                for (const auto& choice : choiceParameter->choices)
                    choices.add (choice);

                entry->setProperty ("type", "choice");
                entry->setProperty ("choices", choices);
                entry->setProperty ("label", choiceParameter->getLabel());
            }

            entries.add (juce::var (entry));
        }

        return entries;
    }

    void BrowserIntegrationPluginClient::sendParameterMetadata()
    {
        const auto metadata = createParameterMetadata();
        emitPluginEvent ("parameterMetadata", metadata);

#if BROWSER_INTEGRATION_WRITE_PARAMETER_CONFIG_IN_DEBUG && JUCE_DEBUG
        writeParameterDeclarationsFile();
#endif
    }

    juce::String BrowserIntegrationPluginClient::createParameterDeclarations() const
    {
        juce::StringArray lines {
            "// This file is autogenerated by the JUCE BrowserIntegrationPluginClient class,",
            "// by inspecting all the parameters in the AudioProcessorValueTreeState.",
            "//",
            "// It is updated whenever you run the app in debug mode with the macro",
            "// BROWSER_INTEGRATION_WRITE_PARAMETER_CONFIG_IN_DEBUG=1.",
            "//",
            "// You shouldn't need to edit this manually - if you add a new parameter,",
            "// running the app in debug mode should be enough to update this.",
            "        ",
            "import { ParameterModel } from \"../../juceIntegration/models/ParameterModel\";",
            "",
            "export type ParametersType = {",
        };

        juce::StringArray ids;

        // Every described parameter; hidden values have no type and are left out.
        for (const auto& entry : *createParameterMetadata().getArray())
        {
            const auto type = entry["type"].toString();
            if (type.isEmpty())
                continue;

            juce::String valueType = "number";
            if (type == "bool")
                valueType = "boolean";
            else if (type == "choice")
            {
                juce::StringArray quoted;
                for (const auto& choice : *entry["choices"].getArray())
                    quoted.add (choice.toString().quoted());
                valueType = quoted.joinIntoString (" | ");
            }

            lines.add ("  " + entry["id"].toString() + ": ParameterModel<" + valueType + ">;");
            ids.add (entry["id"].toString().quoted());
        }

        lines.add ("};");
        lines.add ("        ");
        lines.add ("export const PARAMETER_IDS = [");

        return lines.joinIntoString ("\n") + "\n  " + ids.joinIntoString (",\n  ") + ",\n];\n";
    }

    void BrowserIntegrationPluginClient::writeParameterDeclarationsFile() const
    {
        // The project folder is the nearest parent of the source file that holds ui/src.
        for (auto folder = sourceFile.getParentDirectory(); ! folder.isRoot(); folder = folder.getParentDirectory())
        {
            if (folder.getChildFile ("ui").getChildFile ("src").isDirectory())
            {
                const auto target = folder.getChildFile ("ui").getChildFile ("src").getChildFile ("config").getChildFile ("parameters.ts");
                target.getParentDirectory().createDirectory();
                (void) target.replaceWithText (createParameterDeclarations());
                return;
            }
        }
    }
}
