#pragma once

#include <juce_core/juce_core.h>
#include <torch/script.h>

#include <mutex>
#include <optional>

class ModelEngine;
class ModelFailureLog;
struct InferenceJobFence;

/**
    Runs the model's forward_bt once per block for one audio path: the inference job owns
    one, the offline path (the host's thread when it renders) another. It owns the input
    tensors, which the caller fills row by row, calls the model, checks the result and keeps
    it as the output; when the model fails it repeats the previous output of the same model,
    and it reports failures: the first of each loaded model in full, then a count every
    thousand, never a trace per block.

    One thread at a time, its owner's. The caller enters the model through the processor's
    gate around runModel(). Allocates (LibTorch does), so never on a real-time audio thread.
*/
class ModelRunner
{
public:
    ModelRunner (ModelEngine& engine, ModelFailureLog& failures, int blockSize);
    ~ModelRunner();

    int getBlockSize() const noexcept { return blockSize; }

    /** Where to write the block's audio (2 rows) and parameter values (4 rows), blockSize each. */
    float* audioRow (int channel) noexcept { return audioRows[(size_t) channel]; }
    float* parameterRow (int row) noexcept { return parameterRows[(size_t) row]; }

    /** Runs forward_bt on the inputs. False when the model returned None: this block yields no
        output. After a failure the previous output of this model is kept (or silence). */
    bool runModel();

    /** The same for the inference job: `held`, the lock of the job's fence, is let go of for
        the model call alone. Empty when the job was left behind during the call: then nothing of
        the engine, the failure log or the processor may be touched any more. */
    std::optional<bool> runModel (InferenceJobFence& fence, std::unique_lock<std::mutex>& held);

    /** No model is loaded (a load failed): the output becomes silence, never the last block of
        the model that was there before, which would otherwise loop. */
    void useSilenceWithoutModel();

    /** The output: two rows of outputLength() samples each. */
    const float* outputRow (int channel) const noexcept;
    int outputLength() const noexcept;

private:
    std::optional<bool> runModel (InferenceJobFence* fence, std::unique_lock<std::mutex>* held);
    void adopt (const at::Tensor& output, bool fromModel);
    void reportFailure (const juce::String& details);

    ModelEngine& engine;
    ModelFailureLog& failures;
    const int blockSize;

    std::vector<c10::IValue> inputs;
    std::vector<float*> audioRows, parameterRows;

    at::Tensor output;
    const float* outputBase = nullptr;
    int64_t outputRowStride = 0;

    bool outputIsFromModel = false;
    int outputGeneration = 0;   // the engine's load whose model produced `output`
    int reportedGeneration = -1;
    int failuresSinceReport = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModelRunner)
};
