#pragma once

#include "NamModel.h"

#include <memory>
#include <vector>

/**
    An LSTM .nam model: stacked LSTM layers read one sample at a time, then a linear head on the
    last layer's hidden state. The recurrence leaves nothing to batch across a block, so each
    sample is one small product per layer (gates from the input and the previous hidden state
    at once) and the gates' activations over contiguous rows: the gates are stored in the order
    i, f, o, g so that the three sigmoids are one run and the tanh another.

    Weights, the file's initial state and the settled state live in one read-only Weights
    object that every instance shares; an instance owns its hidden and cell states.
*/
class NamLstm final : public NamModel
{
public:
    /** Lays the weights out, runs the pre-warm and keeps the settled state. Loading thread. */
    static std::unique_ptr<NamLstm> create (const NamFile& file);

    std::unique_ptr<NamModel> createInstance() const override;
    int getPrewarmSamples() const noexcept override;
    void reset() noexcept AURIVOX_AUDIO_THREAD override;
    void copyStateFrom (const NamModel& other) noexcept AURIVOX_AUDIO_THREAD override;

    struct Weights;

private:
    explicit NamLstm (std::shared_ptr<const Weights> sharedWeights);

    void allocate (int chunkSize) override;
    void processChunk (const float* input, float* output, int numSamples) noexcept AURIVOX_AUDIO_THREAD override;

    struct LayerState
    {
        std::vector<float> inputAndHidden;   // the layer's input, then its hidden state
        std::vector<float> cell;
        std::vector<float> gates;   // padded rows
        std::vector<float> cellTanh;
    };

    std::shared_ptr<const Weights> weights;
    std::vector<LayerState> layers;
};
