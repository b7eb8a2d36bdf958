/*
 * Builds and runs a stacked LSTM model. layOut reads the file's flat weight list in order into a
 * shared Weights object, reordering and padding the gate matrices for the kernels. create then
 * plays silence through a fresh model for the pre-warm count and stores each layer's resulting
 * hidden and cell state in that same object. Every instance shares those weights and owns only its
 * per-layer double-buffered vectors and cell, which reset refills from the settled state.
 * processChunk steps one sample at a time through every layer, then takes a dot product of the
 * last hidden state with the head.
 */
#include "NamLstm.h"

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
        int units = namRowBlock;                         // hidden padded to whole row blocks; the padding units stay zero
        std::vector<float> gates;                        // 4 units x (inputs + hidden), column-major, in groups (see below)
        std::vector<float> bias;                         // 4 units: PyTorch's two biases, summed in the file
        std::vector<float> initialHidden, initialCell;   // units each
    };

    std::vector<Layer> layers;
    std::vector<float> head;
    float headBias = 0.0f;
    int prewarmSamples = 1;
    const NamKernels* kernels = nullptr;   // the set the model was created with, for good

    /** Per layer, the settled hidden and cell states (empty until the pre-warm has run). */
    std::vector<std::vector<float>> settledHidden, settledCell;
};

