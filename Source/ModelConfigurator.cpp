#include "ModelConfigurator.h"
#include "InferenceJobControl.h"
#include "ModelEngine.h"
#include "ModelFailureLog.h"
#include "StreamBuffers.h"

#include <thread>

namespace
{
    int callTimeoutMs() { return (int) ModelEngine::getCallTimeout().count(); }
}

ModelConfigurator::ModelConfigurator (juce::AudioProcessor& h, ModelEngine& e, juce::FileLogger& l, ModelFailureLog& f,
                                      StreamFlags& fl, ModelGate& g, LatencyTracker& t, WakeUpSignal& i, InferenceJobControl& j)
    : host (h), engine (e), logger (l), failureLog (f), flags (fl), gate (g), latencyTracker (t), inputReady (i), inferenceJobs (j)
{
}

//==============================================================================
bool ModelConfigurator::takeHostSettings (double sampleRate, int largestBlock)
{
    if (sampleRate == settings.preparedSampleRate && largestBlock == settings.preparedBlockSize)
        return false;

    // Raised before the settings' count moves on: whoever prepares the model for the new count
    // reopens it afterwards (prepareIfSettingsChanged, or the engine-update job that may be
    // reconfiguring it right now).
    flags.preparing = true;

    settings.preparedSampleRate = sampleRate;
    settings.preparedBlockSize = largestBlock;
    latencyTracker.setSampleRate (sampleRate);
    settings.modelBlockSize = largestBlock;
    settings.requestedModelBlockSize = 0;
    settings.renderingInIrregularBlocks = false;
    ++settings.hostSettingsCount;
    return true;
}

void ModelConfigurator::prepareIfSettingsChanged()
{
    const std::lock_guard<std::mutex> reconfiguration (reconfigurationMutex);

    const auto count = settings.hostSettingsCount.load();
    const auto rate = settings.preparedSampleRate.load();
    const auto modelBlock = settings.modelBlockSize.load();

    if (count != settings.preparedForSettingsCount && rate > 0.0 && modelBlock > 0)
        reconfigure (rate, modelBlock, count);
    else if (count == settings.preparedForSettingsCount && flags.preparing.load())
        gate.reopen();   // closed by a prepareToPlay whose settings a reconfiguration had already taken
}

bool ModelConfigurator::isBlockSizeChangeWanted() const noexcept
{
    const auto requested = settings.requestedModelBlockSize.load();
    return requested > 0 && requested != settings.modelBlockSize.load();
}

void ModelConfigurator::adaptToHostBlockSize()
{
    const std::lock_guard<std::mutex> reconfiguration (reconfigurationMutex);

    const auto count = settings.hostSettingsCount.load();
    const auto requested = settings.requestedModelBlockSize.load();
    const auto rate = settings.preparedSampleRate.load();

    if (requested <= 0 || requested > settings.preparedBlockSize.load() || requested == settings.modelBlockSize.load() || rate <= 0.0)
        return;

    // The model's memory and the queued samples belong to the old block size: the stream starts
    // anew, silent until the reset is done (a fraction of a second, once, when a host starts).
    reconfigure (rate, requested, count);
}

void ModelConfigurator::switchToIrregularRenderBlocks()
{
    // The host's thread, rendering offline: it may wait.
    const std::lock_guard<std::mutex> reconfiguration (reconfigurationMutex);
    settings.renderingInIrregularBlocks = true;
    settings.requestedModelBlockSize = 0;

    const auto largest = settings.preparedBlockSize.load();

    if (settings.modelBlockSize.load() != largest)
    {
        reconfigure (settings.preparedSampleRate.load(), largest, settings.preparedForSettingsCount);
        return;
    }

    closeModel();
    takeModelDelaysAndRestartStream();
    gate.reopen();
}

