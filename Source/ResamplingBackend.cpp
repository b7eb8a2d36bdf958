#include "ResamplingBackend.h"
#include "ModelEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

ResamplingBackend::ResamplingBackend (std::shared_ptr<ModelBackend> m)
    : model (std::move (m))
{
    if (model == nullptr)
        throw std::invalid_argument ("a resampling backend needs a model");
}

ResamplingBackend::~ResamplingBackend() = default;

int ResamplingBackend::modelBlockFor (int block, int session, int own) noexcept
{
    return (int) std::max<std::int64_t> (1, ((std::int64_t) block * own + session - 1) / session);
}

int ResamplingBackend::toSessionSamples (int modelSamples) const noexcept
{
    return (int) std::llround ((double) modelSamples * (double) sessionRate / (double) modelRate);
}

//==============================================================================
juce::String ResamplingBackend::setDawSampleRateAndBufferSize (int sampleRate, int blockSize)
{
    sessionRate = sampleRate;
    converting = modelRate > 0 && sampleRate > 0 && modelRate != sampleRate;

    if (! converting)
    {
        toModel.reset();
        fromModel.reset();
        return model->setDawSampleRateAndBufferSize (sampleRate, blockSize);
    }

    blockSize = std::max (1, blockSize);

    // Set up already for these rates: a new block size waits for the next reset, where a stream
    // starts anyway. Until then the stream goes on as it is (a render preparing for each of its
    // blocks' sizes, or the processor before it resets the stream), and so does its delay.
    if (toModel != nullptr && toModel->getInputRate() == sessionRate && toModel->getOutputRate() == modelRate)
    {
        pendingBlock = blockSize;
        return {};
    }

    return configure (blockSize);
}

juce::String ResamplingBackend::configure (int block)
{
    try
    {
        build (block);
    }
    catch (const std::exception& e)
    {
        converting = false;
        toModel.reset();
        fromModel.reset();
        return juce::String ("error setting sr and buffer size of the model\n") + e.what();
    }

    return model->setDawSampleRateAndBufferSize (modelRate, modelBlock);
}

void ResamplingBackend::build (int block)
{
    // The model's block size and the queue's delay follow from the session's block size alone:
    // the delay the processor reads after a prepare and reset is the delay heard.
    sessionBlock = block;
    pendingBlock = block;
    modelBlock = modelBlockFor (block, sessionRate, modelRate);
    toModel = std::make_unique<RateConverter> (sessionRate, modelRate, sessionBlock, 2);
    fromModel = std::make_unique<RateConverter> (modelRate, sessionRate, modelBlock, 2);

    // How far the output can fall behind the input, in session samples: the first converter's
    // look-ahead and the samples collecting for a whole model block (model samples, converted),
    // then the second converter's look-ahead. The queue starts with that much silence, so that
    // a block's output is always there when the block is.
    const auto behindInModelSamples = (double) toModel->getMaxTrailSamples() + (double) (modelBlock - 1);
    queueDelay = (int) std::ceil (behindInModelSamples * sessionRate / modelRate) + fromModel->getMaxTrailSamples() + 1;

    modelInputs = { at::zeros ({ 2, modelBlock }), at::zeros ({ 4, modelBlock }) };
    const auto audio = modelInputs[0].toTensor();
    const auto controls = modelInputs[1].toTensor();
    for (int row = 0; row < 2; ++row)
        modelAudio[row] = audio[row].data_ptr<float>();
    for (int row = 0; row < 4; ++row)
        modelControls[row] = controls[row].data_ptr<float>();

    const auto inputCapacity = (size_t) toModel->maxOutputFor (sessionBlock);
    const auto outputCapacity = (size_t) fromModel->maxOutputFor (modelBlock);
    // The queue holds the starting silence, what a block can add, and room to spare for a model
    // that returns more than it was given (the excess beyond that is dropped).
    const auto queueCapacity = (size_t) queueDelay + 4 * (size_t) sessionBlock + 4 * outputCapacity;

    for (int channel = 0; channel < 2; ++channel)
    {
        convertedInput[channel].assign (inputCapacity, 0.0f);
        convertedOutput[channel].assign (outputCapacity, 0.0f);
        queue[channel].assign (queueCapacity, 0.0f);
    }

    output = at::zeros ({ 2, sessionBlock });
    viewLength = -1;
    restartStream();
}

void ResamplingBackend::restartStream() noexcept
{
    if (toModel == nullptr)
        return;

    toModel->reset();
    fromModel->reset();
    collected = 0;

    for (auto& channel : queue)
        std::fill (channel.begin(), channel.begin() + queueDelay, 0.0f);

    queueStart = 0;
    queued = queueDelay;
}

juce::String ResamplingBackend::reset()
{
    if (converting && pendingBlock != sessionBlock)
    {
        const auto error = configure (pendingBlock);
        if (error.isNotEmpty())
            return error;
    }

    restartStream();
    return model->reset();
}

int ResamplingBackend::calcBufferingDelaySamples()
{
    const auto own = model->calcBufferingDelaySamples();
    return converting ? toSessionSamples (own) : own;
}

int ResamplingBackend::calcModelDelaySamples()
{
    const auto own = model->calcModelDelaySamples();
    return converting ? queueDelay + toSessionSamples (own) : own;
}

