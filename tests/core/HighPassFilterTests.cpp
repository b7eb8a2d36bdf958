#include "HighPassFilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <vector>

namespace
{
    /** The wet high-pass as a plain biquad, a sample at a time (transposed direct form II, in
        double precision): what HighPassFilter must give, whatever the sizes of its blocks. */
    std::vector<float> reference (const std::vector<float>& input, double sampleRate)
    {
        juce::dsp::IIR::Filter<double> filter (juce::dsp::IIR::Coefficients<double>::makeHighPass (sampleRate, 10.0, 10.0));
        std::vector<float> output (input.size());
        for (size_t i = 0; i < input.size(); ++i)
            output[i] = (float) filter.processSample ((double) input[i]);
        return output;
    }

    std::vector<float> filtered (std::vector<float> samples, double sampleRate, const std::function<int (int)>& blockSizes)
    {
        HighPassFilter filter;
        filter.setCoefficients (*juce::dsp::IIR::Coefficients<double>::makeHighPass (sampleRate, 10.0, 10.0));

        for (int start = 0, block = 0; start < (int) samples.size(); ++block)
        {
            const auto count = std::min (blockSizes (block), (int) samples.size() - start);
            filter.process (samples.data() + start, count);
            start += count;
        }
        return samples;
    }

    /** Noise, a DC offset that comes and goes, and a full-scale square wave at 5 Hz: the filter's
        own low-frequency region, where its resonance rings for seconds. */
    std::vector<float> testSignal (double sampleRate, double seconds)
    {
        std::mt19937 random (11);
        std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
        std::vector<float> signal ((size_t) (sampleRate * seconds));
        for (size_t i = 0; i < signal.size(); ++i)
        {
            const auto t = (double) i / sampleRate;
            const auto offset = t > 1.0 && t < 2.0 ? 0.4f : 0.0f;
            const auto square = std::fmod (t * 5.0, 1.0) < 0.5 ? 0.5f : -0.5f;
            signal[i] = noise (random) + offset + (t > 2.5 ? square : 0.0f);
        }
        return signal;
    }
}

TEST (HighPassFilter, MatchesTheBiquadSampleBySampleInBlocksOfAnySize)
{
    struct Case
    {
        const char* name;
        double sampleRate;
        std::function<int (int)> sizes;
    };
    auto random = std::make_shared<std::mt19937> (5);
    const Case cases[] {
        { "blocks of 1", 48000.0, [] (int) { return 1; } },
        { "blocks of 3", 48000.0, [] (int) { return 3; } },
        { "blocks of 4", 44100.0, [] (int) { return 4; } },
        { "blocks of 5", 48000.0, [] (int) { return 5; } },
        { "blocks of 64", 96000.0, [] (int) { return 64; } },
        { "blocks of 511", 48000.0, [] (int) { return 511; } },
        { "blocks of 512", 48000.0, [] (int) { return 512; } },
        { "blocks of 4097", 22050.0, [] (int) { return 4097; } },
        { "random sizes up to 2048, seed 5", 48000.0, [random] (int) { return 1 + (int) ((*random)() % 2048); } },
    };

    for (const auto& c : cases)
    {
        const auto input = testSignal (c.sampleRate, 4.0);
        const auto expected = reference (input, c.sampleRate);
        const auto actual = filtered (input, c.sampleRate, c.sizes);

        // Within the last bits of a float, all the way: no drift and no rounding noise.
        double worst = 0.0;
        size_t worstAt = 0;
        for (size_t i = 0; i < input.size(); ++i)
        {
            if (const auto error = std::abs ((double) actual[i] - (double) expected[i]); error > worst)
            {
                worst = error;
                worstAt = i;
            }
        }
        EXPECT_LT (worst, 1.0e-6) << c.name << ": at sample " << worstAt;
    }
}

