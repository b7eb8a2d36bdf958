// The native engine's kernels, for each instruction set this processor runs: Tanh and Sigmoid
// to float precision, an activation's result independent of where a value lies in a block, and
// a product's column computed the same in every tile shape (the property that makes a model's
// output independent of how its input is cut into blocks).

#include "NamKernels.h"
#include "NamTestModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
    std::vector<const NamKernels*> kernelSets()
    {
        std::vector<const NamKernels*> sets { &namBaselineKernels() };
        if (const auto* avx2 = namAvx2Kernels())
            sets.push_back (avx2);
        return sets;
    }

    /** Bit for bit, so that -0 and 0 differ and NaNs compare. */
    bool sameBits (float a, float b)
    {
        return std::memcmp (&a, &b, sizeof (float)) == 0;
    }
}

TEST (NamKernels, TanhAndSigmoidHoldFloatPrecision)
{
    struct Case
    {
        NamActivation activation;
        const char* name;
        double low, high;
        double (*reference) (double);
    };
    const Case cases[] {
        { NamActivation::tanh, "Tanh", -20.0, 20.0, [] (double x) { return std::tanh (x); } },
        // Down to where exp (x) is still a normal float: a gate far out keeps its relative precision.
        { NamActivation::sigmoid, "Sigmoid", -87.0, 20.0, [] (double x) { return 1.0 / (1.0 + std::exp (-x)); } },
    };

    for (const auto* kernels : kernelSets())
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (kernels->name) + " " + c.name);

            std::vector<float> x;
            for (double v = c.low; v <= c.high; v += 1.0 / 1024.0)
                x.push_back ((float) v);
            for (int e = -60; e <= 4; ++e)   // the smallest arguments, where tanh x is x
                for (float m : { 1.0f, 1.2345678f, 1.9999999f })
                    for (float sign : { 1.0f, -1.0f })
                        x.push_back (sign * std::ldexp (m, e));

            auto y = x;
            kernels->activate (c.activation, y.data(), (int) y.size());

            auto worst = 0.0;
            std::size_t worstAt = 0;
            for (std::size_t i = 0; i < x.size(); ++i)
            {
                const auto expected = c.reference (x[i]);
                const auto error = std::abs ((double) y[i] - expected) / std::abs (expected);
                if (error > worst)
                {
                    worst = error;
                    worstAt = i;
                }
            }
            // About two units in the last place (one is 6e-8 to 1.2e-7 of the value).
            EXPECT_LT (worst, 3e-7) << "at " << x[worstAt] << ": " << y[worstAt] << ", not " << c.reference (x[worstAt]);
        }

        // Exact where the function is: odd, saturated, and its values at zero.
        std::vector<float> x { 0.0f, -0.0f, 30.0f, -30.0f, 1e6f, 0.3f, -0.3f, 4.5f, -4.5f };
        auto t = x;
        kernels->activate (NamActivation::tanh, t.data(), (int) t.size());
        EXPECT_TRUE (sameBits (t[0], 0.0f) && sameBits (t[1], -0.0f)) << kernels->name;
        EXPECT_EQ (t[2], 1.0f) << kernels->name;
        EXPECT_EQ (t[3], -1.0f) << kernels->name;
        EXPECT_EQ (t[4], 1.0f) << kernels->name;
        EXPECT_EQ (t[5], -t[6]) << kernels->name;
        EXPECT_EQ (t[7], -t[8]) << kernels->name;

        auto s = x;
        kernels->activate (NamActivation::sigmoid, s.data(), (int) s.size());
        EXPECT_EQ (s[0], 0.5f) << kernels->name;
        EXPECT_EQ (s[2], 1.0f) << kernels->name;
    }
}

TEST (NamKernels, AnActivationGivesAValueTheSameResultWhereverItLies)
{
    const NamActivation activations[] { NamActivation::tanh, NamActivation::hardTanh, NamActivation::fastTanh, NamActivation::relu,
                                        NamActivation::leakyRelu, NamActivation::prelu, NamActivation::sigmoid, NamActivation::silu,
                                        NamActivation::hardSwish, NamActivation::leakyHardTanh };
    const auto values = nam_test_models::noise (29, 3, 6.0f);

    for (const auto* kernels : kernelSets())
    {
        for (auto activation : activations)
        {
            SCOPED_TRACE (std::string (kernels->name) + " activation " + std::to_string ((int) activation));
            auto whole = values;
            kernels->activate (activation, whole.data(), (int) whole.size());

            // Every run of every length, so that each value passes through each lane of a
            // vector and through the partial vector at the end.
            for (std::size_t start = 0; start < values.size(); ++start)
            {
                for (std::size_t length = 1; start + length <= values.size(); ++length)
                {
                    std::vector<float> part (values.begin() + (long) start, values.begin() + (long) (start + length));
                    kernels->activate (activation, part.data(), (int) part.size());
                    for (std::size_t i = 0; i < length; ++i)
                        ASSERT_TRUE (sameBits (part[i], whole[start + i])) << "value " << start + i << " in a run of " << length << " from " << start;
                }
            }
        }
    }
}

