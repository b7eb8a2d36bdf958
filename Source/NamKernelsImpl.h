#pragma once

// The kernels of NamKernels.h, written once for any vector width. Each instruction set's file
// defines NAM_KERNEL_WIDTH (floats per vector) and NAM_KERNEL_FMA (1 where a multiply and an add
// round once) and includes this file once. Everything here has internal linkage: a function
// compiled for AVX2 must never be the one the linker keeps for the baseline's callers.

#include "NamKernels.h"

#include <cstring>

#if defined(__SSE2__)
 #include <immintrin.h>
#endif

namespace
{
    constexpr int W = NAM_KERNEL_WIDTH;
    static_assert (namRowBlock % W == 0, "a padded row block is whole vectors");

    typedef float Vec __attribute__ ((vector_size (W * sizeof (float))));
    typedef int Mask __attribute__ ((vector_size (W * sizeof (int))));

    inline Vec load (const float* p) noexcept
    {
        Vec v;
        std::memcpy (&v, p, sizeof (v));
        return v;
    }

    inline void store (float* p, Vec v) noexcept
    {
        std::memcpy (p, &v, sizeof (v));
    }

    /** s in every lane (not 0 + s, which the compiler must compute to turn -0 into +0). */
    inline Vec splat (float s) noexcept
    {
#if NAM_KERNEL_WIDTH == 8 && defined(__AVX__)
        return (Vec) _mm256_set1_ps (s);
#elif NAM_KERNEL_WIDTH == 4 && defined(__SSE2__)
        return (Vec) _mm_set1_ps (s);
#else
        Vec v;
        for (int i = 0; i < W; ++i)
            v[i] = s;
        return v;
#endif
    }

    /** a * b + c: one rounding where the set has FMA, two otherwise, but always the same. */
    inline Vec madd (Vec a, Vec b, Vec c) noexcept
    {
#if NAM_KERNEL_FMA
        return (Vec) _mm256_fmadd_ps ((__m256) a, (__m256) b, (__m256) c);
#else
        return a * b + c;
#endif
    }

    inline Vec select (Mask m, Vec ifTrue, Vec ifFalse) noexcept
    {
        return (Vec) ((m & (Mask) ifTrue) | (~m & (Mask) ifFalse));
    }

    // a < b ? a : b and a > b ? a : b, in one instruction where there is one.
    inline Vec vmin (Vec a, Vec b) noexcept
    {
#if NAM_KERNEL_WIDTH == 8 && defined(__AVX__)
        return (Vec) _mm256_min_ps ((__m256) a, (__m256) b);
#elif NAM_KERNEL_WIDTH == 4 && defined(__SSE2__)
        return (Vec) _mm_min_ps ((__m128) a, (__m128) b);
#else
        return select (a < b, a, b);
#endif
    }

    inline Vec vmax (Vec a, Vec b) noexcept
    {
#if NAM_KERNEL_WIDTH == 8 && defined(__AVX__)
        return (Vec) _mm256_max_ps ((__m256) a, (__m256) b);
#elif NAM_KERNEL_WIDTH == 4 && defined(__SSE2__)
        return (Vec) _mm_max_ps ((__m128) a, (__m128) b);
#else
        return select (a > b, a, b);
#endif
    }
    inline Vec vabs (Vec a) noexcept { return (Vec) ((Mask) a & 0x7fffffff); }
    inline Mask signOf (Vec a) noexcept { return (Mask) a & (int) 0x80000000u; }

    //==============================================================================
    /** exp (-a) = scale * (1 + p) for 0 <= a <= 87: a = k ln 2 - r with |r| <= ln 2 / 2,
        scale = 2^-k and p = exp (r) - 1 (a polynomial accurate to a fraction of a float's
        precision over that range). Keeping 1 + p apart lets tanh take exp (-a) - 1 without
        losing its low bits near zero. */
    struct ExpOfMinus
    {
        Vec scale, p;
    };

