#include <filesystem>

namespace velmarin::BrowserIntegration
{
    namespace
    {
        const juce::Identifier idProperty { "id" };
        const juce::Identifier valueProperty { "value" };

        juce::String member (const juce::var& data, const char* name)
        {
            return data[name].toString();
        }

        bool leavesItsFolder (const juce::String& name)
        {
            if (name.containsChar (0) || name.startsWithChar ('/') || name.startsWithChar ('\\')
                || (name.length() >= 2 && name[1] == ':'))
                return true;

            for (const auto& segment : juce::StringArray::fromTokens (name, "/\\", {}))
                if (segment == "..")
                    return true;

            return false;
        }

        std::filesystem::path canonical (const juce::File& file)
        {
            std::error_code error;
            auto path = std::filesystem::weakly_canonical (std::filesystem::u8path (file.getFullPathName().toStdString()), error);
            return error ? std::filesystem::path() : path;
        }

        bool isWithin (const std::filesystem::path& path, const std::filesystem::path& base)
        {
            if (path.empty() || base.empty())
                return false;

            auto p = path.begin();
            for (auto b = base.begin(); b != base.end(); ++b, ++p)
                if (*b != "" && (p == path.end() || *p != *b))
                    return false;

            return true;
        }
    }

    BrowserIntegrationPluginClient::BrowserIntegrationPluginClient (BrowserEventDispatcher& dispatcherToUse,
                                                                    juce::AudioProcessorValueTreeState& manager,
                                                                    const juce::String& dataFolder,
                                                                    const juce::String& sourceFilePath,
                                                                    const juce::String& namespaceToUse)
        : pluginNamespace (namespaceToUse),
          dispatcher (dispatcherToUse),
          parameterManager (manager),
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
    std::optional<juce::File> BrowserIntegrationPluginClient::confine (const juce::File& base, const juce::String& directory,
                                                                       const juce::String& filename)
    {
        if (leavesItsFolder (directory) || leavesItsFolder (filename))
            return std::nullopt;

        auto text = base.getFullPathName() + "/" + directory;
        if (filename.isNotEmpty())
            text += "/" + filename;

        const juce::File file (text);

        // Links are followed before comparing: a link inside the folder may point anywhere.
        if (! isWithin (canonical (file), canonical (base)))
            return std::nullopt;

        return file;
    }

    //==============================================================================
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
        const auto file = confine (juce::File (dataFolderPath), member (data, "directory"), member (data, "filename"));
        juce::MemoryBlock content;

        if (file && file->existsAsFile() && file->loadFileAsData (content))
            reply (data, juce::Base64::toBase64 (content.getData(), content.getSize()));
        else
            reply (data, {});
    }

    void BrowserIntegrationPluginClient::saveFile (const juce::var& data)
    {
        const auto file = confine (juce::File (dataFolderPath), member (data, "directory"), member (data, "filename"));
        const auto text = member (data, "data");
        const auto content = text.containsChar (',') ? text.fromFirstOccurrenceOf (",", false, false) : juce::String();

        if (! file || file->isDirectory())
        {
            reply (data, "failed");
            return;
        }

        (void) file->create();
        juce::FileOutputStream stream (*file, 32768);

        if (! stream.openedOk())
        {
            reply (data, "failed");
            return;
        }

        stream.setPosition (0);
        stream.truncate();
        reply (data, juce::Base64::convertFromBase64 (stream, content) ? "success" : "failed");
    }

    void BrowserIntegrationPluginClient::listFiles (const juce::var& data)
    {
        const auto folder = confine (juce::File (dataFolderPath), member (data, "directory"), {});

        if (! folder || ! folder->isDirectory())
        {
            reply (data, "not a valid directory");
            return;
        }

        juce::StringArray names;
        for (const auto& entry : juce::RangedDirectoryIterator (*folder, true, "*", juce::File::findFiles,
                                                                 juce::File::FollowSymlinks::no))
            if (! entry.isHidden())
                names.add (entry.getFile().getFileName());

        reply (data, names.joinIntoString (","));
    }

    void BrowserIntegrationPluginClient::deleteFile (const juce::var& data)
    {
        const juce::ScopedLock lock (clientLock);
        const auto file = confine (juce::File (dataFolderPath), member (data, "directory"), member (data, "filename"));

        reply (data, file && file->existsAsFile() && file->deleteFile() ? "success" : "failed");
    }

    void BrowserIntegrationPluginClient::purgeDirectory (const juce::var& data)
    {
        const juce::ScopedLock lock (clientLock);
        const juce::File dataFolder (dataFolderPath);
        const auto folder = confine (dataFolder, member (data, "directory"), {});

        // Never the data folder itself: it holds the user's models, presets and browser profile.
        if (! folder || canonical (*folder) == canonical (dataFolder) || ! folder->exists())
        {
            reply (data, "failed");
            return;
        }

        reply (data, folder->deleteRecursively (false) ? "success" : "failed");
    }

    void BrowserIntegrationPluginClient::openBrowser (const juce::var& data)
    {
        const juce::URL url (member (data, "url"));
        const auto scheme = url.getScheme().toLowerCase();

        // Only web pages: a "file:" or custom-scheme address would open or run things locally.
        const auto isWeb = (scheme == "http" || scheme == "https") && url.getDomain().isNotEmpty();
        reply (data, isWeb && url.launchInDefaultBrowser() ? "Opened system browser succesfully" : "Failed to open system browser");
    }

    void BrowserIntegrationPluginClient::setModelPath (const juce::var& data)
    {
        const juce::ScopedLock lock (clientLock);
        const auto path = member (data, "path");
        const auto modelsFolder = juce::File (dataFolderPath).getChildFile ("models");

        // model_path may only name a file inside the models folder.
        if (path.isEmpty() || ! confine (modelsFolder, {}, path))
        {
            reply (data, "failed");
            return;
        }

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

        if (dataFolder.exists())
            (void) dataFolder.startAsProcess();
    }

    void BrowserIntegrationPluginClient::setParameter (const juce::var& data)
    {
        const auto id = member (data, "id");

        if (parameterManager.getParameter (id) == nullptr)
            return;

        // Only a finite number goes into the tree: the value-tree state reads a text such as "nan"
        // as NaN and would hand that to the audio path.
        const auto number = (double) data["value"];
        if (! std::isfinite (number))
            return;

        auto value = parameterManager.getParameterAsValue (id);
        value = number;
    }

    void BrowserIntegrationPluginClient::setHiddenParameter (const juce::var& data)
    {
        const juce::ScopedLock lock (clientLock);
        (void) writeHiddenChild (member (data, "id"), member (data, "value"));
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
