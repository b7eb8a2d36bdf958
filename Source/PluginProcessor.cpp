#include "PluginProcessor.h"
#include "BackgroundProcess.h"
#include "ModelEngine.h"
#include "PluginEditor.h"
#include "SharedConstants.h"
#include "UpdateEngineJob.h"

#include <AurivoxSharedLimits.h>

namespace
{
    const juce::Identifier idProperty { "id" };
}

//==============================================================================
AurivoxAudioProcessor::AurivoxAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr),
      logger (setUpFoldersAndLog()),
      engine (std::make_unique<ModelEngine>()),
      inferenceJobs ([this] (double rate, int modelBlock, std::shared_ptr<InferenceJobFence> fence) { return new BackgroundProcess (this, &buffers.live, rate, modelBlock, std::move (fence)); },
                     [this] (bool wasInsideGate) {
                         if (wasInsideGate)
                             gate.giveBackAbandonedPlace();
                         engine->leaveStuckModelBehind ("forward_bt");
                     }),
      configurator (*this, *engine, *logger, modelFailureLog, flags, gate, latencyTracker, inputReady, inferenceJobs),
      realtimePath ({ *this, flags, buffers, signalChain, latencyTracker, configurator.settings, modelFailureLog, diagnostics, inputReady, outputReady }),
      renderPath ({ *this, flags, gate, buffers, signalChain, configurator, modelRequests, *engine, modelFailureLog, *logger })
{
    parameters.addHiddenParameter (PLUGIN_VERSION, PLUGIN_VERSION_TEXT, 1);
    parameters.addHiddenParameter (SDK_VERSION, SDK_VERSION_TEXT, 1);
    parameters.addHiddenParameter (INSTANCE_ID, 0, 0);
    parameters.addHiddenParameter (MODEL_ID, 0, 0);
    parameters.addHiddenParameter (PRESET_ID, 0, 0);
    parameters.addHiddenParameter (MODEL_PATH, juce::String(), 0);
    parameters.addHiddenParameter (IS_MODEL_LOADING, false, 1);
    parameters.addHiddenParameter (MODEL_METADATA, juce::String(), 1);
    parameters.addHiddenParameter (NORMALISE_LOUDNESS, juce::String ("1"), 0);

    juce::Random random;
    random.setSeedRandomly();
    parameters.setHiddenParameterValue (INSTANCE_ID, std::abs (random.nextInt()));

    // Normalised, as the metadata gives them and as they are applied.
    ModelEngine::MetadataDefaults startingDefaults;
    for (size_t i = 0; i < startingDefaults.size(); ++i)
        startingDefaults[i] = parameters.getParameter (automatableParameters[i].id)->getDefaultValue();
    engine->setStartingDefaults (startingDefaults);

    // A model left behind inside a call is failed: said once in the log and on the page.
    engine->setStuckCallHandler ([this] (const juce::String& line) { reportStuckModel (line); });

    // Only now: the additions above must not reach our own listener.
    parameters.state.addListener (this);

    for (const auto& parameter : automatableParameters)
        parameters.addParameterListener (parameter.id, this);

    updatePool = std::make_unique<juce::ThreadPool> (1);
    flags.fadeRequest = FadeRequest::fadeIn;
}

AurivoxAudioProcessor::~AurivoxAudioProcessor()
{
    parameters.state.removeListener (this);

    for (const auto& parameter : automatableParameters)
        parameters.removeParameterListener (parameter.id, this);

    // A model may never return from a call: closing never waits for one. Any wait for a model
    // call ends now (the call is left behind on its own thread); the inference job is stopped,
    // or left behind if it is inside forward_bt. Then the engine-update job, whose model calls
    // now return at once, finishes what it does (it checks for exit between steps) before the
    // engine and the log it uses are destroyed; a pool left to its own destructor would kill
    // a thread that is still inside LibTorch.
    engine->stopWaitingForCalls();
    inferenceJobs.shutDown (closingWaitMs);

    if (updatePool != nullptr)
        updatePool->removeAllJobs (true, -1);

    updatePool.reset();
}

std::unique_ptr<juce::FileLogger> AurivoxAudioProcessor::setUpFoldersAndLog()
{
    for (const auto* name : { aurivox::shared::modelsFolderName, "presets" })
        if (const auto folder = APP_DATA_FOLDER.getChildFile (name); ! folder.exists())
            (void) folder.createDirectory();

    // Each instance starts the log afresh.
    const auto logFile = APP_DATA_FOLDER.getChildFile ("aurivox.log");
    (void) logFile.create();

    {
        juce::FileOutputStream stream (logFile, 16384);
        if (stream.openedOk())
        {
            stream.setPosition (0);
            stream.truncate();
        }
    }

    return std::make_unique<juce::FileLogger> (logFile, "Aurivox Error Log");
}