    inline ExpOfMinus expOfMinus (Vec a) noexcept
    {
        // k = a / ln 2 rounded to the nearest integer: adding 1.5 * 2^23 leaves k in the low bits
        // of the sum's mantissa, and the sum less the same constant is k as a float.
        constexpr float shifter = 12582912.0f;
        const Vec shifted = madd (a, splat (1.44269504088896341f), splat (shifter));
        const Vec k = shifted - shifter;

        // ln 2 in two parts: k * ln2High is exact for the k that occur, and so is its difference
        // from a, which it nearly cancels.
        constexpr float ln2High = 0.693145751953125f, ln2Low = 1.42860682030941723212e-6f;
        Vec r = madd (k, splat (ln2High), -a);
        r = madd (k, splat (ln2Low), r);

        // Taylor's terms to r^7 / 7! (the first left out is under 2e-8 of the result), in pairs
        // nested in r^2: half the chain of a nested polynomial (a sample of an LSTM waits for
        // this twice), no more operations.
        const Vec r2 = r * r;
        const Vec low = madd (splat (1.0f / 6.0f), r, splat (0.5f));
        const Vec middle = madd (splat (1.0f / 120.0f), r, splat (1.0f / 24.0f));
        const Vec high = madd (splat (1.0f / 5040.0f), r, splat (1.0f / 720.0f));
        const Vec q = madd (r2, madd (r2, high, middle), low);
        const Vec p = madd (q, r2, r);

        // 2^-k: the exponent field 127 - k, k being the sum's low bits.
        constexpr int shifterBits = 0x4b400000;   // 1.5 * 2^23
        const Mask exponent = ((shifterBits + 127) - (Mask) shifted) << 23;
        return { (Vec) exponent, p };
    }

    /** tanh to within a couple of units in the last place: with v = exp (-2 |x|) - 1,
        tanh |x| = -v / (2 + v), which keeps its relative precision down to the smallest x. */
    inline Vec tanhOf (Vec x) noexcept
    {
        const Vec ax = vabs (x);
        const Vec a = vmin (ax + ax, splat (20.0f));   // tanh (10) is 1 in float
        const auto e = expOfMinus (a);
        const Vec v = madd (e.scale, e.p, e.scale - 1.0f);
        const Vec t = vabs (v) / (v + 2.0f);
        return (Vec) ((Mask) t | signOf (x));
    }

    /** The logistic function, 1 / (1 + exp (-x)), to within a couple of units in the last
        place: for x < 0 as exp (x) / (1 + exp (x)), so that it keeps its precision far out. */
    inline Vec sigmoidOf (Vec x) noexcept
    {
        const Vec a = vmin (vabs (x), splat (87.0f));
        const auto e = expOfMinus (a);
        const Vec ex = madd (e.scale, e.p, e.scale);
        const Vec d = 1.0f / (ex + 1.0f);
        return select (x < 0.0f, ex * d, d);
    }

    //==============================================================================
    // The slope every parameterless leaky activation takes in the format's engine.
    constexpr float leakySlope = 0.01f;

    struct Tanh
    {
        Vec operator() (Vec x) const noexcept { return tanhOf (x); }
    };

    struct HardTanh
    {
        Vec operator() (Vec x) const noexcept { return vmin (vmax (x, splat (-1.0f)), splat (1.0f)); }
    };

    struct FastTanh
    {
        // The format's rational approximation, term for term, so that a model trained against it
        // hears the same curve.
        Vec operator() (Vec x) const noexcept
        {
            const Vec ax = vabs (x);
            const Vec x2 = x * x;
            return (x * (2.45550750702956f + 2.45550750702956f * ax + (0.893229853513558f + 0.821226666969744f * ax) * x2))
                 / (2.44506634652299f + (2.44506634652299f + x2) * vabs (x + 0.814642734961073f * x * ax));
        }
    };

    struct Relu
    {
        Vec operator() (Vec x) const noexcept { return vmax (x, splat (0.0f)); }
    };

    struct LeakyRelu
    {
        // max (x, 0) + slope * min (x, 0): x itself above zero, slope * x below, exactly.
        Vec operator() (Vec x) const noexcept { return vmax (x, splat (0.0f)) + leakySlope * vmin (x, splat (0.0f)); }
    };

    struct Sigmoid
    {
        Vec operator() (Vec x) const noexcept { return sigmoidOf (x); }
    };

    struct Silu
    {
        Vec operator() (Vec x) const noexcept { return x * sigmoidOf (x); }
    };

    struct HardSwish
    {
        Vec operator() (Vec x) const noexcept
        {
            return select (x <= -3.0f, splat (0.0f), select (x >= 3.0f, x, x * (x + 3.0f) / 6.0f));
        }
    };

    struct LeakyHardTanh
    {
        Vec operator() (Vec x) const noexcept
        {
            return select (x < -1.0f, (x + 1.0f) * leakySlope - 1.0f, select (x > 1.0f, (x - 1.0f) * leakySlope + 1.0f, x));
        }
    };

