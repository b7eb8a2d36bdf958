// The native models: hand-computed outputs of tiny models, agreement with a plain sample-by-sample
// reading of the format written here (double precision, no shared code with the engine's fast
// path), with each instruction set's kernels; streaming in any block sizes, reset, a second
// instance, a second stream taking over the first one's state, and the real-time rules.

#include "HeapCallCounter.h"
#include "NamFile.h"
#include "NamKernels.h"
#include "NamModel.h"
#include "NamTestModels.h"
#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

using namespace nam_test_models;

namespace
{
    // Parses the text and builds a model that takes blocks of up to maxBlockSize samples. A parse
    // or creation failure is recorded as a non-fatal test failure and null is returned, so each
    // caller's ASSERT_NE ends that test before anything is dereferenced.
    std::unique_ptr<NamModel> build (const std::string& text, int maxBlockSize)
    {
        const auto outcome = NamFile::parse (text, "test.nam");
        EXPECT_TRUE (outcome) << outcome.error;
        // Returning here keeps a failed parse from reaching `*outcome.file`.
        if (! outcome)
            return nullptr;
        auto model = NamModel::create (*outcome.file, maxBlockSize);
        EXPECT_NE (model, nullptr);
        return model;
    }

    // Feeds the whole input through process in consecutive blocks, cycling through blockSizes and
    // writing each block's output at the same offset as its input. For example, 10 samples with
    // sizes { 4 } go as 4, 4 and 2. blockSizes must not be empty, and each entry must be at least
    // 1 for the loop to end.
    std::vector<float> run (NamModel& model, const std::vector<float>& input, const std::vector<int>& blockSizes)
    {
        std::vector<float> output (input.size());
        std::size_t done = 0;
        for (std::size_t b = 0; done < input.size(); ++b)
        {
            // The block index wraps around the list, and min trims the last block to what is left
            // of the input.
            const auto n = std::min<std::size_t> ((std::size_t) blockSizes[b % blockSizes.size()], input.size() - done);
            model.process (input.data() + done, output.data() + done, (int) n);
            done += n;
        }
        return output;
    }

    // A single process call over the whole input. Callers build such models with a maximum block
    // size equal to the input's length, so the call stays within what the model was prepared for.
    std::vector<float> runInOneBlock (NamModel& model, const std::vector<float>& input)
    {
        return run (model, input, { (int) input.size() });
    }

    /** Each instruction set's kernels this processor runs: a model created while one is chosen
        plays with it. */
    std::vector<const NamKernels*> kernelSets()
    {
        // The baseline set is always tested. The AVX2 set is added only when namAvx2Kernels
        // returns a non-null pointer.
        std::vector<const NamKernels*> sets { &namBaselineKernels() };
        if (const auto* avx2 = namAvx2Kernels())
            sets.push_back (avx2);
        return sets;
    }

    // Gives 97 block sizes drawn uniformly from 1 to maxBlockSize, the same for the same seed, for
    // run to cycle through.
    std::vector<int> randomBlockSizes (int maxBlockSize, unsigned seed)
    {
        std::mt19937 generator (seed);
        std::uniform_int_distribution<int> size (1, maxBlockSize);
        std::vector<int> sizes (97);
        for (auto& s : sizes)
            s = size (generator);
        sizes[0] = 1;   // a block of one sample takes every product's one-column path
        return sizes;
    }

    //==============================================================================
    // The format, read plainly: whole signals, one output at a time, in double.
    double activate (const std::string& name, double x)
    {
        // A double-precision reference for each activation name the format uses, so a comparison
        // against it measures the engine's float error.
        const auto sigmoid = [] (double v) { return 1.0 / (1.0 + std::exp (-v)); };
        if (name == "Tanh") return std::tanh (x);
        if (name == "Hardtanh") return std::min (1.0, std::max (-1.0, x));
        // The rational expression is evaluated here in double with the constants as written. It is
        // odd in x, because the numerator carries a factor of x and the denominator depends on |x|
        // only.
        if (name == "Fasttanh")
        {
            const auto ax = std::abs (x), x2 = x * x;
            return x * (2.45550750702956 + 2.45550750702956 * ax + (0.893229853513558 + 0.821226666969744 * ax) * x2)
                 / (2.44506634652299 + (2.44506634652299 + x2) * std::abs (x + 0.814642734961073 * x * ax));
        }
        if (name == "ReLU") return std::max (0.0, x);
        // Both names get the same slope of 0.01 for negative inputs in this reading.
        if (name == "LeakyReLU" || name == "PReLU") return x > 0 ? x : 0.01 * x;
        if (name == "Sigmoid") return sigmoid (x);
        if (name == "SiLU") return x * sigmoid (x);
        // The pieces join continuously at ±3. At x = 3 the middle piece gives 3 · 6 / 6 = 3, and
        // at x = -3 it gives 0.
        if (name == "Hardswish") return x <= -3 ? 0.0 : x >= 3 ? x
                                                               : x * (x + 3) / 6;
        // The slope is 0.01 outside [-1, 1]. For example, x = 3 gives (3 - 1) · 0.01 + 1 = 1.02.
        if (name == "LeakyHardtanh") return x < -1 ? (x + 1) * 0.01 - 1 : x > 1 ? (x - 1) * 0.01 + 1
                                                                                : x;
        // An unknown name fails the test but returns 0, so the reference still finishes and the
        // remaining checks still report.
        ADD_FAILURE() << "no reference for " << name;
        return 0.0;
    }

