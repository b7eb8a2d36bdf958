#include "NamWaveNet.h"

#include "NamActivation.h"
#include "NamFile.h"
#include "NamKernels.h"

#include <algorithm>

//==============================================================================
/** Every matrix column-major with its rows padded to namPaddedRows; the padding rows are zero
    weights and zero biases, so they compute zeros that nothing reads as an input row. */
struct NamWaveNet::Weights
{
    struct Layer
    {
        int dilation = 1;
        int lookback = 0;             // (kernel_size - 1) * dilation
        std::vector<float> conv[2];   // [first half, second half when gated]: padded x (kernel * channels)
        std::vector<float> bias[2];
        std::vector<float> mixin[2];
        std::vector<float> output;   // the layer's 1x1: padded x channels
        std::vector<float> outputBias;
    };

    struct Array
    {
        int inputSize = 1;
        int channels = 1;
        int paddedChannels = namRowBlock;
        int paddedHead = namRowBlock;
        int kernelSize = 1;
        bool gated = false;
        NamActivation activation = NamActivation::tanh;
        std::vector<float> rechannel;   // padded channels x input size
        std::vector<Layer> layers;
        std::vector<float> head;       // padded head x channels
        std::vector<float> headBias;   // zeros when the file has none
    };

    std::vector<Array> arrays;
    float headScale = 1.0f;
    int prewarmSamples = 1;
    int maxPaddedRows = namRowBlock;

    /** Per layer, the last `lookback` input samples of the settled model (padded rows each). */
    std::vector<std::vector<float>> settled;
};

namespace
{
    /** Reads the flat list in the file's order: each tensor as PyTorch flattens (out, in, kernel). */
    class WeightReader
    {
    public:
        explicit WeightReader (const std::vector<float>& w) : weights (w) {}

        float next() noexcept { return weights[index++]; }

        /** An (out x in x kernel) tensor into a padded column-major matrix whose column
            t * in + i holds kernel tap t of input i. */
        void matrix (std::vector<float>& target, int paddedRows, int outputs, int inputs, int kernel = 1)
        {
            target.assign ((std::size_t) paddedRows * (std::size_t) inputs * (std::size_t) kernel, 0.0f);
            for (int o = 0; o < outputs; ++o)
                for (int i = 0; i < inputs; ++i)
                    for (int t = 0; t < kernel; ++t)
                        target[((std::size_t) t * (std::size_t) inputs + (std::size_t) i) * (std::size_t) paddedRows + (std::size_t) o] = next();
        }

        void vector (std::vector<float>& target, int paddedRows, int count)
        {
            target.assign ((std::size_t) paddedRows, 0.0f);
            for (int o = 0; o < count; ++o)
                target[(std::size_t) o] = next();
        }

        std::size_t position() const noexcept { return index; }

    private:
        const std::vector<float>& weights;
        std::size_t index = 0;
    };
}

