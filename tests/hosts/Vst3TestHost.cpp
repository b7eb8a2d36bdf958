// A minimal VST3 host built on JUCE's own plug-in hosting. It loads the built "Aurivox FX.vst3"
// bundle the way a DAW does (it never links the plug-in's code), plays noise through it in
// real time from an audio thread of its own while the main thread runs the message loop, and
// checks what a user would: the plug-in loads as a stereo effect, audio goes through it with
// the expected gain, host automation reaches it, the saved state comes back in a new
// instance, and a model chosen through that state is loaded and reports its latency.
//
// Usage: AurivoxVst3Host --plugin "<path>/Aurivox FX.vst3" [--model NAME --model-latency N]
//   --model names a file already in the models folder of the current HOME; without it the
//   model part is skipped. One "PASS"/"FAIL" line per check; exit status 1 if any failed.
//
//        AurivoxVst3Host --plugin "<path>/Aurivox FX.vst3" --editor --status FILE
//   Editor mode, for tests that work the plug-in's page with real input events: the
//   plug-in's editor in a visible window titled "Aurivox FX - VST3 test host" while seeded
//   noise plays through the plug-in, and FILE rewritten a few times a second with what the
//   host sees (key=value lines):
//     model_path   the model named in the plug-in's saved state
//     latency      the latency the plug-in reports, in samples
//     gain         output over input over the last second, at the lag where they match best
//     correlation  how well they match there (the worse channel), 1 for a pure gain and delay
//     lag          that lag, in samples
//     level        output RMS over input RMS over the last second
//     blocks       the number of blocks played so far
//   It runs until its window is closed, then quits with status 0.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;

    int failures = 0;

    bool check (bool ok, const juce::String& what, const juce::String& detail = {})
    {
        std::cout << (ok ? "PASS: " : "FAIL: ") << what;
        if (detail.isNotEmpty())
            std::cout << " (" << detail << ")";
        std::cout << std::endl;

        if (! ok)
            ++failures;

        return ok;
    }

    /** Runs the message loop for a while: the plug-in's latency report and parameter echoes
        reach a JUCE host through its message thread. */
    void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    template <typename Predicate>
    bool pumpUntil (Predicate&& done, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            pumpMessages (20);
        }

        return true;
    }

    //==============================================================================
    /** Independent seeded white noise on each channel, so that a swapped or mixed pair shows. */
    juce::AudioBuffer<float> makeNoise (double seconds, juce::int64 seed)
    {
        juce::AudioBuffer<float> noise (2, (int) (seconds * sampleRate) / blockSize * blockSize);
        juce::Random random (seed);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < noise.getNumSamples(); ++i)
                noise.setSample (channel, i, 0.25f * (2.0f * random.nextFloat() - 1.0f));

        return noise;
    }

    /** The plug-in's audio callback as an audio device drives it: one block at a time, paced
        at the device's rate, on the calling thread. `fill` writes the next input block and
        says whether there is one; `take` gets the processed block. */
    template <typename Fill, typename Take>
    void playPaced (juce::AudioPluginInstance& plugin, Fill&& fill, Take&& take)
    {
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        const auto blockDuration = std::chrono::duration<double> (blockSize / sampleRate);
        auto nextBlockTime = std::chrono::steady_clock::now();

        while (fill (block))
        {
            plugin.processBlock (block, midi);
            midi.clear();
            take (block);

            nextBlockTime += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
            std::this_thread::sleep_until (nextBlockTime);
        }
    }

    /** Plays the input through the plug-in block by block, paced like an audio device, on a
        thread of its own; the calling (message) thread keeps dispatching meanwhile. */
    juce::AudioBuffer<float> playInRealTime (juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input)
    {
        juce::AudioBuffer<float> output (2, input.getNumSamples());
        output.clear();
        std::atomic<bool> finished { false };

        std::thread audioThread ([&] {
            int start = 0;
            playPaced (
                plugin,
                [&] (juce::AudioBuffer<float>& block) {
                    if (start + blockSize > input.getNumSamples())
                        return false;

                    for (int channel = 0; channel < 2; ++channel)
                        block.copyFrom (channel, 0, input, channel, start, blockSize);
                    return true;
                },
                [&] (const juce::AudioBuffer<float>& block) {
                    for (int channel = 0; channel < 2; ++channel)
                        output.copyFrom (channel, start, block, channel, 0, blockSize);
                    start += blockSize;
                });

            finished = true;
        });

        while (! finished)
            pumpMessages (10);

        audioThread.join();
        return output;
    }

    //==============================================================================
    float rms (const juce::AudioBuffer<float>& buffer, int start, int length)
    {
        double sum = 0.0;
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            for (int i = start; i < start + length; ++i)
                sum += (double) buffer.getSample (channel, i) * buffer.getSample (channel, i);

        return (float) std::sqrt (sum / (double) (buffer.getNumChannels() * length));
    }

    /** Every sample finite and within `limit`: a block of garbage is the worst a host can get. */
    void checkRange (const juce::AudioBuffer<float>& output, float limit, const juce::String& what)
    {
        int bad = 0, firstBadBlock = -1;
        float peak = 0.0f;

        for (int channel = 0; channel < output.getNumChannels(); ++channel)
            for (int i = 0; i < output.getNumSamples(); ++i)
            {
                const auto sample = output.getSample (channel, i);
                if (! std::isfinite (sample) || std::abs (sample) > limit)
                {
                    ++bad;
                    if (firstBadBlock < 0 || i / blockSize < firstBadBlock)
                        firstBadBlock = i / blockSize;
                }
                else
                {
                    peak = juce::jmax (peak, std::abs (sample));
                }
            }

        check (bad == 0, what + ": every sample is finite and within " + juce::String (limit, 2),
               bad == 0 ? "peak " + juce::String (peak, 3)
                        : juce::String (bad) + " samples out of range, the first in block " + juce::String (firstBadBlock)
                              + " of " + juce::String (output.getNumSamples() / blockSize));
    }

    struct WindowMatch
    {
        int windows = 0, matching = 0;
        int lastLag = -1;
        double lastGain = 0.0, lastCorrelation = 0.0;
    };

    /** How the output relates to the input, window by window over the later half of a take.
        Each window finds its own lag (late blocks on a busy machine add latency mid-take) and
        matches when both channels correlate with their own input channel at that lag with the
        expected gain. Majorities, not every window: a stalled core may silence a block. */
    WindowMatch matchWindows (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output,
                              double expectedGain)
    {
        constexpr int windowLength = 2048;
        constexpr int maxLag = 8192;
        const auto hop = (int) (0.1 * sampleRate);
        WindowMatch result;

        const auto correlate = [&] (int channel, int outStart, int lag, double& gain) {
            const auto* out = output.getReadPointer (channel, outStart);
            const auto* in = input.getReadPointer (channel, outStart - lag);
            double cross = 0.0, inEnergy = 0.0, outEnergy = 0.0;

            for (int i = 0; i < windowLength; ++i)
            {
                cross += (double) out[i] * in[i];
                inEnergy += (double) in[i] * in[i];
                outEnergy += (double) out[i] * out[i];
            }

            gain = inEnergy > 0.0 ? cross / inEnergy : 0.0;
            return inEnergy > 0.0 && outEnergy > 0.0 ? cross / std::sqrt (inEnergy * outEnergy) : 0.0;
        };

        for (int start = juce::jmax (maxLag, output.getNumSamples() / 2); start + windowLength <= output.getNumSamples(); start += hop)
        {
            int bestLag = 0;
            double bestCorrelation = -2.0, gain = 0.0;

            for (int lag = 0; lag <= maxLag; ++lag)
            {
                const auto c = correlate (0, start, lag, gain);
                if (c > bestCorrelation)
                {
                    bestCorrelation = c;
                    bestLag = lag;
                }
            }

            double leftGain = 0.0, rightGain = 0.0;
            const auto left = correlate (0, start, bestLag, leftGain);
            const auto right = correlate (1, start, bestLag, rightGain);

            ++result.windows;
            result.lastLag = bestLag;
            result.lastGain = leftGain;
            result.lastCorrelation = juce::jmin (left, right);

            const auto gainMatches = [expectedGain] (double g) { return std::abs (g / expectedGain - 1.0) < 0.2; };

            if (left > 0.9 && right > 0.9 && gainMatches (leftGain) && gainMatches (rightGain))
                ++result.matching;
        }

        return result;
    }

    void checkTake (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output,
                    double expectedGain, const juce::String& what)
    {
        checkRange (output, (float) (expectedGain * input.getMagnitude (0, input.getNumSamples()) * 1.5), what);

        const auto half = output.getNumSamples() / 2;
        const auto level = rms (output, half, output.getNumSamples() - half);
        check (level > 0.02f, what + ": output is not silent", "RMS " + juce::String (level, 4) + " over the second half");

        const auto match = matchWindows (input, output, expectedGain);
        check (match.windows > 0 && match.matching * 10 >= match.windows * 6,
               what + ": output follows the input with gain " + juce::String (expectedGain, 2),
               juce::String (match.matching) + " of " + juce::String (match.windows) + " windows; last: lag "
                   + juce::String (match.lastLag) + ", gain " + juce::String (match.lastGain, 3)
                   + ", correlation " + juce::String (match.lastCorrelation, 3));
    }

    //==============================================================================
    juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& name)
    {
        for (auto* parameter : plugin.getParameters())
            if (parameter->getName (64) == name)
                return parameter;

        return nullptr;
    }

    std::unique_ptr<juce::AudioPluginInstance> instantiate (juce::AudioPluginFormatManager& formats,
                                                            const juce::PluginDescription& description)
    {
        juce::String error;
        auto plugin = formats.createPluginInstance (description, sampleRate, blockSize, error);

        if (! check (plugin != nullptr, "the plug-in is instantiated", error))
            return nullptr;

        juce::AudioProcessor::BusesLayout stereo;
        stereo.inputBuses.add (juce::AudioChannelSet::stereo());
        stereo.outputBuses.add (juce::AudioChannelSet::stereo());
        check (plugin->setBusesLayout (stereo)
                   && plugin->getMainBusNumInputChannels() == 2 && plugin->getMainBusNumOutputChannels() == 2,
               "the bus layout is stereo in, stereo out");

        return plugin;
    }

    //==============================================================================
    // The VST3 state a JUCE host saves is an XML document holding the component's state in
    // base64; JUCE's component state is the processor's own blob followed by JUCE's private
    // data. These reach into that blob as a user editing a saved project would.

    /** The processor's state XML inside a host-saved state, and the bytes that follow it. */
    struct ComponentState
    {
        std::unique_ptr<juce::XmlElement> hostXml;
        std::unique_ptr<juce::XmlElement> processorXml;
        juce::MemoryBlock trailer;
    };

    ComponentState openState (const juce::MemoryBlock& saved)
    {
        ComponentState state;
        state.hostXml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());

        if (state.hostXml == nullptr)
            return state;

        if (auto* component = state.hostXml->getChildByName ("IComponent"))
        {
            juce::MemoryBlock bytes;
            if (bytes.fromBase64Encoding (component->getAllSubText()) && bytes.getSize() > 8)
            {
                state.processorXml = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
                const auto blobSize = 9 + (size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (bytes.getData(), 4));

                if (blobSize < bytes.getSize())
                    state.trailer.append (juce::addBytesToPointer (bytes.getData(), blobSize), bytes.getSize() - blobSize);
            }
        }

        return state;
    }

    juce::MemoryBlock closeState (const ComponentState& state)
    {
        juce::MemoryBlock component;
        juce::AudioProcessor::copyXmlToBinary (*state.processorXml, component);
        component.append (state.trailer.getData(), state.trailer.getSize());

        juce::XmlElement hostXml (*state.hostXml);
        auto* element = hostXml.getChildByName ("IComponent");
        element->deleteAllChildElements();
        element->addTextElement (component.toBase64Encoding());

        juce::MemoryBlock saved;
        juce::AudioProcessor::copyXmlToBinary (hostXml, saved);
        return saved;
    }

    juce::XmlElement* stateEntry (juce::XmlElement& processorXml, const juce::String& id)
    {
        for (auto* child : processorXml.getChildIterator())
            if (child->getStringAttribute ("id") == id)
                return child;

        return nullptr;
    }

    juce::String savedModelPath (juce::AudioPluginInstance& plugin)
    {
        juce::MemoryBlock saved;
        plugin.getStateInformation (saved);
        const auto state = openState (saved);
        auto* entry = state.processorXml != nullptr ? stateEntry (*state.processorXml, "model_path") : nullptr;
        return entry != nullptr ? entry->getStringAttribute ("value") : juce::String();
    }

    //==============================================================================
    // Editor mode.

    /** Seeded noise through the plug-in from an audio thread of its own, paced like a device,
        until stopped. The last two seconds of what went in and what came out are kept for the
        message thread to measure; the lock guards only the copy in and out of that history
        (this host's own audio thread may wait on it briefly, the plug-in's never does). */
    class NoisePlayer
    {
    public:
        explicit NoisePlayer (juce::AudioPluginInstance& pluginToPlay)
            : plugin (pluginToPlay)
        {
            inputHistory.clear();
            outputHistory.clear();
            thread = std::thread ([this] { run(); });
        }

        ~NoisePlayer() { stop(); }

        void stop()
        {
            running = false;
            if (thread.joinable())
                thread.join();
        }

        struct Measure
        {
            double gain = 0.0, correlation = 0.0, level = 0.0;
            int lag = -1;
            juce::int64 blocks = 0;
        };

        /** Output against input over the last second. The lag is searched on a short window
            (up to maxLag: a model's delay plus what late blocks add), then gain and
            correlation are taken over the whole second at that lag, channel by channel. */
        Measure measure() const
        {
            constexpr int length = (int) sampleRate;
            juce::AudioBuffer<float> in (2, length + maxLag), out (2, length);
            Measure result;
            {
                const std::lock_guard<std::mutex> guard (lock);
                result.blocks = blocks;
                if (blocks * blockSize < length + maxLag)
                    return result;

                copyLatest (inputHistory, in);
                copyLatest (outputHistory, out);
            }

            const auto correlate = [&] (int channel, int outStart, int count, int lag, double& gain) {
                const auto* o = out.getReadPointer (channel, outStart);
                const auto* i = in.getReadPointer (channel, maxLag + outStart - lag);
                double cross = 0.0, inEnergy = 0.0, outEnergy = 0.0;

                for (int n = 0; n < count; ++n)
                {
                    cross += (double) o[n] * i[n];
                    inEnergy += (double) i[n] * i[n];
                    outEnergy += (double) o[n] * o[n];
                }

                gain = inEnergy > 0.0 ? cross / inEnergy : 0.0;
                return inEnergy > 0.0 && outEnergy > 0.0 ? cross / std::sqrt (inEnergy * outEnergy) : 0.0;
            };

            constexpr int searchLength = 2048;
            double best = -2.0, unused = 0.0;
            for (int lag = 0; lag <= maxLag; ++lag)
            {
                const auto c = correlate (0, length - searchLength, searchLength, lag, unused);
                if (c > best)
                {
                    best = c;
                    result.lag = lag;
                }
            }

            double leftGain = 0.0, rightGain = 0.0;
            const auto left = correlate (0, 0, length, result.lag, leftGain);
            const auto right = correlate (1, 0, length, result.lag, rightGain);
            result.correlation = juce::jmin (left, right);
            result.gain = 0.5 * (leftGain + rightGain);

            double inSum = 0.0, outSum = 0.0;
            for (int channel = 0; channel < 2; ++channel)
                for (int n = 0; n < length; ++n)
                {
                    inSum += (double) in.getSample (channel, maxLag + n) * in.getSample (channel, maxLag + n);
                    outSum += (double) out.getSample (channel, n) * out.getSample (channel, n);
                }
            result.level = inSum > 0.0 ? std::sqrt (outSum / inSum) : 0.0;
            return result;
        }

    private:
        static constexpr int maxLag = 8192;
        static constexpr int historyLength = 2 * (int) sampleRate / blockSize * blockSize;

        /** The newest `destination.getNumSamples()` samples of a history, oldest first. */
        void copyLatest (const juce::AudioBuffer<float>& history, juce::AudioBuffer<float>& destination) const
        {
            const auto count = destination.getNumSamples();
            const auto start = (writePosition - count + historyLength) % historyLength;
            const auto firstPart = juce::jmin (count, historyLength - start);

            for (int channel = 0; channel < 2; ++channel)
            {
                destination.copyFrom (channel, 0, history, channel, start, firstPart);
                if (firstPart < count)
                    destination.copyFrom (channel, firstPart, history, channel, 0, count - firstPart);
            }
        }

        void run()
        {
            juce::Random random (4);
            juce::AudioBuffer<float> input (2, blockSize);

            playPaced (
                plugin,
                [&] (juce::AudioBuffer<float>& block) {
                    for (int channel = 0; channel < 2; ++channel)
                        for (int i = 0; i < blockSize; ++i)
                            input.setSample (channel, i, 0.25f * (2.0f * random.nextFloat() - 1.0f));

                    block.makeCopyOf (input, true);
                    return running.load();
                },
                [&] (const juce::AudioBuffer<float>& block) {
                    const std::lock_guard<std::mutex> guard (lock);
                    for (int channel = 0; channel < 2; ++channel)
                    {
                        inputHistory.copyFrom (channel, writePosition, input, channel, 0, blockSize);
                        outputHistory.copyFrom (channel, writePosition, block, channel, 0, blockSize);
                    }
                    writePosition = (writePosition + blockSize) % historyLength;
                    ++blocks;
                });
        }

        juce::AudioPluginInstance& plugin;
        juce::AudioBuffer<float> inputHistory { 2, historyLength }, outputHistory { 2, historyLength };
        int writePosition = 0;
        juce::int64 blocks = 0;
        mutable std::mutex lock;
        std::atomic<bool> running { true };
        std::thread thread;
    };

    /** Rewrites the status file from the message thread, where the host reads the plug-in's
        state and latency as a DAW does. A new file replaces the old by rename, so a reader
        never sees half of one. */
    class StatusWriter : private juce::Timer
    {
    public:
        StatusWriter (const juce::File& fileToWrite, juce::AudioPluginInstance& pluginToWatch, const NoisePlayer& playerToMeasure)
            : file (fileToWrite), plugin (pluginToWatch), player (playerToMeasure)
        {
            write();
            startTimer (250);
        }

        ~StatusWriter() override { stopTimer(); }

    private:
        void timerCallback() override { write(); }

        void write()
        {
            const auto measure = player.measure();
            juce::String text;
            text << "model_path=" << savedModelPath (plugin) << "\n"
                 << "latency=" << plugin.getLatencySamples() << "\n"
                 << "gain=" << juce::String (measure.gain, 4) << "\n"
                 << "correlation=" << juce::String (measure.correlation, 4) << "\n"
                 << "lag=" << measure.lag << "\n"
                 << "level=" << juce::String (measure.level, 4) << "\n"
                 << "blocks=" << measure.blocks << "\n";

            const auto temporary = file.getSiblingFile (file.getFileName() + ".tmp");
            if (! temporary.replaceWithText (text)
                || std::rename (temporary.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) != 0)
                std::cerr << "could not write " << file.getFullPathName() << std::endl;
        }

        juce::File file;
        juce::AudioPluginInstance& plugin;
        const NoisePlayer& player;
    };

    const char* const editorWindowTitle = "Aurivox FX - VST3 test host";

    /** A top-level window holding the plug-in's editor, with a close button of its own (Xvfb
        runs no window manager to draw one). Closing it ends the message loop. */
    class EditorWindow : public juce::DocumentWindow
    {
    public:
        explicit EditorWindow (juce::AudioProcessorEditor* editor)
            : DocumentWindow (editorWindowTitle, juce::Colours::black, DocumentWindow::closeButton)
        {
            setUsingNativeTitleBar (false);
            setContentOwned (editor, true);
            setResizable (false, false);
            setTopLeftPosition (20, 20);
            setVisible (true);
        }

        void closeButtonPressed() override
        {
            std::cout << "the window was closed" << std::endl;
            juce::MessageManager::getInstance()->stopDispatchLoop();
        }
    };

    int runEditor (const juce::String& bundlePath, const juce::File& statusFile)
    {
        juce::AudioPluginFormatManager formats;
        formats.addFormat (new juce::VST3PluginFormat());

        juce::OwnedArray<juce::PluginDescription> types;
        formats.getFormat (0)->findAllTypesForFile (types, bundlePath);
        if (! check (types.size() == 1, "the bundle holds one plug-in", juce::String (types.size()) + " types found in " + bundlePath))
            return 1;

        auto plugin = instantiate (formats, *types[0]);
        if (plugin == nullptr)
            return 1;

        plugin->prepareToPlay (sampleRate, blockSize);
        auto player = std::make_unique<NoisePlayer> (*plugin);

        auto* editor = plugin->createEditorIfNeeded();
        if (! check (editor != nullptr, "the plug-in has an editor"))
            return 1;

        auto window = std::make_unique<EditorWindow> (editor);
        std::cout << "the editor is open at " << editor->getWidth() << "x" << editor->getHeight() << std::endl;

        {
            StatusWriter status (statusFile, *plugin, *player);
            juce::MessageManager::getInstance()->runDispatchLoop();
        }

        // The editor goes before the processor it belongs to, the audio before the processor's
        // resources are released.
        window.reset();
        player->stop();
        plugin->releaseResources();
        plugin.reset();
        pumpMessages (50);
        return 0;
    }

    //==============================================================================
    int run (const juce::String& bundlePath, const juce::String& modelName, int modelLatency)
    {
        juce::AudioPluginFormatManager formats;
        formats.addFormat (new juce::VST3PluginFormat());

        juce::OwnedArray<juce::PluginDescription> types;
        formats.getFormat (0)->findAllTypesForFile (types, bundlePath);

        if (! check (types.size() == 1 && types[0]->name == "Aurivox FX" && ! types[0]->isInstrument,
                     "the bundle holds one effect named \"Aurivox FX\"",
                     juce::String (types.size()) + " types found in " + bundlePath))
            return 1;

        auto first = instantiate (formats, *types[0]);
        if (first == nullptr)
            return 1;

        juce::StringArray missing;
        for (const auto* name : { "p1", "p2", "p3", "p4", "wet_gain", "dry_gain", "input_gain", "output_gain" })
            if (findParameter (*first, name) == nullptr)
                missing.add (name);
        check (missing.isEmpty(), "the host sees the eight parameters", missing.isEmpty() ? juce::String() : "missing " + missing.joinIntoString (", "));

        first->prepareToPlay (sampleRate, blockSize);
        pumpMessages (200);
        check (first->getLatencySamples() == 0, "without a model the reported latency is 0",
               juce::String (first->getLatencySamples()));

        // No model: the wet path is silent and the dry path carries the input at dry_gain 0.5.
        const auto noise = makeNoise (2.0, 1);
        checkTake (noise, playInRealTime (*first, noise), 0.5, "without a model");

        // Host automation: the values travel to the processor with the next blocks.
        auto* dryGain = findParameter (*first, "dry_gain");
        auto* outputGain = findParameter (*first, "output_gain");
        auto* p2 = findParameter (*first, "p2");
        if (dryGain == nullptr || outputGain == nullptr || p2 == nullptr)
            return 1;

        dryGain->setValueNotifyingHost (0.0f);
        outputGain->setValueNotifyingHost (0.6f);   // +6 dB on -30..30
        p2->setValueNotifyingHost (0.25f);

        const auto shortNoise = makeNoise (0.5, 2);
        const auto automated = playInRealTime (*first, shortNoise);
        const auto tail = (int) (0.2 * sampleRate);
        checkRange (automated, 0.5f, "after the automation");
        check (rms (automated, automated.getNumSamples() - tail, tail) < 1.0e-4f,
               "dry_gain set to 0 through the host silences the dry path",
               "RMS " + juce::String (rms (automated, automated.getNumSamples() - tail, tail), 6));

        juce::MemoryBlock saved;
        first->getStateInformation (saved);
        auto state = openState (saved);

        if (! check (state.processorXml != nullptr, "the saved state holds the processor's state"))
            return 1;

        const auto savedValue = [&state] (const juce::String& id) {
            auto* entry = stateEntry (*state.processorXml, id);
            return entry != nullptr ? entry->getDoubleAttribute ("value", -999.0) : -999.0;
        };
        check (std::abs (savedValue ("dry_gain")) < 1.0e-3 && std::abs (savedValue ("output_gain") - 6.0) < 1.0e-3
                   && std::abs (savedValue ("p2") - 0.25) < 1.0e-3,
               "the saved state holds the automated values",
               "dry_gain " + juce::String (savedValue ("dry_gain")) + ", output_gain " + juce::String (savedValue ("output_gain"))
                   + ", p2 " + juce::String (savedValue ("p2")));

        if (modelName.isNotEmpty())
        {
            if (auto* modelPath = stateEntry (*state.processorXml, "model_path"))
                modelPath->setAttribute ("value", modelName);
            else
                check (false, "the saved state has a model_path entry");

            saved = closeState (state);
        }

        first->releaseResources();
        first.reset();

        // A second instance restored from that state, as a host reopening a project does:
        // the state before the audio starts.
        auto second = instantiate (formats, *types[0]);
        if (second == nullptr)
            return 1;

        second->setStateInformation (saved.getData(), (int) saved.getSize());
        pumpMessages (100);

        const auto restored = [&second] (const char* name) {
            auto* parameter = findParameter (*second, name);
            return parameter != nullptr ? parameter->getValue() : -1.0f;
        };
        check (std::abs (restored ("dry_gain")) < 1.0e-3f && std::abs (restored ("output_gain") - 0.6f) < 1.0e-3f
                   && std::abs (restored ("p2") - 0.25f) < 1.0e-3f && std::abs (restored ("wet_gain") - 1.0f) < 1.0e-3f,
               "a new instance restores the parameter values through the host interface",
               "dry_gain " + juce::String (restored ("dry_gain")) + ", output_gain " + juce::String (restored ("output_gain"))
                   + ", p2 " + juce::String (restored ("p2")) + ", wet_gain " + juce::String (restored ("wet_gain")));

        second->prepareToPlay (sampleRate, blockSize);

        if (modelName.isNotEmpty())
        {
            // The model loads on the plug-in's own job; the latency reaches the host through
            // a component restart posted to the message thread.
            pumpUntil ([&] { return second->getLatencySamples() == modelLatency; }, 30000);
            check (second->getLatencySamples() == modelLatency, "the host sees the model's latency",
                   juce::String (second->getLatencySamples()) + " samples, expected " + juce::String (modelLatency));

            // dry_gain 0, wet_gain 1, output +6 dB: the pass-through model alone, twice as loud.
            const auto modelNoise = makeNoise (3.0, 3);
            checkTake (modelNoise, playInRealTime (*second, modelNoise), std::pow (10.0, 6.0 / 20.0), "through the model");

            const auto savedModel = savedModelPath (*second);
            check (savedModel == modelName, "the restored instance saves the model it loaded",
                   savedModel.isNotEmpty() ? savedModel : juce::String ("no model_path"));
        }

        second->releaseResources();
        second.reset();
        pumpMessages (50);
        return 0;
    }
}

