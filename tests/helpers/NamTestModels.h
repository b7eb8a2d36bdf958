#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** .nam texts for the native engine's tests and benchmarks, written from the format's layout
    (independently of the engine's reader), with weights from a fixed-seed generator. */
namespace nam_test_models
{
    struct LayerArraySpec
    {
        int inputSize = 1;
        int conditionSize = 1;
        int channels = 1;
        int headSize = 1;
        int kernelSize = 1;
        std::vector<int> dilations { 1 };
        std::string activation = "Tanh";
        bool gated = false;
        bool headBias = false;
    };

    /** The trainer's standard WaveNet: 16 then 8 channels, dilations 1 to 512 twice over,
        kernel 3, Tanh, not gated, head sizes 8 then 1, a head bias on the second array only. */
    std::vector<LayerArraySpec> standardWaveNet();

    /** Weights a layer array takes in the flat list (the format's count, written out again). */
    std::int64_t weightCount (const LayerArraySpec& spec);
    std::int64_t waveNetWeightCount (const std::vector<LayerArraySpec>& arrays);
    std::int64_t lstmWeightCount (int numLayers, int hiddenSize);

    /** `count` weights uniform in [-scale, scale] from a fixed generator: the same on every
        machine for the same seed. */
    std::vector<float> randomWeights (std::int64_t count, std::uint32_t seed, float scale);

    /** A sample rate of nullopt leaves "sample_rate" out of the file. Floats are written with
        nine significant digits, so the file holds exactly the floats given. */
    std::string waveNetText (const std::vector<LayerArraySpec>& arrays, const std::vector<float>& weights,
                             std::optional<double> sampleRate = 48000.0, const std::string& version = "0.5.4");
    std::string lstmText (int numLayers, int hiddenSize, const std::vector<float>& weights,
                          std::optional<double> sampleRate = 48000.0);
    std::string linearText (int receptiveField, bool bias, const std::vector<float>& weights,
                            std::optional<double> sampleRate = 48000.0);

    /** White noise in [-amplitude, amplitude] from a fixed generator. */
    std::vector<float> noise (int numSamples, std::uint32_t seed, float amplitude = 0.5f);
}