TEST (NamKernels, AProductColumnIsTheSameInEveryTileShape)
{
    struct Shape
    {
        int rows, depth, taps;
    };
    enum class Start
    {
        zero,
        accumulate,
        biasScaleAndResidual
    };
    const Shape shapes[] { { 8, 1, 1 }, { 8, 24, 1 }, { 16, 16, 3 }, { 24, 5, 2 }, { 40, 9, 3 }, { 96, 25, 1 } };
    constexpr int columns = 23;   // whole tiles of every width the sets use, and every remainder

    for (const auto* kernels : kernelSets())
    {
        for (const auto& shape : shapes)
        {
            for (auto start : { Start::zero, Start::accumulate, Start::biasScaleAndResidual })
            {
                SCOPED_TRACE (std::string (kernels->name) + ": " + std::to_string (shape.rows) + " rows, depth " + std::to_string (shape.depth)
                              + ", " + std::to_string (shape.taps) + " taps, start " + std::to_string ((int) start));
                const auto weights = nam_test_models::randomWeights ((std::int64_t) shape.rows * shape.depth * shape.taps, 1, 0.5f);
                const auto bias = nam_test_models::randomWeights (shape.rows, 2, 0.5f);
                const auto scale = nam_test_models::randomWeights (shape.rows, 3, 0.5f);
                const auto condition = nam_test_models::randomWeights (columns, 4, 1.0f);

                // Inputs with a stride wider than their depth; each tap starts elsewhere in them.
                const auto tapStride = shape.depth + 3, outStride = shape.rows + 8;
                const auto input = nam_test_models::randomWeights ((std::int64_t) tapStride * (columns + 2 * shape.taps), 5, 1.0f);
                const auto residual = nam_test_models::randomWeights ((std::int64_t) outStride * columns, 6, 1.0f);
                const auto initial = nam_test_models::randomWeights ((std::int64_t) outStride * columns, 7, 1.0f);
                std::vector<const float*> taps;
                for (int t = 0; t < shape.taps; ++t)
                    taps.push_back (input.data() + 2 * t * tapStride);

                // Columns [from, from + count) in one call, into `out`.
                const auto compute = [&] (std::vector<float>& out, int from, int count) {
                    std::vector<const float*> shifted;
                    for (const auto* tap : taps)
                        shifted.push_back (tap + from * tapStride);

                    NamProduct p;
                    p.weights = weights.data();
                    p.rows = shape.rows;
                    p.depth = shape.depth;
                    p.taps = shifted.data();
                    p.numTaps = shape.taps;
                    p.tapStride = tapStride;
                    p.out = out.data() + from * outStride;
                    p.outStride = outStride;
                    p.numColumns = count;
                    p.accumulate = start == Start::accumulate;
                    if (start == Start::biasScaleAndResidual)
                    {
                        p.bias = bias.data();
                        p.scale = scale.data();
                        p.condition = condition.data() + from;
                        p.residual = residual.data() + from * outStride;
                        p.residualStride = outStride;
                    }
                    kernels->product (p);
                };

                auto whole = initial;
                compute (whole, 0, columns);

                // The sums in double: the right terms, whatever the order they are taken in.
                for (int j = 0; j < columns; ++j)
                {
                    for (int r = 0; r < shape.rows; ++r)
                    {
                        double sum = 0.0;
                        if (start == Start::accumulate)
                            sum = initial[(std::size_t) (j * outStride + r)];
                        if (start == Start::biasScaleAndResidual)
                            sum = (double) bias[(std::size_t) r] + (double) scale[(std::size_t) r] * condition[(std::size_t) j] + residual[(std::size_t) (j * outStride + r)];
                        for (int t = 0; t < shape.taps; ++t)
                            for (int d = 0; d < shape.depth; ++d)
                                sum += (double) weights[(std::size_t) ((t * shape.depth + d) * shape.rows + r)] * taps[(std::size_t) t][j * tapStride + d];
                        ASSERT_NEAR (whole[(std::size_t) (j * outStride + r)], sum, 1e-5 * (1.0 + std::abs (sum))) << "row " << r << ", column " << j;
                    }
                }

                // Column by column (the one-column path's tall tiles), then in uneven pieces.
                for (const auto& pieces : { std::vector<int> (columns, 1), std::vector<int> { 5, 1, 7, 3, 2, 5 }, std::vector<int> { 13, 10 } })
                {
                    auto cut = initial;
                    int from = 0;
                    for (auto count : pieces)
                    {
                        compute (cut, from, count);
                        from += count;
                    }
                    ASSERT_EQ (from, columns);
                    for (std::size_t i = 0; i < cut.size(); ++i)
                        ASSERT_TRUE (sameBits (cut[i], whole[i])) << "float " << i << " cut in " << pieces.size() << " pieces";
                }
            }
        }
    }
}
