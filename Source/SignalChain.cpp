#include "SignalChain.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <limits>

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

    /** Queues both channels after a smoothed gain (and, with `delays`, a delay per channel). */
    void queueWithGain (const SignalChain::Channels& channels, int numSamples, QueueGroup& group, Smoothed& gain,
                        std::vector<std::unique_ptr<DelayLine>>* delays, int delaySamples) noexcept AURIVOX_AUDIO_THREAD
    {
        // The left channel runs on a copy of the smoother and the right one on the real thing, so
        // both see the same ramp and the smoother ends where one pass would leave it.
        for (size_t c = 0; c < 2; ++c)
        {
            auto channelGain = gain;
            const auto* source = c == 0 ? channels.left : channels.right;

            group[c]->produce (numSamples, [&] (float* destination, int count) {
                std::copy_n (source, count, destination);
                applyGain (destination, count, channelGain);
                if (delays != nullptr)
                    (*delays)[c]->process (destination, count, delaySamples);
                source += count;
            });

            if (c == 1)
                gain = channelGain;
        }
    }
}

SignalChain::SignalChain (juce::AudioProcessorValueTreeState& parameters)
{
    for (size_t i = 0; i < automatableParameters.size(); ++i)
        values[i] = parameters.getRawParameterValue (automatableParameters[i].id);

    prepare (48000.0);
}

void SignalChain::prepare (double sampleRate)
{
    for (auto& value : smoothed)
        value.reset (sampleRate, 0.05);

    smoothedFade.reset (sampleRate, 0.2);

    // The same high-pass as always (10 Hz, Q 10), one per channel. Making the coefficients
    // allocates: not on the audio thread.
    const auto coefficients = juce::dsp::IIR::Coefficients<double>::makeHighPass (sampleRate, 10.0, 10.0);
    for (auto& filter : dcFilters)
        filter.setCoefficients (*coefficients);
}

float SignalChain::decibelsToGain (float decibels) noexcept AURIVOX_AUDIO_THREAD
{
    return decibels <= -100.0f ? 0.0f : powf (10.0f, 0.05f * decibels);
}

void SignalChain::takeParameterTargets() noexcept AURIVOX_AUDIO_THREAD
{
    for (size_t i = 0; i < automatableParameters.size(); ++i)
    {
        const auto value = values[i]->load();
        smoothed[i].setTargetValue (automatableParameters[i].unit == ParameterUnit::decibels ? decibelsToGain (value) : value);
    }
}

bool SignalChain::beginBlock (juce::AudioBuffer<float>& buffer, int numInputChannels, StreamFlags& flags, bool rendering,
                              Channels& channels) noexcept AURIVOX_AUDIO_THREAD
{
    for (auto channel = numInputChannels; channel < buffer.getNumChannels(); ++channel)
        buffer.clear (channel, 0, buffer.getNumSamples());

    const auto numChannels = buffer.getNumChannels();

    if (numChannels != 1 && numChannels != 2)
    {
        buffer.clear();
        return false;
    }

    channels = { buffer.getWritePointer (0), buffer.getWritePointer (numChannels - 1), numChannels };

    const auto request = flags.fadeRequest.load();
    auto startAtTargets = false;

    if (request == FadeRequest::fadeOut)
    {
        smoothedFade.setTargetValue (0.0f);
    }
    else
    {
        // Rendering offline out of silence (the first block, or after a model load) or at the
        // start of a stream (a render begun while playing faded the model in), the effect starts
        // at full level rather than fading in: a bounce must hold it from its first sample, and
        // a new stream has nothing before it to click against. Live, it fades in.
        startAtTargets = rendering && (flags.fadedOut || ! flags.streamStarted.load());
        smoothedFade.setTargetValue (1.0f);
        flags.fadedOut = false;
    }

    if (flags.fadedOut || ! flags.isStreamOpen())
    {
        buffer.clear();
        return false;
    }

    if (flags.parametersChanged || startAtTargets)
    {
        takeParameterTargets();
        flags.parametersChanged = false;
    }

    if (startAtTargets)
    {
        smoothedFade.setCurrentAndTargetValue (smoothedFade.getTargetValue());

        for (auto& value : smoothed)
            value.setCurrentAndTargetValue (value.getTargetValue());
    }

    return true;
}

