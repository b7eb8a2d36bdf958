#pragma once

#include "ThreadRules.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <optional>

/**
    Accounts for samples on their way through the inference job. When the job falls
    behind, the shortfall is reported to the host as extra latency (up to a bound); after
    a long run of exactly silent input a block is dropped to take that latency back.

    A stream that has just started (a model loaded, a prepare, a change of mode) settles first:
    for settlingSeconds its late blocks raise no latency; as soon as output flows again, the
    input of as many blocks as were late is skipped (skipInputWhileSettling), while the output
    is still fading in. A model that stays slow past that window is reported as before.

    It reports instead of acting: a call that changes the latency the host should hear returns
    it, and the caller tells the host. onInputBlock and onOutputCheck run on the audio thread;
    reset runs on the thread that prepares the model (the update pool, or a render switching
    block sizes) while the audio path is silenced, and on the inference job as it renews the
    streams while no block is in progress.
*/
class LatencyTracker
{
public:
    LatencyTracker (double recoveryThresholdSeconds,
                    double maxExtraLatencySeconds,
                    double silenceBeforeRecoverySeconds);

    /** The host's thread, in prepareToPlay. Kept here because reset also runs on the inference
        thread, while the host may be writing the processor's own sample rate on its thread. */
    void setSampleRate (double newSampleRate) noexcept { sampleRate = newSampleRate; }

    void reset() noexcept;

    /** What the tracker says about an input block: whether to queue it (false: drop it to take
        extra latency back) and the latency to report when that changes it. */
    struct InputDecision
    {
        bool queue = true;
        std::optional<int> latency;
    };

    InputDecision onInputBlock (const juce::AudioBuffer<float>& block, bool outputAvailable,
                                int bufferingDelaySamples, int totalDelaySamples) noexcept AURIVOX_AUDIO_THREAD;

    /** After the wait for a block's output: the latency to report when the block's lateness raises it. */
    std::optional<int> onOutputCheck (int numSamples, bool outputAvailable,
                                      int bufferingDelaySamples, int totalDelaySamples) noexcept AURIVOX_AUDIO_THREAD;

    /** The latency of the path that runs: the model's two delays, plus, for a render in blocks of
        irregular sizes, the one block of the host's largest size it runs behind. */
    static constexpr int pathLatencySamples (int bufferingDelaySamples, int modelDelaySamples, int irregularRenderDelaySamples) noexcept
    {
        return bufferingDelaySamples + modelDelaySamples + irregularRenderDelaySamples;
    }

    /** Audio thread, with this block's output ready: true when the stream is settling and late
        blocks have left at least a block of samples waiting; the caller then skips this block's input. */
    bool skipInputWhileSettling (int numSamples) const noexcept AURIVOX_AUDIO_THREAD;

    static constexpr double settlingSeconds = 0.5;

    std::atomic<int> samplesInFlight { 0 };
    std::atomic<int> extraLatencySamples { 0 };
    std::atomic<int> silentSamples { 0 };
    std::atomic<bool> lastBlockSilent { true };
    /** Samples of output left in the settling window. */
    std::atomic<int> settlingSamplesLeft { 0 };

private:
    static bool isSilent (const juce::AudioBuffer<float>& block) noexcept AURIVOX_AUDIO_THREAD;

    std::atomic<double> sampleRate { 0.0 };
    const double recoveryThresholdSeconds;
    const double maxExtraLatencySeconds;
    const double silenceBeforeRecoverySeconds;
};