bool ModelConfigurator::replaceModel (const std::function<bool()>& load, const std::function<void()>& afterPrepare)
{
    const std::lock_guard<std::mutex> reconfiguration (reconfigurationMutex);

    // Silences the audio path and waits until no forward_bt is running on the old module.
    closeModel();

    const auto loaded = load();

    if (loaded)
    {
        // Before the first prepareToPlay there is no rate or block size to prepare for;
        // prepareToPlay prepares the model then. The settings' count first: settings that
        // change after it are prepared for again.
        const auto count = settings.hostSettingsCount.load();
        const auto rate = settings.preparedSampleRate.load();
        const auto modelBlock = settings.modelBlockSize.load();

        // Settings a prepareToPlay gave meanwhile are taken here; the inference job then starts
        // anew with them, as after any reconfiguration.
        const auto newSettings = count != settings.preparedForSettingsCount.load();

        if (rate > 0.0 && modelBlock > 0)
            prepareModel (rate, modelBlock);

        settings.preparedForSettingsCount = count;
        takeModelDelaysAndRestartStream();

        if (newSettings && rate > 0.0 && modelBlock > 0)
            inferenceJobs.restart (rate, modelBlock, callTimeoutMs());

        afterPrepare();
    }

    // Reopened under the mutex, so prepareToPlay's preparation never sees `preparing` cleared under its feet.
    gate.reopen();
    return loaded;
}

//==============================================================================
void ModelConfigurator::reconfigure (double rate, int modelBlock, int settingsCount)
{
    closeModel();   // closing a closed model again is harmless
    settings.modelBlockSize = modelBlock;
    prepareModel (rate, modelBlock);
    settings.preparedForSettingsCount = settingsCount;
    takeModelDelaysAndRestartStream();
    inferenceJobs.restart (rate, modelBlock, callTimeoutMs());
    gate.reopen();
}

void ModelConfigurator::closeModel()
{
    // An inference job whose forward_bt has not returned within a model call's time limit is
    // left behind, and a new one started: the model no longer holds up the next one.
    auto leftBehind = false;
    gate.close ((double) callTimeoutMs(), [this, &leftBehind] { return leftBehind = inferenceJobs.leaveBehindIfInsideModel(); });

    if (leftBehind)
        inferenceJobs.restart (settings.preparedSampleRate.load(), settings.modelBlockSize.load(), callTimeoutMs());
}

void ModelConfigurator::prepareModel (double rate, int numSamples)
{
    const auto settingsError = engine.setDawSampleRateAndBufferSize ((int) rate, numSamples);
    logger.logMessage (settingsError);

    const auto warmUpCount = juce::jmax (1, (int) (0.2 / ((double) numSamples / rate)));

    c10::InferenceMode guard;
    (void) engine.reset();
    const auto warmUpError = engine.warmUp (warmUpCount, numSamples);
    (void) engine.reset();

    const auto setting = "at " + juce::String (rate, 0) + " Hz with blocks of " + juce::String (numSamples) + " samples\n";
    if (settingsError.isNotEmpty())
        failureLog.preparationFailed (setting + settingsError.trim());
    else if (warmUpError.isNotEmpty())
        failureLog.preparationFailed (setting + warmUpError.trim());
}

void ModelConfigurator::takeModelDelaysAndRestartStream()
{
    flags.resetPending = true;
    inputReady.post();
    latencyTracker.reset();

    // The dry delay line holds at most maxModelDelaySamples; a model asking for more (or for
    // a negative delay) is clamped so that no read ever leaves the buffer.
    const auto clampDelay = [this] (int reported, const char* what) {
        const auto clamped = juce::jlimit (0, StreamBuffers::maxModelDelaySamples, reported);
        if (clamped != reported)
            logger.logMessage (juce::String (what) + " of " + juce::String (reported) + " samples is outside 0.."
                               + juce::String (StreamBuffers::maxModelDelaySamples) + "; using " + juce::String (clamped));
        return clamped;
    };

    settings.bufferingDelaySamples = clampDelay (engine.calcBufferingDelaySamples(), "the model's buffering delay");
    settings.modelDelaySamples = clampDelay (engine.calcModelDelaySamples(), "the model's delay");

    // JUCE's listener lock inside: the one lock the model's threads take towards the host.
    host.setLatencySamples (pathLatencySamples());
}

bool ModelConfigurator::waitForPreparation (double timeoutMs, bool untilReopened) const
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (settings.preparedForSettingsCount.load() != settings.hostSettingsCount.load() || (untilReopened && flags.preparing.load()))
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    return true;
}

int ModelConfigurator::pathLatencySamples() const noexcept AURIVOX_AUDIO_THREAD
{
    const auto irregularRender = host.isNonRealtime() && settings.renderingInIrregularBlocks.load();
    return LatencyTracker::pathLatencySamples (settings.bufferingDelaySamples.load(), settings.modelDelaySamples.load(),
                                               irregularRender ? juce::jmax (0, settings.preparedBlockSize.load()) : 0);
}