    /** Calls f with the functor of an activation. */
    template <typename Function>
    inline void withActivation (NamActivation activation, Function&& f) noexcept
    {
        switch (activation)
        {
            case NamActivation::tanh: f (Tanh {}); break;
            case NamActivation::hardTanh: f (HardTanh {}); break;
            case NamActivation::fastTanh: f (FastTanh {}); break;
            case NamActivation::relu: f (Relu {}); break;
            case NamActivation::leakyRelu:
            case NamActivation::prelu: f (LeakyRelu {}); break;
            case NamActivation::sigmoid: f (Sigmoid {}); break;
            case NamActivation::silu: f (Silu {}); break;
            case NamActivation::hardSwish: f (HardSwish {}); break;
            case NamActivation::leakyHardTanh: f (LeakyHardTanh {}); break;
        }
    }

    void activate (NamActivation activation, float* data, int count) noexcept AURIVOX_AUDIO_THREAD
    {
        withActivation (activation, [data, count] (auto f) {
            int i = 0;
            for (; i + W <= count; i += W)
                store (data + i, f (load (data + i)));

            // The last few floats as a whole vector: the same steps as every other lane.
            if (i < count)
            {
                float lanes[W] = {};
                std::memcpy (lanes, data + i, (std::size_t) (count - i) * sizeof (float));
                store (lanes, f (load (lanes)));
                std::memcpy (data + i, lanes, (std::size_t) (count - i) * sizeof (float));
            }
        });
    }

    void activateLayer (NamActivation activation, bool gated, float* z, int zStride, int rows, int n,
                        float* head) noexcept AURIVOX_AUDIO_THREAD
    {
        withActivation (activation, [=] (auto f) {
            for (int j = 0; j < n; ++j)
            {
                float* column = z + (long) j * zStride;
                float* sum = head + (long) j * rows;

                for (int r = 0; r < rows; r += W)
                {
                    Vec a = f (load (column + r));
                    if (gated)
                        a = a * sigmoidOf (load (column + rows + r));
                    store (column + r, a);
                    store (sum + r, load (sum + r) + a);
                }
            }
        });
    }

    void lstmLayer (const float* weights, const float* bias, const float* inputAndHidden, int depth, float* cell, float* hidden,
                    int units) noexcept AURIVOX_AUDIO_THREAD
    {
        // One group's gates are V vectors. With FMA, two sums per vector (inputs taken in turn)
        // halve the chain of dependent multiply-adds each sample waits for: the recurrence
        // leaves nothing else to overlap it with.
        constexpr int blockVectors = namRowBlock / W;
        constexpr int V = 4 * blockVectors;
        constexpr int P = NAM_KERNEL_FMA ? 2 : 1;
        const long rows = 4L * units;

        for (int u = 0; u < units; u += namRowBlock)
        {
            const float* w = weights + 4L * u;
            Vec sums[(std::size_t) P][(std::size_t) V];

#pragma GCC unroll 16
            for (int v = 0; v < V; ++v)
            {
                sums[0][v] = load (bias + 4L * u + v * W);
#pragma GCC unroll 4
                for (int p = 1; p < P; ++p)
                    sums[p][v] = splat (0.0f);
            }

            int d = 0;
            for (; d + P <= depth; d += P)
            {
#pragma GCC unroll 4
                for (int p = 0; p < P; ++p)
                {
                    const Vec s = splat (inputAndHidden[d + p]);
                    const float* column = w + (long) (d + p) * rows;
#pragma GCC unroll 16
                    for (int v = 0; v < V; ++v)
                        sums[p][v] = madd (load (column + v * W), s, sums[p][v]);
                }
            }
            for (; d < depth; ++d)
            {
                const Vec s = splat (inputAndHidden[d]);
                const float* column = w + (long) d * rows;
#pragma GCC unroll 16
                for (int v = 0; v < V; ++v)
                    sums[0][v] = madd (load (column + v * W), s, sums[0][v]);
            }

#pragma GCC unroll 16
            for (int v = 0; v < V; ++v)
#pragma GCC unroll 4
                for (int p = 1; p < P; ++p)
                    sums[0][v] = sums[0][v] + sums[p][v];

#pragma GCC unroll 4
            for (int b = 0; b < blockVectors; ++b)
            {
                const Vec input = sigmoidOf (sums[0][b]);
                const Vec forget = sigmoidOf (sums[0][blockVectors + b]);
                const Vec output = sigmoidOf (sums[0][2 * blockVectors + b]);
                const Vec candidate = tanhOf (sums[0][3 * blockVectors + b]);

                float* c = cell + u + b * W;
                const Vec next = madd (forget, load (c), input * candidate);
                store (c, next);
                store (hidden + u + b * W, output * tanhOf (next));
            }
        }
    }

