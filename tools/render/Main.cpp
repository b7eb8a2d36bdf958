// aurivox-render: runs the real processor over a WAV file exactly as a host would.

#include "AutomatableParameters.h"
#include "ModelEngine.h"
#include "PluginProcessor.h"
#include "RenderOptions.h"
#include "SharedConstants.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>
#include <velmarin_browser_integration/velmarin_browser_integration.h>

#include <iostream>
#include <regex>
#include <thread>
#include <unistd.h>

namespace
{
    // Thrown for a failure of the run itself (unreadable input, missing model, unwritable output,
    // failed load). `main` maps it to `RenderOptions::failed` through its `std::exception`
    // handler.
    struct RenderError : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };
    // Thrown when the command line asked for something impossible. `main` catches it before
    // `std::exception` and returns `RenderOptions::usageError` instead of `failed`.
    struct UsageError : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    /** Output this far above full scale (80 dB) is a model's runaway, not a loud effect. */
    constexpr float runawayPeak = 1.0e4f;

    /** The plain value a --set gives, resolved against the loaded model: the parameter (an id,
        or one of the model's control names) and a number in its units or a discrete label. */
    std::pair<juce::String, float> resolveSetting (const juce::String& id, const juce::String& text, const juce::var& metadata)
    {
        // Null when the metadata is null or has no `aurivox_parameters`. Every lookup below then
        // yields empty names and no labels, so only plain ids are accepted.
        const auto controls = metadata["aurivox_parameters"];

        // An id that `parameterIndex` places inside `automatableParameters` is taken as given; any
        // other text is matched against the model's control names in the loop below.
        auto parameter = parameterIndex (id.toStdString()) < automatableParameters.size() ? id : juce::String();
        juce::StringArray names;

        // Each model control's display name is collected for the error message. The first name
        // that equals the id, ignoring case, supplies the parameter id, unless a plain id was
        // already found.
        for (const auto index : modelControlIndices)
        {
            const juce::String p (automatableParameters[index].id);
            const auto name = controls[juce::Identifier (p)]["name"].toString();
            if (name.isNotEmpty())
                names.add (name);
            if (parameter.isEmpty() && name.isNotEmpty() && name.equalsIgnoreCase (id))
                parameter = p;
        }

        // Neither a known id nor a control name: the message lists the fixed ids and, when the
        // model declares any, its control names.
        if (parameter.isEmpty())
            throw UsageError ("--set takes ID=VALUE with ID one of p1, p2, p3, p4, wet_gain, dry_gain, input_gain, output_gain"
                              + (names.isEmpty() ? std::string() : " or a control name of the model (" + names.joinIntoString (", ").toStdString() + ")")
                              + "; got '" + (id + "=" + text).toStdString() + "'");

        // Surrounding spaces are dropped, so " -6 " is read as a number and " Bright " can match a
        // label.
        const auto trimmed = text.trim();
        // Text made only of digits, signs, dots and exponent letters is treated as a number in the
        // parameter's own units, e.g. "-6" or "1.5e-1".
        if (trimmed.isNotEmpty() && trimmed.containsOnly ("0123456789+-.eE"))
        {
            const auto number = trimmed.getDoubleValue();
            // The range is the declared plain range, not 0..1. For decibel parameters the message
            // adds " dB" to the bounds.
            const auto& declared = automatableParameters[parameterIndex (parameter.toStdString())];
            // NaN and infinities are refused together with out-of-range values, so no such value
            // reaches the parameter.
            if (! std::isfinite (number) || number < declared.minimum || number > declared.maximum)
                throw UsageError ("--set " + id.toStdString() + " must be a number from "
                                  + (juce::String (declared.minimum) + " to " + juce::String (declared.maximum)).toStdString()
                                  + (declared.unit == ParameterUnit::decibels ? " dB" : "") + ", not '" + text.toStdString() + "'");
            // The plain value is returned; `render` turns it into the host's 0..1 form with
            // `convertTo0to1`.
            return { parameter, (float) number };
        }

        // A discrete control's label: its index, spread over 0..1 as the page does.
        const auto control = controls[juce::Identifier (parameter)];
        // `getArray` returns null when the control has no `labels` array; both the label search
        // and the choices list then do nothing.
        const auto* labels = control["labels"].getArray();
        // Labels are matched ignoring case, and the first match wins. Index i of n labels becomes
        // i/(n-1): with three labels, the second gives 0.5 and the third 1.0. A single label gives
        // 0.
        if (labels != nullptr)
            for (int i = 0; i < labels->size(); ++i)
                if (labels->getReference (i).toString().equalsIgnoreCase (trimmed))
                    return { parameter, labels->size() > 1 ? (float) i / (float) (labels->size() - 1) : 0.0f };

        // Rebuilt only for the error message, so a user who typed a wrong label sees the valid
        // ones.
        juce::StringArray choices;
        if (labels != nullptr)
            for (const auto& label : *labels)
                choices.add (label.toString());

        throw UsageError ("--set " + id.toStdString() + " takes a number"
                          + (choices.isEmpty() ? std::string (" (the control has no labels)") : " or one of its labels (" + choices.joinIntoString (", ").toStdString() + ")")
                          + ", not '" + text.toStdString() + "'");
    }

    juce::AudioBuffer<float> readWav (const juce::File& file, double& sampleRate)
    {
        // Checked first so a missing file gets its own message rather than the generic "not a
        // readable audio file".
        if (! file.existsAsFile())
            throw RenderError ("cannot read " + file.getFullPathName().toStdString() + ": no such file");

        // Only the basic formats are registered, so only files those readers accept get past the
        // null check below.
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        // `createReaderFor` returns null for a file no registered format can read.
        if (reader == nullptr)
            throw RenderError ("cannot read " + file.getFullPathName().toStdString() + ": not a readable audio file");
        // The processor's buses are set to mono or stereo from this count in `render`, so any
        // other count is refused here.
        if (reader->numChannels < 1 || reader->numChannels > 2)
            throw RenderError ("cannot render " + file.getFullPathName().toStdString() + ": only mono and stereo files are supported");
        // The buffer length is an int. Files longer than half of int's range are refused before
        // the cast below.
        if (reader->lengthInSamples > std::numeric_limits<int>::max() / 2)
            throw RenderError ("cannot render " + file.getFullPathName().toStdString() + ": the file is too long");

        // The whole file is held in memory, one channel per file channel.
        juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
        // Reads every sample from the start. The two true flags ask for both left and right
        // channels, which matters only for stereo files.
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        // The file's own rate becomes the rate the processor is prepared at and the output is
        // written at.
        sampleRate = reader->sampleRate;
        return audio;
    }

    void writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate)
    {
        // The output folder is created if missing; an existing output file is deleted so the new
        // file does not keep stale bytes.
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        // Taken out of JUCE's `unique_ptr` into a plain one, so that if `createWriterFor` fails
        // the stream is still deleted on return.
        std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());

        if (stream == nullptr)
            throw RenderError ("cannot write " + file.getFullPathName().toStdString());

        juce::WavAudioFormat wav;
        // Written with 32 bits per sample at the input's rate and channel count, with no metadata.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
        // When this fails, the stream is still owned by the local pointer and is freed on
        // throwing.
        if (writer == nullptr)
            throw RenderError ("cannot write " + file.getFullPathName().toStdString());

        // The writer deletes the stream itself; keeping ownership here too would free it twice.
        // Samples are flushed when the writer is destroyed at scope end.
        stream.release();   // owned by the writer now
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    /** Runs the message loop until `done` holds; false on time-out. */
    bool waitFor (const std::function<bool()>& done, int timeoutMs)
    {
        // The deadline is taken once, so the time spent inside `done()` and the dispatch loop
        // counts towards the limit.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! done())
        {
            // Checked before each round, so `done()` is always tested at least once even with a
            // zero timeout.
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            // Runs the message loop in 5 ms slices so messages posted by background jobs are
            // delivered while `done` is polled.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        return true;
    }

    // Draws a 40-character bar on standard error, rewriting one line with carriage returns.
    class ProgressBar
    {
    public:
        // Shown only when enabled and standard error is a terminal, so redirected output gets no
        // carriage-return clutter.
        explicit ProgressBar (bool enabled) : shown (enabled && isatty (STDERR_FILENO)) {}

        void update (double fraction)
        {
            // E.g. a fraction of 0.37 gives 37%, 37*40/100 = 14 '#' and 26 spaces. The bar is
            // redrawn only when the whole percent changes.
            const auto percent = juce::jlimit (0, 100, (int) (fraction * 100.0));
            if (! shown || percent == lastPercent)
                return;
            // Starts at -1 so the first update always draws, even at 0%.
            lastPercent = percent;
            const auto filled = percent * 40 / 100;
            std::cerr << "\r[" << std::string ((size_t) filled, '#') << std::string ((size_t) (40 - filled), ' ') << "] " << percent << "%" << std::flush;
        }

        void finish()
        {
            // Fifty spaces cover the widest bar: "[", 40 cells, "] " and "100%" make 47
            // characters.
            if (shown) std::cerr << "\r" << std::string (50, ' ') << "\r" << std::flush;
        }

    private:
        // Fixed at construction; every later call checks it, so a hidden bar writes nothing at
        // all.
        bool shown;
        int lastPercent = -1;
    };

    /** A model named as a path is loaded from there; a bare name from the models folder. */
    juce::File resolveModel (const juce::String& model)
    {
        // A name is tried first as a path relative to the working directory. A file there wins
        // over one of the same name in the models folder.
        const auto asPath = juce::File::getCurrentWorkingDirectory().getChildFile (model);
        if (asPath.existsAsFile())
            return asPath;

        // Otherwise the name is looked up through `modelFileFor`, which places it in the models
        // folder.
        const auto inModels = modelFileFor (model);
        if (inModels.existsAsFile())
            return inModels;

        // The message names the folder searched, taken from the second candidate's parent.
        throw RenderError ("model not found: " + model.toStdString() + " (neither a file nor a name in "
                           + inModels.getParentDirectory().getFullPathName().toStdString() + ")");
    }

    /** The line of a model's failure text that says why: a TorchScript error names the model's
        own exception on a line of its own ("RuntimeError: ..."), after a traceback; other texts
        say it on their first line that is not a heading. */
    juce::String reasonOf (const juce::String& text)
    {
        // Matches whole lines such as "  RuntimeError: bad shape" or "builtins.ValueError: x".
        // Leading spaces and dotted names are allowed; the colon must be followed by a space.
        static const std::regex exceptionLine ("^\\s*[A-Za-z_.]*(Error|Exception): .*");
        const auto lines = juce::StringArray::fromLines (text);

        // The first exception line wins, even when later lines name further exceptions.
        for (const auto& line : lines)
            if (std::regex_match (line.toStdString(), exceptionLine))
                return line.trim();

        // Past a heading such as "error running the model warmup:".
        for (const auto& line : lines)
            if (line.trim().isNotEmpty() && ! line.trim().endsWithChar (':'))
                return line.trim();

        // Reached when every non-empty line ends with ':'. The first line of the text is used, or
        // "no reason given" for empty or blank text.
        return text.trim().isNotEmpty() ? text.trim().upToFirstOccurrenceOf ("\n", false, false) : juce::String ("no reason given");
    }

    /** Feeds silence until the processor is at full level, so the first input sample already
        meets the effect: nothing of it is written out. Offline the processor starts at full
        level by itself after its pending reset; live, the stream reset, the fade-in and the
        parameter glides take real time. */
    void readyForFirstSample (AurivoxAudioProcessor& processor, int numChannels, const RenderOptions& options, double sampleRate)
    {
        // One block of silence is reused for every call.
        juce::AudioBuffer<float> silence (numChannels, options.blockSize);
        juce::MidiBuffer midi;
        // The length of one block in seconds, e.g. 256 samples at 48 kHz is about 5.33 ms. Used
        // only for pacing in live mode.
        const auto blockDuration = std::chrono::duration<double> (options.blockSize / sampleRate);
        auto nextCallback = std::chrono::steady_clock::now();
        // At most two seconds of silence, e.g. ceil(96000/256) = 375 blocks at 48 kHz with
        // 256-sample blocks. If full level never comes, rendering goes on anyway.
        const auto maxBlocks = (int) std::ceil (2.0 * sampleRate / options.blockSize);   // two seconds at most

        // The loop ends as soon as the processor reports full level, so an offline run usually
        // stops after a block or a few.
        for (int i = 0; i < maxBlocks && ! processor.isAtFullLevel(); ++i)
        {
            if (options.live)
            {
                // Sleeping until absolute deadlines keeps the pace from drifting: time spent in
                // `processBlock` shortens the next sleep instead of adding to it.
                std::this_thread::sleep_until (nextCallback);
                nextCallback += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
            }

            // The processor writes its output into the buffer, so it must be silenced again before
            // every call.
            silence.clear();
            processor.processBlock (silence, midi);
        }

        // The smoothed values glide for 50 ms after a change; those of the run's settings too.
        for (int i = 0; i < (int) std::ceil (0.06 * sampleRate / options.blockSize); ++i)
        {
            // Pacing continues from the same deadline as the loop above, so the two phases form
            // one unbroken stream of callbacks.
            if (options.live)
            {
                std::this_thread::sleep_until (nextCallback);
                nextCallback += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
            }

            // E.g. at 48 kHz with 256-sample blocks, ceil(0.06*48000/256) = 12 blocks, about 64
            // ms, which covers the 50 ms glide.
            silence.clear();
            processor.processBlock (silence, midi);
        }
    }

    int render (const RenderOptions& options)
    {
        // Set by `readWav` from the file.
        double sampleRate = 0;
        const auto input = readWav (options.input, sampleRate);
        const auto numChannels = input.getNumChannels();

        // Constructed on the stack; leaving `render` through any throw destroys it.
        AurivoxAudioProcessor processor;

        // The buses follow the file: a mono file is processed by a mono processor, not upmixed.
        const auto set = numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        AurivoxAudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        // Set before the state is restored and before `prepareToPlay`, so preparation sees the
        // final layout.
        processor.setBusesLayout (layout);

        // The parameter values a restored state holds, to keep when another model is named too.
        std::vector<std::pair<juce::String, float>> restoredValues;

        // The state is restored before preparing, so the model it names is the one the processor
        // starts with.
        if (options.stateToRestore)
        {
            // The whole state file is read into memory.
            juce::MemoryBlock state;
            if (! options.stateToRestore->loadFileAsData (state))
                throw RenderError ("cannot read the state file " + options.stateToRestore->getFullPathName().toStdString());

            // A snapshot of the parameter tree taken before restoring, to compare with afterwards.
            const auto before = processor.parameters.copyState();
            // Restores the saved state into the processor.
            processor.setStateInformation (state.getData(), (int) state.getSize());
            // If the tree is unchanged afterwards, the file is rejected as not being a state of
            // this plug-in.
            if (processor.parameters.copyState().isEquivalentTo (before))
                throw RenderError ("the state file " + options.stateToRestore->getFullPathName().toStdString() + " is not an Aurivox FX state");

            // Values are kept in their normalised 0..1 form, keyed by parameter id.
            for (auto* parameter : processor.getParameters())
                if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
                    restoredValues.emplace_back (withId->getParameterID(), parameter->getValue());
        }

        // Offline mode lets the processor run faster than real time; live mode behaves as under an
        // audio device.
        processor.setNonRealtime (! options.live);
        // The rate and block size are recorded before `prepareToPlay`.
        processor.setRateAndBufferSizeDetails (sampleRate, options.blockSize);
        // The processor is prepared with the file's rate and the chosen block size.
        processor.prepareToPlay (sampleRate, options.blockSize);

        // Also used for reporting in the JSON summary and in load errors.
        juce::File modelFile;
        // Notes about the run that do not count as a model failure.
        juce::StringArray warnings;

        // An explicit model overrides any model named by a restored state.
        if (options.model.isNotEmpty())
        {
            // Throws `RenderError` if the model is neither a file nor a name in the models folder.
            modelFile = resolveModel (options.model);
            // The folder a model must lie in for `model_path` to name it.
            const auto modelsFolder = AurivoxAudioProcessor::modelsFolder();

            // Installing copies a model from elsewhere into the models folder, so that a saved
            // state can name it.
            if (options.install && ! modelFile.isAChildOf (modelsFolder))
            {
                // The copy keeps the model's file name.
                const auto installed = modelsFolder.getChildFile (modelFile.getFileName());
                // Created if missing so the copy below has a destination.
                modelsFolder.createDirectory();
                // A different file already using that name is never overwritten.
                if (installed.existsAsFile() && ! installed.hasIdenticalContentTo (modelFile))
                    throw RenderError ("cannot install " + modelFile.getFullPathName().toStdString() + ": the models folder already holds another "
                                       + installed.getFileName().toStdString());
                // An identical file already there is reused without copying again.
                if (! installed.existsAsFile() && ! modelFile.copyFileTo (installed))
                    throw RenderError ("cannot copy " + modelFile.getFullPathName().toStdString() + " into " + modelsFolder.getFullPathName().toStdString());
                // From here on the installed copy is the model, so it takes the `model_path`
                // branch below.
                modelFile = installed;
            }
            else if (options.stateToSave && ! modelFile.isAChildOf (modelsFolder))
            {
                // Only a warning: the render still runs with the model.
                warnings.add ("the model lies outside the models folder, so the saved state names no model; --install copies it into "
                              + modelsFolder.getFullPathName());
            }

            // A model in the models folder goes through model_path, as the page sets it; one
            // elsewhere (the user's own choice on the command line, links resolved) is handed
            // to the engine-update job directly: model_path only names files in the models folder.
            if (modelFile.isAChildOf (modelsFolder) && ! modelFile.isSymbolicLink())
                processor.parameters.setHiddenParameterValue (MODEL_PATH, modelFile.getRelativePathFrom (modelsFolder));
            else
            {
                // A link is followed, so the engine is given the real folder and file name.
                const auto target = modelFile.isSymbolicLink() ? modelFile.getLinkedTarget() : modelFile;
                // The model is handed straight to the engine-update job.
                processor.scheduleEngineUpdate (target.getParentDirectory(), target.getFileName(), true);
            }
        }
        else
        {
            // With no model named, the model is whatever the (possibly restored) state names; this
            // file is used only for reporting.
            modelFile = AurivoxAudioProcessor::modelsFolder().getChildFile (processor.modelPathFromState());
        }

        // Both the `model_path` route and the direct update end when the processor is settled. Two
        // minutes allow for slow model loads.
        if (! waitFor ([&] { return processor.isSettled(); }, 120000))
            throw RenderError ("the model did not load within two minutes");

        // A further 20 ms of message handling, so state writes posted by the job land before
        // anything is read.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);   // the job's posted state writes

        // A load that ended without a loaded engine stops the run.
        if (! processor.getEngine().loaded)
        {
            // Only the last line of the load error is shown, e.g. the final exception line of a
            // multi-line error.
            const auto reason = juce::String (processor.getEngine().lastLoadError).fromLastOccurrenceOf ("\n", false, false).trim();
            throw RenderError ("the model failed to load: " + modelFile.getFullPathName().toStdString()
                               + (reason.isNotEmpty() ? " (" + reason.toStdString() + ")" : std::string()));
        }

        // A state's values stay when a model is named as well, unless the model's defaults are asked for.
        if (options.model.isNotEmpty() && ! options.applyModelDefaults)
            for (const auto& [id, normalised] : restoredValues)
                processor.parameters.getParameter (id)->setValueNotifyingHost (normalised);

        // JUCE's JSON parser recurses once per nesting level: the same limits as in the plug-in come first.
        const auto& metadataText = processor.getEngine().metadataJson;
        // The JSON is parsed only when the message limits allow the text. Otherwise the metadata
        // is null, and `resolveSetting` can then match only plain ids.
        const auto metadata = velmarin::BrowserIntegration::MessageLimits::allows (metadataText.toRawUTF8(), metadataText.getNumBytesAsUTF8())
                                ? juce::JSON::parse (metadataText)
                                : juce::var();
        // Settings are applied in order; a later --set for the same parameter overrides an earlier
        // one.
        for (const auto& [id, text] : options.settings)
        {
            // Throws `UsageError` on a bad id or value, which `main` reports with the usage exit
            // code.
            const auto [parameterId, value] = resolveSetting (id, text, metadata);
            // Looked up by the resolved id.
            auto* parameter = processor.parameters.getParameter (parameterId);
            // Each value is applied through the parameter, notifying the host as an automation
            // change would.
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        // Failures are counted quietly and summarised after the run.
        processor.getModelFailureLog().setPrintsToStandardError (false);   // reported below, once per kind
        // Brings the processor to full level on silence before any input is fed.
        readyForFirstSample (processor, numChannels, options, sampleRate);
        // The baseline, so blocks that failed during the silence are not counted against the run.
        const auto failuresBefore = processor.getModelFailureLog().getFailedBlocks();

        // Blocks of the silence fed before the first sample are not the run's: a late one there
        // is the stream starting, and none of its output is written.
        const auto lateBefore = processor.getDiagnostics().lateBlockCount.load();
        // Reads the counter when called, so it gives the late blocks from here up to the time of
        // the report.
        const auto lateBlocks = [&processor, lateBefore] { return processor.getDiagnostics().lateBlockCount.load() - lateBefore; };

        // Read after settings are applied, since a setting may change the latency.
        const auto latency = processor.getLatencySamples();
        // With compensation, the first `skip` output samples are the latency and are dropped.
        const auto skip = options.compensate ? latency : 0;
        // The input is fed past its end by the latency so that its tail still reaches the output.
        // E.g. 1000 input samples with 128 samples of latency need 1128.
        auto totalToProcess = input.getNumSamples() + skip;

        // An audio device always calls with whole blocks; only an offline bounce ends on a short one.
        if (options.live)
            totalToProcess = (totalToProcess + options.blockSize - 1) / options.blockSize * options.blockSize;

        // The output always has exactly the input's length, whatever the latency or padding.
        juce::AudioBuffer<float> output (numChannels, input.getNumSamples());
        output.clear();
        // Allocated at full size; the last block may be shorter.
        juce::AudioBuffer<float> block (numChannels, options.blockSize);
        juce::MidiBuffer midi;
        ProgressBar progress (! options.quiet && ! options.json);

        // Counts the calls to `processBlock` in the run itself, excluding the silence fed earlier.
        int blocks = 0;
        // The same pacing interval as in `readyForFirstSample`, restarted from now.
        const auto blockDuration = std::chrono::duration<double> (options.blockSize / sampleRate);
        auto nextCallback = std::chrono::steady_clock::now();
        // Measures wall-clock processing time for the real-time factor.
        const auto start = juce::Time::getMillisecondCounterHiRes();
        float peakInput = 0.0f, peakOutput = 0.0f;

        // Each pass feeds one block, or the remainder at the end.
        for (int position = 0; position < totalToProcess; position += options.blockSize)
        {
            // Only an offline run can end on a short block, e.g. 1128 samples in 256-sample blocks
            // end with 104.
            const auto length = juce::jmin (options.blockSize, totalToProcess - position);
            // Shrinks or regrows the block without reallocating. Its contents are discarded, since
            // every channel is rewritten below.
            block.setSize (numChannels, length, false, false, true);

            // Each channel is filled from the input or cleared.
            for (int c = 0; c < numChannels; ++c)
            {
                // Past the input's end the block is silence. At position 768 with 1000 input
                // samples, 232 samples are copied and 24 cleared; at 1024 none are copied.
                const auto available = juce::jlimit (0, length, input.getNumSamples() - position);
                block.clear (c, 0, length);
                // Only the real input samples are copied; the rest stays cleared.
                if (available > 0)
                    block.copyFrom (c, 0, input, c, position, available);
            }

            // Measured on what is fed in, so the zero padding after the input does not raise it.
            peakInput = juce::jmax (peakInput, block.getMagnitude (0, length));

            // In live mode each block waits for its callback time, like an audio device.
            if (options.live)
            {
                // Paced like an audio device: one callback per block duration.
                std::this_thread::sleep_until (nextCallback);
                // The deadline advances by one block duration each time, so the pace does not
                // drift.
                nextCallback += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
            }

            // The processor writes its output into the same block.
            processor.processBlock (block, midi);
            // Incremented after each call, so it counts every block fed in the run.
            ++blocks;

            // With compensation the first `skip` samples are the latency and are dropped.
            for (int i = 0; i < length; ++i)
            {
                // Shifts the output back by `skip`. With 128 samples skipped, block sample 128
                // lands at output sample 0, and samples past the input's length are dropped.
                const auto target = position + i - skip;
                // Out-of-range targets are the dropped latency or the padding beyond the input's
                // length.
                if (target >= 0 && target < output.getNumSamples())
                    for (int c = 0; c < numChannels; ++c)
                        output.setSample (c, target, block.getSample (c, i));
            }

            // The fraction is measured against the padded total, so it reaches 1 on the last
            // block.
            progress.update ((double) (position + length) / totalToProcess);
        }

        // Clears the bar line before any summary text is printed.
        progress.finish();
        // Wall-clock seconds spent in the block loop, including live-mode sleeps.
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        // Taken over the written output only, after the latency is dropped.
        peakOutput = output.getMagnitude (0, output.getNumSamples());

        // What went wrong with the model, one line per kind.
        const auto& failures = processor.getModelFailureLog();
        // Only failures in the run's own blocks are counted.
        const auto failedBlocks = failures.getFailedBlocks() - failuresBefore;
        // The total count of output samples that were not finite numbers.
        const auto nonFinite = failures.getNonFiniteSamples();
        // Each problem found adds one line here.
        juce::StringArray problems;

        // The preparation text's first line says which step failed; the rest is reduced to one
        // reason by `reasonOf`.
        if (const auto preparation = failures.getFirstPreparationFailure(); preparation.isNotEmpty())
            problems.add ("the model failed while being prepared " + preparation.upToFirstOccurrenceOf ("\n", false, false) + ": "
                          + reasonOf (preparation.fromFirstOccurrenceOf ("\n", false, false)));
        // "of N blocks" is added only when the count does not exceed the blocks fed in the run.
        if (failedBlocks > 0)
            problems.add ("the model failed on " + juce::String (failedBlocks) + (failedBlocks <= blocks ? " of " + juce::String (blocks) : juce::String())
                          + " blocks (the previous output was repeated): " + reasonOf (failures.getFirstBlockFailure()));
        // Reported as a problem of its own.
        if (nonFinite > 0)
            problems.add (juce::String (nonFinite) + " samples of the model's output were no finite number and were silenced");
        // Catches NaN and infinity as well as peaks above 1e4, which is 80 dB over full scale.
        if (! std::isfinite (peakOutput) || peakOutput > runawayPeak)
            problems.add ("the output ran away: it peaks at " + juce::String (peakOutput) + ", more than 80 dB above full scale");

        // The output file is written even when problems were found; the exit code reports them.
        writeWav (options.output, output, sampleRate);

        // The state is saved after the run, so it holds the model and every --set value.
        if (options.stateToSave)
        {
            // The processor's state, serialised into memory.
            juce::MemoryBlock state;
            processor.getStateInformation (state);
            // Fails the run if the state cannot be written.
            if (! options.stateToSave->replaceWithData (state.getData(), state.getSize()))
                throw RenderError ("cannot write the state file " + options.stateToSave->getFullPathName().toStdString());
        }

        // Based on the input length, without padding, so it is the audio's own duration.
        const auto audioSeconds = input.getNumSamples() / sampleRate;

        // The summary goes to stdout alone; all other text goes to stderr, so stdout stays
        // parseable JSON.
        if (options.json)
        {
            // Owned by the `var` that wraps it: `DynamicObject` is reference-counted by JUCE.
            auto* summary = new juce::DynamicObject();
            // The model file actually used, e.g. the installed copy.
            summary->setProperty ("model", modelFile.getFullPathName());
            // Reported as the engine gives it.
            summary->setProperty ("backend", processor.getEngine().getBackendName());
            summary->setProperty ("output", options.output.getFullPathName());
            summary->setProperty ("sample_rate", sampleRate);
            // The rate the model was made for (null when it declares none) and whether the
            // model's audio was converted to it and back.
            const auto modelRate = processor.getEngine().getModelSampleRate();
            // Null when the model declares no rate (a rate of 0 or less).
            summary->setProperty ("model_sample_rate", modelRate > 0 ? juce::var (modelRate) : juce::var());
            // Whether the model's audio was converted to its rate and back.
            summary->setProperty ("resampled", processor.getEngine().isResampling());
            summary->setProperty ("channels", numChannels);
            summary->setProperty ("block_size", options.blockSize);
            summary->setProperty ("mode", options.live ? "live" : "offline");
            // The block count excludes the silence fed before the first sample.
            summary->setProperty ("blocks", blocks);
            // Late blocks during the run only.
            summary->setProperty ("late_blocks", lateBlocks());
            // Read again after the run.
            summary->setProperty ("latency_samples", processor.getLatencySamples());
            // Zero when compensation was off.
            summary->setProperty ("compensated_samples", skip);
            summary->setProperty ("audio_seconds", audioSeconds);
            summary->setProperty ("processing_seconds", seconds);
            // E.g. 2 s of processing for 10 s of audio gives 0.2. Empty input gives 0 rather than
            // a division by zero.
            summary->setProperty ("real_time_factor", audioSeconds > 0 ? seconds / audioSeconds : 0.0);
            summary->setProperty ("peak_input", peakInput);
            summary->setProperty ("peak_output", peakOutput);
            summary->setProperty ("failed_blocks", failedBlocks);
            summary->setProperty ("nonfinite_samples", nonFinite);
            // True when any problem was found; warnings do not count.
            summary->setProperty ("model_failed", ! problems.isEmpty());

            // Problems are listed first, then warnings.
            juce::Array<juce::var> allWarnings;
            for (const auto& line : problems)
                allWarnings.add (line);
            for (const auto& line : warnings)
                allWarnings.add (line);
            // All problems and warnings, as strings.
            summary->setProperty ("warnings", allWarnings);

            // Wrapped in a `var` below, which takes ownership.
            auto* parameters = new juce::DynamicObject();
            // Only parameters with an id appear, keyed by that id.
            for (auto* parameter : processor.getParameters())
                if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
                    parameters->setProperty (withId->getParameterID(), processor.parameters.getRawParameterValue (withId->getParameterID())->load());
            // The final parameter values, after restore, defaults and settings.
            summary->setProperty ("parameters", juce::var (parameters));

            // Pretty-printed on one call so the whole summary is a single JSON document.
            std::cout << juce::JSON::toString (juce::var (summary), true) << std::endl;
        }
        else if (! options.quiet)
        {
            // The 1e-9 floor keeps an empty input from dividing by zero. Late blocks are mentioned
            // only in live mode.
            std::cerr << "rendered " << options.output.getFullPathName() << " (" << blocks << " blocks, latency "
                      << processor.getLatencySamples() << " samples, " << juce::String (seconds / juce::jmax (1.0e-9, audioSeconds), 3)
                      << "x real time" << (options.live ? ", " + std::to_string (lateBlocks()) + " late blocks" : "") << ")\n";
        }

        // Warnings are printed in JSON mode too, on stderr.
        for (const auto& line : warnings)
            std::cerr << "aurivox-render: warning: " << line << "\n";
        // Problems are printed without the "warning:" prefix.
        for (const auto& line : problems)
            std::cerr << "aurivox-render: " << line << "\n";

        // The file is written in both cases; a distinct code tells the caller that the model
        // misbehaved.
        return problems.isEmpty() ? RenderOptions::rendered : RenderOptions::renderedButModelFailed;
    }
}

// The entry point: parses the options and runs `render` with JUCE's message system up.
int main (int argc, char* argv[])
{
    // Arguments are read from the second onward, skipping the program name, and decoded as UTF-8.
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    // Help is checked before parsing, so it works alongside otherwise invalid options.
    if (arguments.contains ("--help") || arguments.contains ("-h"))
    {
        // Prints the option summary.
        std::cout << RenderOptions::usage();
        return 0;
    }

    // Filled by `parse` on failure.
    juce::String error;
    // `parse` returns an empty result and fills `error` when the command line is invalid.
    const auto options = RenderOptions::parse (arguments, error);

    // Invalid options exit before JUCE is initialised.
    if (! options)
    {
        // Names the error and points at --help.
        std::cerr << "aurivox-render: " << error << "\n"
                  << "(aurivox-render --help shows the options)\n";
        // The usage exit code for invalid options.
        return RenderOptions::usageError;
    }

    // Starts JUCE's message system, which `waitFor` and the engine-update job rely on. It lives
    // for the whole call to `render`.
    juce::ScopedJuceInitialiser_GUI juce;
    // Set before the processor exists, so the engine raises no alerts in a command-line run.
    ModelEngine::setAlertsEnabled (false);

    // `render` reports both full success and model failures through its return value.
    try
    {
        // Returns `rendered` or `renderedButModelFailed`.
        return render (*options);
    }
    catch (const UsageError& e)
    {
        // `UsageError` must be caught before `std::exception`, since it derives from it.
        std::cerr << "aurivox-render: " << e.what() << "\n";
        // A bad --set gets the same exit code as bad options.
        return RenderOptions::usageError;
    }
    catch (const std::exception& e)
    {
        // `RenderError` and any other standard exception end up here.
        std::cerr << "aurivox-render: " << e.what() << "\n";
        // The general failure exit code.
        return RenderOptions::failed;
    }
}
