#include "ModelRunner.h"
#include "ModelEngine.h"
#include "ModelFailureLog.h"
#include "InferenceJobFence.h"

#include <iostream>

ModelRunner::ModelRunner (ModelEngine& e, ModelFailureLog& f, int size)
    : engine (e), failures (f), blockSize (size)
{
    inputs = { at::zeros ({ 2, blockSize }), at::zeros ({ 4, blockSize }) };

    // Rows of contiguous tensors: writing through these pointers fills the tensors in place.
    auto audio = inputs[0].toTensor();
    auto parameters = inputs[1].toTensor();

    for (int row = 0; row < 2; ++row)
        audioRows.push_back (audio[row].data_ptr<float>());
    for (int row = 0; row < 4; ++row)
        parameterRows.push_back (parameters[row].data_ptr<float>());

    adopt (at::zeros ({ 2, blockSize }), false);
}

ModelRunner::~ModelRunner() = default;

void ModelRunner::adopt (const at::Tensor& tensor, bool fromModel)
{
    // Adopted, not copied. Only the rows need be contiguous: a model may return a column
    // slice of a wider buffer, whose rows lie apart.
    output = tensor;
    outputBase = output.data_ptr<float>();
    outputRowStride = output.stride (0);
    outputIsFromModel = fromModel;
}

const float* ModelRunner::outputRow (int channel) const noexcept
{
    // An empty result ([2, 0]) has no storage: there is no row to point into, and none is read.
    return outputBase != nullptr ? outputBase + channel * outputRowStride : nullptr;
}

int ModelRunner::outputLength() const noexcept
{
    return (int) output.size (1);
}

bool ModelRunner::runModel()
{
    return *runModel (nullptr, nullptr);
}

std::optional<bool> ModelRunner::runModel (InferenceJobFence& fence, std::unique_lock<std::mutex>& held)
{
    return runModel (&fence, &held);
}

std::optional<bool> ModelRunner::runModel (InferenceJobFence* fence, std::unique_lock<std::mutex>* held)
{
    // A failing model repeats its own previous block, never one an earlier model left behind:
    // that block would otherwise loop for as long as the new model fails.
    const auto generation = engine.loadGeneration.load();

    if (outputIsFromModel && generation != outputGeneration)
        adopt (at::zeros ({ 2, blockSize }), false);

    c10::InferenceMode guard;
    c10::IValue result;
    juce::String error;

    // Hand-over: outside the fence's lock for the call alone, so that a processor can leave a
    // call that never returns behind (InferenceJobFence).
    if (fence != nullptr)
    {
        fence->insideModel = true;
        held->unlock();
    }

    try
    {
        result = engine.forward (inputs);
    }
    catch (const c10::Error& e)
    {
        error = juce::String (e.what_without_backtrace()) + "\nerror running the model";
    }
    catch (const std::exception& e)
    {
        error = juce::String (e.what()) + "\nerror running the model";
    }

    if (fence != nullptr)
    {
        held->lock();
        fence->insideModel = false;

        if (fence->abandoned)
            return std::nullopt;
    }

    if (error.isNotEmpty())
    {
        reportFailure (error);
        return true;   // after a failure the previous output is queued again
    }

    if (result.isNone())
    {
        // A fresh buffer: the previous one may be a tensor the model still owns.
        adopt (at::zeros ({ 2, blockSize }), false);
        return false;
    }

    try
    {
        const auto tensor = result.toTensor();

        if (const auto* problem = ModelEngine::describeUnusableOutput (tensor))
        {
            reportFailure (juce::String (problem) + "; the previous output is repeated");
            return true;
        }

        adopt (tensor, true);
        outputGeneration = generation;
    }
    catch (const c10::Error& e)
    {
        reportFailure (juce::String (e.what_without_backtrace()) + "\nerror running the model");
    }
    catch (const std::exception& e)
    {
        reportFailure (juce::String (e.what()) + "\nerror running the model");
    }

    return true;   // after a failure the previous output is queued again
}

void ModelRunner::useSilenceWithoutModel()
{
    if (outputIsFromModel)
        adopt (at::zeros ({ 2, blockSize }), false);
}

void ModelRunner::reportFailure (const juce::String& details)
{
    failures.blockFailed (details);

    if (! failures.printsToStandardError())
        return;

    // A model that fails on every block would write hundreds of lines a second: the first
    // failure of each loaded model in full, then a count every thousand failures.
    const auto generation = engine.loadGeneration.load();

    if (generation != reportedGeneration)
    {
        reportedGeneration = generation;
        failuresSinceReport = 0;
        std::cerr << details << std::endl;
        return;
    }

    if (++failuresSinceReport % 1000 == 0)
        std::cerr << "the model failed " << failuresSinceReport << " more times; last: "
                  << details.upToFirstOccurrenceOf ("\n", false, false) << std::endl;
}
