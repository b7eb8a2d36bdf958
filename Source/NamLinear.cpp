#include "NamLinear.h"

#include "NamFile.h"

std::unique_ptr<NamLinear> NamLinear::create (const NamFile& file)
{
    const auto& config = file.linear();
    auto weights = std::make_shared<Weights>();
    weights->taps.assign (file.weights.begin(), file.weights.begin() + config.receptiveField);
    weights->bias = config.bias ? file.weights[(std::size_t) config.receptiveField] : 0.0f;

    std::unique_ptr<NamLinear> model (new NamLinear (weights));
    model->prepare (maxChunk);
    return model;
}

NamLinear::NamLinear (std::shared_ptr<const Weights> sharedWeights)
    : weights (std::move (sharedWeights))
{
}

std::unique_ptr<NamModel> NamLinear::createInstance() const
{
    std::unique_ptr<NamLinear> instance (new NamLinear (weights));
    if (getMaxBlockSize() > 0)
        instance->prepare (getMaxBlockSize());
    return instance;
}

void NamLinear::allocate (int chunkSize)
{
    history.allocate (1, (int) weights->taps.size() - 1 + chunkSize);
}

void NamLinear::reset() noexcept AURIVOX_AUDIO_THREAD
{
    position = 0;
    history.clear();
}

void NamLinear::copyStateFrom (const NamModel& other) noexcept AURIVOX_AUDIO_THREAD
{
    const auto* source = dynamic_cast<const NamLinear*> (&other);
    jassert (source != nullptr && source->weights == weights);
    if (source == nullptr || source == this || source->weights != weights)
        return;

    // The last `lookback` inputs are all the next block reads of the past.
    position = source->position;
    const auto lookback = (int) weights->taps.size() - 1;
    const auto start = position - (std::uint64_t) lookback;
    history.write (source->history.window (start), lookback, start);
}

void NamLinear::processChunk (const float* input, float* output, int n) noexcept AURIVOX_AUDIO_THREAD
{
    // The input goes into the history first: output may be the same buffer.
    history.write (input, n, position);

    const auto& taps = weights->taps;
    const auto lookback = (int) taps.size() - 1;
    const float* window = history.window (position - (std::uint64_t) lookback);   // window[lookback + j] is input[j]

    for (int j = 0; j < n; ++j)
        output[j] = weights->bias;

    // Tap by tap over the block: every output sums its terms in the same order, whatever the block.
    for (int i = 0; i <= lookback; ++i)
    {
        const auto weight = taps[(std::size_t) i];
        const float* delayed = window + (lookback - i);
        for (int j = 0; j < n; ++j)
            output[j] += weight * delayed[j];
    }

    position += (std::uint64_t) n;
}
