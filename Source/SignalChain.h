#pragma once

#include "AutomatableParameters.h"
#include "HighPassFilter.h"
#include "StreamBuffers.h"
#include "StreamFlags.h"
#include "ThreadRules.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>

/**
    The audio path around the model, for one block at a time: the fade, the parameters' smoothing,
    the input gain and the queuing of input, parameters and delayed dry signal; then, once the
    model's output is there, the wet gain, the fade, the high-pass that keeps DC out, the dry mix
    and the output gain.

    Audio thread only (the host's thread rendering offline is the audio thread too), apart from
    prepare(), which the host calls while no block runs. It knows nothing of the model or of
    threads: the paths (RealtimePath, RenderPath) hand it the queues and say when output is there.
*/
class SignalChain
{
public:
    /** Reads the parameters' values through their atomics; the state outlives this chain. */
    explicit SignalChain (juce::AudioProcessorValueTreeState& parameters);

    /** The host's thread, while no block runs: ramps' lengths and the high-pass for the rate. */
    void prepare (double sampleRate);

    /** The channels of the block being processed: the right one is the left one for mono. */
    struct Channels
    {
        float* left = nullptr;
        float* right = nullptr;
        int numChannels = 0;
    };

    /** Starts a block: silences channels the host gave no input for, takes the fade request and
        the parameters' new values. Returns false, with the block silenced, when nothing is to be
        heard (fading out complete, the model closed, or a reset pending) or the layout is not
        one or two channels. `rendering`: the host renders offline. */
    bool beginBlock (juce::AudioBuffer<float>& buffer, int numInputChannels, StreamFlags& flags, bool rendering,
                     Channels& channels) noexcept AURIVOX_AUDIO_THREAD;

    /** Queues a block's parameters, its input (after the input gain) and its dry signal (after
        the dry gain, delayed by the model's delay). Callers have checked the queues' room. */
    void queueBlock (const Channels& channels, int numSamples, StreamQueues& queues,
                     std::vector<std::unique_ptr<DelayLine>>& dryDelays, int modelDelaySamples,
                     StreamFlags& flags) noexcept AURIVOX_AUDIO_THREAD;

    /** Writes the block's output: the model's output (when `available`) with the wet gain and
        fade, high-passed, plus the dry signal, at the output gain; silence when not available.
        Sets fadedOut once the fade reaches silence. Returns how many output samples were no
        finite number and were silenced. */
    int finishBlock (const Channels& channels, int numSamples, bool available, StreamQueues& queues,
                     StreamFlags& flags) noexcept AURIVOX_AUDIO_THREAD;

    /** Whether the fade has fully opened. */
    bool isFadeComplete() const noexcept { return smoothedFade.getCurrentValue() >= 1.0f; }

    static float decibelsToGain (float decibels) noexcept AURIVOX_AUDIO_THREAD;

private:
    using Smoothed = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    /** High-passes a channel's wet block in place; returns how many non-finite samples it silenced. */
    int filterWet (size_t channel, float* samples, int numSamples) noexcept AURIVOX_AUDIO_THREAD;
    void takeParameterTargets() noexcept AURIVOX_AUDIO_THREAD;

    Smoothed& smoothedParameter (const char* id) noexcept { return smoothed[parameterIndex (id)]; }

    std::array<std::atomic<float>*, automatableParameters.size()> values {};
    std::array<Smoothed, automatableParameters.size()> smoothed;
    Smoothed smoothedFade;
    std::array<HighPassFilter, 2> dcFilters;
};
