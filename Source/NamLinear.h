#pragma once

#include "NamHistory.h"
#include "NamModel.h"

#include <cstdint>
#include <memory>
#include <vector>

/**
    A Linear .nam model: an impulse response, y[t] = bias + sum of weights[i] * x[t - i] over
    the receptive field (the file's first weight multiplies the newest sample). Its history
    starts as silence, and the format runs no pre-warm for it.
*/
class NamLinear final : public NamModel
{
public:
    static std::unique_ptr<NamLinear> create (const NamFile& file);

    std::unique_ptr<NamModel> createInstance() const override;
    int getPrewarmSamples() const noexcept override { return 0; }
    void reset() noexcept AURIVOX_AUDIO_THREAD override;
    void copyStateFrom (const NamModel& other) noexcept AURIVOX_AUDIO_THREAD override;

    struct Weights
    {
        std::vector<float> taps;   // taps[i] multiplies the input i samples back
        float bias = 0.0f;
    };

private:
    explicit NamLinear (std::shared_ptr<const Weights> sharedWeights);

    void allocate (int chunkSize) override;
    void processChunk (const float* input, float* output, int numSamples) noexcept AURIVOX_AUDIO_THREAD override;

    std::shared_ptr<const Weights> weights;
    NamHistory history;
    std::uint64_t position = 0;
};
