#pragma once

#include "LatencyTracker.h"
#include "ModelGate.h"
#include "StreamFlags.h"
#include "WakeUpSignal.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <mutex>

class InferenceJobControl;
class ModelEngine;
class ModelFailureLog;

/**
    The settings the model runs with, as the host gives them and as the model is prepared for
    them. Atomics: the preparing thread, the update pool, the inference job and the audio thread
    read them without a lock.
*/
struct ModelSettings
{
    /** The rate and largest block the host promised in its last prepareToPlay; -1 before it. */
    std::atomic<double> preparedSampleRate { -1.0 };
    std::atomic<int> preparedBlockSize { -1 };

    /** The block size the model is prepared for and forward_bt always gets live: the size the
        host actually uses, which is often below the promised maximum (hosts promise 8,192 and
        run 1,024). Written only under the reconfiguration mutex while the model is closed. */
    std::atomic<int> modelBlockSize { -1 };

    /** A block size the audio thread saw and the model should run with; 0 for none. */
    std::atomic<int> requestedModelBlockSize { 0 };

    /** Counts the host's prepareToPlay calls with new settings, and the count the model was last
        prepared for (written under the reconfiguration mutex). They differ while a preparation
        is due. */
    std::atomic<int> hostSettingsCount { 0 };
    std::atomic<int> preparedForSettingsCount { -1 };

    /** The model's two delays, as taken after its preparation and clamped to what the dry path holds. */
    std::atomic<int> bufferingDelaySamples { 0 };
    std::atomic<int> modelDelaySamples { 0 };

    /** Set when a render's blocks changed size mid-stream: from then on (until the next prepare)
        renders run the model on blocks of the promised maximum behind a delay of that many
        samples, which any mix of block sizes up to it fills exactly. */
    std::atomic<bool> renderingInIrregularBlocks { false };

    bool isPrepared() const noexcept { return preparedBlockSize.load() > 0; }
};

/**
    Every change of the model's settings, and the only code that closes the model for one: the
    host's new rate or block size (prepared on the update pool, never on the host's thread, since
    a model may take seconds or never return), the block size the host turns out to use, a
    render switching to irregular blocks, and a model swap by the engine-update job. These
    threads take turns on the reconfiguration mutex; each closes the model gate, prepares the
    model, takes its delays, restarts the inference job when its settings changed, and reopens.
*/
class ModelConfigurator
{
public:
    ModelConfigurator (juce::AudioProcessor& host, ModelEngine& engine, juce::FileLogger& logger,
                       ModelFailureLog& failureLog, StreamFlags& flags, ModelGate& gate,
                       LatencyTracker& latencyTracker, WakeUpSignal& inputReady, InferenceJobControl& inferenceJobs);

    ModelSettings settings;

    /** The host's thread, in prepareToPlay: takes new settings and closes the model until a
        preparation for them is done. False when nothing changed. */
    bool takeHostSettings (double sampleRate, int largestBlock);

    /** Update pool (or a thread that holds the model closed): prepares the model for the
        current settings if they changed since it was last prepared; reopens a model that a
        prepareToPlay closed for settings a reconfiguration had already taken. */
    void prepareIfSettingsChanged();

    /** Update pool: prepares the model for the block size the host has been seen to use, when
        it differs from the one the model runs with (live only; a render prepares per block). */
    void adaptToHostBlockSize();

    /** Whether the host's blocks have asked for another model block size than the one in use. */
    bool isBlockSizeChangeWanted() const noexcept;

    /** The host's thread while rendering: the model goes back to blocks of the promised maximum,
        and the stream starts anew behind that delay. */
    void switchToIrregularRenderBlocks();

    /** The engine-update job: with the model closed, `load` replaces it; when it succeeds, the
        new model is prepared for the current settings (and the inference job restarted when
        they changed meanwhile), then `afterPrepare` runs, still closed. Returns what `load` did. */
    bool replaceModel (const std::function<bool()>& load, const std::function<void()>& afterPrepare);

    /** Tells the model the rate and block size, resets it and warms it up. Callers hold the model closed. */
    void prepareModel (double sampleRate, int blockSize);

    /** Waits until the model is prepared for the latest settings (and, `untilReopened`, the audio
        path let through again), at most `timeoutMs`. True when it is. */
    bool waitForPreparation (double timeoutMs, bool untilReopened) const;

    /** The latency of the path that runs: the model's delays, plus the irregular render's delay. */
    int pathLatencySamples() const noexcept AURIVOX_AUDIO_THREAD;

private:
    /** With the reconfiguration mutex held: closes, prepares for `rate` and `modelBlock`, restarts
        the inference job and reopens. */
    void reconfigure (double rate, int modelBlock, int settingsCount);
    /** Closes the model gate; an inference job stuck inside the model past a call's time limit
        is left behind and a new one started. */
    void closeModel();
    /** After a preparation: asks for a stream reset, takes the model's delays and reports the latency. */
    void takeModelDelaysAndRestartStream();

    juce::AudioProcessor& host;
    ModelEngine& engine;
    juce::FileLogger& logger;
    ModelFailureLog& failureLog;
    StreamFlags& flags;
    ModelGate& gate;
    LatencyTracker& latencyTracker;
    WakeUpSignal& inputReady;
    InferenceJobControl& inferenceJobs;

    /** Serialises the reconfiguring threads. Never taken by the audio thread. */
    std::mutex reconfigurationMutex;
};
