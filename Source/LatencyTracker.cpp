/*
 * Keeps count of the samples still owed by the inference job and turns that count into host
 * latency. onOutputCheck reports a backlog beyond the buffering delay as extra latency, up to the
 * cap, except while the settling window set by reset lasts. onInputBlock drops exactly silent
 * blocks to take that latency back. skipInputWhileSettling lets the caller skip input instead
 * while the stream settles.
 */
#include "LatencyTracker.h"

LatencyTracker::LatencyTracker (double recovery, double maxExtra, double silenceBeforeRecovery)
    : recoveryThresholdSeconds (recovery),
      maxExtraLatencySeconds (maxExtra),
      silenceBeforeRecoverySeconds (silenceBeforeRecovery)
{
}

void LatencyTracker::reset() noexcept
{
    samplesInFlight = 0;
    extraLatencySamples = 0;
    silentSamples = 0;
    lastBlockSilent = true;

    const auto rate = sampleRate.load();
    // At 48000 Hz the window is 24000 samples of output. With no sample rate set yet there is no
    // window.
    settlingSamplesLeft = rate > 0.0 ? juce::roundToInt (rate * settlingSeconds) : 0;
}

bool LatencyTracker::isSilent (const juce::AudioBuffer<float>& block) noexcept AURIVOX_AUDIO_THREAD
{
    for (int channel = 0; channel < block.getNumChannels(); ++channel)
    {
        const auto* samples = block.getReadPointer (channel);

        for (int i = 0; i < block.getNumSamples(); ++i)
            if (! (samples[i] == 0.0f))   // a NaN counts as sound
                return false;
    }

    return true;
}

LatencyTracker::InputDecision LatencyTracker::onInputBlock (const juce::AudioBuffer<float>& block, bool outputAvailable,
                                                            int bufferingDelaySamples, int totalDelaySamples) noexcept AURIVOX_AUDIO_THREAD
{
    // With no extra latency there is nothing to take back, and the silence run is not tracked.
    if (extraLatencySamples == 0)
        return {};

    const auto length = block.getNumSamples();
    const auto silent = isSilent (block);

    if (! silent)
        silentSamples = 0;
    else if (lastBlockSilent)
        silentSamples += length;
    else
        silentSamples = length;

    lastBlockSilent = silent;

    const auto rate = sampleRate.load();

    // A block is dropped only if output is flowing, the block fits inside the extra latency, the
    // silence has lasted long enough, and the extra latency is still above the recovery threshold.
    if (! outputAvailable
        || length > extraLatencySamples
        || (double) silentSamples / rate < silenceBeforeRecoverySeconds
        || extraLatencySamples <= juce::roundToInt (rate * recoveryThresholdSeconds))
        return {};

    // Drop this silent block: the job's backlog shrinks by one block and so does the latency.
    samplesInFlight -= length;
    // Take samplesInFlight 6400, length 512 and buffering 1024: after the drop it is 5888, so the
    // new extra is 5888 - 512 - 1024 = 4352.
    const auto newExtra = samplesInFlight - length - bufferingDelaySamples;
    extraLatencySamples = newExtra;
    return { false, totalDelaySamples + newExtra };
}

std::optional<int> LatencyTracker::onOutputCheck (int numSamples, bool outputAvailable,
                                                  int bufferingDelaySamples, int totalDelaySamples) noexcept AURIVOX_AUDIO_THREAD
{
    if (outputAvailable)
        samplesInFlight -= numSamples;

    const auto settling = settlingSamplesLeft > 0;
    if (settling)
        settlingSamplesLeft -= numSamples;

    if (samplesInFlight > bufferingDelaySamples && ! outputAvailable && ! settling)
    {
        // With samplesInFlight 3000, buffering 1024 and a cap of 4800 samples, the extra latency
        // is min(1976, 4800) = 1976.
        const auto extra = juce::jmin (samplesInFlight - bufferingDelaySamples,
                                       juce::roundToInt (sampleRate.load() * maxExtraLatencySeconds));

        if (extra != extraLatencySamples)
        {
            extraLatencySamples = extra;
            // Marked as not silent, so silence from before this rise does not count towards
            // recovering it.
            lastBlockSilent = false;
            return totalDelaySamples + extra;
        }
    }

    return std::nullopt;
}

bool LatencyTracker::skipInputWhileSettling (int numSamples) const noexcept AURIVOX_AUDIO_THREAD
{
    return settlingSamplesLeft > 0 && extraLatencySamples == 0 && samplesInFlight >= numSamples;
}
