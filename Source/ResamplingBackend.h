#pragma once

#include "ModelBackend.h"
#include "RateConverter.h"

#include <atomic>
#include <memory>

/**
    Plays a model at its own sample rate whatever the session's: wraps the backend that runs the
    model, and when the model declares a rate (its metadata's "sample_rate") other than the
    session's, converts each block's audio to the model's rate, runs the model on blocks of its
    own, and converts the output back. A model without a rate of its own, or whose rate is the
    session's, is called exactly as without this wrapper.

    While converting, the model is prepared with its own rate and the block size it then gets:
    the session's block, converted and rounded up (modelBlockFor). The converted input collects
    until a whole such block is there, so the model always gets blocks of that one size, whatever
    the sizes of the session's blocks. Preparing for another session block size takes effect at
    the next reset, where a stream starts anyway: a render that prepares for each of its blocks'
    sizes does not break its stream, nor change its delay.

    The output keeps the input's pace: every call returns as many samples as it was given. A
    queue of the session's rate holds what the model's blocks and the converters have finished,
    started with conversionDelaySamples() of silence: enough that it never runs dry, however the
    blocks fall against the model's. That silence is the conversion's delay. It lies inside the
    stream the model stage returns, as a model's own latency does, so it is reported as part of
    the model delay: the dry path is delayed by it too, and the host compensates it. (A buffering
    delay is output the stage has not returned yet; a block that comes back late is told apart
    from it, and reported, only beyond it.)

    Threads as for any backend (ModelBackend). forward neither allocates nor locks while blocks
    stay within the prepared size; the other calls allocate.
*/
class ResamplingBackend final : public ModelBackend
{
public:
    explicit ResamplingBackend (std::shared_ptr<ModelBackend> model);
    ~ResamplingBackend() override;

    ModelBackend& getModel() noexcept { return *model; }

    /** The rate the model was made for, from its metadata; 0 when it declares none. Takes
        effect at the next prepare. The loading thread sets it; any thread may read these three. */
    void setModelSampleRate (int rate) noexcept { modelRate = rate; }
    int getModelSampleRate() const noexcept { return modelRate.load(); }

    /** The session's rate of the last prepare; 0 before one. */
    int getSessionSampleRate() const noexcept { return sessionRate.load(); }

    /** Whether the last prepare set up conversion (the two rates differ). */
    bool isResampling() const noexcept { return converting.load(); }

    /** The block size the model gets while converting: a session block converted, rounded up. */
    static int modelBlockFor (int sessionBlock, int sessionRate, int modelRate) noexcept;

    /** While converting, the silence the output queue starts with (session samples); 0 otherwise. */
    int conversionDelaySamples() const noexcept { return converting ? queueDelay : 0; }

    const char* getName() const noexcept override { return model->getName(); }

    c10::IValue forward (const std::vector<c10::IValue>& inputs) override;
    juce::String reset() override;
    juce::String setDawSampleRateAndBufferSize (int sampleRate, int blockSize) override;
    int calcBufferingDelaySamples() override;
    int calcModelDelaySamples() override;
    std::optional<std::string> getMetadataJson() override { return model->getMetadataJson(); }
    juce::String warmUp (int count, int blockSize) override;

    /** Blocks for which the output queue had too little (the model gave fewer samples than it
        took); their missing samples were silence. Zero in a model that keeps pace. */
    int getShortBlocks() const noexcept { return shortBlocks; }

private:
    /** Sets up converters and buffers for this session block size and prepares the model. */
    juce::String configure (int sessionBlock);
    void build (int sessionBlock);
    void restartStream() noexcept;

    /** Runs the model on the collected block and queues its converted output. */
    void runModelBlock();
    void queueModelOutput (const at::Tensor& output);
    void queueSamples (const float* const* samples, int count) noexcept;

    /** Seconds of one rate in samples of the other, rounded. */
    int toSessionSamples (int modelSamples) const noexcept;

    const std::shared_ptr<ModelBackend> model;
    std::atomic<int> modelRate { 0 }, sessionRate { 0 };
    std::atomic<bool> converting { false };

    int sessionBlock = 0;   // the session block the stream is set up for
    int pendingBlock = 0;   // the one the next reset sets it up for
    int modelBlock = 0;
    int queueDelay = 0;

    std::unique_ptr<RateConverter> toModel, fromModel;

    /** The model's inputs, [2, modelBlock] and [4, modelBlock], filled as converted samples come. */
    std::vector<c10::IValue> modelInputs;
    float* modelAudio[2] {};
    float* modelControls[4] {};
    int collected = 0;

    /** Output at the session's rate, first in first out: `queued` samples from `queueStart`. */
    std::vector<float> queue[2];
    int queueStart = 0, queued = 0;

    /** Scratch for each converter's output: the model runs (and its output is converted) while
        a block's converted input is still being collected. */
    std::vector<float> convertedInput[2], convertedOutput[2];

    /** [2, sessionBlock] for the result; `view` is its first viewLength columns. */
    at::Tensor output, view;
    int viewLength = -1;

    int shortBlocks = 0;
};
