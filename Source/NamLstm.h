#pragma once

#include "NamModel.h"

#include <memory>
#include <vector>

/**
    An LSTM .nam model: stacked LSTM layers read one sample at a time, then a linear head on the
    last layer's hidden state. The recurrence leaves nothing to batch across a block, so each
    sample is one kernel call per layer: every gate from the input and the previous hidden state
    at once, then the activations and the cell in registers. The gates are stored in groups of
    units, each group's i, f, o and g side by side, so that a group's gates are whole vectors.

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
        std::vector<float> inputAndHidden;   // the layer's input, then its hidden state (padded units)
        std::vector<float> cell;             // padded units
        std::vector<float> hidden;           // the step's new hidden state, before it replaces the old
    };

    std::shared_ptr<const Weights> weights;
    std::vector<LayerState> layers;
};
