/*
 * Prepares a fuzzing process and checks what each input leaves behind. initialise moves into the
 * sandbox, starts JUCE and records how many entries each folder between the data folder and HOME
 * holds. checkNothingOutsideDataFolder later compares those folders against that baseline.
 * shutDownAtExit registers shutdown, which only the process that ran initialise carries out.
 * settle waits for the processor's engine-update job and then runs what it posted. checkStateTree
 * and the other checks report any broken rule through fail, which aborts with a "==FUZZ==" line.
 */
#include "FuzzSupport.h"

#include "ModelEngine.h"
#include "Sandbox.h"
#include "SharedConstants.h"
#include "StateValidator.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>

namespace fuzzing
{
    namespace
    {
        juce::ScopedJuceInitialiser_GUI* juceInitialiser = nullptr;   // never deleted, see shutDownAtExit
        void (*targetShutdown)() = nullptr;
        // Zero until initialise runs; getpid never returns zero, so shutdown does nothing in a
        // process that never called initialise.
        pid_t owner = 0;
        // Keyed by full path; each value is the number of direct children, files and folders
        // alike, that the folder held at initialise.
        std::map<juce::String, int> entriesOutside;

        // Folders that must not gain entries: HOME and every folder between it and the data folder.
        std::vector<juce::File> foldersAboveDataFolder()
        {
            std::vector<juce::File> folders;
            const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

            // Starts above the data folder and walks up. Testing against HOME's parent keeps HOME
            // itself in the list, and the break stops there. Example: with the data folder at
            // HOME/.config/App, the list is HOME/.config, then HOME.
            for (auto folder = APP_DATA_FOLDER.getParentDirectory(); folder.isAChildOf (home.getParentDirectory()); folder = folder.getParentDirectory())
            {
                folders.push_back (folder);
                if (folder == home)
                    break;
            }

            return folders;
        }

        void shutdown()
        {
            // The browser's helper process is forked from us and exits through the same
            // handlers: only the fuzzing process itself tears down and removes the sandbox.
            if (getpid() != owner)
                return;

            if (targetShutdown != nullptr)
                targetShutdown();

            testing_support::leaveSandbox();
        }
    }

    void initialise (int*, char*** argv)
    {
        testing_support::enterSandbox (*argv);

        owner = getpid();
        // Allocated on the heap and never freed, so no destructor tears JUCE down during exit.
        juceInitialiser = new juce::ScopedJuceInitialiser_GUI();
        ModelEngine::setAlertsEnabled (false);

        // The processor makes the data folder; it is the baseline for what may change below it.
        (void) APP_DATA_FOLDER.createDirectory();
        // The data folder is created first, so its own appearance is part of the baseline and not
        // reported later as a change.
        for (const auto& folder : foldersAboveDataFolder())
            entriesOutside[folder.getFullPathName()] = folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*");
    }

    void shutDownAtExit (void (*shutdownTarget)())
    {
        targetShutdown = shutdownTarget;
        // atexit handlers run in reverse order of registration, so registering last makes shutdown
        // run before handlers registered earlier.
        std::atexit (shutdown);
    }

    void settle (AurivoxAudioProcessor& processor)
    {
        auto* messageManager = juce::MessageManager::getInstance();
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;

        // Polls once a millisecond and gives up through fail after 20 s.
        while (processor.getUpdatePool().getNumJobs() > 0)
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                fail ("the engine-update job did not finish within 20 s");
            juce::Thread::sleep (1);
        }