    using Signal = std::vector<std::vector<double>>;   // [row][sample]

    /** The WaveNet's output for `input` from a zero state. */
    std::vector<double> plainWaveNet (const std::vector<LayerArraySpec>& arrays, const std::vector<float>& weights, const std::vector<double>& input)
    {
        // Weights are taken strictly in file order through `next`. weights.at throws if the list
        // runs short, and `at` counts how many were consumed.
        std::size_t at = 0;
        const auto next = [&] { return (double) weights.at (at++); };
        const auto samples = input.size();

        // Every array's weights first: the head scale comes after them all.
        struct Layer
        {
            std::vector<double> conv, bias, mixin, mix, mixBias;
        };
        struct Array
        {
            std::vector<double> rechannel, head, headBias;
            std::vector<Layer> layers;
        };
        std::vector<Array> read;
        for (const auto& spec : arrays)
        {
            // A gated layer has twice as many convolution outputs: the first c rows pass through
            // the activation and the last c rows through the sigmoid gate.
            const auto c = spec.channels, m = spec.gated ? 2 * c : c, k = spec.kernelSize;
            Array array;
            // The rechannel matrix is indexed [out][in], with inputSize columns, as it is read
            // below.
            for (int i = 0; i < c * spec.inputSize; ++i)
                array.rechannel.push_back (next());
            for (std::size_t l = 0; l < spec.dilations.size(); ++l)
            {
                Layer layer;
                for (int i = 0; i < m * c * k; ++i)
                    layer.conv.push_back (next());   // [out][in][tap]
                for (int i = 0; i < m; ++i)
                    layer.bias.push_back (next());
                for (int i = 0; i < m; ++i)
                    layer.mixin.push_back (next());
                for (int i = 0; i < c * c; ++i)
                    layer.mix.push_back (next());   // [out][in]
                for (int i = 0; i < c; ++i)
                    layer.mixBias.push_back (next());
                array.layers.push_back (layer);
            }
            for (int i = 0; i < spec.headSize * c; ++i)
                array.head.push_back (next());
            // Without a head bias the biases stay zero and no weights are consumed for them.
            array.headBias.assign ((std::size_t) spec.headSize, 0.0);
            if (spec.headBias)
                for (auto& b : array.headBias)
                    b = next();
            read.push_back (array);
        }
        // The head scale is the very last weight. The count check then catches any reading that
        // consumed too few or too many weights.
        const auto headScale = next();
        EXPECT_EQ (at, weights.size());

        // The first array reads the raw input as one row. headIn carries each array's projected
        // head to the next array.
        Signal arrayInput { input }, headIn;
        for (std::size_t a = 0; a < arrays.size(); ++a)
        {
            const auto& spec = arrays[a];
            const auto& array = read[a];
            const auto c = spec.channels, k = spec.kernelSize;

            Signal x ((std::size_t) c, std::vector<double> (samples, 0.0));
            for (int o = 0; o < c; ++o)
                for (int i = 0; i < spec.inputSize; ++i)
                    for (std::size_t t = 0; t < samples; ++t)
                        x[(std::size_t) o][t] += array.rechannel[(std::size_t) (o * spec.inputSize + i)] * arrayInput[(std::size_t) i][t];

            // Later arrays start their head sum from the previous projection. That projection has
            // the previous array's head size in rows, which must equal this array's channel count.
            // In the second case, 5 head rows feed an array of 5 channels.
            Signal head = a == 0 ? Signal ((std::size_t) c, std::vector<double> (samples, 0.0)) : headIn;

            for (std::size_t l = 0; l < spec.dilations.size(); ++l)
            {
                const auto& layer = array.layers[l];
                const auto d = spec.dilations[l];
                const auto m = spec.gated ? 2 * c : c;
                Signal z ((std::size_t) m, std::vector<double> (samples, 0.0));

                // Each output adds a bias and the model's own input times `mixin`, not this
                // array's input. Taps that reach before sample 0 add nothing, as from a zero
                // state.
                for (int o = 0; o < m; ++o)
                    for (std::size_t t = 0; t < samples; ++t)
                    {
                        auto sum = layer.bias[(std::size_t) o] + layer.mixin[(std::size_t) o] * input[t];
                        for (int i = 0; i < c; ++i)
                            for (int tap = 0; tap < k; ++tap)
                            {
                                // With kernel 3 and dilation 2, tap 0 reads 4 samples back, tap 1
                                // reads 2 samples back and tap 2 reads the current sample.
                                const auto back = (long) (k - 1 - tap) * d;   // the last tap is the newest
                                if ((long) t - back >= 0)
                                    sum += layer.conv[(std::size_t) ((o * c + i) * k + tap)] * x[(std::size_t) i][t - (std::size_t) back];
                            }
                        z[(std::size_t) o][t] = sum;
                    }

                // When gated, output o is the activation of row o times the sigmoid of row c + o.
                Signal activated ((std::size_t) c, std::vector<double> (samples));
                for (int o = 0; o < c; ++o)
                    for (std::size_t t = 0; t < samples; ++t)
                        activated[(std::size_t) o][t] = spec.gated ? activate (spec.activation, z[(std::size_t) o][t]) * activate ("Sigmoid", z[(std::size_t) (c + o)][t])
                                                                   : activate (spec.activation, z[(std::size_t) o][t]);

                // The head collects each layer's activated values before the layer's 1x1 mix. The
                // mixed values plus their bias are added to x as a residual, and x feeds the next
                // layer.
                for (int o = 0; o < c; ++o)
                    for (std::size_t t = 0; t < samples; ++t)
                    {
                        head[(std::size_t) o][t] += activated[(std::size_t) o][t];
                        auto sum = layer.mixBias[(std::size_t) o];
                        for (int i = 0; i < c; ++i)
                            sum += layer.mix[(std::size_t) (o * c + i)] * activated[(std::size_t) i][t];
                        x[(std::size_t) o][t] += sum;
                    }
            }

            // Projects the head sum to headSize rows with the array's head matrix ([out][in]) and
            // its biases.
            Signal projected ((std::size_t) spec.headSize, std::vector<double> (samples));
            for (int o = 0; o < spec.headSize; ++o)
                for (std::size_t t = 0; t < samples; ++t)
                {
                    auto sum = array.headBias[(std::size_t) o];
                    for (int i = 0; i < c; ++i)
                        sum += array.head[(std::size_t) (o * c + i)] * head[(std::size_t) i][t];
                    projected[(std::size_t) o][t] = sum;
                }

            // The next array takes this array's residual stream x as its input, and its head
            // continues from this projection.
            headIn = projected;
            arrayInput = x;
        }

        // Only row 0 of the last array's projection reaches the output, scaled by the head scale.
        std::vector<double> output (samples);
        for (std::size_t t = 0; t < samples; ++t)
            output[t] = headScale * headIn[0][t];
        return output;
    }

