#include "PluginProcessor.h"
#include "BackgroundProcess.h"
#include "ModelRunner.h"
#include "PluginEditor.h"
#include "SharedConstants.h"
#include "StateValidator.h"
#include "UpdateEngineJob.h"

#include <cmath>
#include <limits>
#include <iostream>
#include <thread>

namespace
{
    const juce::Identifier idProperty { "id" };

    std::vector<std::unique_ptr<SampleQueue>> makeQueues (int count)
    {
        std::vector<std::unique_ptr<SampleQueue>> queues;
        for (int i = 0; i < count; ++i)
            queues.push_back (std::make_unique<SampleQueue> (AurivoxAudioProcessor::queueCapacity));
        return queues;
    }

    /** Empties the queues in place; only a queue too small for the capacity is replaced. */
    void renew (std::vector<std::unique_ptr<SampleQueue>>& queues, int capacity)
    {
        for (auto& queue : queues)
        {
            if (queue->getCapacity() < capacity)
                queue = std::make_unique<SampleQueue> (capacity);
            else
                queue->reset();
        }
    }

    bool bothHoldAtLeast (const std::vector<std::unique_ptr<SampleQueue>>& queues, int numSamples) noexcept
    {
        return queues[0]->size_approx() >= (size_t) numSamples && queues[1]->size_approx() >= (size_t) numSamples;
    }

    const juce::StringArray& automatableParameterIds()
    {
        static const juce::StringArray ids { WET_GAIN, DRY_GAIN, INPUT_GAIN, OUTPUT_GAIN, P1, P2, P3, P4 };
        return ids;
    }

    /** Whether a saved state holds exactly the children of `current`: each id once, a parameter as
        "PARAM" and a hidden value as one of the hidden types, each attribute once, nothing nested. The value-tree state finds children
        by id alone, so a state with a doubled, missing or retyped id would be taken in as it is,
        and the next read of the missing id would add a 17th child, making every later save one
        that the next restore refuses. */
}

//==============================================================================
AurivoxAudioProcessor::AurivoxAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr)
{
    parameters.addHiddenParameter (PLUGIN_VERSION, PLUGIN_VERSION_TEXT, 1);
    parameters.addHiddenParameter (SDK_VERSION, SDK_VERSION_TEXT, 1);
    parameters.addHiddenParameter (INSTANCE_ID, 0, 0);
    parameters.addHiddenParameter (MODEL_ID, 0, 0);
    parameters.addHiddenParameter (PRESET_ID, 0, 0);
    parameters.addHiddenParameter (MODEL_PATH, juce::String(), 0);
    parameters.addHiddenParameter (IS_MODEL_LOADING, false, 1);
    parameters.addHiddenParameter (MODEL_METADATA, juce::String(), 1);

    juce::Random random;
    random.setSeedRandomly();
    parameters.setHiddenParameterValue (INSTANCE_ID, std::abs (random.nextInt()));

    setUpFoldersAndLog();

    wetGainValue = parameters.getRawParameterValue (WET_GAIN);
    dryGainValue = parameters.getRawParameterValue (DRY_GAIN);
    inputGainValue = parameters.getRawParameterValue (INPUT_GAIN);
    outputGainValue = parameters.getRawParameterValue (OUTPUT_GAIN);
    p1Value = parameters.getRawParameterValue (P1);
    p2Value = parameters.getRawParameterValue (P2);
    p3Value = parameters.getRawParameterValue (P3);
    p4Value = parameters.getRawParameterValue (P4);

    inputQueues = makeQueues (2);
    outputQueues = makeQueues (2);
    dryQueues = makeQueues (2);
    paramQueues = makeQueues (4);
    offlineInputQueues = makeQueues (2);
    offlineOutputQueues = makeQueues (2);
    offlineDryQueues = makeQueues (2);
    offlineParamQueues = makeQueues (4);

    for (int i = 0; i < 2; ++i)
        dryDelays.push_back (std::make_unique<DelayLine> (queueCapacity));

    engine = std::make_unique<ModelEngine>();

    // Normalised, as the metadata gives them and as they are applied.
    const auto defaultOf = [this] (const juce::String& id) { return parameters.getParameter (id)->getDefaultValue(); };
    engine->setStartingDefaults ({ { defaultOf (P1), defaultOf (P2), defaultOf (P3), defaultOf (P4) },
                                   defaultOf (DRY_GAIN),
                                   defaultOf (WET_GAIN),
                                   defaultOf (INPUT_GAIN),
                                   defaultOf (OUTPUT_GAIN) });
    latencyTracker = std::make_unique<LatencyTracker> (*this, 0.02, 0.1, 5.0);

    // A model left behind inside a call is failed: said once in the log and on the page.
    engine->setStuckCallHandler ([this] (const juce::String& line) { reportStuckModel (line); });

    setDcFilterRate (48000.0);

    // Only now: the additions above must not reach our own listener.
    parameters.state.addListener (this);

    for (const auto& id : automatableParameterIds())
        parameters.addParameterListener (id, this);

    updatePool = std::make_unique<juce::ThreadPool> (1);
    backgroundPool = std::make_unique<juce::ThreadPool> (1);

    fadeRequest = fadeInRequest;
}

AurivoxAudioProcessor::~AurivoxAudioProcessor()
{
    parameters.state.removeListener (this);

    for (const auto& id : automatableParameterIds())
        parameters.removeParameterListener (id, this);

    // A model may never return from a call: closing never waits for one. Any wait for a model
    // call ends now (the call is left behind on its own thread); the inference job is stopped,
    // or left behind if it is inside forward_bt (under jobLock, which a block size change on
    // the update pool takes to restart it). Then the engine-update job, whose model calls now
    // return at once, finishes what it does (it checks for exit between steps) before the
    // engine and the log it uses are destroyed; a pool left to its own destructor would kill
    // a thread that is still inside LibTorch.
    engine->stopWaitingForCalls();

    {
        const juce::ScopedLock lock (jobLock);
        stopInferenceJob (closingWaitMs);
        backgroundPool.reset();
    }

    if (updatePool != nullptr)
        updatePool->removeAllJobs (true, -1);

    updatePool.reset();
}