//==============================================================================
const juce::String AurivoxAudioProcessor::getName() const { return "Aurivox FX"; }
void AurivoxAudioProcessor::releaseResources() {}
double AurivoxAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool AurivoxAudioProcessor::acceptsMidi() const { return false; }
bool AurivoxAudioProcessor::producesMidi() const { return false; }
bool AurivoxAudioProcessor::isMidiEffect() const { return false; }
bool AurivoxAudioProcessor::hasEditor() const { return true; }
int AurivoxAudioProcessor::getNumPrograms() { return 1; }
int AurivoxAudioProcessor::getCurrentProgram() { return 0; }
void AurivoxAudioProcessor::setCurrentProgram (int) {}
const juce::String AurivoxAudioProcessor::getProgramName (int) { return {}; }
void AurivoxAudioProcessor::changeProgramName (int, const juce::String&) {}

juce::AudioProcessorEditor* AurivoxAudioProcessor::createEditor()
{
    JUCE_ASSERT_MESSAGE_THREAD
    return new AurivoxAudioProcessorEditor (*this, parameters);
}

bool AurivoxAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

//==============================================================================
void AurivoxAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    if (! configurator.takeHostSettings (sampleRate, samplesPerBlock))
        return;

    signalChain.prepare (sampleRate);
    renderPath.prepare (samplesPerBlock);

    if (updatePool == nullptr)
        return;

    // The model is prepared on the update pool's thread, never on the host's: a model may take
    // seconds, or never return. `preparing` holds the audio path silent until then; the host's
    // thread waits for it a little, since a host that starts playing at once expects the effect
    // from its first block. Only when nothing else is under way on the pool: a model that is
    // loading may take seconds, and its job prepares the model for these settings itself.
    const auto poolWasIdle = updatePool->getNumJobs() == 0;
    updatePool->addJob ([this] {
        configurator.prepareIfSettingsChanged();

        // A model made for a rate of its own: the page shows the new session rate beside it.
        if (engine->refreshSessionRateInMetadata())
            getParameterManager().setHiddenParameterValue (MODEL_METADATA, engine->metadataJson);
    });

    if (poolWasIdle)
        (void) configurator.waitForPreparation (maxPrepareWaitMs, true);

    waitForRestoredModel();
}

void AurivoxAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) AURIVOX_AUDIO_THREAD
{
    if (! configurator.settings.isPrepared())
        buffer.clear();   // not prepared yet: there is no rate to budget with and no tensors
    else if (! isNonRealtime())
        realtimePath.process (buffer);
    else
        AURIVOX_UNCHECKED (renderPath.process (buffer));   // the host renders offline and waits: this may allocate and wait
}

void AurivoxAudioProcessor::setNonRealtime (bool shouldBeNonRealtime) noexcept AURIVOX_AUDIO_THREAD
{
    // Audio thread (LV2, VST3): only flags and the latency, and only when the mode changes.
    const auto changed = shouldBeNonRealtime != isNonRealtime();
    AudioProcessor::setNonRealtime (shouldBeNonRealtime);

    if (! changed || ! configurator.settings.isPrepared())
        return;

    // The other path starts a stream of its own: no backlog or raised latency of live playing is
    // carried into a render, nor a render's leftovers back into playing. The host reads the
    // latency as the mode changes, before the first block: it is the new path's, the model's own.
    // Set before the reset is asked for: storing resetPending hands the latency over to the
    // inference thread, which sets it again as it renews the streams.
    setLatencySamples (configurator.pathLatencySamples());
    flags.resetPending = true;
    inputReady.post();   // real-time safe; the job renews the streams without waiting for a block
}

void AurivoxAudioProcessor::resetStreams()
{
    const auto& settings = configurator.settings;
    buffers.empty (settings.preparedBlockSize.load());

    // A render prepares the model for the sizes of its blocks; the live path runs it with
    // modelBlockSize. Safe here: the audio thread and the offline path stay out during a reset.
    const auto modelBlock = settings.modelBlockSize.load();

    if (engine->loaded && modelBlock > 0 && engine->getPreparedBlockSize() != modelBlock)
        logger->logMessage (engine->setDawSampleRateAndBufferSize ((int) settings.preparedSampleRate.load(), modelBlock));

    (void) engine->reset();

    // A new stream carries no latency of the old one; the tracker's settling window starts here.
    latencyTracker.reset();
    diagnostics.lateBlocksAtStreamStart.store (diagnostics.lateBlockCount.load());
    setLatencySamples (configurator.pathLatencySamples());
    flags.streamStarted = false;
    renderPath.onStreamReset();
}