    /** The LSTM's output for `input` from the file's initial state. */
    std::vector<double> plainLstm (int numLayers, int hidden, const std::vector<float>& weights, const std::vector<double>& input)
    {
        // Steps each sample through the layers, carrying every layer's hidden state and cell from
        // one sample to the next. Both start from values read out of the weights.
        std::size_t at = 0;
        const auto next = [&] { return (double) weights.at (at++); };
        const auto h = (std::size_t) hidden;

        struct Layer
        {
            std::size_t inputs;
            std::vector<double> w, b, state, cell;   // w: [4h][inputs + h], gates i, f, g, o
        };
        std::vector<Layer> layers;
        for (int l = 0; l < numLayers; ++l)
        {
            // Layer 0 takes the single input sample, and deeper layers take the previous layer's
            // h-wide hidden state.
            Layer layer { l == 0 ? 1u : h, {}, {}, {}, {} };
            for (std::size_t i = 0; i < 4 * h * (layer.inputs + h); ++i)
                layer.w.push_back (next());
            for (std::size_t i = 0; i < 4 * h; ++i)
                layer.b.push_back (next());
            // The initial hidden state and cell follow each layer's weights and biases in the
            // list.
            for (std::size_t i = 0; i < h; ++i)
                layer.state.push_back (next());
            for (std::size_t i = 0; i < h; ++i)
                layer.cell.push_back (next());
            layers.push_back (layer);
        }
        std::vector<double> head;
        for (std::size_t i = 0; i < h; ++i)
            head.push_back (next());
        const auto headBias = next();
        EXPECT_EQ (at, weights.size());

        const auto sigmoid = [] (double v) { return 1.0 / (1.0 + std::exp (-v)); };
        std::vector<double> output;
        for (auto sample : input)
        {
            std::vector<double> layerInput { sample };
            for (auto& layer : layers)
            {
                // The gate input is the layer input followed by the previous hidden state. Each
                // row of w is that many values long.
                std::vector<double> xh = layerInput;
                xh.insert (xh.end(), layer.state.begin(), layer.state.end());
                std::vector<double> gates (4 * h);
                for (std::size_t q = 0; q < 4 * h; ++q)
                {
                    gates[q] = layer.b[q];
                    for (std::size_t col = 0; col < xh.size(); ++col)
                        gates[q] += layer.w[q * xh.size() + col] * xh[col];
                }
                for (std::size_t r = 0; r < h; ++r)
                {
                    // With gate blocks i, f, g, o: new cell = sigmoid(f) · old cell + sigmoid(i) ·
                    // tanh(g). The old cell is read before it is overwritten.
                    layer.cell[r] = sigmoid (gates[h + r]) * layer.cell[r] + sigmoid (gates[r]) * std::tanh (gates[2 * h + r]);
                    // The hidden state uses the cell just updated.
                    layer.state[r] = sigmoid (gates[3 * h + r]) * std::tanh (layer.cell[r]);
                }
                layerInput = layer.state;
            }
            // The output is the head bias plus the head weights dotted with the top layer's hidden
            // state.
            auto y = headBias;
            for (std::size_t r = 0; r < h; ++r)
                y += head[r] * layerInput[r];
            output.push_back (y);
        }
        return output;
    }

