#pragma once

#include "NamHistory.h"
#include "NamModel.h"

#include <cstdint>
#include <memory>
#include <vector>

/**
    A WaveNet .nam model: layer arrays of dilated convolutions, each layer adding its activation
    to the array's head, each array's head starting the next one's.

    A block runs layer by layer over all its samples, each layer in three passes: the dilated
    convolution as one product of the stacked taps, read straight from the layer's input history
    (NamHistory keeps every window contiguous), with the bias and input mixin as its starting
    value (and both halves of a gated layer in the same product); the activation over the whole
    block, adding it to the head's accumulator on the way; then the layer's 1x1 with the
    residual and its bias as its starting value. The head is projected once per array.

    Weights and the settled state live in one read-only Weights object that every instance
    shares; an instance owns its layers' histories and its scratch.
*/
class NamWaveNet final : public NamModel
{
public:
    /** Lays the weights out, runs the pre-warm and keeps the settled state. Loading thread. */
    static std::unique_ptr<NamWaveNet> create (const NamFile& file);

    std::unique_ptr<NamModel> createInstance() const override;
    int getPrewarmSamples() const noexcept override;
    void reset() noexcept AURIVOX_AUDIO_THREAD override;
    void copyStateFrom (const NamModel& other) noexcept AURIVOX_AUDIO_THREAD override;

    struct Weights;

private:
    explicit NamWaveNet (std::shared_ptr<const Weights> sharedWeights);

    void allocate (int chunkSize) override;
    void processChunk (const float* input, float* output, int numSamples) noexcept AURIVOX_AUDIO_THREAD override;

    std::shared_ptr<const Weights> weights;

    std::vector<NamHistory> histories;   // one per layer, the arrays' layers in order
    std::vector<float> layerIo[2];       // a layer's input and output, taking turns
    std::vector<float> gate;             // the convolution's output (its two halves when gated), then the activation
    std::vector<float> head[2];          // the head's accumulator and the projected head, taking turns
    std::uint64_t position = 0;          // of the next sample, in every history
};