void SignalChain::queueBlock (const Channels& channels, int numSamples, StreamQueues& queues,
                              std::vector<std::unique_ptr<DelayLine>>& dryDelays, int modelDelaySamples,
                              StreamFlags& flags) noexcept AURIVOX_AUDIO_THREAD
{
    // Every queue takes the whole block in place and publishes it with one store. A smoother
    // shared by both channels runs as a copy for the left one and for real on the right, so both
    // channels see the same ramp and the smoother ends the block where one pass would leave it.
    if (! flags.streamStarted.load())
    {
        // The high-pass rings for seconds (Q 10): a new stream starts from its rest, not from
        // the tail of the last one.
        for (auto& filter : dcFilters)
            filter.reset();
    }

    flags.streamStarted = true;

    for (size_t row = 0; row < modelControlIndices.size(); ++row)
        queues.params[row]->produce (numSamples, [value = &smoothed[modelControlIndices[row]]] (float* destination, int count) {
            fillSmoothed (destination, count, *value);
        });

    queueWithGain (channels, numSamples, queues.dry, smoothedParameter ("dry_gain"), &dryDelays, modelDelaySamples);
    queueWithGain (channels, numSamples, queues.input, smoothedParameter ("input_gain"), nullptr, 0);
}

int SignalChain::filterWet (size_t channel, float* samples, int numSamples) noexcept AURIVOX_AUDIO_THREAD
{
    // A model's NaN or infinity is silence for that sample; it must never reach the filter's
    // state, which would carry it into every later block. Counted first (a pass the compiler
    // vectorises), mended only when there is one.
    auto nonFinite = 0;
    for (int i = 0; i < numSamples; ++i)
        nonFinite += ! (std::abs (samples[i]) <= std::numeric_limits<float>::max());

    if (nonFinite > 0)
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (samples[i]))
                samples[i] = 0.0f;

    dcFilters[channel].process (samples, numSamples);
    return nonFinite;
}

int SignalChain::finishBlock (const Channels& channels, int numSamples, bool available, StreamQueues& queues,
                              StreamFlags& flags) noexcept AURIVOX_AUDIO_THREAD
{
    // The input is queued already, so the host's buffer takes the output in place. With one
    // channel both pointers are the same: the right channel's result is the one heard, and the
    // left one's samples are taken from their queues unheard.
    auto& wetGain = smoothedParameter ("wet_gain");
    auto& outputGain = smoothedParameter ("output_gain");
    auto nonFinite = 0;

    for (size_t c = 0; c < 2; ++c)
    {
        auto fade = smoothedFade;
        auto wet = wetGain;
        auto output = outputGain;
        auto* samples = c == 0 ? channels.left : channels.right;
        const auto heard = c == 1 || channels.numChannels == 2;

        if (! available)
        {
            juce::FloatVectorOperations::clear (samples, numSamples);
            fade.skip (numSamples);
            wet.skip (numSamples);
            output.skip (numSamples);
        }
        else if (! heard)
        {
            queues.output[c]->consume (numSamples, [] (const float*, int) {});
            queues.dry[c]->consume (numSamples, [] (const float*, int) {});
            fade.skip (numSamples);
            wet.skip (numSamples);
            output.skip (numSamples);
        }
        else
        {
            queues.output[c]->read (samples, numSamples);   // `available`: all of them are there
            applyGains (samples, numSamples, wet, fade);
            nonFinite += filterWet (c, samples, numSamples);

            auto* destination = samples;
            queues.dry[c]->consume (numSamples, [&destination] (const float* source, int count) {
                juce::FloatVectorOperations::add (destination, source, count);
                destination += count;
            });

            applyGain (samples, numSamples, output);
        }

        if (c == 1)
        {
            smoothedFade = fade;
            wetGain = wet;
            outputGain = output;
        }
    }

    if (smoothedFade.getCurrentValue() < 1.0e-7f)
        flags.fadedOut = true;

    return nonFinite;
}