    /** Runs the plain reading over `prewarm` samples of silence and then the input, as the format's
        engine does, and returns the part after the silence. */
    std::vector<double> afterPrewarm (const std::function<std::vector<double> (const std::vector<double>&)>& reference,
                                      int prewarm, const std::vector<float>& input)
    {
        // Prepends `prewarm` zeros so that the reference starts from the same settled state as the
        // engine.
        std::vector<double> signal ((std::size_t) prewarm, 0.0);
        signal.insert (signal.end(), input.begin(), input.end());
        const auto output = reference (signal);
        // Drops the silence, so the result lines up sample for sample with `input`.
        return { output.begin() + prewarm, output.end() };
    }

    void expectClose (const std::vector<float>& actual, const std::vector<double>& expected, const std::string& what)
    {
        ASSERT_EQ (actual.size(), expected.size());
        auto worst = 0.0;
        std::size_t worstAt = 0;
        for (std::size_t t = 0; t < actual.size(); ++t)
        {
            // The error is scaled by 1 + |expected|, so it acts as absolute near zero and relative
            // for large values. Expected 0 allows 2e-5, and expected 9 allows 2e-4.
            const auto error = std::abs ((double) actual[t] - expected[t]) / (1.0 + std::abs (expected[t]));
            if (error > worst)
            {
                worst = error;
                worstAt = t;
            }
        }
        EXPECT_LT (worst, 2e-5) << what << ": sample " << worstAt << " is " << actual[worstAt] << ", the plain reading gives " << expected[worstAt];
    }

    //==============================================================================
    struct WaveNetCase
    {
        const char* behaviour;
        std::vector<LayerArraySpec> arrays;
    };

    // Hand-picked layouts, plus one single-array case for each activation. The arrays chain as
    // described above: each array's input size is the previous channel count, and its channel
    // count is the previous head size.
    std::vector<WaveNetCase> waveNetCases()
    {
        std::vector<WaveNetCase> cases {
            { "the standard WaveNet", standardWaveNet() },
            { "gated arrays with odd channel counts, kernels 3 and 2, head biases",
              { { 1, 1, 3, 5, 3, { 1, 3, 7 }, "Tanh", true, true }, { 3, 1, 5, 1, 2, { 2, 1 }, "Sigmoid", false, false } } },
            { "kernels 1 and 4, channel counts 9 and 17",
              { { 1, 1, 9, 17, 1, { 1, 1 }, "Tanh", false, true }, { 9, 1, 17, 1, 4, { 5 }, "ReLU", false, false } } },
            { "a single channel", { { 1, 1, 1, 1, 2, { 1, 2, 4 }, "Tanh", false, true } } },
        };
        const char* activations[] { "Tanh", "Hardtanh", "Fasttanh", "ReLU", "LeakyReLU", "PReLU", "Sigmoid", "SiLU", "Hardswish", "LeakyHardtanh" };
        auto gated = false;
        for (const auto* activation : activations)
        {
            cases.push_back ({ activation, { { 1, 1, 6, 1, 3, { 1, 2 }, activation, gated, true } } });
            // Gating alternates from one activation to the next, so Tanh runs ungated, Hardtanh
            // gated, and so on.
            gated = ! gated;
        }
        return cases;
    }
}

