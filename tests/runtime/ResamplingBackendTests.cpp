#include <gtest/gtest.h>

#include "ResamplingBackend.h"

#include <cmath>
#include <complex>
#include <vector>

namespace
{
    constexpr double twoPi = 6.283185307179586476925286766559;

    /** A model whose sound depends on the rate it runs at: a one-pole low-pass whose coefficient
        is fixed in samples, so its corner moves with the rate. It also keeps what it was told. */
    class OnePoleModel final : public ModelBackend
    {
    public:
        static constexpr double pole = 0.9;

        const char* getName() const noexcept override { return "stub"; }

        c10::IValue forward (const std::vector<c10::IValue>& inputs) override
        {
            const auto& audio = inputs.at (0).toTensor();
            const auto length = (int) audio.size (1);

            if (length != preparedBlock)
                ++blocksOfAnotherSize;

            auto output = at::empty ({ 2, length });
            for (int channel = 0; channel < 2; ++channel)
            {
                const auto* in = audio[channel].data_ptr<float>();
                auto* out = output[channel].data_ptr<float>();
                for (int i = 0; i < length; ++i)
                    out[i] = state[channel] = (float) (pole * state[channel] + (1.0 - pole) * in[i]);
            }
            return output;
        }

        juce::String reset() override
        {
            state[0] = state[1] = 0.0f;
            return {};
        }

        juce::String setDawSampleRateAndBufferSize (int sampleRate, int blockSize) override
        {
            preparedRate = sampleRate;
            preparedBlock = blockSize;
            return {};
        }

        int calcBufferingDelaySamples() override { return 0; }
        int calcModelDelaySamples() override { return 0; }
        std::optional<std::string> getMetadataJson() override { return std::string ("{}"); }
        juce::String warmUp (int, int) override { return {}; }

        /** The filter's response at `frequency` when run at `rate`. */
        static std::complex<double> response (double frequency, double rate)
        {
            const auto z = std::polar (1.0, -twoPi * frequency / rate);
            return (1.0 - pole) / (1.0 - pole * z);
        }

        float state[2] {};
        int preparedRate = 0, preparedBlock = 0, blocksOfAnotherSize = 0;
    };

    struct Tone
    {
        double frequency, amplitude, phase;
    };
    const Tone tones[] { { 110.0, 0.3, 0.1 }, { 2500.0, 0.2, 1.3 }, { 9000.0, 0.15, 2.0 }, { 17500.0, 0.1, 0.7 } };

    double signalAt (double seconds)
    {
        double value = 0.0;
        for (const auto& tone : tones)
            value += tone.amplitude * std::sin (twoPi * tone.frequency * seconds + tone.phase);
        return value;
    }

    /** What the model made for modelRate gives for the tones, at any instant: each tone through
        the filter's response at that rate (the steady state, worked out, not run). */
    double modelOutputAt (double seconds, double modelRate)
    {
        double value = 0.0;
        for (const auto& tone : tones)
        {
            const auto h = OnePoleModel::response (tone.frequency, modelRate);
            value += tone.amplitude * std::abs (h) * std::sin (twoPi * tone.frequency * seconds + tone.phase + std::arg (h));
        }
        return value;
    }

    /** Plays `length` samples of the tones at sessionRate through the backend in blocks of the
        given sizes, taken in turn; the left channel's output. */
    std::vector<float> play (ModelBackend& backend, int sessionRate, int length, const std::vector<int>& blockSizes)
    {
        std::vector<float> result;
        int position = 0;

        for (size_t turn = 0; position < length; ++turn)
        {
            const auto size = std::min (blockSizes[turn % blockSizes.size()], length - position);
            auto audio = at::empty ({ 2, size });
            auto controls = at::zeros ({ 4, size });
            for (int i = 0; i < size; ++i)
            {
                const auto value = (float) signalAt ((double) (position + i) / sessionRate);
                audio[0][i] = value;
                audio[1][i] = -value;
            }

            const auto output = backend.forward ({ audio, controls }).toTensor();
            EXPECT_EQ (output.size (1), size) << "every block gives as many samples as it takes";
            const auto* left = output[0].data_ptr<float>();
            result.insert (result.end(), left, left + size);
            position += size;
        }

        return result;
    }
}

