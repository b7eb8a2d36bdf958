#pragma once

#include "ModelBackend.h"

#include <memory>
#include <string>

/**
    Runs a TorchScript model through LibTorch: each method of the contract calls the model's
    own method of that name. A model is a program, so it is loaded only after its archive and
    the code of every method have been looked at (ModelArchive, ModelCodeInspector).

    The module is the engine's to call, one thread at a time (ModelBackend). Tests and tools
    may reach it through getModule() while nothing else calls the model.
*/
class TorchScriptBackend final : public ModelBackend
{
public:
    /** A model read from the bytes of its file; null with `error` filled (without the file's
        name) when the archive, its code or LibTorch's importer refuses it. Loading thread. */
    static std::unique_ptr<TorchScriptBackend> load (const juce::MemoryBlock& bytes, std::string& error);

    const char* getName() const noexcept override { return "torchscript"; }

    c10::IValue forward (const std::vector<c10::IValue>& inputs) override;
    juce::String reset() override;
    juce::String setDawSampleRateAndBufferSize (int sampleRate, int blockSize) override;
    int calcBufferingDelaySamples() override;
    int calcModelDelaySamples() override;
    std::optional<std::string> getMetadataJson() override;
    juce::String warmUp (int count, int blockSize) override;

    torch::jit::Module& getModule() noexcept { return module; }

private:
    explicit TorchScriptBackend (torch::jit::Module loaded);

    torch::jit::Module module;
};
