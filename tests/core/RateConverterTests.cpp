#include <gtest/gtest.h>

#include "RateConverter.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
    constexpr double twoPi = 6.283185307179586476925286766559;

    struct RatePair
    {
        int from, to;
    };

    const RatePair ratePairs[] {
        { 44100, 48000 },
        { 48000, 44100 },
        { 48000, 96000 },
        { 96000, 48000 },
        { 48000, 88200 },
        { 88200, 48000 },
        { 44100, 96000 },
        { 96000, 44100 },
    };

    /** Converts all of `input` (one channel) in blocks of the given sizes, taken in turn. */
    std::vector<float> convert (RateConverter& converter, const std::vector<float>& input, const std::vector<int>& blockSizes)
    {
        std::vector<float> output;
        std::vector<float> scratch ((size_t) converter.maxOutputFor (converter.getMaxInputBlock()));
        size_t position = 0;

        for (size_t turn = 0; position < input.size(); ++turn)
        {
            const auto size = (int) std::min<size_t> ((size_t) blockSizes[turn % blockSizes.size()], input.size() - position);
            const float* in[] { input.data() + position };
            float* out[] { scratch.data() };
            const auto produced = converter.process (in, size, out);

            EXPECT_LE (produced, converter.maxOutputFor (size));
            output.insert (output.end(), scratch.begin(), scratch.begin() + produced);
            position += (size_t) size;
        }

        return output;
    }

    std::vector<float> sine (double frequency, int rate, int length, double amplitude = 0.5)
    {
        std::vector<float> samples ((size_t) length);
        for (int i = 0; i < length; ++i)
            samples[(size_t) i] = (float) (amplitude * std::sin (twoPi * frequency * i / rate));
        return samples;
    }

    /** The largest difference from the sine itself at the output's instants, over the samples
        from `from` to `to` (the input's start and end leave the filter half empty). */
    double largestErrorAgainstSine (const std::vector<float>& output, double frequency, int rate, size_t from, size_t to, double amplitude = 0.5)
    {
        double largest = 0.0;
        for (auto i = from; i < std::min (to, output.size()); ++i)
            largest = std::max (largest, std::abs ((double) output[i] - amplitude * std::sin (twoPi * frequency * (double) i / rate)));
        return largest;
    }

    double decibels (double ratio) { return 20.0 * std::log10 (std::max (ratio, 1.0e-12)); }
}

// The output is the input's band-limited signal at the output's own instants: a sine anywhere
// in the passband comes out as the same sine sampled at the new rate, in phase (time 0 is the
// first input sample), without a delay to account for.
TEST (RateConverter, PassbandSinesComeOutAsTheSameSineAtTheNewRate)
{
    for (const auto pair : ratePairs)
    {
        for (const double frequency : { 40.0, 1000.0, 9000.0, 17000.0, 20000.0 })
        {
            RateConverter converter (pair.from, pair.to, 256, 1);
            const auto seconds = 0.25;
            const auto output = convert (converter, sine (frequency, pair.from, (int) (seconds * pair.from)), { 256 });

            // Away from both ends: the converter has seen silence before the first sample, and
            // the last output samples are still waiting for their look-ahead.
            const auto margin = (size_t) (0.02 * pair.to);
            const auto error = largestErrorAgainstSine (output, frequency, pair.to, margin, output.size() - margin);

            EXPECT_LT (decibels (error / 0.5), -90.0) << pair.from << " -> " << pair.to << " Hz, a sine at " << frequency << " Hz";
        }
    }
}