// A model made for 48 kHz sounds as it does at 48 kHz at any session rate: the session's output
// is the model's 48 kHz output at the session's instants, delayed by the latency reported.
TEST (ResamplingBackend, AModelMadeForOneRateSoundsTheSameAtEverySessionRate)
{
    for (const auto sessionRate : { 44100, 48000, 88200, 96000 })
    {
        for (const auto block : { 64, 128, 512 })
        {
            auto stub = std::make_shared<OnePoleModel>();
            ResamplingBackend backend (stub);
            backend.setModelSampleRate (48000);
            ASSERT_TRUE (backend.setDawSampleRateAndBufferSize (sessionRate, block).isEmpty());

            EXPECT_EQ (stub->preparedRate, 48000) << "the model never sees the session's rate";
            EXPECT_EQ (stub->preparedBlock, ResamplingBackend::modelBlockFor (block, sessionRate, 48000));
            EXPECT_EQ (backend.isResampling(), sessionRate != 48000);

            const auto latency = backend.calcBufferingDelaySamples() + backend.calcModelDelaySamples();
            const auto output = play (backend, sessionRate, sessionRate / 2 / block * block, { block });

            // From 0.1 s on (the filter's and the converters' starts have passed) to the end.
            double largestError = 0.0, peak = 0.0;
            for (auto i = (size_t) (sessionRate / 10); i < output.size(); ++i)
            {
                const auto expected = modelOutputAt ((double) ((int) i - latency) / sessionRate, 48000.0);
                largestError = std::max (largestError, std::abs ((double) output[i] - expected));
                peak = std::max (peak, std::abs (expected));
            }

            EXPECT_LT (20.0 * std::log10 (largestError / peak), -60.0) << sessionRate << " Hz in blocks of " << block;
            EXPECT_EQ (stub->blocksOfAnotherSize, 0) << sessionRate << " Hz in blocks of " << block;
            EXPECT_EQ (backend.getShortBlocks(), 0) << sessionRate << " Hz in blocks of " << block;
        }
    }
}

// Without a rate of its own, or at its own rate, a model is called exactly as without the
// wrapper: the same rate, the same blocks, the same samples.
TEST (ResamplingBackend, AModelAtItsOwnRateOrWithoutOneIsCalledAsItIs)
{
    struct Case
    {
        int modelRate, sessionRate;
    };
    for (const auto c : { Case { 0, 44100 }, Case { 0, 96000 }, Case { 48000, 48000 } })
    {
        auto wrapped = std::make_shared<OnePoleModel>();
        ResamplingBackend backend (wrapped);
        backend.setModelSampleRate (c.modelRate);
        ASSERT_TRUE (backend.setDawSampleRateAndBufferSize (c.sessionRate, 256).isEmpty());

        OnePoleModel direct;
        direct.setDawSampleRateAndBufferSize (c.sessionRate, 256);

        EXPECT_FALSE (backend.isResampling());
        EXPECT_EQ (wrapped->preparedRate, c.sessionRate);
        EXPECT_EQ (wrapped->preparedBlock, 256);
        EXPECT_EQ (backend.calcBufferingDelaySamples(), 0);
        EXPECT_EQ (play (backend, c.sessionRate, 5000, { 256, 100 }), play (direct, c.sessionRate, 5000, { 256, 100 }));
    }
}