//==============================================================================
namespace
{
    /** Logs an X error (each kind once) and goes on, as X toolkits do. Xlib's own handler ends
        the process, and on an X server that no window manager has run on, JUCE reads window
        properties with atoms that do not exist yet (WM_STATE), which the server answers with
        an error each time. The host's and the plug-in's JUCE each have a display connection
        of their own, so calls may come from either; the lock keeps the record whole. */
    int logXError (Display* display, XErrorEvent* event)
    {
        static std::mutex lock;
        static std::set<std::pair<int, int>> seen;
        const std::lock_guard<std::mutex> guard (lock);

        if (seen.insert ({ event->error_code, event->request_code }).second)
        {
            char text[128] {};
            XGetErrorText (display, event->error_code, text, sizeof (text));
            std::cerr << "X error ignored from now on: " << text << " (request " << (int) event->request_code << ")" << std::endl;
        }

        return 0;
    }
}

int main (int argc, char* argv[])
{
    // What JUCE leaves to the host application when it runs as a plug-in or hosts one: Xlib's
    // thread support, before any other Xlib call (the plug-in's editor and ours share the
    // display across threads), and an error handler for the whole process.
    XInitThreads();
    XSetErrorHandler (logXError);

    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    juce::String bundlePath, modelName, statusPath;
    int modelLatency = 0;
    bool editorMode = false;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String option (argv[i]);

        if (option == "--editor")
        {
            editorMode = true;
            continue;
        }

        if (i + 1 >= argc)
        {
            std::cerr << "option " << option << " needs a value" << std::endl;
            return 2;
        }

        const juce::String value (argv[++i]);

        if (option == "--plugin") bundlePath = value;
        else if (option == "--model") modelName = value;
        else if (option == "--model-latency") modelLatency = value.getIntValue();
        else if (option == "--status") statusPath = value;
        else
        {
            std::cerr << "unknown option " << option << std::endl;
            return 2;
        }
    }

    if (bundlePath.isEmpty() || editorMode != statusPath.isNotEmpty())
    {
        std::cerr << "usage: AurivoxVst3Host --plugin BUNDLE [--model NAME --model-latency N]\n"
                     "       AurivoxVst3Host --plugin BUNDLE --editor --status FILE"
                  << std::endl;
        return 2;
    }

    const auto status = editorMode ? runEditor (bundlePath, juce::File (juce::File::getCurrentWorkingDirectory().getChildFile (statusPath)))
                                   : run (bundlePath, modelName, modelLatency);
    std::cout << (status == 0 && failures == 0 ? "all checks passed" : juce::String (failures) + " checks failed") << std::endl;
    return status == 0 && failures == 0 ? 0 : 1;
}