namespace
{
    std::shared_ptr<NamWaveNet::Weights> layOut (const NamFile& file)
    {
        auto weights = std::make_shared<NamWaveNet::Weights>();
        WeightReader reader (file.weights);
        weights->prewarmSamples = 1;

        for (const auto& config : file.waveNet().layerArrays)
        {
            NamWaveNet::Weights::Array array;
            array.inputSize = config.inputSize;
            array.channels = config.channels;
            array.paddedChannels = namPaddedRows (config.channels);
            array.paddedHead = namPaddedRows (config.headSize);
            array.kernelSize = config.kernelSize;
            array.gated = config.gated;
            array.activation = config.activation;

            const auto c = config.channels, cp = array.paddedChannels, k = config.kernelSize;
            const auto outputs = config.gated ? 2 * c : c;
            // A gated layer is read as one matrix of 2C outputs, then split into its halves.
            const auto paddedOutputs = config.gated ? 2 * cp : cp;

            reader.matrix (array.rechannel, cp, c, config.inputSize);

            for (auto dilation : config.dilations)
            {
                NamWaveNet::Weights::Layer layer;
                layer.dilation = dilation;
                layer.lookback = (k - 1) * dilation;

                std::vector<float> conv, bias, mixin;
                reader.matrix (conv, paddedOutputs, outputs, c, k);
                reader.vector (bias, paddedOutputs, outputs);
                reader.matrix (mixin, paddedOutputs, outputs, config.conditionSize);

                if (config.gated)
                {
                    // Outputs 0 to C - 1 are the first half (the activation's), C to 2C - 1 the
                    // second (the sigmoid's): each half becomes a matrix of its own.
                    std::vector<float> (&convHalves)[2] = layer.conv;
                    for (int h = 0; h < 2; ++h)
                    {
                        convHalves[h].assign ((std::size_t) cp * (std::size_t) (k * c), 0.0f);
                        layer.bias[h].assign ((std::size_t) cp, 0.0f);
                        layer.mixin[h].assign ((std::size_t) cp, 0.0f);
                    }
                    for (int o = 0; o < outputs; ++o)
                    {
                        const auto h = o < c ? 0 : 1, r = o - h * c;
                        for (int col = 0; col < k * c; ++col)
                            convHalves[h][(std::size_t) col * (std::size_t) cp + (std::size_t) r] = conv[(std::size_t) col * (std::size_t) paddedOutputs + (std::size_t) o];
                        layer.bias[h][(std::size_t) r] = bias[(std::size_t) o];
                        layer.mixin[h][(std::size_t) r] = mixin[(std::size_t) o];
                    }
                }
                else
                {
                    layer.conv[0] = std::move (conv);
                    layer.bias[0] = std::move (bias);
                    layer.mixin[0] = std::move (mixin);
                }

                reader.matrix (layer.output, cp, c, c);
                reader.vector (layer.outputBias, cp, c);

                weights->prewarmSamples += layer.lookback;
                array.layers.push_back (std::move (layer));
            }

            reader.matrix (array.head, array.paddedHead, config.headSize, c);
            if (config.headBias)
                reader.vector (array.headBias, array.paddedHead, config.headSize);
            else
                array.headBias.assign ((std::size_t) array.paddedHead, 0.0f);

            weights->maxPaddedRows = std::max ({ weights->maxPaddedRows, cp, array.paddedHead });
            weights->arrays.push_back (std::move (array));
        }

        weights->headScale = reader.next();
        jassert (weights->prewarmSamples == NamFile::prewarmSamples (file));
        jassert (reader.position() == file.weights.size());
        return weights;
    }
}

//==============================================================================
std::unique_ptr<NamWaveNet> NamWaveNet::create (const NamFile& file)
{
    auto weights = layOut (file);

    // The format's engine runs its pre-warm from a zero state; so does this one, once, and keeps
    // what the histories hold at the end as the state every reset returns to.
    std::unique_ptr<NamWaveNet> model (new NamWaveNet (weights));
    model->prepare (maxChunk);

    std::vector<float> silence ((std::size_t) maxChunk, 0.0f), ignored ((std::size_t) maxChunk);
    for (int done = 0; done < weights->prewarmSamples;)
    {
        const auto n = std::min (maxChunk, weights->prewarmSamples - done);
        model->process (silence.data(), ignored.data(), n);
        done += n;
    }

    std::size_t index = 0;
    for (const auto& array : weights->arrays)
    {
        for (const auto& layer : array.layers)
        {
            auto& history = model->histories[index++];
            std::vector<float> settled ((std::size_t) layer.lookback * (std::size_t) array.paddedChannels);
            history.read (settled.data(), layer.lookback, model->position - (std::uint64_t) layer.lookback);
            weights->settled.push_back (std::move (settled));
        }
    }

    model->reset();
    return model;
}

NamWaveNet::NamWaveNet (std::shared_ptr<const Weights> sharedWeights)
    : weights (std::move (sharedWeights))
{
}

std::unique_ptr<NamModel> NamWaveNet::createInstance() const
{
    std::unique_ptr<NamWaveNet> instance (new NamWaveNet (weights));
    if (getMaxBlockSize() > 0)
        instance->prepare (getMaxBlockSize());
    return instance;
}

int NamWaveNet::getPrewarmSamples() const noexcept
{
    return weights->prewarmSamples;
}

void NamWaveNet::allocate (int chunkSize)
{
    histories.clear();
    for (const auto& array : weights->arrays)
    {
        for (const auto& layer : array.layers)
        {
            histories.emplace_back();
            histories.back().allocate (array.paddedChannels, layer.lookback + chunkSize);
        }
    }

    const auto floats = (std::size_t) weights->maxPaddedRows * (std::size_t) chunkSize;
    for (auto* pair : { &layerIo, &gate, &head })
        for (auto& buffer : *pair)
            buffer.assign (floats, 0.0f);
}

void NamWaveNet::reset() noexcept AURIVOX_AUDIO_THREAD
{
    position = 0;

    // Before the pre-warm has run (only while create runs it) the state starts from zeros.
    const auto settled = ! weights->settled.empty();

    for (std::size_t i = 0; i < histories.size(); ++i)
    {
        if (! settled)
            histories[i].clear();
        else if (const auto& columns = weights->settled[i]; ! columns.empty())
            histories[i].write (columns.data(), (int) (columns.size() / (std::size_t) histories[i].getRows()),
                                position - (std::uint64_t) (columns.size() / (std::size_t) histories[i].getRows()));
    }
}

