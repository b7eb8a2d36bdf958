#include "NamLstm.h"

#include "NamActivation.h"
#include "NamFile.h"
#include "NamKernels.h"

#include <algorithm>

//==============================================================================
struct NamLstm::Weights
{
    struct Layer
    {
        int inputs = 1;
        int hidden = 1;
        int paddedGates = namRowBlock;
        std::vector<float> gates;   // padded gates x (inputs + hidden), column-major, rows i, f, o, g
        std::vector<float> bias;    // padded gates: PyTorch's two biases, summed in the file
        std::vector<float> initialHidden, initialCell;
    };

    std::vector<Layer> layers;
    std::vector<float> head;
    float headBias = 0.0f;
    int prewarmSamples = 1;

    /** Per layer, the settled hidden and cell states (empty until the pre-warm has run). */
    std::vector<std::vector<float>> settledHidden, settledCell;
};

namespace
{
    std::shared_ptr<NamLstm::Weights> layOut (const NamFile& file)
    {
        const auto& config = file.lstm();
        auto weights = std::make_shared<NamLstm::Weights>();
        std::size_t index = 0;
        const auto next = [&] { return file.weights[index++]; };
        const auto h = config.hiddenSize;

        for (int l = 0; l < config.numLayers; ++l)
        {
            NamLstm::Weights::Layer layer;
            layer.inputs = l == 0 ? config.inputSize : h;
            layer.hidden = h;
            layer.paddedGates = namPaddedRows (4 * h);
            const auto columns = layer.inputs + h;
            const auto pg = (std::size_t) layer.paddedGates;

            // PyTorch's gate order is i, f, g, o; here o comes before g.
            const auto row = [h] (int q) {
                const auto gate = q / h, r = q % h;
                constexpr int order[] { 0, 1, 3, 2 };
                return order[gate] * h + r;
            };

            layer.gates.assign (pg * (std::size_t) columns, 0.0f);
            for (int q = 0; q < 4 * h; ++q)
                for (int col = 0; col < columns; ++col)
                    layer.gates[(std::size_t) col * pg + (std::size_t) row (q)] = next();

            layer.bias.assign (pg, 0.0f);
            for (int q = 0; q < 4 * h; ++q)
                layer.bias[(std::size_t) row (q)] = next();

            for (auto* state : { &layer.initialHidden, &layer.initialCell })
            {
                state->resize ((std::size_t) h);
                for (auto& value : *state)
                    value = next();
            }

            weights->layers.push_back (std::move (layer));
        }

        weights->head.resize ((std::size_t) h);
        for (auto& value : weights->head)
            value = next();
        weights->headBias = next();
        jassert (index == file.weights.size());

        weights->prewarmSamples = (int) NamFile::prewarmSamples (file);
        return weights;
    }
}

//==============================================================================
std::unique_ptr<NamLstm> NamLstm::create (const NamFile& file)
{
    auto weights = layOut (file);

    std::unique_ptr<NamLstm> model (new NamLstm (weights));
    model->prepare (maxChunk);

    std::vector<float> silence ((std::size_t) maxChunk, 0.0f), ignored ((std::size_t) maxChunk);
    for (int done = 0; done < weights->prewarmSamples;)
    {
        const auto n = std::min (maxChunk, weights->prewarmSamples - done);
        model->process (silence.data(), ignored.data(), n);
        done += n;
    }

    for (std::size_t l = 0; l < model->layers.size(); ++l)
    {
        const auto& state = model->layers[l];
        const auto inputs = (std::ptrdiff_t) weights->layers[l].inputs;
        weights->settledHidden.emplace_back (state.inputAndHidden.begin() + inputs, state.inputAndHidden.end());
        weights->settledCell.push_back (state.cell);
    }

    model->reset();
    return model;
}

NamLstm::NamLstm (std::shared_ptr<const Weights> sharedWeights)
    : weights (std::move (sharedWeights))
{
}

std::unique_ptr<NamModel> NamLstm::createInstance() const
{
    std::unique_ptr<NamLstm> instance (new NamLstm (weights));
    if (getMaxBlockSize() > 0)
        instance->prepare (getMaxBlockSize());
    return instance;
}