//==============================================================================
TEST (NamModel, LinearPlaysItsImpulseResponse)
{
    // Three taps with a bias give the impulse response 0.5 + 0.125 = 0.625, 0.25 + 0.125 = 0.375
    // and -1 + 0.125 = -0.875. After that only the bias of 0.125 remains.
    auto model = build (linearText (3, true, { 0.5f, 0.25f, -1.0f, 0.125f }), 64);
    ASSERT_NE (model, nullptr);
    EXPECT_EQ (model->getPrewarmSamples(), 0);

    const auto output = runInOneBlock (*model, { 1.0f, 0.0f, 0.0f, 0.0f, 0.0f });
    EXPECT_EQ (output, (std::vector<float> { 0.625f, 0.375f, -0.875f, 0.125f, 0.125f }));
}

TEST (NamModel, OneLayerWaveNetWithKernelOneIsHandComputable)
{
    // rechannel 1; convolution 2, bias 0.5; mixin -1; the layer's 1x1 (no part in the output);
    // head 2, bias 0.125; head scale 0.5: y = 0.5 * (2 * relu (2x + 0.5 - x) + 0.125).
    const std::vector<LayerArraySpec> arrays { { 1, 1, 1, 1, 1, { 1 }, "ReLU", false, true } };
    // Worked for x = 1: relu (2 + 0.5 - 1) = 1.5, the head gives 2 · 1.5 + 0.125 = 3.125, and the
    // scale gives 1.5625. For x = -1 the relu gives 0, so the output is 0.5 · 0.125 = 0.0625.
    auto model = build (waveNetText (arrays, { 1.0f, 2.0f, 0.5f, -1.0f, 0.75f, 0.25f, 2.0f, 0.125f, 0.5f }), 64);
    ASSERT_NE (model, nullptr);
    EXPECT_EQ (model->getPrewarmSamples(), 1);

    const auto output = runInOneBlock (*model, { 1.0f, -1.0f, 0.0f, 0.25f });
    EXPECT_EQ (output, (std::vector<float> { 1.5625f, 0.0625f, 0.5625f, 0.8125f }));
}

TEST (NamModel, WaveNetKernelReadsItsLastTapAsTheNewestSample)
{
    // Taps 0.25 (one sample back) and 0.5 (this sample), bias 0.125, Hardtanh within its linear
    // range, head 1, scale 1: y[t] = 0.25 x[t - 1] + 0.5 x[t] + 0.125.
    const std::vector<LayerArraySpec> arrays { { 1, 1, 1, 1, 2, { 1 }, "Hardtanh", false, false } };
    // The weights in order are rechannel 1, taps 0.25 and 0.5, bias 0.125, then zero mixin, 1x1
    // and 1x1 bias, head 1 and scale 1. There is no head bias weight. For the first sample, 0.25 ·
    // 0 + 0.5 · 0.5 + 0.125 = 0.375.
    auto model = build (waveNetText (arrays, { 1.0f, 0.25f, 0.5f, 0.125f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f }), 64);
    ASSERT_NE (model, nullptr);
    EXPECT_EQ (model->getPrewarmSamples(), 2);

    const auto output = runInOneBlock (*model, { 0.5f, -0.25f, 0.0f });
    EXPECT_EQ (output, (std::vector<float> { 0.375f, 0.125f, 0.0625f }));
}

