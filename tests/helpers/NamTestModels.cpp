/*
 * Writes .nam model texts by plain string building: each architecture's config, then a shared tail
 * with the flat weight list, an optional sample rate and fixed metadata. The count functions
 * recompute how many weights each architecture takes, so a test can draw exactly that many with
 * randomWeights and pass them to waveNetText, lstmText or linearText. Each call seeds its own
 * Generator, so a seed always yields the same numbers.
 */
#include "NamTestModels.h"

#include <cstdio>

namespace nam_test_models
{
    namespace
    {
        /** A 32-bit linear congruential generator: the same numbers everywhere, unlike the
            standard library's distributions. */
        struct Generator
        {
            std::uint32_t state;

            float uniform() noexcept   // in [-1, 1)
            {
                // Unsigned arithmetic wraps modulo 2^32, so the sequence depends only on the seed.
                state = state * 1664525u + 1013904223u;
                // The top 24 bits give 0 to 2^24 - 1; dividing by 2^23 maps that to [0, 2) and
                // subtracting 1 to [-1, 1): state 0 gives -1, state 0xFFFFFFFF gives just under 1.
                return (float) ((double) (state >> 8) / (double) (1u << 23) - 1.0);
            }
        };

        std::string number (double value)
        {
            // Thirty-two characters hold any %.9g rendering of a double, exponent and sign
            // included.
            char text[32];
            std::snprintf (text, sizeof (text), "%.9g", value);
            return text;
        }

        std::string list (const std::vector<float>& values)
        {
            std::string text = "[";
            for (std::size_t i = 0; i < values.size(); ++i)
                text += (i > 0 ? ", " : "") + number (values[i]);
            return text + "]";
        }

        std::string tail (const std::vector<float>& weights, std::optional<double> sampleRate)
        {
            // The caller's text leaves the top-level object open after "config"; the last of the
            // three closing braces here ends it.
            return ", \"weights\": " + list (weights)
                 + (sampleRate ? ", \"sample_rate\": " + number (*sampleRate) : std::string())
                 + ", \"metadata\": {\"name\": \"test model\", \"modeled_by\": \"tests\", \"gear_type\": \"amp\","
                   " \"loudness\": -18.5, \"date\": {\"year\": 2026, \"month\": 1, \"day\": 2, \"hour\": 3, \"minute\": 4, \"second\": 5}}}";
        }
    }

    std::vector<LayerArraySpec> standardWaveNet()
    {
        std::vector<int> dilations { 1, 2, 4, 8, 16, 32, 64, 128, 256, 512 };
        // Fields in LayerArraySpec order: input, condition, channels, head size, kernel,
        // dilations, activation, gated, head bias.
        LayerArraySpec first { 1, 1, 16, 8, 3, dilations, "Tanh", false, false };
        LayerArraySpec second { 16, 1, 8, 1, 3, dilations, "Tanh", false, true };
        return { first, second };
    }

    std::int64_t weightCount (const LayerArraySpec& s)
    {
        // m is the convolution's output width: gated layers produce 2c channels, c of which gate
        // the other c.
        const std::int64_t c = s.channels, m = s.gated ? 2 * c : c;
        std::int64_t count = s.inputSize * c;   // rechannel
        for (std::size_t l = 0; l < s.dilations.size(); ++l)
            count += m * c * s.kernelSize + m   // dilated convolution, bias
                   + m * s.conditionSize        // input mixin
                   + c * c + c;                 // 1x1, bias
        // Worked through standardWaveNet: the first array gives 16 + 10 x 1072 + 128 = 10864, the
        // second 128 + 10 x 280 + 8 + 1 = 2937.
        return count + s.headSize * c + (s.headBias ? s.headSize : 0);
    }

    std::int64_t waveNetWeightCount (const std::vector<LayerArraySpec>& arrays)
    {
        // Adding the two arrays to this one gives 13802 for standardWaveNet.
        std::int64_t count = 1;   // head scale
        for (const auto& array : arrays)
            count += weightCount (array);
        return count;
    }

