// The sample-rate converter around a model made for another rate: its cost per channel sample
// (of the session's rate) for each direction and for the pair a session at another rate pays,
// and the same through ResamplingBackend with a model that only copies, beside that model alone.
#include <benchmark/benchmark.h>

#include "RateConverter.h"
#include "ResamplingBackend.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
    std::vector<float> noiseBlock (int length, unsigned seed)
    {
        std::vector<float> samples ((size_t) length);
        auto state = seed;
        for (auto& sample : samples)
        {
            state = state * 1664525u + 1013904223u;
            sample = (float) ((double) (state >> 8) / (double) (1u << 24) - 0.5);
        }
        return samples;
    }

    /** The time per channel sample of the session (two channels of `block` samples per
        iteration), in nanoseconds: an inverted rate is seconds per counted unit, and counting
        each channel sample as 1e-9 units makes those seconds nanoseconds. */
    void perChannelSample (benchmark::State& state, int block)
    {
        state.counters["ns_per_channel_sample"] = benchmark::Counter (2.0 * block * 1.0e-9, benchmark::Counter::kIsIterationInvariantRate
                                                                                                | benchmark::Counter::kInvert);
    }

    /** One direction, stereo, in blocks of range(2): reported per channel sample of the input. */
    void RateConverter_OneWay (benchmark::State& state)
    {
        const auto from = (int) state.range (0), to = (int) state.range (1), block = (int) state.range (2);
        RateConverter converter (from, to, block, 2);
        const auto left = noiseBlock (block, 1), right = noiseBlock (block, 2);
        std::vector<float> outLeft ((size_t) converter.maxOutputFor (block)), outRight (outLeft.size());

        for (auto _ : state)
        {
            const float* in[] { left.data(), right.data() };
            float* out[] { outLeft.data(), outRight.data() };
            benchmark::DoNotOptimize (converter.process (in, block, out));
            benchmark::ClobberMemory();
        }

        perChannelSample (state, block);
    }

    /** A session at range(0) Hz, a model made for range(1) Hz: to the model's rate and back,
        stereo, per channel sample of the session. */
    void RateConverter_Pair (benchmark::State& state)
    {
        const auto session = (int) state.range (0), own = (int) state.range (1), block = (int) state.range (2);
        RateConverter toModel (session, own, block, 2);
        RateConverter fromModel (own, session, toModel.maxOutputFor (block), 2);
        const auto left = noiseBlock (block, 1), right = noiseBlock (block, 2);
        std::vector<float> midLeft ((size_t) toModel.maxOutputFor (block)), midRight (midLeft.size());
        std::vector<float> outLeft ((size_t) fromModel.maxOutputFor ((int) midLeft.size())), outRight (outLeft.size());

        for (auto _ : state)
        {
            const float* in[] { left.data(), right.data() };
            float* mid[] { midLeft.data(), midRight.data() };
            const auto count = toModel.process (in, block, mid);
            const float* back[] { midLeft.data(), midRight.data() };
            float* out[] { outLeft.data(), outRight.data() };
            benchmark::DoNotOptimize (fromModel.process (back, count, out));
            benchmark::ClobberMemory();
        }

        perChannelSample (state, block);
    }

    /** A model that copies its input: what ResamplingBackend adds around a model's own cost. */
    class CopyModel final : public ModelBackend
    {
    public:
        const char* getName() const noexcept override { return "copy"; }
        c10::IValue forward (const std::vector<c10::IValue>& inputs) override { return inputs.at (0); }
        juce::String reset() override { return {}; }
        juce::String setDawSampleRateAndBufferSize (int, int) override { return {}; }
        int calcBufferingDelaySamples() override { return 0; }
        int calcModelDelaySamples() override { return 0; }
        std::optional<std::string> getMetadataJson() override { return std::nullopt; }
        juce::String warmUp (int, int) override { return {}; }
    };

    /** ResamplingBackend around the copying model: range(1) 0 is the model at the session's
        rate (no conversion), otherwise the model's own rate. */
    void ResamplingBackend_Forward (benchmark::State& state)
    {
        const auto session = (int) state.range (0), own = (int) state.range (1), block = (int) state.range (2);
        ResamplingBackend backend (std::make_shared<CopyModel>());
        backend.setModelSampleRate (own);
        (void) backend.setDawSampleRateAndBufferSize (session, block);

        auto audio = at::zeros ({ 2, block });
        const auto noise = noiseBlock (2 * block, 3);
        std::copy (noise.begin(), noise.end(), audio.data_ptr<float>());
        const std::vector<c10::IValue> inputs { audio, at::zeros ({ 4, block }) };

        for (auto _ : state)
            benchmark::DoNotOptimize (backend.forward (inputs));

        perChannelSample (state, block);
    }
}

BENCHMARK (RateConverter_OneWay)
    ->ArgNames ({ "from", "to", "block" })
    ->Args ({ 44100, 48000, 128 })
    ->Args ({ 48000, 44100, 139 })
    ->Args ({ 96000, 48000, 128 })
    ->Args ({ 48000, 96000, 64 });
BENCHMARK (RateConverter_Pair)
    ->ArgNames ({ "session", "model", "block" })
    ->Args ({ 44100, 48000, 64 })
    ->Args ({ 44100, 48000, 128 })
    ->Args ({ 44100, 48000, 512 })
    ->Args ({ 48000, 44100, 128 })
    ->Args ({ 88200, 48000, 128 })
    ->Args ({ 96000, 48000, 128 });
BENCHMARK (ResamplingBackend_Forward)
    ->ArgNames ({ "session", "model", "block" })
    ->Args ({ 44100, 0, 128 })
    ->Args ({ 44100, 48000, 128 })
    ->Args ({ 96000, 48000, 128 });