TEST (NamModel, WaveNetsAgreeWithAPlainReadingOfTheFormat)
{
    const auto input = noise (1500, 5);
    for (const auto& c : waveNetCases())
    {
        SCOPED_TRACE (c.behaviour);
        const auto weights = randomWeights (waveNetWeightCount (c.arrays), 11, 0.3f);
        const auto text = waveNetText (c.arrays, weights);
        std::vector<double> expected;

        for (const auto* kernels : kernelSets())
        {
            SCOPED_TRACE (kernels->name);
            // The choice is active while `choice` lives, so the model built next uses these
            // kernels.
            NamKernelChoice choice (*kernels);
            auto model = build (text, 512);
            ASSERT_NE (model, nullptr);

            // The reference does not depend on the kernels, so it is computed once, with the
            // prewarm of the first model built. Each kernel set's model is then compared against
            // the same expected signal.
            if (expected.empty())
                expected = afterPrewarm ([&] (const auto& signal) { return plainWaveNet (c.arrays, weights, signal); },
                                         model->getPrewarmSamples(), input);
            // Random block sizes, with a first block of one sample, also exercise streaming
            // against the whole-signal reference.
            expectClose (run (*model, input, randomBlockSizes (512, 3)), expected, c.behaviour);
        }
    }
}

TEST (NamModel, LstmsAgreeWithAPlainReadingOfTheFormat)
{
    struct Case
    {
        int layers, hidden;
        std::optional<double> sampleRate;
    };
    const auto input = noise (1000, 9);
    // The case with no sample rate reads the LSTM without a rate in its file.
    for (const auto& c : { Case { 1, 24, 8000.0 }, Case { 2, 5, 8000.0 }, Case { 3, 3, std::nullopt }, Case { 2, 11, 8000.0 } })
    {
        SCOPED_TRACE (std::to_string (c.layers) + " layers of " + std::to_string (c.hidden));
        const auto weights = randomWeights (lstmWeightCount (c.layers, c.hidden), 13, 0.5f);
        const auto text = lstmText (c.layers, c.hidden, weights, c.sampleRate);
        std::vector<double> expected;

        for (const auto* kernels : kernelSets())
        {
            SCOPED_TRACE (kernels->name);
            NamKernelChoice choice (*kernels);
            auto model = build (text, 256);
            ASSERT_NE (model, nullptr);

            if (expected.empty())
                expected = afterPrewarm ([&] (const auto& signal) { return plainLstm (c.layers, c.hidden, weights, signal); },
                                         model->getPrewarmSamples(), input);
            expectClose (run (*model, input, randomBlockSizes (256, 4)), expected, "LSTM");
        }
    }
}

TEST (NamModel, PrewarmsForTheFormatEnginesSampleCounts)
{
    const auto standard = standardWaveNet();
    auto waveNet = build (waveNetText (standard, randomWeights (waveNetWeightCount (standard), 1, 0.2f)), 64);
    ASSERT_NE (waveNet, nullptr);
    // The standard WaveNet must prewarm exactly 1 + 2 · 2 · 1023 samples.
    EXPECT_EQ (waveNet->getPrewarmSamples(), 1 + 2 * 2 * 1023);

    struct Case
    {
        std::optional<double> sampleRate;
        int prewarm;
    };
    // LSTM prewarm is half the sample rate, rounded down: 44101 gives 22050. Without a rate it is
    // 24000, the same as at 48000.
    for (const auto& c : { Case { 48000.0, 24000 }, Case { 44100.0, 22050 }, Case { 44101.0, 22050 }, Case { std::nullopt, 24000 } })
    {
        auto lstm = build (lstmText (1, 2, randomWeights (lstmWeightCount (1, 2), 1, 0.2f), c.sampleRate), 64);
        ASSERT_NE (lstm, nullptr);
        EXPECT_EQ (lstm->getPrewarmSamples(), c.prewarm);
    }
}

//==============================================================================
namespace
{
    struct ModelCase
    {
        const char* behaviour;
        std::string text;
    };

    std::vector<ModelCase> modelCases()
    {
        // These four models serve every streaming, reset, instance and real-time test below.
        const auto standard = standardWaveNet();
        const std::vector<LayerArraySpec> gated { { 1, 1, 5, 3, 3, { 1, 2, 4 }, "Tanh", true, true }, { 5, 1, 3, 1, 2, { 8 }, "Hardswish", true, false } };
        return {
            { "the standard WaveNet", waveNetText (standard, randomWeights (waveNetWeightCount (standard), 21, 0.2f)) },
            { "a gated WaveNet", waveNetText (gated, randomWeights (waveNetWeightCount (gated), 22, 0.4f)) },
            { "an LSTM of 24 units", lstmText (1, 24, randomWeights (lstmWeightCount (1, 24), 23, 0.4f), 8000.0) },
            { "a Linear model", linearText (300, true, randomWeights (301, 24, 0.1f)) },
        };
    }
}

