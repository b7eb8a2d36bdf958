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
        /** The layer's input, then its hidden state (padded units), twice: a step reads one and
            writes its new hidden state into the other, which the next step reads. */
        std::vector<float> inputAndHidden[2];
        int current = 0;           // the one the next step reads
        std::vector<float> cell;   // padded units

        float* read() noexcept { return inputAndHidden[current].data(); }
        const float* read() const noexcept { return inputAndHidden[current].data(); }
    };

    std::shared_ptr<const Weights> weights;
    std::vector<LayerState> layers;
};