int NamLstm::getPrewarmSamples() const noexcept
{
    return weights->prewarmSamples;
}

void NamLstm::allocate (int)
{
    layers.clear();
    for (const auto& layer : weights->layers)
    {
        LayerState state;
        state.inputAndHidden.assign ((std::size_t) (layer.inputs + layer.hidden), 0.0f);
        state.cell.assign ((std::size_t) layer.hidden, 0.0f);
        state.gates.assign ((std::size_t) layer.paddedGates, 0.0f);
        state.cellTanh.assign ((std::size_t) layer.hidden, 0.0f);
        layers.push_back (std::move (state));
    }
}

void NamLstm::reset() noexcept AURIVOX_AUDIO_THREAD
{
    // Before the pre-warm has run (only while create runs it) the state is the file's own.
    const auto settled = ! weights->settledHidden.empty();

    for (std::size_t l = 0; l < layers.size(); ++l)
    {
        const auto& layer = weights->layers[l];
        const auto& hidden = settled ? weights->settledHidden[l] : layer.initialHidden;
        const auto& cell = settled ? weights->settledCell[l] : layer.initialCell;
        std::copy (hidden.begin(), hidden.end(), layers[l].inputAndHidden.begin() + layer.inputs);
        std::copy (cell.begin(), cell.end(), layers[l].cell.begin());
    }
}

void NamLstm::processChunk (const float* input, float* output, int n) noexcept AURIVOX_AUDIO_THREAD
{
    const auto& w = *weights;
    const auto numLayers = layers.size();

    for (int j = 0; j < n; ++j)
    {
        layers[0].inputAndHidden[0] = input[j];

        for (std::size_t l = 0; l < numLayers; ++l)
        {
            const auto& layer = w.layers[l];
            auto& state = layers[l];
            const auto h = layer.hidden;

            std::copy (layer.bias.begin(), layer.bias.end(), state.gates.begin());
            const float* xh = state.inputAndHidden.data();
            namAccumulateProduct (layer.gates.data(), layer.paddedGates, layer.inputs + h, &xh, 1, layer.inputs + h,
                                  state.gates.data(), layer.paddedGates, 1);

            float* gates = state.gates.data();
            applyNamSigmoid (gates, 3 * h);
            applyNamTanh (gates + 3 * h, h);

            const float* inputGate = gates;
            const float* forgetGate = gates + h;
            const float* outputGate = gates + 2 * h;
            const float* cellInput = gates + 3 * h;
            float* cell = state.cell.data();

            for (int r = 0; r < h; ++r)
                cell[r] = forgetGate[r] * cell[r] + inputGate[r] * cellInput[r];

            std::copy (state.cell.begin(), state.cell.end(), state.cellTanh.begin());
            applyNamTanh (state.cellTanh.data(), h);

            float* hidden = state.inputAndHidden.data() + layer.inputs;
            for (int r = 0; r < h; ++r)
                hidden[r] = outputGate[r] * state.cellTanh[(std::size_t) r];

            if (l + 1 < numLayers)
                std::copy (hidden, hidden + h, layers[l + 1].inputAndHidden.begin());
        }

        const auto& last = layers[numLayers - 1];
        const float* hidden = last.inputAndHidden.data() + w.layers[numLayers - 1].inputs;
        auto y = w.headBias;
        for (std::size_t r = 0; r < w.head.size(); ++r)
            y += w.head[r] * hidden[r];

        output[j] = y;
    }
}

void NamLstm::copyStateFrom (const NamModel& other) noexcept AURIVOX_AUDIO_THREAD
{
    const auto& source = static_cast<const NamLstm&> (other);

    // The hidden and cell states; the rest is scratch each sample rewrites.
    for (std::size_t i = 0; i < layers.size(); ++i)
    {
        std::copy (source.layers[i].inputAndHidden.begin(), source.layers[i].inputAndHidden.end(), layers[i].inputAndHidden.begin());
        std::copy (source.layers[i].cell.begin(), source.layers[i].cell.end(), layers[i].cell.begin());
    }
}