TEST (NamModel, StreamsInAnyBlockSizesExactlyAsInOneBlock)
{
    const auto input = noise (6000, 31);
    for (const auto& c : modelCases())
        for (const auto* kernels : kernelSets())
        {
            SCOPED_TRACE (std::string (c.behaviour) + ", " + kernels->name);
            NamKernelChoice choice (*kernels);
            // `whole` is prepared for the full input length so that it can take it in one call,
            // while `pieces` takes at most 512 samples per call.
            auto whole = build (c.text, (int) input.size());
            auto pieces = build (c.text, 512);
            ASSERT_TRUE (whole != nullptr && pieces != nullptr);

            const auto expected = runInOneBlock (*whole, input);
            // EXPECT_EQ compares floats exactly, so cutting the input into blocks must not change
            // a single bit of the output.
            EXPECT_EQ (run (*pieces, input, randomBlockSizes (512, 5)), expected);
            pieces->reset();
            // After reset, a second pattern that includes the smallest block and the maximum of
            // 512 must give the same output again.
            EXPECT_EQ (run (*pieces, input, { 1, 2, 3, 64, 511, 512 }), expected);
        }
}

TEST (NamModel, ResetGivesWhatAFreshModelGives)
{
    const auto before = noise (3000, 41, 0.9f);
    const auto after = noise (2000, 42);
    for (const auto& c : modelCases())
    {
        SCOPED_TRACE (c.behaviour);
        auto played = build (c.text, 256);
        auto fresh = build (c.text, (int) after.size());
        ASSERT_TRUE (played != nullptr && fresh != nullptr);

        // Plays different noise first, so that reset has state to clear.
        run (*played, before, randomBlockSizes (256, 6));
        played->reset();
        EXPECT_EQ (run (*played, after, randomBlockSizes (256, 7)), runInOneBlock (*fresh, after));

        // A new block size settles the model as well.
        run (*played, before, { 100 });
        // prepare with a new block size must also leave the model as fresh as a newly built one.
        ASSERT_TRUE (played->prepare (64));
        EXPECT_EQ (run (*played, after, { 64 }), runInOneBlock (*build (c.text, (int) after.size()), after));
    }
}

TEST (NamModel, ASecondInstanceSharesTheWeightsButNotTheState)
{
    const auto left = noise (2048, 51);
    const auto right = noise (2048, 52);
    for (const auto& c : modelCases())
    {
        SCOPED_TRACE (c.behaviour);
        auto first = build (c.text, 128);
        ASSERT_NE (first, nullptr);
        // The copy must keep the maximum block size of 128 it was prepared for.
        auto second = first->createInstance();
        ASSERT_EQ (second->getMaxBlockSize(), 128);

        // Interleaved, block by block, as two channels play.
        std::vector<float> leftOut (left.size()), rightOut (right.size());
        // 2048 samples make exactly 16 blocks of 128, alternating between the two instances.
        for (std::size_t at = 0; at < left.size(); at += 128)
        {
            first->process (left.data() + at, leftOut.data() + at, 128);
            second->process (right.data() + at, rightOut.data() + at, 128);
        }

        EXPECT_EQ (leftOut, runInOneBlock (*build (c.text, (int) left.size()), left));
        EXPECT_EQ (rightOut, runInOneBlock (*build (c.text, (int) right.size()), right));
    }
}