juce::String ResamplingBackend::warmUp (int count, int blockSize)
{
    return model->warmUp (count, converting ? modelBlock : blockSize);
}

//==============================================================================
c10::IValue ResamplingBackend::forward (const std::vector<c10::IValue>& inputs)
{
    if (! converting)
        return model->forward (inputs);

    const auto& audio = inputs.at (0).toTensor();
    const auto& controls = inputs.at (1).toTensor();

    if (audio.dim() != 2 || audio.size (0) < 2 || audio.scalar_type() != at::kFloat || ! audio.is_contiguous()
        || controls.dim() != 2 || controls.size (0) < 4 || controls.scalar_type() != at::kFloat || ! controls.is_contiguous()
        || controls.size (1) != audio.size (1))
        throw std::invalid_argument ("the sample-rate converter takes audio [2, N] and controls [4, N] as contiguous float tensors");

    const auto numSamples = (int) audio.size (1);

    // A render may run blocks larger than the stream was set up for (its next reset sets up for
    // them): they go through in pieces. Not on a live path, whose blocks never outgrow it.
    if (numSamples > output.size (1))
    {
        output = at::zeros ({ 2, numSamples });
        viewLength = -1;
    }

    const auto* audioData = audio.data_ptr<float>();
    const auto* controlData = controls.data_ptr<float>();

    // A model call that fails still lets the block finish (its output taken from the queue), so
    // that the queue keeps its delay; the failure is raised after that, as the model raised it.
    std::exception_ptr failure;

    if (viewLength != numSamples)
    {
        view = output.narrow (1, 0, numSamples);
        viewLength = numSamples;
    }

    auto* outputData = output.data_ptr<float>();
    const auto outputStride = output.stride (0);

    for (int offset = 0; offset < numSamples; offset += sessionBlock)
    {
        const auto piece = std::min (sessionBlock, numSamples - offset);
        const float* inputRows[2] { audioData + offset, audioData + numSamples + offset };
        float* convertedRows[2] { convertedInput[0].data(), convertedInput[1].data() };
        const auto count = toModel->process (inputRows, piece, convertedRows);

        for (int i = 0; i < count; ++i)
        {
            // The controls move slowly (the processor smooths them): each converted sample takes
            // the value of the session sample at about its instant.
            const auto source = offset + std::min (piece - 1, (int) ((std::int64_t) i * piece / count));

            modelAudio[0][collected] = convertedRows[0][i];
            modelAudio[1][collected] = convertedRows[1][i];
            for (int row = 0; row < 4; ++row)
                modelControls[row][collected] = controlData[row * numSamples + source];

            if (++collected == modelBlock)
            {
                collected = 0;

                try
                {
                    runModelBlock();
                }
                catch (...)
                {
                    failure = std::current_exception();
                }
            }
        }

        // This piece's output: the queue's first samples; silence for any the model still owes.
        const auto available = std::min (queued, piece);

        if (available < piece)
            ++shortBlocks;

        for (int channel = 0; channel < 2; ++channel)
        {
            auto* destination = outputData + channel * outputStride + offset;
            std::memcpy (destination, queue[channel].data() + queueStart, sizeof (float) * (size_t) available);
            std::fill (destination + available, destination + piece, 0.0f);
        }

        queueStart += available;
        queued -= available;
    }

    if (failure != nullptr)
        std::rethrow_exception (failure);

    return view;
}

void ResamplingBackend::runModelBlock()
{
    const auto result = model->forward (modelInputs);

    if (result.isNone())
        return;

    const auto tensor = result.toTensor();

    if (const auto* problem = ModelEngine::describeUnusableOutput (tensor))
        throw std::runtime_error (problem);

    queueModelOutput (tensor);
}

void ResamplingBackend::queueModelOutput (const at::Tensor& modelOutput)
{
    const auto length = (int) modelOutput.size (1);
    const auto* base = modelOutput.data_ptr<float>();
    const auto rowStride = modelOutput.stride (0);

    // In pieces of the size the converter takes: a model may return more than one block.
    for (int offset = 0; offset < length; offset += modelBlock)
    {
        const auto piece = std::min (modelBlock, length - offset);
        const float* rows[2] { base + offset, base + rowStride + offset };
        float* convertedRows[2] { convertedOutput[0].data(), convertedOutput[1].data() };
        const auto count = fromModel->process (rows, piece, convertedRows);
        queueSamples (convertedRows, count);
    }
}

void ResamplingBackend::queueSamples (const float* const* samples, int count) noexcept
{
    const auto capacity = (int) queue[0].size();

    if (queueStart + queued + count > capacity)
    {
        for (auto& channel : queue)
            std::memmove (channel.data(), channel.data() + queueStart, sizeof (float) * (size_t) queued);
        queueStart = 0;
    }

    // A model that keeps giving more than it takes would grow the delay without end: what does
    // not fit is dropped.
    count = std::min (count, capacity - queueStart - queued);

    for (int channel = 0; channel < 2; ++channel)
        std::memcpy (queue[channel].data() + queueStart + queued, samples[channel], sizeof (float) * (size_t) count);

    queued += count;
}