void AurivoxAudioProcessor::scheduleModelBlockSizeChange()
{
    // Added beside a waiting model load, not in its place: the two take turns on the pool's thread.
    if (updatePool != nullptr)
        updatePool->addJob ([this] { configurator.adaptToHostBlockSize(); });
}

bool AurivoxAudioProcessor::isSettled() const noexcept
{
    return updatePool != nullptr && updatePool->getNumJobs() == 0 && flags.isStreamOpen();
}

bool AurivoxAudioProcessor::isAtFullLevel() const noexcept
{
    return ! flags.fadedOut && flags.isStreamOpen() && signalChain.isFadeComplete();
}

//==============================================================================
void AurivoxAudioProcessor::reportStuckModel (const juce::String& line)
{
    logger->logMessage (line);
    modelFailureLog.preparationFailed (line);
    publishModelFailure (line);
}

void AurivoxAudioProcessor::publishModelFailure (const juce::String& line)
{
    // The page shows the model's metadata; for a model that does not play, why it does not.
    // Any thread: hidden values are carried over to the message thread.
    auto* description = new juce::DynamicObject();
    description->setProperty ("load_error", line);
    parameters.setHiddenParameterValue (MODEL_METADATA, juce::JSON::toString (juce::var (description), true));
}

//==============================================================================
ParameterManager& AurivoxAudioProcessor::getParameterManager()
{
    {
        const juce::ScopedLock barrier (jobLock);
    }

    return parameters;
}

void AurivoxAudioProcessor::scheduleEngineUpdate (const juce::File& folder, const juce::String& relativePath, bool applyModelDefaults)
{
    const juce::ScopedLock held (jobLock);

    if (updatePool == nullptr)
        return;

    // The replaced job's requests travel on with the new one.
    auto requests = modelRequests.add (folder, relativePath, applyModelDefaults);
    updatePool->removeAllJobs (true, 100);
    updatePool->addJob (new UpdateEngineJob (this, std::move (requests)), true);
}

juce::String AurivoxAudioProcessor::modelPathFromState()
{
    // model_path comes from the page or from a saved state, both checked on the way in; a
    // value that still breaks the rule names nothing. The load reaches the file through a
    // ConfinedFolder on the models folder, so links cannot lead out either.
    const auto name = parameters.getHiddenParameterValue (MODEL_PATH).toString();
    return StateValidator::isModelPathText (name) ? name : juce::String();
}

juce::File AurivoxAudioProcessor::modelsFolder()
{
    return APP_DATA_FOLDER.getChildFile (aurivox::shared::modelsFolderName);
}

void AurivoxAudioProcessor::parameterChanged (const juce::String&, float) AURIVOX_AUDIO_THREAD
{
    // May run on the audio thread (host automation): only raise the flag.
    flags.parametersChanged = true;
}

void AurivoxAudioProcessor::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    const auto id = tree.getProperty (idProperty, "invalid").toString();

    if (property == HOST_SETSTATE_REQUEST || id == MODEL_PATH)
        scheduleEngineUpdate (modelsFolder(), modelPathFromState(), true);
    else if (id == NORMALISE_LOUDNESS)
        applyLoudnessNormalisation();
}

void AurivoxAudioProcessor::applyLoudnessNormalisation()
{
    // Reading it also gives a state saved before the switch existed its child again, so that
    // the page can set it.
    engine->setLoudnessNormalisation (parameters.getHiddenParameterValue (NORMALISE_LOUDNESS).toString() != "0");
}

void AurivoxAudioProcessor::valueTreeRedirected (juce::ValueTree&)
{
    applyLoudnessNormalisation();

    // A restore: load the saved model but keep the restored parameter values.
    scheduleEngineUpdate (modelsFolder(), modelPathFromState(), false);
}

//==============================================================================
void AurivoxAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    destData = StateCodec::encode (parameters.copyState());
}

void AurivoxAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto restored = stateCodec.decode (data, sizeInBytes, parameters.state);

    if (! restored)
        return;

    parameters.restoreState (*restored);
    parameters.setHiddenParameterValue (PLUGIN_VERSION, PLUGIN_VERSION_TEXT);
    parameters.setHiddenParameterValue (SDK_VERSION, SDK_VERSION_TEXT);

    waitForRestoredModel();
}

void AurivoxAudioProcessor::waitForRestoredModel()
{
    // A host reads the latency right after it restores a state or prepares, and a DAW that opens
    // a session to export it (Ardour's command-line export) starts at once: the restored model,
    // and with it the latency the export must compensate, should be in place by then. A little
    // only, and only once prepared (before that, the load waits for the preparation); a render
    // still waits for a model that takes longer.
    if (configurator.settings.isPrepared())
        (void) modelRequests.waitWhileRestoreAwaited (maxPrepareWaitMs);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AurivoxAudioProcessor();
}