    float dot (const float* a, const float* b, int count) noexcept AURIVOX_AUDIO_THREAD
    {
        Vec sum = splat (0.0f);
        for (int i = 0; i < count; i += W)
            sum = madd (load (a + i), load (b + i), sum);

        // The lanes in pairs, halving: a short chain, in the same order every time.
        float lanes[W];
        store (lanes, sum);
        for (int width = W / 2; width > 0; width /= 2)
            for (int i = 0; i < width; ++i)
                lanes[i] += lanes[i + width];
        return lanes[0];
    }

    //==============================================================================
    /** RV vectors of rows by NC columns of the product, every sum in a register. Each output
        takes its start, then one multiply-add per term, tap by tap, input row by input row:
        the same steps whatever the tile's shape. */
    template <int RV, int NC>
    inline void productTile (const NamProduct& p, int r, int j) noexcept
    {
        Vec sums[(std::size_t) NC][(std::size_t) RV];

#pragma GCC unroll 16
        for (int c = 0; c < NC; ++c)
        {
            const long column = j + c;
            const float* out = p.out + column * p.outStride + r;

#pragma GCC unroll 16
            for (int v = 0; v < RV; ++v)
            {
                if (p.accumulate)
                {
                    sums[c][v] = load (out + v * W);
                    continue;
                }

                Vec start = p.bias != nullptr ? load (p.bias + r + v * W) : splat (0.0f);
                if (p.scale != nullptr)
                    start = madd (load (p.scale + r + v * W), splat (p.condition[column]), start);
                if (p.residual != nullptr)
                    start = start + load (p.residual + column * p.residualStride + r + v * W);
                sums[c][v] = start;
            }
        }

        const long tapWeights = (long) p.depth * p.rows;

        for (int t = 0; t < p.numTaps; ++t)
        {
            const float* x = p.taps[t] + (long) j * p.tapStride;
            const float* w = p.weights + t * tapWeights + r;

            for (int d = 0; d < p.depth; ++d, w += p.rows)
            {
                Vec weights[(std::size_t) RV];
#pragma GCC unroll 16
                for (int v = 0; v < RV; ++v)
                    weights[v] = load (w + v * W);

#pragma GCC unroll 16
                for (int c = 0; c < NC; ++c)
                {
                    const Vec s = splat (x[(long) c * p.tapStride + d]);
#pragma GCC unroll 16
                    for (int v = 0; v < RV; ++v)
                        sums[c][v] = madd (weights[v], s, sums[c][v]);
                }
            }
        }

#pragma GCC unroll 16
        for (int c = 0; c < NC; ++c)
        {
            float* out = p.out + (long) (j + c) * p.outStride + r;
#pragma GCC unroll 16
            for (int v = 0; v < RV; ++v)
                store (out + v * W, sums[c][v]);
        }
    }

    /** The columns left after the whole tiles, in one narrower tile. */
    template <int RV, int NC>
    inline void productTail (const NamProduct& p, int r, int j, int left) noexcept
    {
        if constexpr (NC > 0)
        {
            if (left == NC)
                productTile<RV, NC> (p, r, j);
            else
                productTail<RV, NC - 1> (p, r, j, left);
        }
    }

    template <int RV, int NC>
    inline void productColumns (const NamProduct& p, int r) noexcept
    {
        int j = 0;
        for (; j + NC <= p.numColumns; j += NC)
            productTile<RV, NC> (p, r, j);
        productTail<RV, NC - 1> (p, r, j, p.numColumns - j);
    }

    // Tiles that fit the sixteen vector registers: sums, one vector of weights per RV, and the
    // broadcast input.
    constexpr int wideTileColumns = W == 8 ? 6 : 4;
    constexpr int narrowTileColumns = 8;

    void product (const NamProduct& p) noexcept AURIVOX_AUDIO_THREAD
    {
        int r = 0;

        if (p.numColumns == 1)
        {
            // One column (an LSTM's step): tall tiles keep several independent sums in flight.
            for (; r + 4 * W <= p.rows; r += 4 * W)
                productTile<4, 1> (p, r, 0);
            for (; r + 2 * W <= p.rows; r += 2 * W)
                productTile<2, 1> (p, r, 0);
            for (; r < p.rows; r += W)
                productTile<1, 1> (p, r, 0);
            return;
        }

        for (; r + 2 * W <= p.rows; r += 2 * W)
            productColumns<2, wideTileColumns> (p, r);
        for (; r < p.rows; r += W)
            productColumns<1, narrowTileColumns> (p, r);
    }
}