        // The job's hidden-value writes were posted to this (the message) thread.
        for (int i = 0; i < 4; ++i)
            messageManager->runDispatchLoopUntil (0);
    }

    void fail (const juce::String& what)
    {
        // Flushed before abort, because abort skips the usual flushing of streams and the message
        // would otherwise be lost.
        std::fprintf (stderr, "==FUZZ== invariant broken: %s\n", what.toRawUTF8());
        std::fflush (stderr);
        std::abort();
    }

    void checkStateTree (AurivoxAudioProcessor& processor)
    {
        // Built once on the first call and reused for every later input.
        static const auto parameterIds = [] {
            juce::StringArray ids;
            for (const auto& parameter : automatableParameters)
                ids.add (parameter.id);
            return ids;
        }();
        static const juce::StringArray hiddenIds { PLUGIN_VERSION, SDK_VERSION, INSTANCE_ID, MODEL_ID,
                                                   PRESET_ID, MODEL_PATH, IS_MODEL_LOADING, MODEL_METADATA,
                                                   NORMALISE_LOUDNESS };
        const auto& state = processor.parameters.state;

        if (state.getType().toString() != "AurivoxValueTree")
            fail ("root type is " + state.getType().toString());

        if (state.getNumChildren() != 17)
            fail ("the tree has " + juce::String (state.getNumChildren()) + " children instead of 17:\n" + state.toXmlString());

        std::set<juce::String> seen;
        for (const auto& child : state)
        {
            const auto id = child["id"].toString();
            const auto type = child.getType().toString();

            // insert reports false when the id is already in the set, which catches a second child
            // with the same id.
            if (! seen.insert (id).second)
                fail ("id '" + id + "' appears twice:\n" + state.toXmlString());

            // Invalid UTF-8 in the tree would be saved with the state, and JUCE's XML reader
            // overruns its buffer on such text when the state comes back.
            for (int i = 0; i < child.getNumProperties(); ++i)
            {
                const auto& value = child[child.getPropertyName (i)];
                if (value.isString())
                {
                    const auto text = value.toString();
                    if (! juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()))
                        fail ("the value of '" + id + "' is not valid UTF-8");
                }
            }

            // Parameters must be "PARAM" children. Any other id must be one of the hidden ids and
            // be of type "PARAMX" or "PARAMP".
            const auto isParameter = parameterIds.contains (id);
            if ((isParameter && type != "PARAM")
                || (! isParameter && (! hiddenIds.contains (id) || (type != "PARAMX" && type != "PARAMP"))))
                fail ("unexpected child " + type + " '" + id + "':\n" + state.toXmlString());
        }

        // Whoever wrote them (the page, a restore), the values keep their rules.
        const auto modelPath = state.getChildWithProperty ("id", MODEL_PATH)["value"].toString();
        if (! StateValidator::isModelPathText (modelPath))
            fail ("model_path holds '" + modelPath + "', which names something outside the models folder");

        // Each pair holds a hidden id and the text it must keep, checked in the same way for both.
        for (const auto& [id, expected] : { std::pair { PLUGIN_VERSION, PLUGIN_VERSION_TEXT }, std::pair { SDK_VERSION, SDK_VERSION_TEXT } })
            if (state.getChildWithProperty ("id", id)["value"].toString() != expected)
                fail (id + " was changed from outside to '" + state.getChildWithProperty ("id", id)["value"].toString() + "'");

        for (const auto& id : parameterIds)
        {
            auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (processor.parameters.getParameter (id));
            const auto value = processor.parameters.getRawParameterValue (id)->load();
            const auto& range = parameter->getNormalisableRange();

            // A NaN fails isfinite before any range comparison, because every comparison with NaN
            // is false and would let it through.
            if (! std::isfinite (value) || value < range.start || value > range.end)
                fail ("parameter " + id + " holds " + juce::String (value));
        }
    }

    void checkNothingOutsideDataFolder()
    {
        for (const auto& [path, count] : entriesOutside)
        {
            const juce::File folder (path);
            // Counts only direct children, just as initialise did.
            const auto now = folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*");
            if (now != count)
                fail ("something was created or removed in " + path + ", outside the data folder");
        }
    }

    juce::String textFrom (const uint8_t* data, size_t size)
    {
        // The browser hands over valid UTF-8 only; JUCE's decoder overruns on anything else.
        const std::string copy (reinterpret_cast<const char*> (data), size);   // adds the terminating NUL
        // The check is bounded by the size, so the copy's terminator is not read as part of the
        // input.
        if (! juce::CharPointer_UTF8::isValidString (copy.c_str(), (int) copy.size()))
            return {};
        // fromUTF8 stops at the first NUL, so bytes "ab\0cd" give "ab".
        return juce::String::fromUTF8 (copy.c_str());
    }
}
