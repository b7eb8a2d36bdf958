#include "NamKernels.h"

#include <cstring>

namespace
{
    // Four floats in one vector register (SSE on x86-64, NEON on ARM): GCC's and clang's vector
    // extension, so that the compiler neither reorders the sums nor needs a newer instruction
    // set than the plug-in's baseline.
    typedef float Float4 __attribute__ ((vector_size (16)));

    inline Float4 load (const float* p) noexcept
    {
        Float4 v;
        std::memcpy (&v, p, sizeof (v));
        return v;
    }

    inline void store (float* p, Float4 v) noexcept
    {
        std::memcpy (p, &v, sizeof (v));
    }
}

void namAccumulateProduct (const float* weights, int rows, int depth,
                           const float* const* taps, int numTaps, int tapStride,
                           float* out, int outStride, int numColumns) noexcept AURIVOX_AUDIO_THREAD
{
    // Eight output rows by four columns at a time: eight registers of sums, two of weights and
    // one broadcast input, within the sixteen x86-64 has. The columns left over go one at a time
    // through the same operations in the same order.
    const auto tapWeights = (long) depth * rows;

    for (int r = 0; r < rows; r += namRowBlock)
    {
        int j = 0;

        for (; j + 4 <= numColumns; j += 4)
        {
            float* o0 = out + (long) j * outStride + r;
            float* o1 = o0 + outStride;
            float* o2 = o1 + outStride;
            float* o3 = o2 + outStride;

            Float4 a0 = load (o0), b0 = load (o0 + 4);
            Float4 a1 = load (o1), b1 = load (o1 + 4);
            Float4 a2 = load (o2), b2 = load (o2 + 4);
            Float4 a3 = load (o3), b3 = load (o3 + 4);

            for (int t = 0; t < numTaps; ++t)
            {
                const float* x0 = taps[t] + (long) j * tapStride;
                const float* x1 = x0 + tapStride;
                const float* x2 = x1 + tapStride;
                const float* x3 = x2 + tapStride;
                const float* w = weights + t * tapWeights + r;

                for (int c = 0; c < depth; ++c, w += rows)
                {
                    const Float4 wa = load (w), wb = load (w + 4);
                    const float s0 = x0[c], s1 = x1[c], s2 = x2[c], s3 = x3[c];
                    a0 += wa * s0;
                    b0 += wb * s0;
                    a1 += wa * s1;
                    b1 += wb * s1;
                    a2 += wa * s2;
                    b2 += wb * s2;
                    a3 += wa * s3;
                    b3 += wb * s3;
                }
            }

            store (o0, a0);
            store (o0 + 4, b0);
            store (o1, a1);
            store (o1 + 4, b1);
            store (o2, a2);
            store (o2 + 4, b2);
            store (o3, a3);
            store (o3 + 4, b3);
        }

        for (; j < numColumns; ++j)
        {
            float* o = out + (long) j * outStride + r;
            Float4 a = load (o), b = load (o + 4);

            for (int t = 0; t < numTaps; ++t)
            {
                const float* x = taps[t] + (long) j * tapStride;
                const float* w = weights + t * tapWeights + r;

                for (int c = 0; c < depth; ++c, w += rows)
                {
                    const float s = x[c];
                    a += load (w) * s;
                    b += load (w + 4) * s;
                }
            }

            store (o, a);
            store (o + 4, b);
        }
    }
}