//==============================================================================
void AurivoxAudioProcessor::setUpFoldersAndLog()
{
    for (const auto* name : { "/models", "/presets" })
    {
        const juce::File folder (APP_DATA_FOLDER.getFullPathName() + name);
        if (! folder.exists())
            (void) folder.createDirectory();
    }

    const juce::File logFile (APP_DATA_FOLDER.getFullPathName() + "/aurivox.log");
    (void) logFile.create();

    {
        juce::FileOutputStream stream (logFile, 16384);
        if (stream.openedOk())
        {
            stream.setPosition (0);
            stream.truncate();
        }
    }

    logger = std::make_unique<juce::FileLogger> (logFile, "Aurivox Error Log");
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
    if (sampleRate == preparedSampleRate && samplesPerBlock == preparedBlockSize)
        return;

    // Raised before the settings' count moves on: whoever prepares the model for the new count
    // clears it afterwards (see below).
    preparing = true;

    // The settings whoever prepares the model next prepares it for.
    preparedSampleRate = sampleRate;
    preparedBlockSize = samplesPerBlock;
    latencyTracker->setSampleRate (sampleRate);
    modelBlockSize = samplesPerBlock;
    requestedModelBlockSize = 0;
    offlineBlocksIrregular = false;
    ++settingsGeneration;

    // The model is prepared on the update pool's thread, never on the host's: a model may take
    // seconds, or never return. `preparing` holds the audio path silent from here until the
    // model is prepared for these settings (prepareModelIfSettingsChanged, or the engine-update
    // job that may be reconfiguring it right now); the host's thread waits for that a little,
    // since a host that starts playing at once expects the effect from its first block.
    smoothedWet.reset (sampleRate, 0.05);
    smoothedDry.reset (sampleRate, 0.05);
    smoothedInputGain.reset (sampleRate, 0.05);
    smoothedOutputGain.reset (sampleRate, 0.05);
    smoothedFade.reset (sampleRate, 0.2);
    smoothedP1.reset (sampleRate, 0.05);
    smoothedP2.reset (sampleRate, 0.05);
    smoothedP3.reset (sampleRate, 0.05);
    smoothedP4.reset (sampleRate, 0.05);

    offlineRunner = std::make_unique<ModelRunner> (*engine, modelFailureLog, samplesPerBlock);

    setDcFilterRate (sampleRate);

    if (updatePool == nullptr)
        return;

    // Waited for only when nothing else is under way on the pool: a model that is loading may
    // take seconds, and its job prepares the model for these settings before it lets audio through.
    const auto poolWasIdle = updatePool->getNumJobs() == 0;
    updatePool->addJob ([this] { prepareModelIfSettingsChanged(); });

    if (poolWasIdle)
        (void) waitForModelPreparation (maxPrepareWaitMs, true);
}

bool AurivoxAudioProcessor::waitForModelPreparation (double timeoutMs, bool untilReopened) const
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (modelSettingsGeneration.load() != settingsGeneration.load() || (untilReopened && preparing.load()))
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    return true;
}

void AurivoxAudioProcessor::reconfigureModel (double rate, int modelBlock, int generation)
{
    // The caller holds the reconfiguration mutex; closing the model again is harmless.
    closeModelForReconfiguration();
    modelBlockSize = modelBlock;
    prepareModel (rate, modelBlock);
    modelSettingsGeneration = generation;
    finishModelPreparation();
    restartInferenceJob (rate, modelBlock);
    reopenModel();
}

void AurivoxAudioProcessor::prepareModelIfSettingsChanged()
{
    const std::lock_guard<std::mutex> reconfiguration (reconfigurationMutex);

    const auto generation = settingsGeneration.load();
    const auto rate = preparedSampleRate.load();
    const auto modelBlock = modelBlockSize.load();

    if (generation != modelSettingsGeneration && rate > 0.0 && modelBlock > 0)
        reconfigureModel (rate, modelBlock, generation);
    else if (generation == modelSettingsGeneration && preparing.load())
        reopenModel();   // raised by a prepareToPlay whose settings a reconfiguration had already taken
}

void AurivoxAudioProcessor::restartInferenceJob (double rate, int modelBlock)
{
    const juce::ScopedLock lock (jobLock);

    if (backgroundPool == nullptr)
        return;

    stopInferenceJob ((int) ModelEngine::getCallTimeout().count());
    inferenceFence = std::make_shared<InferenceJobFence>();
    backgroundPool->addJob (new BackgroundProcess (this, &inputQueues, &outputQueues, &paramQueues,
                                                   rate, modelBlock, inferenceFence),
                            true);
}

void AurivoxAudioProcessor::stopInferenceJob (int waitMs)
{
    // Under jobLock. A job between two blocks stops within a block's time; one that does not
    // stop within `waitMs` is inside a forward_bt that does not return.
    if (backgroundPool == nullptr || backgroundPool->removeAllJobs (true, waitMs))
        return;

    leaveInferenceJobBehind();
}

void AurivoxAudioProcessor::leaveInferenceJobBehind()
{
    // Under jobLock. Hand-over through the job's fence: once `abandoned` is set under its lock,
    // the job touches nothing of ours again, and its place in the model gate is ours to give back.
    if (inferenceFence != nullptr)
    {
        const std::lock_guard<std::mutex> fenceLock (inferenceFence->mutex);
        inferenceFence->abandoned = true;

        if (inferenceFence->insideModel)
            modelUsers.fetch_sub (1);
    }

    // The pool's thread is inside the model, perhaps for ever: the pool and the job stay with it
    // (destroying the pool would kill the thread inside LibTorch). Later jobs get a new pool.
    (void) backgroundPool.release();
    backgroundPool = std::make_unique<juce::ThreadPool> (1);

    engine->leaveStuckModelBehind ("forward_bt");
}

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