    std::int64_t lstmWeightCount (int numLayers, int hiddenSize)
    {
        const std::int64_t h = hiddenSize;
        // Every layer adds 4h x (its input width + h) weights, 4h biases and 2h more; the first
        // layer's input width is 1, later ones h. For one layer of size 3: 4 + 48 + 12 + 6 = 70.
        std::int64_t count = h + 1;
        for (int l = 0; l < numLayers; ++l)
            count += 4 * h * ((l == 0 ? 1 : h) + h) + 4 * h + 2 * h;
        return count;
    }

    std::vector<float> randomWeights (std::int64_t count, std::uint32_t seed, float scale)
    {
        Generator generator { seed };
        // count must be non-negative; the cast to size_t would turn a negative count into a huge
        // allocation.
        std::vector<float> weights ((std::size_t) count);
        for (auto& w : weights)
            w = scale * generator.uniform();
        return weights;
    }

    std::vector<float> noise (int numSamples, std::uint32_t seed, float amplitude)
    {
        // Shares randomWeights, so noise and weights drawn with one seed are the same sequence
        // scaled differently.
        return randomWeights (numSamples, seed, amplitude);
    }

    std::string waveNetText (const std::vector<LayerArraySpec>& arrays, const std::vector<float>& weights,
                             std::optional<double> sampleRate, const std::string& version)
    {
        std::string layers;
        for (std::size_t i = 0; i < arrays.size(); ++i)
        {
            const auto& a = arrays[i];
            std::string dilations = "[";
            for (std::size_t d = 0; d < a.dilations.size(); ++d)
                dilations += (d > 0 ? ", " : "") + std::to_string (a.dilations[d]);
            dilations += "]";

            // Each array becomes one JSON object, comma-separated after the first.
            layers += (i > 0 ? ", " : "") + std::string ("{\"input_size\": ") + std::to_string (a.inputSize)
                    + ", \"condition_size\": " + std::to_string (a.conditionSize)
                    + ", \"head_size\": " + std::to_string (a.headSize)
                    + ", \"channels\": " + std::to_string (a.channels)
                    + ", \"kernel_size\": " + std::to_string (a.kernelSize)
                    + ", \"dilations\": " + dilations
                    + ", \"activation\": \"" + a.activation + "\""
                    + ", \"gated\": " + (a.gated ? "true" : "false")
                    + ", \"head_bias\": " + (a.headBias ? "true" : "false") + "}";
        }

        // head_scale is the last flat weight, so the config and the weight list agree; an empty
        // list writes 1.
        const auto headScale = weights.empty() ? 1.0f : weights.back();
        return "{\"version\": \"" + version + "\", \"architecture\": \"WaveNet\", \"config\": {\"layers\": [" + layers
             + "], \"head\": null, \"head_scale\": " + number (headScale) + "}" + tail (weights, sampleRate);
    }

    std::string lstmText (int numLayers, int hiddenSize, const std::vector<float>& weights, std::optional<double> sampleRate)
    {
        // Unlike waveNetText, the version is fixed and input_size is always 1.
        return "{\"version\": \"0.5.4\", \"architecture\": \"LSTM\", \"config\": {\"input_size\": 1, \"hidden_size\": "
             + std::to_string (hiddenSize) + ", \"num_layers\": " + std::to_string (numLayers) + "}" + tail (weights, sampleRate);
    }

    std::string linearText (int receptiveField, bool bias, const std::vector<float>& weights, std::optional<double> sampleRate)
    {
        return "{\"version\": \"0.5.4\", \"architecture\": \"Linear\", \"config\": {\"receptive_field\": "
             + std::to_string (receptiveField) + ", \"bias\": " + (bias ? "true" : "false") + "}" + tail (weights, sampleRate);
    }
}