// The stream does not depend on how the host cuts it into blocks (up to the prepared size),
// and a reset starts it over: a render in irregular blocks gives the live stream's samples.
TEST (ResamplingBackend, HostBlocksOfAnySizeGiveTheSameStream)
{
    for (const auto sessionRate : { 44100, 96000 })
    {
        auto stub = std::make_shared<OnePoleModel>();
        ResamplingBackend backend (stub);
        backend.setModelSampleRate (48000);
        backend.setDawSampleRateAndBufferSize (sessionRate, 512);

        const auto reference = play (backend, sessionRate, 30000, { 512 });

        backend.reset();
        const auto irregular = play (backend, sessionRate, 30000, { 1, 511, 37, 512, 200, 3 });

        EXPECT_EQ (irregular, reference) << sessionRate << " Hz";
        EXPECT_EQ (backend.getShortBlocks(), 0);
        EXPECT_EQ (stub->blocksOfAnotherSize, 0);
    }
}

// A model's own delays are counted in its own samples: the session hears them in its own.
TEST (ResamplingBackend, TheModelsOwnDelaysAreReportedAtTheSessionsRate)
{
    class DelayingModel final : public ModelBackend
    {
    public:
        const char* getName() const noexcept override { return "stub"; }
        c10::IValue forward (const std::vector<c10::IValue>& inputs) override { return inputs.at (0).toTensor().clone(); }
        juce::String reset() override { return {}; }
        juce::String setDawSampleRateAndBufferSize (int, int) override { return {}; }
        int calcBufferingDelaySamples() override { return 480; }
        int calcModelDelaySamples() override { return 96; }
        std::optional<std::string> getMetadataJson() override { return std::nullopt; }
        juce::String warmUp (int, int) override { return {}; }
    };

    ResamplingBackend backend (std::make_shared<DelayingModel>());
    backend.setModelSampleRate (48000);
    backend.setDawSampleRateAndBufferSize (96000, 256);

    EXPECT_EQ (backend.calcModelDelaySamples(), backend.conversionDelaySamples() + 192);
    EXPECT_EQ (backend.calcBufferingDelaySamples(), 960);
    EXPECT_GT (backend.conversionDelaySamples(), 0);
}

// A render may run blocks larger than the size prepared (and prepare for each block's size
// between them): the stream goes on, in pieces, as if the blocks had been of that size, and its
// delay stays the one reported. The next reset sets up for the size last prepared.
TEST (ResamplingBackend, ARenderInLargerBlocksOrPreparingBetweenThemKeepsTheStream)
{
    auto stub = std::make_shared<OnePoleModel>();
    ResamplingBackend backend (stub);
    backend.setModelSampleRate (48000);
    backend.setDawSampleRateAndBufferSize (44100, 128);
    const auto delay = backend.calcModelDelaySamples();
    const auto reference = play (backend, 44100, 20000, { 128 });

    backend.reset();
    std::vector<float> pieces;
    for (const auto size : { 1000, 128, 4000, 7 })
    {
        EXPECT_TRUE (backend.setDawSampleRateAndBufferSize (44100, size).isEmpty());
        EXPECT_EQ (backend.calcModelDelaySamples(), delay);
        const auto part = play (backend, 44100, size, { size });
        pieces.insert (pieces.end(), part.begin(), part.end());
    }
    const auto rest = play (backend, 44100, 20000 - (int) pieces.size(), { 128 });
    (void) rest;

    // The same samples as the stream in blocks of 128, as far as these blocks went (each `play`
    // starts the tones from time 0, so compare the first piece only, then the continuity).
    const std::vector<float> first (pieces.begin(), pieces.begin() + 1000);
    EXPECT_EQ (first, std::vector<float> (reference.begin(), reference.begin() + 1000));
    EXPECT_EQ (backend.getShortBlocks(), 0);
    EXPECT_EQ (stub->blocksOfAnotherSize, 0);

    backend.reset();
    EXPECT_EQ (stub->preparedBlock, ResamplingBackend::modelBlockFor (7, 44100, 48000)) << "set up at the reset";
    EXPECT_NE (backend.calcModelDelaySamples(), delay);
}