TEST (NamModel, ASecondStreamTakesOverTheFirstsState)
{
    // One stream plays while a stereo input's channels are equal; when they part, the second
    // takes the first one's state and both play on. What the second played before must not matter.
    const auto shared = noise (1500, 81);
    const auto earlier = noise (1100, 82, 0.9f);
    const auto after = noise (1300, 83);

    for (const auto& c : modelCases())
    {
        SCOPED_TRACE (c.behaviour);
        auto first = build (c.text, 128);
        ASSERT_NE (first, nullptr);
        auto second = first->createInstance();
        // This stream copies state across a different prepared block size, then plays in blocks of
        // 37.
        auto otherBlockSize = first->createInstance();   // a stream prepared for other blocks
        ASSERT_TRUE (otherBlockSize->prepare (37));

        // Uneven blocks leave the first stream's position anywhere in its histories.
        run (*first, shared, randomBlockSizes (128, 84));
        run (*second, earlier, randomBlockSizes (128, 85));
        run (*otherBlockSize, earlier, { 37, 5 });

        // The counts are copied out inside the guarded scope and checked only after it closes.
        size_t heapCalls = 0, allocations = 0, locks = 0;
        {
            testing_support::RealtimeGuard guard;
            testing_support::HeapCallCounter heap;
            // Taking over state must not allocate, lock or call the heap, the same rule as for
            // process and reset.
            second->copyStateFrom (*first);
            otherBlockSize->copyStateFrom (*first);
            allocations = guard.allocations();
            locks = guard.locks();
            heapCalls = heap.calls();
        }
        EXPECT_EQ (allocations, 0u);
        EXPECT_EQ (locks, 0u);
        EXPECT_EQ (heapCalls, 0u);

        // From the taken-over state, both copies must match the first stream bit for bit, whatever
        // block sizes they use.
        const auto expected = run (*first, after, { 128 });
        EXPECT_EQ (run (*second, after, randomBlockSizes (128, 86)), expected);
        EXPECT_EQ (run (*otherBlockSize, after, { 37 }), expected);

        // And it is the state the first stream reached: a stream that played it all in one go.
        auto whole = shared;
        whole.insert (whole.end(), after.begin(), after.end());
        // Built for the combined length, so the whole signal plays in one call. Its tail after
        // `shared` must equal what the first stream played.
        const auto reference = runInOneBlock (*build (c.text, (int) whole.size()), whole);
        EXPECT_EQ (expected, std::vector<float> (reference.begin() + (long) shared.size(), reference.end()));
    }
}

TEST (NamModel, PlaysInPlace)
{
    const auto input = noise (1000, 61);
    for (const auto& c : modelCases())
    {
        SCOPED_TRACE (c.behaviour);
        auto separate = build (c.text, 256);
        auto inPlace = build (c.text, 256);
        ASSERT_TRUE (separate != nullptr && inPlace != nullptr);

        auto buffer = input;
        // Input and output share one pointer. 1000 samples make five blocks of 200.
        for (std::size_t at = 0; at < buffer.size(); at += 200)
            inPlace->process (buffer.data() + at, buffer.data() + at, 200);
        EXPECT_EQ (buffer, run (*separate, input, { 200 }));
    }
}

TEST (NamModel, PrepareRefusesBlockSizesOutOfRange)
{
    // Two taps without a bias, prepared for blocks of 64.
    auto model = build (linearText (2, false, { 1.0f, 0.5f }), 64);
    ASSERT_NE (model, nullptr);
    EXPECT_FALSE (model->prepare (0));
    EXPECT_FALSE (model->prepare (NamModel::maxBlockSizeLimit + 1));
    // A refused prepare leaves the earlier maximum block size of 64 in place.
    EXPECT_EQ (model->getMaxBlockSize(), 64);
    EXPECT_TRUE (model->prepare (NamModel::maxBlockSizeLimit));
}

TEST (NamModel, ProcessAndResetNeitherAllocateNorLock)
{
    {
        // The counter must see what it is there to catch: a direct malloc, as Eigen makes.
        testing_support::HeapCallCounter heap;
        // volatile keeps the malloc and free from being optimized away. The expected count of one
        // shows that only the malloc is counted.
        void* volatile block = std::malloc (64);
        std::free (block);
        ASSERT_EQ (heap.calls(), 1u) << "malloc is not wrapped in this executable";
    }

    const auto input = noise (2048, 71);
    std::vector<float> output (input.size());

    for (const auto& c : modelCases())
    {
        SCOPED_TRACE (c.behaviour);
        auto model = build (c.text, 1024);
        ASSERT_NE (model, nullptr);
        // This first full-size call runs before the guard and counters exist.
        model->process (input.data(), output.data(), 1024);   // anything lazy happens here, outside the guard

        testing_support::RealtimeGuard guard;
        testing_support::HeapCallCounter heap;
        std::size_t at = 0;
        // The sizes cover a single sample, odd counts, each side of 256 and the maximum of 1024,
        // 2504 samples in all.
        for (auto n : { 1, 7, 64, 128, 255, 256, 257, 512, 1024 })
        {
            // Taking the read offset modulo 1024 keeps each read inside the 2048-sample input. The
            // largest end it reaches is 456 + 1024 = 1480.
            model->process (input.data() + at % 1024, output.data(), n);
            at += (std::size_t) n;
        }
        // reset and a full block after it must stay within the same limits.
        model->reset();
        model->process (input.data(), output.data(), 1024);

        // Read before any check: a failing check allocates its message.
        const auto allocations = guard.allocations(), locks = guard.locks(), heapCalls = heap.calls();
        EXPECT_EQ (allocations, 0u);
        EXPECT_EQ (locks, 0u);
        EXPECT_EQ (heapCalls, 0u);
    }
}