bool AurivoxAudioProcessor::isModelBlockSizeChangeWanted() const noexcept
{
    const auto requested = requestedModelBlockSize.load();
    return requested > 0 && requested != modelBlockSize.load();
}

void AurivoxAudioProcessor::scheduleModelBlockSizeChange()
{
    // Added beside a waiting model load, not in its place: the two take turns on the pool's thread.
    if (updatePool != nullptr)
        updatePool->addJob ([this] { adaptModelBlockSize(); });
}

void AurivoxAudioProcessor::adaptModelBlockSize()
{
    // Takes turns with prepareToPlay and the engine-update job, as they reconfigure the model too.
    const std::lock_guard<std::mutex> reconfiguration (reconfigurationMutex);

    const auto generation = settingsGeneration.load();
    const auto requested = requestedModelBlockSize.load();
    const auto rate = preparedSampleRate.load();

    if (requested <= 0 || requested > preparedBlockSize.load() || requested == modelBlockSize.load() || rate <= 0.0)
        return;

    // The model's memory and the queued samples belong to the old block size: the stream starts
    // anew, silent until the reset is done (a fraction of a second, once, when a host starts).
    reconfigureModel (rate, requested, generation);
}

void AurivoxAudioProcessor::setNonRealtime (bool shouldBeNonRealtime) noexcept AURIVOX_AUDIO_THREAD
{
    // Audio thread (LV2, VST3): only flags and the latency, and only when the mode changes.
    const auto changed = shouldBeNonRealtime != isNonRealtime();
    AudioProcessor::setNonRealtime (shouldBeNonRealtime);

    if (! changed || preparedBlockSize.load() <= 0)
        return;

    // The other path starts a stream of its own: no backlog or raised latency of live playing is
    // carried into a render, nor a render's leftovers back into playing. The host reads the
    // latency as the mode changes, before the first block: it is the new path's, the model's own.
    // Set before the reset is asked for: storing resetPending hands the latency over to the
    // inference thread, which sets it again as it renews the streams.
    setLatencySamples (pathLatencySamples());
    resetPending = true;
    inputReady.post();   // real-time safe; the job renews the streams without waiting for a block
}

void AurivoxAudioProcessor::switchToIrregularRenderBlocks() AURIVOX_AUDIO_THREAD_OFFLINE
{
    // Host's thread, rendering offline: it may wait. The model goes back to blocks of the
    // promised maximum, and the stream starts anew behind that delay (processOffline fills it).
    const std::lock_guard<std::mutex> reconfiguration (reconfigurationMutex);
    offlineBlocksIrregular = true;
    requestedModelBlockSize = 0;

    const auto largest = preparedBlockSize.load();

    if (modelBlockSize.load() != largest)
    {
        reconfigureModel (preparedSampleRate.load(), largest, modelSettingsGeneration);
        return;
    }

    closeModelForReconfiguration();
    finishModelPreparation();
    reopenModel();
}

void AurivoxAudioProcessor::prepareModel (double rate, int numSamples)
{
    const auto settingsError = engine->setDawSampleRateAndBufferSize ((int) rate, numSamples);
    logger->logMessage (settingsError);

    const auto warmUpCount = juce::jmax (1, (int) (0.2 / ((double) numSamples / rate)));

    c10::InferenceMode guard;
    (void) engine->reset();
    const auto warmUpError = engine->warmUp (warmUpCount, numSamples);
    (void) engine->reset();

    const auto setting = "at " + juce::String (rate, 0) + " Hz with blocks of " + juce::String (numSamples) + " samples\n";
    if (settingsError.isNotEmpty())
        modelFailureLog.preparationFailed (setting + settingsError.trim());
    else if (warmUpError.isNotEmpty())
        modelFailureLog.preparationFailed (setting + warmUpError.trim());
}

void AurivoxAudioProcessor::finishModelPreparation()
{
    resetPending = true;
    inputReady.post();
    latencyTracker->reset();

    // The dry delay line holds at most maxModelDelaySamples; a model asking for more (or for
    // a negative delay) is clamped so that no read ever leaves the buffer.
    const auto clampDelay = [this] (int reported, const char* what) {
        const auto clamped = juce::jlimit (0, maxModelDelaySamples, reported);
        if (clamped != reported)
            logger->logMessage (juce::String (what) + " of " + juce::String (reported)
                                + " samples is outside 0.." + juce::String (maxModelDelaySamples)
                                + "; using " + juce::String (clamped));
        return clamped;
    };

    bufferingDelaySamples = clampDelay (engine->calcBufferingDelaySamples(), "the model's buffering delay");
    modelDelaySamples = clampDelay (engine->calcModelDelaySamples(), "the model's delay");

    setLatencySamples (pathLatencySamples());
}

int AurivoxAudioProcessor::pathLatencySamples() const noexcept AURIVOX_AUDIO_THREAD
{
    const auto irregularRender = isNonRealtime() && offlineBlocksIrregular.load();
    return bufferingDelaySamples.load() + modelDelaySamples.load() + (irregularRender ? juce::jmax (0, preparedBlockSize.load()) : 0);
}

//==============================================================================
bool AurivoxAudioProcessor::tryEnterModel() noexcept
{
    modelUsers.fetch_add (1);

    if (preparing.load())
    {
        modelUsers.fetch_sub (1);
        return false;
    }

    return true;
}

void AurivoxAudioProcessor::leaveModel() noexcept
{
    modelUsers.fetch_sub (1);
}