TEST (HighPassFilter, AnOverflowIsSilenceAndTheFilterStartsAgainFromRest)
{
    // Finite samples near the top of the float range overflow a filter with gain above 1.
    HighPassFilter filter;
    filter.setCoefficients (*juce::dsp::IIR::Coefficients<double>::makeHighPass (48000.0, 10.0, 10.0));

    std::vector<float> huge (512);
    for (size_t i = 0; i < huge.size(); ++i)
        huge[i] = (i % 2 == 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::max();
    filter.process (huge.data(), (int) huge.size());

    for (auto sample : huge)
        ASSERT_TRUE (std::isfinite (sample));

    // The next block is what a new filter makes of it: nothing of the overflow is carried on.
    auto after = testSignal (48000.0, 0.1);
    const auto expected = reference (after, 48000.0);
    filter.process (after.data(), (int) after.size());
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_NEAR (after[i], expected[i], 1.0e-6) << "sample " << i;
}

TEST (HighPassFilter, ResetForgetsThePast)
{
    HighPassFilter filter;
    filter.setCoefficients (*juce::dsp::IIR::Coefficients<double>::makeHighPass (48000.0, 10.0, 10.0));
    auto ringing = testSignal (48000.0, 3.0);
    filter.process (ringing.data(), (int) ringing.size());

    filter.reset();
    std::vector<float> silence (1000, 0.0f);
    filter.process (silence.data(), (int) silence.size());
    for (auto sample : silence)
        ASSERT_EQ (sample, 0.0f);
}

TEST (HighPassFilter, WideRegistersGiveTheSameSamplesBitForBit)
{
    HighPassFilter portable (HighPassFilter::Registers::portable), widest;
    if (! widest.usesWideRegisters())
        GTEST_SKIP() << "this CPU has no four-lane registers: only the portable path runs here";
    ASSERT_FALSE (portable.usesWideRegisters());

    // Blocks of every size around the step and the four-lane loop's chunk, random sizes, both
    // signs of zero and a block that overflows (after which both start again from rest).
    auto signal = testSignal (48000.0, 3.0);
    for (size_t i = 48000; i < 48100; ++i)
        signal[i] = i % 2 == 0 ? -0.0f : 0.0f;
    for (size_t i = 96000; i < 96600; ++i)
        signal[i] = (i % 2 == 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::max();

    for (const auto sampleRate : { 22050.0, 48000.0, 192000.0 })
    {
        const auto coefficients = juce::dsp::IIR::Coefficients<double>::makeHighPass (sampleRate, 10.0, 10.0);
        portable.setCoefficients (*coefficients);
        widest.setCoefficients (*coefficients);

        auto fromPortable = signal, fromWidest = signal;
        std::mt19937 random (3);
        for (int start = 0, block = 0; start < (int) signal.size(); ++block)
        {
            const auto size = block < 140 ? block % 70 + 1 : 1 + (int) (random() % 2048);
            const auto count = std::min (size, (int) signal.size() - start);
            portable.process (fromPortable.data() + start, count);
            widest.process (fromWidest.data() + start, count);
            start += count;
        }

        ASSERT_EQ (std::memcmp (fromPortable.data(), fromWidest.data(), signal.size() * sizeof (float)), 0)
            << "at " << sampleRate << " Hz";
    }
}

TEST (HighPassFilter, RunsWhereverItsOwnerPutsIt)
{
    // A host allocates the processor, and so its filters, at any address its alignment allows:
    // the four-lane kernel must not assume more.
    static_assert (alignof (HighPassFilter) <= 16);
    const auto coefficients = juce::dsp::IIR::Coefficients<double>::makeHighPass (48000.0, 10.0, 10.0);
    HighPassFilter portable (HighPassFilter::Registers::portable);
    portable.setCoefficients (*coefficients);
    auto expected = testSignal (48000.0, 0.05);
    portable.process (expected.data(), (int) expected.size());

    for (const auto offset : { size_t { 0 }, size_t { 16 }, size_t { 48 } })
    {
        alignas (64) std::byte storage[sizeof (HighPassFilter) + 64];
        auto* filter = new (storage + offset) HighPassFilter();
        filter->setCoefficients (*coefficients);
        auto actual = testSignal (48000.0, 0.05);
        filter->process (actual.data(), (int) actual.size());
        filter->~HighPassFilter();

        EXPECT_EQ (std::memcmp (actual.data(), expected.data(), actual.size() * sizeof (float)), 0) << "at offset " << offset;
    }
}