// What lies above the lower rate's Nyquist frequency is taken out before it can fold back into
// the band up to 20 kHz; an alias is at least 90 dB down.
TEST (RateConverter, WhatWouldAliasIntoTheAudibleBandIsRemoved)
{
    for (const auto pair : ratePairs)
    {
        const auto lower = std::min (pair.from, pair.to);
        const auto stop = RateConverter::stopbandEdge (pair.from, pair.to);

        // For a conversion down: tones above the stopband edge that the input can hold; for one
        // up: the images of the input's own tones sit above the input's Nyquist frequency, and
        // the output must not show them either (checked by the output being a clean sine).
        std::vector<double> frequencies;
        if (pair.to < pair.from)
        {
            // (From 48 to 44.1 kHz no tone of the input lies that high: what folds back from
            // between 22.05 and 24 kHz lands above 20 kHz.)
            for (const auto f : { stop + 100.0, 0.5 * (stop + 0.5 * pair.from), 0.49 * pair.from })
                if (f > stop && f < 0.5 * pair.from)
                    frequencies.push_back (f);
        }
        else
            for (const auto f : { 1000.0, 19000.0 })
                frequencies.push_back (f);

        for (const auto frequency : frequencies)
        {
            RateConverter converter (pair.from, pair.to, 512, 1);
            const auto output = convert (converter, sine (frequency, pair.from, pair.from / 4, 1.0), { 512 });
            const auto margin = (size_t) (0.02 * pair.to);

            // Down: everything left is alias (or the tone's own residue, which the band also
            // refuses). Up: the output minus the tone itself is image.
            double largest = 0.0;
            for (auto i = margin; i < output.size() - margin; ++i)
            {
                const auto expected = pair.to < pair.from ? 0.0 : std::sin (twoPi * frequency * (double) i / pair.to);
                largest = std::max (largest, std::abs ((double) output[i] - expected));
            }

            EXPECT_LT (decibels (largest), -90.0) << pair.from << " -> " << pair.to << " Hz, a sine at " << frequency
                                                  << " Hz (lower rate " << lower << ")";
        }
    }
}

// A stream converts to the same samples however it is cut into blocks, and a reset starts it
// over exactly.
TEST (RateConverter, BlocksOfAnySizeGiveTheSameStreamAndResetStartsOver)
{
    std::mt19937 random (7);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    std::vector<float> input (20000);
    for (auto& sample : input)
        sample = noise (random);

    for (const auto pair : ratePairs)
    {
        RateConverter whole (pair.from, pair.to, (int) input.size(), 1);
        const auto reference = convert (whole, input, { (int) input.size() });

        RateConverter pieces (pair.from, pair.to, 777, 1);
        EXPECT_EQ (convert (pieces, input, { 1, 64, 777, 3, 128, 500 }), reference) << pair.from << " -> " << pair.to;

        pieces.reset();
        EXPECT_EQ (convert (pieces, input, { 777, 2, 33 }), reference) << pair.from << " -> " << pair.to << " after a reset";
    }
}

// The output keeps pace with the input: after any number of input samples, the output holds
// what their duration holds at the new rate, less at most the look-ahead it owns up to.
TEST (RateConverter, OutputTrailsTheInputByNoMoreThanItSays)
{
    for (const auto pair : ratePairs)
    {
        RateConverter converter (pair.from, pair.to, 300, 2);
        std::vector<float> left (300, 0.25f), right (300, -0.25f);
        std::vector<float> outLeft ((size_t) converter.maxOutputFor (300)), outRight (outLeft.size());
        std::int64_t inputs = 0, outputs = 0;
        int largestTrail = 0;

        for (int turn = 0; turn < 400; ++turn)
        {
            const auto size = 1 + (turn * 37) % 300;
            const float* in[] { left.data(), right.data() };
            float* out[] { outLeft.data(), outRight.data() };
            const auto produced = converter.process (in, size, out);

            for (int i = 0; i < produced; ++i)
            {
                // Both channels, each its own: a constant passes at unity gain once settled.
                if (outputs + i > converter.getMaxTrailSamples() * 2)
                {
                    ASSERT_NEAR (outLeft[(size_t) i], 0.25f, 1.0e-5f);
                    ASSERT_NEAR (outRight[(size_t) i], -0.25f, 1.0e-5f);
                }
            }

            inputs += size;
            outputs += produced;
            const auto due = (double) inputs * pair.to / pair.from;
            EXPECT_LE ((double) outputs, due + 1.0e-9) << pair.from << " -> " << pair.to;
            largestTrail = std::max (largestTrail, (int) std::ceil (due - (double) outputs));
        }

        EXPECT_LE (largestTrail, converter.getMaxTrailSamples()) << pair.from << " -> " << pair.to;
        EXPECT_GE (largestTrail, converter.getMaxTrailSamples() - 4) << "the bound is not far from what happens";
    }
}

TEST (RateConverter, RatesItCannotServeAreRefused)
{
    EXPECT_THROW (RateConverter (0, 48000, 64, 1), std::invalid_argument);
    EXPECT_THROW (RateConverter (48000, 48000, 0, 1), std::invalid_argument);
    EXPECT_THROW (RateConverter (44100, 44101, 64, 1), std::invalid_argument);   // a table of megabytes
}
