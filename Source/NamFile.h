#pragma once

#include "NamActivation.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/**
    A .nam file (Neural Amp Modeler's JSON model format, version 0.5.x) read and checked: the
    description a native model is built from. The file is outside input: everything in it is
    checked before anything is sized from it, and a file that cannot be played is refused with
    one line that names the file and the problem.

    Read on a loading thread (never the audio thread): reading and parsing allocate, and a file
    of the largest size takes a second or so.

    What is checked:
    - the file's size (maxFileBytes) before it is read, and its text (NamJsonGuard) before JUCE's
      parser sees it;
    - the version: 0.5.x only, as the format's 0.5 engine. Earlier engines took 0.2.0 to 0.4.0,
      but the 0.5 engine refuses them, and so does this reader; 0.6 and later describe
      architectures this engine does not play;
    - the keys and their types, every size against the limits below before any buffer is sized
      from it, the sizes that must agree between WaveNet layer arrays, and the weight count
      (neither too few nor too many);
    - every weight is a finite float.

    sample_rate is optional: absent, the format's trainer says to assume 48 kHz (sampleRate is
    48000 and sampleRateInFile is false). Metadata is optional, field by field: a field of the
    wrong type is ignored, never a reason to refuse the file.
*/
struct NamFile
{
    //==============================================================================
    /** The limits a file is held to. Far above the format's published architectures (the
        largest trains 32 channels in 20 layers), far below what would exhaust a machine. */
    static constexpr std::int64_t maxFileBytes = (std::int64_t) 64 << 20;
    static constexpr std::int64_t maxWeights = (std::int64_t) 1 << 22;
    static constexpr int maxLayerArrays = 8;
    static constexpr int maxLayersPerArray = 64;
    static constexpr int maxChannels = 128;
    static constexpr int maxKernelSize = 32;
    static constexpr int maxDilation = 16384;
    /** Samples of history a WaveNet keeps (its receptive field), all layers together. */
    static constexpr std::int64_t maxReceptiveField = (std::int64_t) 1 << 18;
    /** Floats of history a WaveNet keeps, all layers together (channels times samples). */
    static constexpr std::int64_t maxHistoryFloats = (std::int64_t) 1 << 23;
    static constexpr int maxLstmLayers = 8;
    static constexpr int maxLstmHiddenSize = 256;
    static constexpr int maxLinearReceptiveField = 1 << 16;
    static constexpr double minSampleRate = 8000.0;
    static constexpr double maxSampleRate = 768000.0;
    static constexpr double defaultSampleRate = 48000.0;
    /** The pre-warm runs once at load: its samples times the model's weights (about its
        multiply-adds) are bounded, so that no file can hold its loading thread for minutes. */
    static constexpr std::int64_t maxPrewarmWork = (std::int64_t) 20'000'000'000;
    /** Longer metadata texts are ignored, as a field of the wrong type is. */
    static constexpr int maxMetadataTextBytes = 1024;

    //==============================================================================
    enum class Architecture
    {
        waveNet,
        lstm,
        linear
    };

    struct LayerArray
    {
        int inputSize = 1;
        int conditionSize = 1;
        int channels = 1;
        int headSize = 1;
        int kernelSize = 1;
        std::vector<int> dilations;
        NamActivation activation = NamActivation::tanh;
        bool gated = false;
        bool headBias = false;

        /** Samples of input history the array's layers look back: sum of (kernel - 1) * dilation. */
        std::int64_t lookback() const noexcept;
        /** Weights the array takes from the flat list, in the file's order. */
        std::int64_t weightCount() const noexcept;
    };

    struct WaveNetConfig
    {
        std::vector<LayerArray> layerArrays;
        /** As the config states it; the weights' last value is the scale that runs (the format's
            engine reads it from there), and the two agree in files the trainer writes. */
        float configHeadScale = 1.0f;
    };

    struct LstmConfig
    {
        int numLayers = 1;
        int inputSize = 1;
        int hiddenSize = 1;
    };

    struct LinearConfig
    {
        int receptiveField = 1;
        bool bias = false;
    };

    struct Date
    {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    };

    struct Metadata
    {
        std::optional<std::string> name, modeledBy, gearMake, gearModel, gearType, toneType;
        std::optional<Date> date;
        std::optional<double> loudness, inputLevelDbu, outputLevelDbu;
    };

    //==============================================================================
    std::string version;
    Architecture architecture = Architecture::waveNet;
    WaveNetConfig waveNetConfig;   ///< the one the architecture names is filled in
    LstmConfig lstmConfig;
    LinearConfig linearConfig;
    std::vector<float> weights;
    double sampleRate = defaultSampleRate;
    bool sampleRateInFile = false;
    Metadata metadata;

    const WaveNetConfig& waveNet() const noexcept { return waveNetConfig; }
    const LstmConfig& lstm() const noexcept { return lstmConfig; }
    const LinearConfig& linear() const noexcept { return linearConfig; }

    /** Weights the architecture and its config call for (the list must hold exactly these). */
    static std::int64_t expectedWeightCount (const NamFile& file) noexcept;

    /** Samples of silence the format's engine runs through the model before its first sample
        (NamModel says which, and why). */
    static std::int64_t prewarmSamples (const NamFile& file) noexcept;

    //==============================================================================
    /** A file read, or why not. */
    struct Outcome;

    /** Reads and checks a file from disk. Loading thread. */
    static Outcome read (const juce::File& file);

    /** Checks a file's text; `fileName` starts every refusal. Loading thread. */
    static Outcome parse (const char* text, std::size_t size, const std::string& fileName);
    static Outcome parse (const std::string& text, const std::string& fileName);
};

struct NamFile::Outcome
{
    std::optional<NamFile> file;
    std::string error;   ///< one line naming the file and the problem; empty when read

    explicit operator bool() const noexcept { return file.has_value(); }
};

inline NamFile::Outcome NamFile::parse (const std::string& text, const std::string& fileName)
{
    return parse (text.data(), text.size(), fileName);
}