void AurivoxAudioProcessor::closeModelForReconfiguration()
{
    preparing = true;

    // A forward_bt already under way finishes first; nothing new starts while `preparing` holds.
    // A block already past its check of `preparing` finishes too: it may still move the
    // latency tracker and the reported latency, which the caller is about to reset. The audio
    // thread sets processingBlock before it reads `preparing`, so once the flag is seen clear
    // here every later block sees `preparing` and stays silent.
    // An inference job whose forward_bt has not returned within a model call's time limit is
    // left behind, and a new one started: the model no longer holds up the next one.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + (double) ModelEngine::getCallTimeout().count();
    auto leftBehind = false;

    while (modelUsers.load() > 0 || processingBlock.load())
    {
        if (! leftBehind && modelUsers.load() > 0 && juce::Time::getMillisecondCounterHiRes() > deadline)
        {
            const juce::ScopedLock lock (jobLock);

            if (inferenceFence != nullptr && isInsideModel (*inferenceFence))
            {
                leaveInferenceJobBehind();
                leftBehind = true;
            }
        }

        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }

    if (leftBehind)
        restartInferenceJob (preparedSampleRate.load(), modelBlockSize.load());
}

bool AurivoxAudioProcessor::isInsideModel (InferenceJobFence& fence)
{
    const std::lock_guard<std::mutex> fenceLock (fence.mutex);
    return fence.insideModel;
}

void AurivoxAudioProcessor::reopenModel()
{
    preparing = false;
}

//==============================================================================
void AurivoxAudioProcessor::resetStreams()
{
    const auto capacity = queueCapacityFor (preparedBlockSize.load());

    for (auto* queues : { &inputQueues, &outputQueues, &dryQueues, &paramQueues,
                          &offlineInputQueues, &offlineOutputQueues, &offlineDryQueues, &offlineParamQueues })
        renew (*queues, capacity);

    for (auto& delay : dryDelays)
        delay->clear();

    // A render prepares the model for the sizes of its blocks; the live path runs it with
    // modelBlockSize. Safe here: the audio thread and the offline path stay out during a reset.
    const auto modelBlock = modelBlockSize.load();

    if (engine->loaded && modelBlock > 0 && engine->getPreparedBlockSize() != modelBlock)
        logger->logMessage (engine->setDawSampleRateAndBufferSize ((int) preparedSampleRate.load(), modelBlock));

    (void) engine->reset();

    // A new stream carries no latency of the old one; the tracker's settling window starts here.
    latencyTracker->reset();
    setLatencySamples (pathLatencySamples());
    streamStarted = false;
    offlineBlockSizeRefused = false;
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
    const juce::ScopedLock lock (jobLock);

    if (updatePool == nullptr)
        return;

    // The replaced job's request travels on with the new one: if the new file does not load,
    // the last request that does is the one that plays, not whatever played before it.
    unfinishedModelRequests.push_back ({ folder, relativePath, applyModelDefaults, ++modelRequestCount });

    // A render waits for the newest request when it is a restore (see waitForRestoredModel).
    awaitedModelRequest = applyModelDefaults ? 0 : modelRequestCount;

    if (unfinishedModelRequests.size() > maxUnfinishedModelRequests)
        unfinishedModelRequests.erase (unfinishedModelRequests.begin());

    updatePool->removeAllJobs (true, 100);
    updatePool->addJob (new UpdateEngineJob (this, unfinishedModelRequests), true);
}

void AurivoxAudioProcessor::settleModelRequests (int serial)
{
    const juce::ScopedLock lock (jobLock);

    unfinishedModelRequests.erase (std::remove_if (unfinishedModelRequests.begin(), unfinishedModelRequests.end(),
                                                   [serial] (const auto& request) { return request.serial <= serial; }),
                                   unfinishedModelRequests.end());

    settledModelRequest = juce::jmax (settledModelRequest.load(), serial);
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
    return APP_DATA_FOLDER.getChildFile ("models");
}

//==============================================================================
bool AurivoxAudioProcessor::isSettled() const noexcept
{
    return updatePool != nullptr && updatePool->getNumJobs() == 0 && ! preparing && ! resetPending;
}

bool AurivoxAudioProcessor::isAtFullLevel() const noexcept
{
    return ! fadedOut && ! preparing && ! resetPending && smoothedFade.getCurrentValue() >= 1.0f;
}

//==============================================================================
void AurivoxAudioProcessor::parameterChanged (const juce::String&, float) AURIVOX_AUDIO_THREAD
{
    // May run on the audio thread (host automation): only raise the flag.
    parametersChanged = true;
}

void AurivoxAudioProcessor::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    const auto id = tree.getProperty (idProperty, "invalid").toString();

    if (property == HOST_SETSTATE_REQUEST || id == MODEL_PATH)
        scheduleEngineUpdate (modelsFolder(), modelPathFromState(), true);
}

void AurivoxAudioProcessor::valueTreeRedirected (juce::ValueTree&)
{
    // A restore: load the saved model but keep the restored parameter values.
    scheduleEngineUpdate (modelsFolder(), modelPathFromState(), false);
}

//==============================================================================
void AurivoxAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = parameters.copyState();

    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void AurivoxAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // JUCE's UTF-8 decoding writes and reads past its buffers on invalid text (a damaged state,
    // say), so the text that getXmlFromBinary would decode is checked first.
    if (sizeInBytes > 8)
    {
        const auto* bytes = static_cast<const char*> (data);
        const auto length = (int) juce::ByteOrder::littleEndianInt (bytes + 4);

        if (length > 0 && ! juce::CharPointer_UTF8::isValidString (bytes + 8, juce::jmin (sizeInBytes - 8, length)))
            return;
    }

    // JUCE's XML reader recurses once per nested element: the text's shape is checked first.
    if (sizeInBytes > 8)
    {
        const auto* bytes = static_cast<const char*> (data);
        const auto length = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
        const auto available = juce::jmin (sizeInBytes - 8, length > 0 ? length : sizeInBytes - 8);

        if (! StateValidator::hasFlatShape (bytes + 8, (size_t) available))
            return;
    }

    const auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr)
        return;

    const auto stateType = parameters.state.getType();

    if (! xml->getTagName().equalsIgnoreCase (stateType.toString())
        || xml->getNumChildElements() != parameters.state.getNumChildren()
        || ! StateValidator::hasTheChildrenOf (*xml, parameters.state))
        return;

    auto restored = juce::ValueTree::fromXml (*xml);

    // A root tag written in another case is accepted; the tree keeps its own type name.
    if (restored.getType() != stateType)
    {
        juce::ValueTree renamed (stateType);
        renamed.copyPropertiesAndChildrenFrom (restored, nullptr);
        restored = renamed;
    }

    // XML holds every value as text. Parameter values go back to numbers, as the value-tree
    // state keeps them, so that the page and every other reader of the tree see numbers; every
    // value meets the same rules as a write from the page.
    stateValidator.normaliseRestoredState (restored);

    parameters.restoreState (restored);

    parameters.setHiddenParameterValue (PLUGIN_VERSION, PLUGIN_VERSION_TEXT);
    parameters.setHiddenParameterValue (SDK_VERSION, SDK_VERSION_TEXT);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AurivoxAudioProcessor();
}

