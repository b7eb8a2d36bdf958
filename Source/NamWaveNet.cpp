#include "NamWaveNet.h"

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
        int lookback = 0;          // (kernel_size - 1) * dilation
        std::vector<float> conv;   // padded x (kernel * channels); gated: the two halves' padded rows, one after the other
        std::vector<float> bias;
        std::vector<float> mixin;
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
    const NamKernels* kernels = nullptr;   // the set the model was created with, for good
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
        weights->kernels = &namKernelsForNewModels();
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
                    // second (the sigmoid's): each half gets its own padded rows, so that a
                    // column's second half starts cp rows after its first.
                    const auto rowOf = [c, cp] (int o) { return o < c ? o : cp + o - c; };
                    layer.conv.assign ((std::size_t) paddedOutputs * (std::size_t) (k * c), 0.0f);
                    layer.bias.assign ((std::size_t) paddedOutputs, 0.0f);
                    layer.mixin.assign ((std::size_t) paddedOutputs, 0.0f);
                    for (int o = 0; o < outputs; ++o)
                    {
                        const auto r = (std::size_t) rowOf (o);
                        for (int col = 0; col < k * c; ++col)
                            layer.conv[(std::size_t) col * (std::size_t) paddedOutputs + r] = conv[(std::size_t) col * (std::size_t) paddedOutputs + (std::size_t) o];
                        layer.bias[r] = bias[(std::size_t) o];
                        layer.mixin[r] = mixin[(std::size_t) o];
                    }
                }
                else
                {
                    layer.conv = std::move (conv);
                    layer.bias = std::move (bias);
                    layer.mixin = std::move (mixin);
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
    for (auto* pair : { &layerIo, &head })
        for (auto& buffer : *pair)
            buffer.assign (floats, 0.0f);
    gate.assign (2 * floats, 0.0f);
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

void NamWaveNet::copyStateFrom (const NamModel& other) noexcept AURIVOX_AUDIO_THREAD
{
    const auto* source = dynamic_cast<const NamWaveNet*> (&other);
    jassert (source != nullptr && source->weights == weights);
    if (source == nullptr || source == this || source->weights != weights || source->histories.size() != histories.size())
        return;

    // Only the windows the next block reads: each layer's last `lookback` inputs. Every history
    // holds at least that many whatever the two streams' block sizes.
    position = source->position;
    std::size_t index = 0;
    for (const auto& array : weights->arrays)
    {
        for (const auto& layer : array.layers)
        {
            const auto start = position - (std::uint64_t) layer.lookback;
            histories[index].write (source->histories[index].window (start), layer.lookback, start);
            ++index;
        }
    }
}

void NamWaveNet::processChunk (const float* input, float* output, int n) noexcept AURIVOX_AUDIO_THREAD
{
    const auto& w = *weights;
    const auto& kernels = *w.kernels;

    // The model's input is each array's condition, and the first array's input (one row).
    const float* arrayInput = input;
    int arrayInputStride = 1;
    int io = 0;   // layerIo[io] holds the current layer's input
    float* accumulator = head[0].data();
    float* projected = head[1].data();
    float* z = gate.data();
    std::size_t historyIndex = 0;

    for (std::size_t a = 0; a < w.arrays.size(); ++a)
    {
        const auto& array = w.arrays[a];
        const auto c = array.channels, cp = array.paddedChannels, k = array.kernelSize;
        const auto zRows = array.gated ? 2 * cp : cp;

        // Rechannel into whichever buffer the previous array's output is not in.
        io = (arrayInput == layerIo[0].data()) ? 1 : 0;
        float* x = layerIo[io].data();
        {
            NamProduct rechannel;
            rechannel.weights = array.rechannel.data();
            rechannel.rows = cp;
            rechannel.depth = array.inputSize;
            rechannel.taps = &arrayInput;
            rechannel.tapStride = arrayInputStride;
            rechannel.out = x;
            rechannel.outStride = cp;
            rechannel.numColumns = n;
            kernels.product (rechannel);
        }

        // The first array's head starts from zero; a later one's from the previous head.
        if (a == 0)
            std::fill (accumulator, accumulator + (std::size_t) cp * (std::size_t) n, 0.0f);

        for (const auto& layer : array.layers)
        {
            auto& history = histories[historyIndex++];
            history.write (x, n, position);

            // Tap t reads the input (k - 1 - t) * dilation samples back: tap k - 1 is the newest.
            const float* taps[NamFile::maxKernelSize];
            const auto oldest = position - (std::uint64_t) layer.lookback;
            for (int t = 0; t < k; ++t)
                taps[t] = history.window (oldest + (std::uint64_t) t * (std::uint64_t) layer.dilation);

            // The dilated convolution, starting from the bias and the input mixin, both halves
            // at once when gated.
            NamProduct convolution;
            convolution.weights = layer.conv.data();
            convolution.rows = zRows;
            convolution.depth = c;
            convolution.taps = taps;
            convolution.numTaps = k;
            convolution.tapStride = cp;
            convolution.out = z;
            convolution.outStride = zRows;
            convolution.numColumns = n;
            convolution.bias = layer.bias.data();
            convolution.scale = layer.mixin.data();
            convolution.condition = input;
            kernels.product (convolution);

            kernels.activateLayer (array.activation, array.gated, z, zRows, cp, n, accumulator);

            // The layer's output: its input plus the 1x1 of the activation.
            float* next = layerIo[1 - io].data();
            const float* activated = z;
            NamProduct mix;
            mix.weights = layer.output.data();
            mix.rows = cp;
            mix.depth = c;
            mix.taps = &activated;
            mix.tapStride = zRows;
            mix.out = next;
            mix.outStride = cp;
            mix.numColumns = n;
            mix.bias = layer.outputBias.data();
            mix.residual = x;
            mix.residualStride = cp;
            kernels.product (mix);

            io = 1 - io;
            x = next;
        }

        const auto hp = array.paddedHead;
        const float* accumulatorTap = accumulator;
        NamProduct headProduct;
        headProduct.weights = array.head.data();
        headProduct.rows = hp;
        headProduct.depth = c;
        headProduct.taps = &accumulatorTap;
        headProduct.tapStride = cp;
        headProduct.out = projected;
        headProduct.outStride = hp;
        headProduct.numColumns = n;
        headProduct.bias = array.headBias.data();
        kernels.product (headProduct);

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