namespace
{
    // Consumes file.weights strictly in sequence. Per layer it reads the 4h x (inputs + h) gate
    // matrix row by row, then 4h biases, then h initial hidden and h initial cell values. After
    // all layers it reads h head weights and the head bias, and the assertion checks that every
    // weight was used exactly once.
    std::shared_ptr<NamLstm::Weights> layOut (const NamFile& file)
    {
        const auto& config = file.lstm();
        auto weights = std::make_shared<NamLstm::Weights>();
        weights->kernels = &namKernelsForNewModels();
        std::size_t index = 0;
        const auto next = [&] { return file.weights[index++]; };
        const auto h = config.hiddenSize;

        for (int l = 0; l < config.numLayers; ++l)
        {
            NamLstm::Weights::Layer layer;
            layer.inputs = l == 0 ? config.inputSize : h;
            layer.hidden = h;
            layer.units = namPaddedRows (h);
            const auto columns = layer.inputs + h;
            // Rows count padded units, so each gate has zero rows for the padding units as well as
            // the h real ones.
            const auto rows = (std::size_t) (4 * layer.units);

            // Units go in groups of namRowBlock, each group's rows the gates i, f, o, g (PyTorch's
            // order is i, f, g, o): one group's four gates are whole vectors side by side, so the
            // step after the product reads each unit's gates without gathering them.
            const auto row = [h] (int q) {
                // Example, writing namRowBlock as B with h > B: q = 2h + B is PyTorch's g gate of
                // unit B. It lands in group 1 at slot 3 with offset 0, so its row is 4B + 3B = 7B.
                const auto gate = q / h, unit = q % h;
                constexpr int slot[] { 0, 1, 3, 2 };
                return (unit / namRowBlock) * 4 * namRowBlock + slot[gate] * namRowBlock + unit % namRowBlock;
            };

            // The file gives the matrix row by row, but the store is column-major: column col
            // spans rows consecutive floats, so element (row, col) sits at col * rows + row.
            // Padding rows stay zero.
            layer.gates.assign (rows * (std::size_t) columns, 0.0f);
            for (int q = 0; q < 4 * h; ++q)
                for (int col = 0; col < columns; ++col)
                    layer.gates[(std::size_t) col * rows + (std::size_t) row (q)] = next();

            layer.bias.assign (rows, 0.0f);
            for (int q = 0; q < 4 * h; ++q)
                layer.bias[(std::size_t) row (q)] = next();

            // Only the first h of the units entries come from the file; the padding stays zero, as
            // in the gate rows.
            for (auto* state : { &layer.initialHidden, &layer.initialCell })
            {
                state->assign ((std::size_t) layer.units, 0.0f);
                for (int r = 0; r < h; ++r)
                    (*state)[(std::size_t) r] = next();
            }

            weights->layers.push_back (std::move (layer));
        }

        // Padded as the last layer's hidden state is, with zeros.
        weights->head.assign ((std::size_t) namPaddedRows (h), 0.0f);
        for (int r = 0; r < h; ++r)
            weights->head[(std::size_t) r] = next();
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
    // prepare resets while settledHidden is still empty, so the pre-warm starts from the file's
    // initial state.
    model->prepare (maxChunk);

    std::vector<float> silence ((std::size_t) maxChunk, 0.0f), ignored ((std::size_t) maxChunk);
    // Runs silence in pieces of at most maxChunk: for example, 24,000 samples run as 93 pieces of
    // 256 and one of 192.
    for (int done = 0; done < weights->prewarmSamples;)
    {
        const auto n = std::min (maxChunk, weights->prewarmSamples - done);
        model->process (silence.data(), ignored.data(), n);
        done += n;
    }

    // After the pre-warm, current names the buffer the next step reads. Its part after the layer's
    // inputs is the settled hidden state (units values), and cell holds the settled cell.
    for (std::size_t l = 0; l < model->layers.size(); ++l)
    {
        const auto& state = model->layers[l];
        const auto inputs = (std::ptrdiff_t) weights->layers[l].inputs;
        const auto& settled = state.inputAndHidden[state.current];
        weights->settledHidden.emplace_back (settled.begin() + inputs, settled.end());
        weights->settledCell.push_back (state.cell);
    }

    // settledHidden is filled now, so this reset copies the settled state in, and the model starts
    // exactly as every later reset leaves it.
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

// The chunk size is unused, since the state holds one sample per layer. Each buffer holds inputs +
// units zeros, and current starts at 0.
void NamLstm::allocate (int)
{
    layers.clear();
    for (const auto& layer : weights->layers)
    {
        LayerState state;
        for (auto& buffer : state.inputAndHidden)
            buffer.assign ((std::size_t) (layer.inputs + layer.units), 0.0f);
        state.cell.assign ((std::size_t) layer.units, 0.0f);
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
        // Writes only the hidden part of the buffer the next step reads. Its input part is
        // overwritten by the next step before the kernel reads it, and the other buffer is written
        // before it is read.
        std::copy (hidden.begin(), hidden.end(), layers[l].read() + layer.inputs);
        std::copy (cell.begin(), cell.end(), layers[l].cell.begin());
    }
}

void NamLstm::copyStateFrom (const NamModel& other) noexcept AURIVOX_AUDIO_THREAD
{
    const auto* source = dynamic_cast<const NamLstm*> (&other);
    jassert (source != nullptr && source->weights == weights);
    // A differing layer count also leaves this instance unchanged, so the copies below never run
    // past either side's layers.
    if (source == nullptr || source == this || source->weights != weights || source->layers.size() != layers.size())
        return;

    for (std::size_t l = 0; l < layers.size(); ++l)
    {
        const auto& from = source->layers[l];
        const auto& values = from.inputAndHidden[from.current];
        // The source's current buffer goes into this instance's current one, whichever index each
        // has, so the two need not have flipped the same number of times.
        std::copy (values.begin(), values.end(), layers[l].read());
        std::copy (from.cell.begin(), from.cell.end(), layers[l].cell.begin());
    }
}

void NamLstm::processChunk (const float* input, float* output, int n) noexcept AURIVOX_AUDIO_THREAD
{
    const auto& w = *weights;
    const auto& kernels = *w.kernels;
    const auto numLayers = layers.size();

    for (int j = 0; j < n; ++j)
    {
        // input[j] is read here, before output[j] is written at the end of the sample, so input
        // and output may share a buffer.
        layers[0].read()[0] = input[j];
        const float* lastHidden = nullptr;

        for (std::size_t l = 0; l < numLayers; ++l)
        {
            const auto& layer = w.layers[l];
            auto& state = layers[l];
            // The new hidden state goes into the other buffer, which keeps the previous one intact
            // in read() while the kernel writes.
            float* hidden = state.inputAndHidden[1 - state.current].data() + layer.inputs;

            // The matrix has inputs + h columns, matching the first inputs + h entries of read().
            // units sets the padded rows per gate, and the cell is updated in place.
            kernels.lstmLayer (layer.gates.data(), layer.bias.data(), state.read(), layer.inputs + layer.hidden,
                               state.cell.data(), hidden, layer.units);
            // Flips the buffers, so the next step reads the state just written.
            state.current = 1 - state.current;

            // Only the h real units feed the next layer's input slot, written into the buffer that
            // layer reads in this same sample.
            if (l + 1 < numLayers)
                std::copy (hidden, hidden + layer.hidden, layers[l + 1].read());
            lastHidden = hidden;
        }

        // The head runs over the padded units; its padding weights are zero, so the padding hidden
        // entries add nothing.
        output[j] = w.headBias + kernels.dot (w.head.data(), lastHidden, w.layers[numLayers - 1].units);
    }
}
