#pragma once

#include "ModelBackend.h"
#include "NamFile.h"

#include <atomic>
#include <memory>
#include <string>

class NamModel;

/**
    Runs a .nam file (Neural Amp Modeler's format) with the plug-in's own engine (NamModel): no
    LibTorch call and no Python per block. The file is outside input: NamFile checks all of it
    before anything is sized from it.

    A .nam model is mono. Both channels play it, each through its own stream of the model; while
    the two inputs have been equal since the last reset (a mono track in a stereo slot), the
    left stream's output serves both and the right stream waits, a copy of the left's state away
    from joining in.

    The file's loudness brings captures to a common level (targetLoudnessDb) while the switch the
    engine passes in is on; the gain glides over a block when it changes. The four model controls
    mean nothing to a .nam model and are ignored.

    forward runs on the inference job (or the audio thread when rendering offline): it neither
    allocates nor locks while the block size stays as prepared.
*/
class NativeBackend final : public ModelBackend
{
public:
    /** A model read from the bytes of a .nam file; null with `error` filled (one line naming the
        file) when it is refused. `fileName` names it in messages and, without its extension,
        is the model's name when the file gives none. Loading thread: parses, allocates and
        settles the model. */
    static std::unique_ptr<NativeBackend> load (const juce::MemoryBlock& bytes, const std::string& fileName,
                                                std::shared_ptr<const std::atomic<bool>> normaliseLoudness, std::string& error);

    ~NativeBackend() override;

    const char* getName() const noexcept override { return "native"; }

    c10::IValue forward (const std::vector<c10::IValue>& inputs) override;
    juce::String reset() override;
    juce::String setDawSampleRateAndBufferSize (int sampleRate, int blockSize) override;
    int calcBufferingDelaySamples() override { return 0; }
    int calcModelDelaySamples() override { return 0; }
    std::optional<std::string> getMetadataJson() override;
    juce::String warmUp (int, int) override { return {}; }

    /** The level captures are brought to, in dB (loudness as the format measures it). */
    static constexpr double targetLoudnessDb = -18.0;

    /** The gain that brings this capture to targetLoudnessDb, in dB; nothing when the file gives
        no loudness (the capture then plays as it is). */
    std::optional<double> getNormalisingGainDb() const noexcept;
    static std::optional<double> normalisingGainDb (const NamFile& file) noexcept;

    /** The metadata text a model with this file's description and this session rate shows. */
    static std::string describe (const NamFile& file, const std::string& fileName, int sessionSampleRate);

private:
    NativeBackend (NamFile description, std::string fileName, std::unique_ptr<NamModel> left,
                   std::unique_ptr<NamModel> right, std::shared_ptr<const std::atomic<bool>> normaliseLoudness);

    /** Room for blocks of `blockSize`. Not on the audio thread unless it is rendering offline. */
    void reserveOutput (int blockSize);

    /** Plays `numSamples` of the two input rows into the output rows from column `offset`. */
    void processBlock (const float* left, const float* right, int numSamples, int offset) noexcept AURIVOX_AUDIO_THREAD;
    void applyGain (int numSamples) noexcept AURIVOX_AUDIO_THREAD;

    NamFile file;   // its description and metadata; its weights are dropped once the streams hold them
    const std::string fileName;
    std::unique_ptr<NamModel> leftStream, rightStream;

    /** True from a reset for as long as both inputs are equal: the right stream then does not run. */
    bool rightFollowsLeft = true;

    /** Shared with the engine: a call left behind may outlive it. */
    const std::shared_ptr<const std::atomic<bool>> normalise;
    float normalisingGain = 1.0f;
    float appliedGain = 1.0f;

    /** [2, capacity]; `view` is its first viewLength columns, kept so a steady block size makes
        no new tensor per block. */
    at::Tensor output, view;
    int viewLength = -1;

    int sessionSampleRate = 0;
};