void NamWaveNet::processChunk (const float* input, float* output, int n) noexcept AURIVOX_AUDIO_THREAD
{
    const auto& w = *weights;

    // The model's input is each array's condition, and the first array's input (one row).
    const float* arrayInput = input;
    int arrayInputStride = 1;
    int io = 0;   // layerIo[io] holds the current layer's input
    float* accumulator = head[0].data();
    float* projected = head[1].data();
    std::size_t historyIndex = 0;

    for (std::size_t a = 0; a < w.arrays.size(); ++a)
    {
        const auto& array = w.arrays[a];
        const auto c = array.channels, cp = array.paddedChannels, k = array.kernelSize;
        const auto floats = (std::size_t) cp * (std::size_t) n;

        // Rechannel into whichever buffer the previous array's output is not in.
        io = (arrayInput == layerIo[0].data()) ? 1 : 0;
        float* x = layerIo[io].data();
        std::fill (x, x + floats, 0.0f);
        namAccumulateProduct (array.rechannel.data(), cp, array.inputSize, &arrayInput, 1, arrayInputStride, x, cp, n);

        // The first array's head starts from zero; a later one's from the previous head.
        if (a == 0)
            std::fill (accumulator, accumulator + floats, 0.0f);

        for (const auto& layer : array.layers)
        {
            auto& history = histories[historyIndex++];
            history.write (x, n, position);

            // Tap t reads the input (k - 1 - t) * dilation samples back: tap k - 1 is the newest.
            const float* taps[NamFile::maxKernelSize];
            const auto oldest = position - (std::uint64_t) layer.lookback;
            for (int t = 0; t < k; ++t)
                taps[t] = history.window (oldest + (std::uint64_t) t * (std::uint64_t) layer.dilation);

            const auto halves = array.gated ? 2 : 1;
            for (int h = 0; h < halves; ++h)
            {
                float* z = gate[h].data();
                const float* bias = layer.bias[h].data();
                const float* mixin = layer.mixin[h].data();

                for (int j = 0; j < n; ++j)
                    for (int r = 0; r < cp; ++r)
                        z[j * cp + r] = bias[r] + mixin[r] * input[j];

                namAccumulateProduct (layer.conv[h].data(), cp, c, taps, k, cp, z, cp, n);
            }

            float* activated = gate[0].data();
            applyNamActivation (array.activation, activated, (int) floats);

            if (array.gated)
            {
                float* second = gate[1].data();
                applyNamSigmoid (second, (int) floats);
                for (std::size_t i = 0; i < floats; ++i)
                    activated[i] *= second[i];
            }

            for (std::size_t i = 0; i < floats; ++i)
                accumulator[i] += activated[i];

            // The layer's output: its input plus the 1x1 of the activation.
            float* next = layerIo[1 - io].data();
            const float* outputBias = layer.outputBias.data();
            for (int j = 0; j < n; ++j)
                for (int r = 0; r < cp; ++r)
                    next[j * cp + r] = x[j * cp + r] + outputBias[r];

            const float* activatedTap = activated;
            namAccumulateProduct (layer.output.data(), cp, c, &activatedTap, 1, cp, next, cp, n);

            io = 1 - io;
            x = next;
        }

        const auto hp = array.paddedHead;
        for (int j = 0; j < n; ++j)
            std::copy (array.headBias.begin(), array.headBias.end(), projected + (std::size_t) j * (std::size_t) hp);

        const float* accumulatorTap = accumulator;
        namAccumulateProduct (array.head.data(), hp, c, &accumulatorTap, 1, cp, projected, hp, n);

        std::swap (accumulator, projected);
        arrayInput = x;
        arrayInputStride = cp;
    }

    // The last head has one output row.
    const auto hp = w.arrays.back().paddedHead;
    for (int j = 0; j < n; ++j)
        output[j] = w.headScale * accumulator[(std::size_t) j * (std::size_t) hp];

    position += (std::uint64_t) n;
}

void NamWaveNet::copyStateFrom (const NamModel& other) noexcept AURIVOX_AUDIO_THREAD
{
    const auto& source = static_cast<const NamWaveNet&> (other);

    // Same model, same preparation: every history has its size already, so assigning copies.
    for (std::size_t i = 0; i < histories.size(); ++i)
        histories[i] = source.histories[i];
    position = source.position;
}
