#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>

class AurivoxAudioProcessor;

/**
    Accounts for samples on their way through the inference job. When the job falls
    behind, the shortfall is reported to the host as extra latency (up to a bound); after
    a long run of exactly silent input a block is dropped to take that latency back.

    onInputBlock and onOutputCheck run on the audio thread; reset runs on the preparing
    thread or the engine-update job while the audio path is silenced.
*/
class LatencyTracker
{
public:
    LatencyTracker (AurivoxAudioProcessor& processor,
                    double recoveryThresholdSeconds,
                    double maxExtraLatencySeconds,
                    double silenceBeforeRecoverySeconds);

    void reset() noexcept;

    /** True: queue this block. False: drop it to take extra latency back. */
    bool onInputBlock (const juce::AudioBuffer<float>& block, bool outputAvailable,
                       int bufferingDelaySamples, int totalDelaySamples) noexcept;

    void onOutputCheck (int numSamples, bool outputAvailable,
                        int bufferingDelaySamples, int totalDelaySamples) noexcept;

    std::atomic<int> samplesInFlight { 0 };
    std::atomic<int> extraLatencySamples { 0 };
    std::atomic<int> silentSamples { 0 };
    std::atomic<bool> lastBlockSilent { true };

private:
    static bool isSilent (const juce::AudioBuffer<float>& block) noexcept;

    AurivoxAudioProcessor& processor;
    const double recoveryThresholdSeconds;
    const double maxExtraLatencySeconds;
    const double silenceBeforeRecoverySeconds;
};
