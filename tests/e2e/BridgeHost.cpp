// A plug-in host without a window for the page tests: the real processor and editor, with
// the browser played by a driver on the other end of stdin/stdout.
//
// stdout, one line each:
//   every URL the editor's browser is told to open ("file://..." for the page, then the
//   "javascript:receiveMessageFromJuce(...)" deliveries, percent-escaped as they are)
//   "@<reply> <json>" answers to control commands
//
// stdin, one line each:
//   NAV <url>            a navigation of the page (pageAboutToLoad)
//   POST <json>          a message posted on the web-message channel (handleWebMessage)
//   QUERY                "@query {...}": parameters, hidden values, engine, messages seen
//   SETPARAM <id> <v>    host automation of a parameter, in its own units
//   SNAPSHOT             keeps the current state as the host would save it
//   RESTORE              gives the processor the snapshot (or the current state) back
//   PROCESS <n>          n audio blocks of a test tone; "@processed {...}" with the output level
//   QUIT

#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "SharedConstants.h"
#include "ModelEngine.h"
#include "Sandbox.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using namespace velmarin::BrowserIntegration;

namespace
{
    std::mutex outputLock;

    // The driver reads line by line while the host keeps running, so every line is flushed.
    void emitLine (const juce::String& line)
    {
        const std::lock_guard<std::mutex> guard (outputLock);
        std::fwrite (line.toRawUTF8(), 1, (size_t) line.getNumBytesAsUTF8(), stdout);
        std::fputc ('\n', stdout);
        std::fflush (stdout);
    }

    void reply (const juce::String& name, const juce::var& data)
    {
        emitLine ("@" + name + " " + juce::JSON::toString (data, true, 15));
    }

    juce::var object() { return juce::var (new juce::DynamicObject()); }

    /** Every eventType the native side received from the page, counted, in arrival order of first sight. */
    struct ReceivedMessages
    {
        void note (const juce::var& message)
        {
            const auto type = message.isObject() && message.hasProperty ("eventType")
                                ? message["eventType"].toString()
                                : juce::String ("<not a message>");
            if (counts.find (type) == counts.end())
                order.add (type);
            ++counts[type];
        }

        juce::var toVar() const
        {
            auto result = object();
            for (const auto& type : order)
                result.getDynamicObject()->setProperty (type, counts.at (type));
            return result;
        }

        std::map<juce::String, int> counts;
        juce::StringArray order;
    };

    ReceivedMessages received;

    class StreamingBrowser : public BrowserComponent
    {
    public:
        using BrowserComponent::BrowserComponent;

        bool pageAboutToLoad (const juce::String& url) override
        {
            if (url.startsWith (messageScheme))
                received.note (juce::JSON::parse (juce::URL::removeEscapeChars (url.substring (messageScheme.length()))));
            return BrowserComponent::pageAboutToLoad (url);
        }

        void handleWebMessage (const juce::var& message) override
        {
            received.note (message);
            BrowserComponent::handleWebMessage (message);
        }

    protected:
        void navigate (const juce::String& url) override { emitLine (url); }
    };

    const char* const parameterIds[] { "p1", "p2", "p3", "p4", "wet_gain", "dry_gain", "input_gain", "output_gain" };

    class Host
    {
    public:
        Host (bool realtime) : processor (std::make_unique<AurivoxAudioProcessor>())
        {
            AurivoxAudioProcessor::BusesLayout layout;
            layout.inputBuses.add (juce::AudioChannelSet::stereo());
            layout.outputBuses.add (juce::AudioChannelSet::stereo());
            processor->setBusesLayout (layout);
            processor->setNonRealtime (! realtime);
            processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
            processor->prepareToPlay (sampleRate, blockSize);

            AurivoxAudioProcessorEditor::setBrowserFactoryForTesting ([] (const juce::WebBrowserComponent::Options& options) {
                return std::make_unique<StreamingBrowser> (options);
            });

            editor.reset (dynamic_cast<AurivoxAudioProcessorEditor*> (processor->createEditor()));
            jassert (editor != nullptr);
        }

        ~Host()
        {
            if (audioThread.joinable())
                audioThread.join();

            editor.reset();
            processor.reset();
        }

        void handle (const juce::String& line)
        {
            const auto command = line.upToFirstOccurrenceOf (" ", false, false);
            const auto argument = line.fromFirstOccurrenceOf (" ", false, false);

            if (command == "NAV")
            {
                editor->getBrowser().pageAboutToLoad (argument);
            }
            else if (command == "POST")
            {
                editor->getBrowser().handleWebMessage (juce::JSON::parse (argument));
            }
            else if (command == "QUERY")
            {
                reply ("query", query());
            }
            else if (command == "SETPARAM")
            {
                const auto id = argument.upToFirstOccurrenceOf (" ", false, false);
                if (auto* parameter = processor->parameters.getParameter (id))
                    parameter->setValueNotifyingHost (parameter->convertTo0to1 (argument.fromFirstOccurrenceOf (" ", false, false).getFloatValue()));
                reply ("setparam", id);
            }
            else if (command == "SNAPSHOT")
            {
                snapshot.reset();
                processor->getStateInformation (snapshot);
                reply ("snapshot", (int) snapshot.getSize());
            }
            else if (command == "RESTORE")
            {
                juce::MemoryBlock state (snapshot);
                if (state.isEmpty())
                    processor->getStateInformation (state);
                processor->setStateInformation (state.getData(), (int) state.getSize());
                reply ("restored", (int) state.getSize());
            }
            else if (command == "PROCESS")
            {
                startProcessing (juce::jmax (1, argument.getIntValue()));
            }
            else if (command == "QUIT")
            {
                juce::MessageManager::getInstance()->stopDispatchLoop();
            }
            else
            {
                reply ("error", "unknown command: " + command);
            }
        }