//==============================================================================
// The audio path. Each function says its thread with its marker (ThreadRules.h): those marked
// AURIVOX_AUDIO_THREAD neither lock nor allocate; those marked AURIVOX_AUDIO_THREAD_OFFLINE run
// on the same thread only while the host renders offline and waits, and may allocate (LibTorch)
// and wait (for a model or a stream reset). Every way out of a block's processing body clears
// `processingBlock`.

float AurivoxAudioProcessor::decibelsToGain (float decibels) noexcept AURIVOX_AUDIO_THREAD
{
    return decibels <= -100.0f ? 0.0f : powf (10.0f, 0.05f * decibels);
}

void AurivoxAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) AURIVOX_AUDIO_THREAD
{
    if (preparedBlockSize.load() <= 0)
    {
        buffer.clear();   // not prepared yet: there is no rate to budget with and no tensors
        return;
    }

    const auto numSamples = buffer.getNumSamples();

    if (! isNonRealtime())
    {
        noteHostBlockSize (numSamples);
        processRealtime (buffer);
        return;
    }

    // The host renders offline and waits for us: this branch may allocate and wait.
    AURIVOX_UNCHECKED (renderBlock (buffer));
}

void AurivoxAudioProcessor::renderBlock (juce::AudioBuffer<float>& buffer) AURIVOX_AUDIO_THREAD_OFFLINE
{
    // Rendering offline, the host waits for us. A model that a restored state asked for is
    // loaded first, so that an export started right after a session opens holds the effect from
    // its first sample; then a stream reset still pending (after a prepare, a model load or a
    // change of mode) is left to finish. Neither while the update job reconfigures for a request
    // of another kind, which may take seconds and calls back into the host.
    // The model's preparation for the latest prepareToPlay comes first of all (bounded, for a
    // model that does not return); only the preparation, not a model load's defaults, which
    // call back into the host.
    (void) waitForModelPreparation (maxRestoreWaitMs, false);
    waitForRestoredModel();
    waitForPendingReset();

    // The model refused the size of an earlier block: from here the render runs on blocks of
    // the promised maximum, in a new stream (see processOffline).
    if (! resetPending && ! offlineBlocksIrregular && offlineBlockSizeRefused)
    {
        switchToIrregularRenderBlocks();
        waitForPendingReset();
    }

    if (! resetPending)
        processOffline (buffer);
    // Still pending: the input passes through untouched.
}

void AurivoxAudioProcessor::waitForPendingReset() const AURIVOX_AUDIO_THREAD_OFFLINE
{
    // Host's thread, offline: the inference job renews the streams at once (the reset request
    // posts to it). Not while the model is being reconfigured, which may take seconds.
    for (int waited = 0; resetPending && ! preparing && waited < 2000; ++waited)
        std::this_thread::sleep_for (std::chrono::microseconds (500));
}

