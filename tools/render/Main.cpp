// aurivox-render: runs the real processor over a WAV file exactly as a host would.

#include "PluginProcessor.h"
#include "RenderOptions.h"
#include "SharedConstants.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <iostream>
#include <thread>
#include <unistd.h>

namespace
{
    struct RenderError : std::runtime_error { using std::runtime_error::runtime_error; };

    juce::AudioBuffer<float> readWav (const juce::File& file, double& sampleRate)
    {
        if (! file.existsAsFile())
            throw RenderError ("cannot read " + file.getFullPathName().toStdString() + ": no such file");

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr)
            throw RenderError ("cannot read " + file.getFullPathName().toStdString() + ": not a readable audio file");
        if (reader->numChannels < 1 || reader->numChannels > 2)
            throw RenderError ("cannot render " + file.getFullPathName().toStdString() + ": only mono and stereo files are supported");
        if (reader->lengthInSamples > std::numeric_limits<int>::max() / 2)
            throw RenderError ("cannot render " + file.getFullPathName().toStdString() + ": the file is too long");

        juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        sampleRate = reader->sampleRate;
        return audio;
    }

    void writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate)
    {
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());

        if (stream == nullptr)
            throw RenderError ("cannot write " + file.getFullPathName().toStdString());

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
        if (writer == nullptr)
            throw RenderError ("cannot write " + file.getFullPathName().toStdString());

        stream.release();   // owned by the writer now
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    /** Runs the message loop until `done` holds; false on time-out. */
    bool waitFor (const std::function<bool()>& done, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        return true;
    }

    class ProgressBar
    {
    public:
        explicit ProgressBar (bool enabled) : shown (enabled && isatty (STDERR_FILENO)) {}

        void update (double fraction)
        {
            const auto percent = juce::jlimit (0, 100, (int) (fraction * 100.0));
            if (! shown || percent == lastPercent)
                return;
            lastPercent = percent;
            const auto filled = percent * 40 / 100;
            std::cerr << "\r[" << std::string ((size_t) filled, '#') << std::string ((size_t) (40 - filled), ' ') << "] " << percent << "%" << std::flush;
        }

        void finish() { if (shown) std::cerr << "\r" << std::string (50, ' ') << "\r" << std::flush; }

    private:
        bool shown;
        int lastPercent = -1;
    };

    /** A model named as a path is loaded from there; a bare name from the models folder. */
    juce::File resolveModel (const juce::String& model)
    {
        const auto asPath = juce::File::getCurrentWorkingDirectory().getChildFile (model);
        if (asPath.existsAsFile())
            return asPath;

        const auto inModels = modelFileFor (model);
        if (inModels.existsAsFile())
            return inModels;

        throw RenderError ("model not found: " + model.toStdString() + " (neither a file nor a name in "
                           + inModels.getParentDirectory().getFullPathName().toStdString() + ")");
    }

    int render (const RenderOptions& options)
    {
        double sampleRate = 0;
        const auto input = readWav (options.input, sampleRate);
        const auto numChannels = input.getNumChannels();

        AurivoxAudioProcessor processor;

        const auto set = numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        AurivoxAudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        processor.setBusesLayout (layout);

        if (options.stateToRestore)
        {
            juce::MemoryBlock state;
            if (! options.stateToRestore->loadFileAsData (state))
                throw RenderError ("cannot read the state file " + options.stateToRestore->getFullPathName().toStdString());

            const auto before = processor.parameters.copyState();
            processor.setStateInformation (state.getData(), (int) state.getSize());
            if (processor.parameters.copyState().isEquivalentTo (before))
                throw RenderError ("the state file " + options.stateToRestore->getFullPathName().toStdString() + " is not an Aurivox FX state");
        }

        processor.setNonRealtime (! options.live);
        processor.setRateAndBufferSizeDetails (sampleRate, options.blockSize);
        processor.prepareToPlay (sampleRate, options.blockSize);

        juce::File modelFile;
        if (options.model.isNotEmpty())
        {
            modelFile = resolveModel (options.model);
            const auto modelsFolder = AurivoxAudioProcessor::modelsFolder();

            // A model in the models folder goes through model_path, as the page sets it; one
            // elsewhere (the user's own choice on the command line, links resolved) is handed
            // to the engine-update job directly: model_path only names files in the models folder.
            if (modelFile.isAChildOf (modelsFolder) && ! modelFile.isSymbolicLink())
                processor.parameters.setHiddenParameterValue (MODEL_PATH, modelFile.getRelativePathFrom (modelsFolder));
            else
            {
                const auto target = modelFile.isSymbolicLink() ? modelFile.getLinkedTarget() : modelFile;
                processor.scheduleEngineUpdate (target.getParentDirectory(), target.getFileName(), true);
            }
        }
        else
        {
            modelFile = AurivoxAudioProcessor::modelsFolder().getChildFile (processor.modelPathFromState());
        }

        const auto settled = [&] { return processor.updatePool->getNumJobs() == 0 && ! processor.preparing && ! processor.resetPending; };
        if (! waitFor (settled, 120000))
            throw RenderError ("the model did not load within two minutes");

        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);   // the job's posted state writes

        if (! processor.engine->loaded)
        {
            const auto reason = juce::String (processor.engine->lastLoadError).fromLastOccurrenceOf ("\n", false, false).trim();
            throw RenderError ("the model failed to load: " + modelFile.getFullPathName().toStdString()
                               + (reason.isNotEmpty() ? " (" + reason.toStdString() + ")" : std::string()));
        }

        for (const auto& [id, value] : options.settings)
        {
            auto* parameter = processor.parameters.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        const auto latency = processor.getLatencySamples();
        const auto skip = options.compensate ? latency : 0;
        auto totalToProcess = input.getNumSamples() + skip;

        // An audio device always calls with whole blocks; only an offline bounce ends on a short one.
        if (options.live)
            totalToProcess = (totalToProcess + options.blockSize - 1) / options.blockSize * options.blockSize;

        juce::AudioBuffer<float> output (numChannels, input.getNumSamples());
        output.clear();
        juce::AudioBuffer<float> block (numChannels, options.blockSize);
        juce::MidiBuffer midi;
        ProgressBar progress (! options.quiet && ! options.json);

        int blocks = 0;
        const auto blockDuration = std::chrono::duration<double> (options.blockSize / sampleRate);
        auto nextCallback = std::chrono::steady_clock::now();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        float peakInput = 0.0f, peakOutput = 0.0f;

        for (int position = 0; position < totalToProcess; position += options.blockSize)
        {
            const auto length = juce::jmin (options.blockSize, totalToProcess - position);
            block.setSize (numChannels, length, false, false, true);

            for (int c = 0; c < numChannels; ++c)
            {
                const auto available = juce::jlimit (0, length, input.getNumSamples() - position);
                block.clear (c, 0, length);
                if (available > 0)
                    block.copyFrom (c, 0, input, c, position, available);
            }

            peakInput = juce::jmax (peakInput, block.getMagnitude (0, length));

            if (options.live)
            {
                // Paced like an audio device: one callback per block duration.
                std::this_thread::sleep_until (nextCallback);
                nextCallback += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
            }

            processor.processBlock (block, midi);
            ++blocks;

            // With compensation the first `skip` samples are the latency and are dropped.
            for (int i = 0; i < length; ++i)
            {
                const auto target = position + i - skip;
                if (target >= 0 && target < output.getNumSamples())
                    for (int c = 0; c < numChannels; ++c)
                        output.setSample (c, target, block.getSample (c, i));
            }

            progress.update ((double) (position + length) / totalToProcess);
        }

        progress.finish();
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        peakOutput = output.getMagnitude (0, output.getNumSamples());

        writeWav (options.output, output, sampleRate);

        if (options.stateToSave)
        {
            juce::MemoryBlock state;
            processor.getStateInformation (state);
            if (! options.stateToSave->replaceWithData (state.getData(), state.getSize()))
                throw RenderError ("cannot write the state file " + options.stateToSave->getFullPathName().toStdString());
        }

        const auto audioSeconds = input.getNumSamples() / sampleRate;

        if (options.json)
        {
            auto* summary = new juce::DynamicObject();
            summary->setProperty ("model", modelFile.getFullPathName());
            summary->setProperty ("output", options.output.getFullPathName());
            summary->setProperty ("sample_rate", sampleRate);
            summary->setProperty ("channels", numChannels);
            summary->setProperty ("block_size", options.blockSize);
            summary->setProperty ("mode", options.live ? "live" : "offline");
            summary->setProperty ("blocks", blocks);
            summary->setProperty ("late_blocks", processor.lateBlockCount.load());
            summary->setProperty ("latency_samples", processor.getLatencySamples());
            summary->setProperty ("compensated_samples", skip);
            summary->setProperty ("audio_seconds", audioSeconds);
            summary->setProperty ("processing_seconds", seconds);
            summary->setProperty ("real_time_factor", audioSeconds > 0 ? seconds / audioSeconds : 0.0);
            summary->setProperty ("peak_input", peakInput);
            summary->setProperty ("peak_output", peakOutput);

            auto* parameters = new juce::DynamicObject();
            for (auto* parameter : processor.getParameters())
                if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
                    parameters->setProperty (withId->getParameterID(), processor.parameters.getRawParameterValue (withId->getParameterID())->load());
            summary->setProperty ("parameters", juce::var (parameters));

            std::cout << juce::JSON::toString (juce::var (summary), true) << std::endl;
        }
        else if (! options.quiet)
        {
            std::cerr << "rendered " << options.output.getFullPathName() << " (" << blocks << " blocks, latency "
                      << processor.getLatencySamples() << " samples, " << juce::String (seconds / juce::jmax (1.0e-9, audioSeconds), 3)
                      << "x real time" << (options.live ? ", " + std::to_string (processor.lateBlockCount.load()) + " late blocks" : "") << ")\n";
        }

        return 0;
    }
}

int main (int argc, char* argv[])
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    if (arguments.contains ("--help") || arguments.contains ("-h"))
    {
        std::cout << RenderOptions::usage();
        return 0;
    }

    juce::String error;
    const auto options = RenderOptions::parse (arguments, error);

    if (! options)
    {
        std::cerr << "aurivox-render: " << error << "\n" << "(aurivox-render --help shows the options)\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    ModelEngine::setAlertsEnabled (false);

    try
    {
        return render (*options);
    }
    catch (const std::exception& e)
    {
        std::cerr << "aurivox-render: " << e.what() << "\n";
        return 1;
    }
}