    private:
        juce::var query()
        {
            auto& manager = processor->parameters;
            auto result = object();
            auto* out = result.getDynamicObject();

            auto params = object();
            for (const auto* id : parameterIds)
                if (auto* value = manager.getRawParameterValue (id))
                    params.getDynamicObject()->setProperty (id, (double) value->load());
            out->setProperty ("params", params);

            // Hidden values and their order, read straight from the tree (reading through the
            // manager would create children the page has not seen).
            auto hidden = object();
            juce::Array<juce::var> order;
            for (const auto& child : manager.state)
            {
                const auto id = child.getProperty ("id").toString();
                order.add (id);
                if (manager.getParameter (id) == nullptr)
                    hidden.getDynamicObject()->setProperty (id, child.getProperty ("value"));
            }
            out->setProperty ("hidden", hidden);
            out->setProperty ("order", order);

            auto engine = object();
            engine.getDynamicObject()->setProperty ("loaded", processor->getEngine().loaded.load());
            engine.getDynamicObject()->setProperty ("loads", processor->getEngine().loadGeneration.load());
            engine.getDynamicObject()->setProperty ("updateJobs", processor->getUpdatePool().getNumJobs());
            engine.getDynamicObject()->setProperty ("preparing", processor->getStreamFlags().preparing.load());
            engine.getDynamicObject()->setProperty ("resetPending", processor->getStreamFlags().resetPending.load());
            out->setProperty ("engine", engine);

            out->setProperty ("pageReady", editor->getDispatcher().pageReady.load());
            out->setProperty ("received", received.toVar());
            out->setProperty ("dataFolder", APP_DATA_FOLDER.getFullPathName());
            return result;
        }

        void startProcessing (int blocks)
        {
            if (audioThread.joinable())
                audioThread.join();

            // A thread of its own, as in a host: a real-time block may wait for the inference job,
            // and the message thread must keep serving the page meanwhile.
            audioThread = std::thread ([this, blocks] {
                juce::AudioBuffer<float> buffer (2, blockSize);
                juce::MidiBuffer midi;
                double sumOfSquares = 0.0;
                int measured = 0;
                const auto measureFrom = blocks / 2;

                for (int b = 0; b < blocks; ++b)
                {
                    for (int c = 0; c < 2; ++c)
                        for (int i = 0; i < blockSize; ++i)
                            buffer.setSample (c, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * (double) (phase + i) / sampleRate));
                    phase += blockSize;

                    processor->processBlock (buffer, midi);

                    if (b >= measureFrom)
                    {
                        for (int c = 0; c < 2; ++c)
                            for (int i = 0; i < blockSize; ++i)
                                sumOfSquares += (double) buffer.getSample (c, i) * buffer.getSample (c, i);
                        measured += 2 * blockSize;
                    }
                }

                auto result = object();
                result.getDynamicObject()->setProperty ("blocks", blocks);
                result.getDynamicObject()->setProperty ("rms", measured > 0 ? std::sqrt (sumOfSquares / measured) : 0.0);
                reply ("processed", result);
            });
        }

        static constexpr double sampleRate = 48000.0;
        static constexpr int blockSize = 512;

        std::unique_ptr<AurivoxAudioProcessor> processor;
        std::unique_ptr<AurivoxAudioProcessorEditor> editor;
        juce::MemoryBlock snapshot;
        std::thread audioThread;
        juce::int64 phase = 0;
    };

    void installModels (const juce::StringArray& args)
    {
        juce::File source;
        for (int i = 0; i + 1 < args.size(); ++i)
        {
            if (args[i] == "--models-from")
                source = juce::File (args[i + 1]);
            else if (args[i] == "--install")
            {
                const auto target = modelFileFor (args[i + 1]);
                target.getParentDirectory().createDirectory();
                if (! source.getChildFile (args[i + 1]).copyFileTo (target))
                    std::fprintf (stderr, "could not install %s from %s\n", args[i + 1].toRawUTF8(), source.getFullPathName().toRawUTF8());
            }
        }
    }
}

int main (int argc, char** argv)
{
    testing_support::enterSandbox (argv);

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    {
        juce::ScopedJuceInitialiser_GUI juce;
        ModelEngine::setAlertsEnabled (false);
        installModels (args);

        auto host = std::make_unique<Host> (! args.contains ("--offline"));
        std::atomic<bool> running { true };

        reply ("ready", [&] {
            auto info = object();
            info.getDynamicObject()->setProperty ("dataFolder", APP_DATA_FOLDER.getFullPathName());
            info.getDynamicObject()->setProperty ("home", juce::SystemStats::getEnvironmentVariable ("HOME", {}));
            return info;
        }());

        // Blocking reads stay off the message thread; each line is handled there, in order.
        std::thread reader ([&host, &running] {
            std::string line;
            while (running && std::getline (std::cin, line))
            {
                auto text = juce::String::fromUTF8 (line.c_str()).trimCharactersAtEnd ("\r");
                juce::MessageManager::callAsync ([&host, text] { host->handle (text); });
                if (text == "QUIT")
                    return;
            }
            juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        });

        juce::MessageManager::getInstance()->runDispatchLoop();
        running = false;

        // The reader has posted its last line (QUIT or end of input) before the loop stopped.
        reader.join();
        host.reset();
    }

    testing_support::leaveSandbox();
    return 0;
}