void AurivoxAudioProcessor::waitForRestoredModel() const AURIVOX_AUDIO_THREAD_OFFLINE
{
    // Host's thread, offline. A restore's load calls nothing of the host's (no defaults are
    // applied; its hidden values reach the page through the message thread), so waiting for it
    // cannot wait for a host that waits for us. Bounded, for a model that takes unusually long.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + maxRestoreWaitMs;

    while (awaitedModelRequest.load() > settledModelRequest.load()
           && juce::Time::getMillisecondCounterHiRes() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void AurivoxAudioProcessor::noteHostBlockSize (int numSamples) noexcept AURIVOX_AUDIO_THREAD
{
    // Audio thread, playing (a render prepares the model for each block itself). The model takes
    // blocks of one size: it should be the size the host uses. A larger block than the model's
    // (up to the promised maximum) always asks for a change; a smaller one only at the start of
    // a stream, before any sample has reached the model. A smaller block later (a host splitting
    // a cycle) goes through the queues as it is.
    const auto current = modelBlockSize.load();

    if (numSamples == current || numSamples <= 0 || numSamples > preparedBlockSize.load())
        return;

    if (numSamples > current)
        requestedModelBlockSize = juce::jmax (numSamples, requestedModelBlockSize.load());
    else if (! streamStarted.load() && requestedModelBlockSize.load() <= current)
        requestedModelBlockSize = numSamples;
}

bool AurivoxAudioProcessor::prologue (juce::AudioBuffer<float>& buffer, Channels& channels) AURIVOX_AUDIO_THREAD
{
    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        if (channel < buffer.getNumChannels())
            buffer.clear (channel, 0, buffer.getNumSamples());

    const auto numChannels = buffer.getNumChannels();

    if (numChannels != 1 && numChannels != 2)
    {
        buffer.clear();
        return false;
    }

    channels = { buffer.getWritePointer (0), buffer.getWritePointer (numChannels - 1), numChannels };

    const auto request = fadeRequest.load();
    auto startAtTargets = false;

    if (request == fadeOutRequest)
    {
        smoothedFade.setTargetValue (0.0f);
    }
    else if (request == fadeInRequest)
    {
        // Rendering offline out of silence (the first block, or after a model load), the effect
        // starts at full level rather than fading in: a bounce must hold it from its first
        // sample, and after silence there is nothing to click against. Live, it fades in.
        startAtTargets = fadedOut && isNonRealtime();
        smoothedFade.setTargetValue (1.0f);
        fadedOut = false;
    }

    // Set before the flags below are read: the inference job renews the queues only
    // after seeing resetPending set and this flag clear.
    processingBlock = true;

    if (fadedOut || preparing || resetPending)
    {
        buffer.clear();
        processingBlock = false;
        return false;
    }

    if (parametersChanged || startAtTargets)
    {
        smoothedInputGain.setTargetValue (decibelsToGain (inputGainValue->load()));
        smoothedOutputGain.setTargetValue (decibelsToGain (outputGainValue->load()));
        smoothedWet.setTargetValue (wetGainValue->load());
        smoothedDry.setTargetValue (dryGainValue->load());
        smoothedP1.setTargetValue (p1Value->load());
        smoothedP2.setTargetValue (p2Value->load());
        smoothedP3.setTargetValue (p3Value->load());
        smoothedP4.setTargetValue (p4Value->load());
        parametersChanged = false;
    }

    if (startAtTargets)
        for (auto* smoothed : { &smoothedFade, &smoothedWet, &smoothedDry, &smoothedInputGain, &smoothedOutputGain,
                                &smoothedP1, &smoothedP2, &smoothedP3, &smoothedP4 })
            smoothed->setCurrentAndTargetValue (smoothed->getTargetValue());

    return true;
}

namespace
{
    using Smoothed = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    /** Multiplies a block by a smoothed gain: sample by sample only while it glides, and not at
        all while it rests at unity (the default of every gain). */
    void applyGain (float* samples, int numSamples, Smoothed& gain) noexcept AURIVOX_AUDIO_THREAD
    {
        if (gain.isSmoothing())
            gain.applyGain (samples, numSamples);
        else if (gain.getTargetValue() != 1.0f)
            juce::FloatVectorOperations::multiply (samples, gain.getTargetValue(), numSamples);
    }

    /** Two gains in a row, in one pass while neither glides. */
    void applyGains (float* samples, int numSamples, Smoothed& first, Smoothed& second) noexcept AURIVOX_AUDIO_THREAD
    {
        if (first.isSmoothing() || second.isSmoothing())
        {
            applyGain (samples, numSamples, first);
            applyGain (samples, numSamples, second);
        }
        else if (const auto product = first.getTargetValue() * second.getTargetValue(); product != 1.0f)
        {
            juce::FloatVectorOperations::multiply (samples, product, numSamples);
        }
    }

    /** Fills a block with a smoothed value, sample by sample only while it glides. */
    void fillSmoothed (float* samples, int numSamples, Smoothed& value) noexcept AURIVOX_AUDIO_THREAD
    {
        if (! value.isSmoothing())
        {
            juce::FloatVectorOperations::fill (samples, value.getTargetValue(), numSamples);
            return;
        }

        for (int i = 0; i < numSamples; ++i)
            samples[i] = value.getNextValue();
    }
}

void AurivoxAudioProcessor::queueBlock (const Channels& channels, int numSamples,
                                        std::vector<std::unique_ptr<SampleQueue>>& params,
                                        std::vector<std::unique_ptr<SampleQueue>>& dry,
                                        std::vector<std::unique_ptr<SampleQueue>>& input) AURIVOX_AUDIO_THREAD
{
    // Audio thread. Every queue takes the whole block in place and publishes it with one store;
    // the callers have checked the room, so each takes all of it. A smoother shared by both
    // channels runs as a copy for the left one and for real on the right, so both channels see
    // the same ramp and the smoother ends the block where one pass would leave it.
    if (! streamStarted.load())
    {
        // The high-pass rings for seconds (Q 10): a new stream starts from its rest, not from
        // the tail of the last one. The filters are the audio thread's (prepareToPlay sets their
        // rate while no block runs).
        for (auto& filter : dcFilters)
            filter.reset();
    }

    streamStarted = true;

    const std::array smoothedParameters { &smoothedP1, &smoothedP2, &smoothedP3, &smoothedP4 };
    for (size_t row = 0; row < smoothedParameters.size(); ++row)
        params[row]->produce (numSamples, [smoothed = smoothedParameters[row]] (float* destination, int count) {
            fillSmoothed (destination, count, *smoothed);
        });

    const auto delay = modelDelaySamples.load();

    for (size_t c = 0; c < 2; ++c)
    {
        auto gain = smoothedDry;
        const auto* source = c == 0 ? channels.left : channels.right;

        dry[c]->produce (numSamples, [&] (float* destination, int count) {
            std::copy_n (source, count, destination);
            applyGain (destination, count, gain);
            dryDelays[c]->process (destination, count, delay);
            source += count;
        });

        if (c == 1)
            smoothedDry = gain;
    }

    for (size_t c = 0; c < 2; ++c)
    {
        auto gain = smoothedInputGain;
        const auto* source = c == 0 ? channels.left : channels.right;

        input[c]->produce (numSamples, [&] (float* destination, int count) {
            std::copy_n (source, count, destination);
            applyGain (destination, count, gain);
            source += count;
        });

        if (c == 1)
            smoothedInputGain = gain;
    }
}

int AurivoxAudioProcessor::filterWet (int channel, float* samples, int numSamples) noexcept AURIVOX_AUDIO_THREAD
{
    // A model's NaN or infinity is silence for that sample; it must never reach the
    // filter's state, which would carry it into every later block. Counted first (a pass the
    // compiler vectorises), mended only when there is one.
    auto nonFinite = 0;
    for (int i = 0; i < numSamples; ++i)
        nonFinite += ! (std::abs (samples[i]) <= std::numeric_limits<float>::max());

    if (nonFinite > 0)
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (samples[i]))
                samples[i] = 0.0f;

    dcFilters[(size_t) channel].process (samples, numSamples);
    return nonFinite;
}

void AurivoxAudioProcessor::setDcFilterRate (double sampleRate)
{
    // The same high-pass as always (10 Hz, Q 10), one per channel. Making the coefficients
    // allocates: not on the audio thread.
    const auto coefficients = juce::dsp::IIR::Coefficients<double>::makeHighPass (sampleRate, 10.0, 10.0);
    for (auto& filter : dcFilters)
        filter.setCoefficients (*coefficients);
}

void AurivoxAudioProcessor::outputStage (const Channels& channels, int numSamples, bool available,
                                         std::vector<std::unique_ptr<SampleQueue>>& output,
                                         std::vector<std::unique_ptr<SampleQueue>>& dry) AURIVOX_AUDIO_THREAD
{
    // Audio thread. The input is queued already, so the host's buffer takes the output in place.
    // With one channel both pointers are the same: the right channel's result is the one heard,
    // and the left one's samples are taken from their queues unheard, as they always were.
    auto nonFinite = 0;

    for (size_t c = 0; c < 2; ++c)
    {
        auto fade = smoothedFade;
        auto wet = smoothedWet;
        auto outputGain = smoothedOutputGain;
        auto* samples = c == 0 ? channels.left : channels.right;
        const auto heard = c == 1 || channels.numChannels == 2;

        if (! available)
        {
            juce::FloatVectorOperations::clear (samples, numSamples);
            fade.skip (numSamples);
            wet.skip (numSamples);
            outputGain.skip (numSamples);
        }
        else if (! heard)
        {
            output[c]->consume (numSamples, [] (const float*, int) {});
            dry[c]->consume (numSamples, [] (const float*, int) {});
            fade.skip (numSamples);
            wet.skip (numSamples);
            outputGain.skip (numSamples);
        }
        else
        {
            output[c]->read (samples, numSamples);   // `available`: all of them are there
            applyGains (samples, numSamples, wet, fade);
            nonFinite += filterWet ((int) c, samples, numSamples);

            auto* destination = samples;
            dry[c]->consume (numSamples, [&destination] (const float* source, int count) {
                juce::FloatVectorOperations::add (destination, source, count);
                destination += count;
            });

            applyGain (samples, numSamples, outputGain);
        }

        if (c == 1)
        {
            smoothedFade = fade;
            smoothedWet = wet;
            smoothedOutputGain = outputGain;
        }
    }

    if (nonFinite > 0)
        modelFailureLog.nonFiniteSamples (nonFinite);

    if (smoothedFade.getCurrentValue() < 1.0e-7f)
        fadedOut = true;
}

void AurivoxAudioProcessor::processRealtime (juce::AudioBuffer<float>& buffer) AURIVOX_AUDIO_THREAD
{
    const auto startTicks = juce::Time::getHighResolutionTicks();
    const auto numSamples = buffer.getNumSamples();
    const auto budgetTicks = (juce::int64) (outputWaitShareOfBlock * numSamples / getSampleRate()
                                            * (double) juce::Time::getHighResolutionTicksPerSecond());

    juce::ScopedNoDenormals noDenormals;
    Channels channels {};

    if (! prologue (buffer, channels))
        return;

    const auto buffering = bufferingDelaySamples.load();
    const auto total = buffering + modelDelaySamples.load();

    auto available = bothHoldAtLeast (outputQueues, numSamples);

    // A model slower than real time, or one that gives no output, leaves input and dry samples
    // waiting. Once a queue's capacity is reached the block is not queued at all, as the latency
    // tracker drops blocks: otherwise this thread would allocate on every block, and memory and
    // the delay heard would grow for as long as such a model stays loaded.
    const auto backlogFull = inputQueues[0]->size_approx() + (size_t) numSamples > (size_t) inputQueues[0]->getCapacity()
                          || dryQueues[0]->size_approx() + (size_t) numSamples > (size_t) dryQueues[0]->getCapacity();

    // While the stream settles, a block whose output is ready but behind which late blocks left
    // samples waiting is not queued: its input is skipped, wet and dry alike, and the output
    // comes back to the model's latency instead of the host being told a larger one.
    if (! backlogFull && ! (available && latencyTracker->skipInputWhileSettling (numSamples)))
    {
        latencyTracker->samplesInFlight += numSamples;

        if (latencyTracker->onInputBlock (buffer, available, buffering, total))
        {
            // Posts from blocks whose output was ready without a wait are stale: dropped before
            // this block's input is handed over, so the wait below sleeps until its own post.
            outputReady.clear();
            queueBlock (channels, numSamples, paramQueues, dryQueues, inputQueues);
            inputReady.post();   // hand-over: the queues' stores published the block; this wakes the job
        }
    }

    // Wait for the inference job's output, asleep: the job posts outputReady as it queues a
    // block, and the wait never outlasts the budget. Real-time safe: no lock is shared with
    // another thread, the job's post never blocks, and the sleep is bounded by this block's
    // deadline; a stale post only makes the loop look again.
    const auto waitStartTicks = juce::Time::getHighResolutionTicks();
    for (;;)
    {
        if (bothHoldAtLeast (outputQueues, numSamples))
            break;

        const auto remaining = budgetTicks - (juce::Time::getHighResolutionTicks() - startTicks);
        if (remaining <= 0)
            break;

        AURIVOX_UNCHECKED ((void) outputReady.waitFor ((double) remaining / (double) juce::Time::getHighResolutionTicksPerSecond()));
    }
    waitTicks.fetch_add (juce::Time::getHighResolutionTicks() - waitStartTicks, std::memory_order_relaxed);

    available = bothHoldAtLeast (outputQueues, numSamples);
    latencyTracker->onOutputCheck (numSamples, available, buffering, total);

    if (! available)
        lateBlockCount.fetch_add (1, std::memory_order_relaxed);

    outputStage (channels, numSamples, available, outputQueues, dryQueues);
    processingBlock = false;
}

void AurivoxAudioProcessor::processOffline (juce::AudioBuffer<float>& buffer) AURIVOX_AUDIO_THREAD_OFFLINE
{
    const auto numSamples = buffer.getNumSamples();

    juce::ScopedNoDenormals noDenormals;

    if (numSamples > preparedBlockSize.load())
    {
        buffer.clear();   // larger than prepared: the host broke its promise
        return;
    }

    Channels channels {};

    if (! prologue (buffer, channels))
        return;

    // Each block runs the model once on exactly its own samples, the model prepared for the
    // block's size whenever that changes (a host splitting a cycle, the short end of a range):
    // every sample reaches it once, in order, never padded, at the model's own latency. Only a
    // model that refuses a size falls back (prepareOfflineModelFor). Irregular renders run on
    // blocks of the promised maximum behind that many samples instead.
    const auto irregular = offlineBlocksIrregular.load();
    const auto modelBlock = irregular ? modelBlockSize.load() : numSamples;
    const auto padTo = irregular ? modelBlock : prepareOfflineModelFor (numSamples);

    // Rendering offline may allocate: the runner follows the model's block size.
    if (offlineRunner == nullptr || offlineRunner->getBlockSize() != padTo)
        offlineRunner = std::make_unique<ModelRunner> (*engine, modelFailureLog, padTo);

    // Irregular render blocks: a new stream starts one model block behind, wet and dry alike, so
    // every later block finds its output ready whatever its size.
    if (irregular && ! streamStarted)
        for (auto* queues : { &offlineOutputQueues, &offlineDryQueues })
            for (auto& queue : *queues)
                queue->produce (modelBlock, [] (float* destination, int count) { std::fill_n (destination, count, 0.0f); });

    queueBlock (channels, numSamples, offlineParamQueues, offlineDryQueues, offlineInputQueues);

    // Irregular: whole model blocks, as they fill. Otherwise all that is queued (this block), in
    // one run, or in runs of the size the model takes when it refused this block's.
    const auto runFrom = irregular ? modelBlock : 1;

    while ((int) offlineInputQueues[0]->size_approx() >= runFrom)
    {
        const auto take = juce::jmin ((int) offlineInputQueues[0]->size_approx(), padTo);

        if (! runOfflineModelBlock (take, padTo))
        {
            processingBlock = false;
            return;   // the model returned None: the block keeps its input and nothing is queued
        }
    }

    // Tested after the model ran, so a bounce outputs this block's result and lines up with
    // the latency the host compensates for.
    const auto available = bothHoldAtLeast (offlineOutputQueues, numSamples);
    outputStage (channels, numSamples, available, offlineOutputQueues, offlineDryQueues);
    processingBlock = false;
}

int AurivoxAudioProcessor::prepareOfflineModelFor (int numSamples) AURIVOX_AUDIO_THREAD_OFFLINE
{
    // Host's thread, rendering, inside the block (processingBlock set): the inference job's
    // stream reset, the only other thread that prepares the model here, waits for the block.
    if (! engine->loaded || engine->getPreparedBlockSize() == numSamples)
        return numSamples;

    if (! tryEnterModel())
        return numSamples;   // being reconfigured: the prologue has silenced this block already

    // Only the size changes: the model keeps its memory, as between any two of its blocks.
    const auto error = engine->setDawSampleRateAndBufferSize ((int) preparedSampleRate.load(), numSamples);
    auto runsWith = numSamples;

    if (error.isNotEmpty())
    {
        // This block is padded to the size the model runs with live; the next one starts the
        // render afresh on blocks the model takes (see processBlock).
        logger->logMessage ("the model refused blocks of " + juce::String (numSamples) + " samples while rendering; the render goes on in blocks of "
                            + juce::String (preparedBlockSize.load()) + " samples, one block later\n" + error.trim());
        runsWith = modelBlockSize.load();
        (void) engine->setDawSampleRateAndBufferSize ((int) preparedSampleRate.load(), runsWith);
        offlineBlockSizeRefused = true;
    }

    leaveModel();
    return runsWith;
}

bool AurivoxAudioProcessor::runOfflineModelBlock (int numSamples, int modelBlock) AURIVOX_AUDIO_THREAD_OFFLINE
{
    auto& runner = *offlineRunner;

    // numSamples from the queues; the rest of a padded block is zeros.
    for (int c = 0; c < 2; ++c)
    {
        auto* row = runner.audioRow (c);
        const auto got = offlineInputQueues[(size_t) c]->read (row, numSamples);
        std::fill (row + got, row + modelBlock, 0.0f);
    }

    for (int r = 0; r < 4; ++r)
    {
        auto* row = runner.parameterRow (r);
        const auto got = offlineParamQueues[(size_t) r]->read (row, numSamples);
        std::fill (row + got, row + modelBlock, 0.0f);
    }

    if (engine->loaded && tryEnterModel())
    {
        const auto hasOutput = runner.runModel();
        leaveModel();

        if (! hasOutput)
            return false;
    }
    else if (! engine->loaded)
    {
        runner.useSilenceWithoutModel();
    }

    // Not more than the queue holds: a model returning far more samples than it is given would
    // otherwise grow the queue, and the delay through it, for as long as it stays loaded.
    // Only the samples that answer real input: the padding's answer would push later output back.
    const auto room = offlineOutputQueues[0]->getCapacity() - (int) offlineOutputQueues[0]->size_approx();
    const auto toQueue = juce::jlimit (0, juce::jmax (0, room), runner.outputLength() - (modelBlock - numSamples));

    for (int c = 0; c < 2; ++c)
        offlineOutputQueues[(size_t) c]->write (runner.outputRow (c), toQueue);

    return true;
}
