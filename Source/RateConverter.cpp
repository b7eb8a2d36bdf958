#include "RateConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#if defined(__SSE2__) || defined(_M_X64)
 #include <immintrin.h>
 #define AURIVOX_RATE_CONVERTER_SSE 1
#endif

#if AURIVOX_RATE_CONVERTER_SSE && defined(__GNUC__)
// AVX2 with FMA where the processor has it, chosen once at run time (the build targets the
// x86-64 baseline).
 #define AURIVOX_RATE_CONVERTER_AVX2 1
#endif

namespace
{
    // Zeroth-order modified Bessel function of the first kind, by its power series (converges
    // quickly for the window's arguments, below 15).
    double besselI0 (double x)
    {
        double sum = 1.0, term = 1.0;
        const auto quarterSquare = x * x / 4.0;

        for (int k = 1; k < 200 && term > sum * 1.0e-17; ++k)
        {
            term *= quarterSquare / ((double) k * (double) k);
            sum += term;
        }

        return sum;
    }

    double sinc (double x)
    {
        if (std::abs (x) < 1.0e-12)
            return 1.0;

        const auto pix = 3.14159265358979323846 * x;
        return std::sin (pix) / pix;
    }

    // The dot products of one row of coefficients with one or two channels' inputs; n is a
    // multiple of 8. Two channels share each load of the coefficients.
    using DotOne = float (*) (const float* coefficients, const float* a, int n) noexcept;
    using DotTwo = void (*) (const float* coefficients, const float* a, const float* b, int n, float& outA, float& outB) noexcept;

#if AURIVOX_RATE_CONVERTER_SSE
    float sum (__m128 v) noexcept
    {
        alignas (16) float lanes[4];
        _mm_store_ps (lanes, v);
        return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }

    float dotOneSse (const float* c, const float* a, int n) noexcept AURIVOX_AUDIO_THREAD
    {
        auto s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
        for (int i = 0; i < n; i += 8)
        {
            s0 = _mm_add_ps (s0, _mm_mul_ps (_mm_loadu_ps (c + i), _mm_loadu_ps (a + i)));
            s1 = _mm_add_ps (s1, _mm_mul_ps (_mm_loadu_ps (c + i + 4), _mm_loadu_ps (a + i + 4)));
        }
        return sum (_mm_add_ps (s0, s1));
    }

    void dotTwoSse (const float* c, const float* a, const float* b, int n, float& outA, float& outB) noexcept AURIVOX_AUDIO_THREAD
    {
        auto a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), b0 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
        for (int i = 0; i < n; i += 8)
        {
            const auto c0 = _mm_loadu_ps (c + i), c1 = _mm_loadu_ps (c + i + 4);
            a0 = _mm_add_ps (a0, _mm_mul_ps (c0, _mm_loadu_ps (a + i)));
            a1 = _mm_add_ps (a1, _mm_mul_ps (c1, _mm_loadu_ps (a + i + 4)));
            b0 = _mm_add_ps (b0, _mm_mul_ps (c0, _mm_loadu_ps (b + i)));
            b1 = _mm_add_ps (b1, _mm_mul_ps (c1, _mm_loadu_ps (b + i + 4)));
        }
        outA = sum (_mm_add_ps (a0, a1));
        outB = sum (_mm_add_ps (b0, b1));
    }
#else
    float dotOneSse (const float* c, const float* a, int n) noexcept AURIVOX_AUDIO_THREAD
    {
        float s[8] = {};
        for (int i = 0; i < n; i += 8)
            for (int lane = 0; lane < 8; ++lane)
                s[lane] += c[i + lane] * a[i + lane];
        return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    }

    void dotTwoSse (const float* c, const float* a, const float* b, int n, float& outA, float& outB) noexcept AURIVOX_AUDIO_THREAD
    {
        outA = dotOneSse (c, a, n);
        outB = dotOneSse (c, b, n);
    }
#endif

#if AURIVOX_RATE_CONVERTER_AVX2
    __attribute__ ((target ("avx2,fma"))) float sum256 (__m256 v) noexcept
    {
        return sum (_mm_add_ps (_mm256_castps256_ps128 (v), _mm256_extractf128_ps (v, 1)));
    }

    __attribute__ ((target ("avx2,fma"))) float dotOneAvx2 (const float* c, const float* a, int n) noexcept AURIVOX_AUDIO_THREAD
    {
        auto s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
        int i = 0;
        for (; i + 16 <= n; i += 16)
        {
            s0 = _mm256_fmadd_ps (_mm256_loadu_ps (c + i), _mm256_loadu_ps (a + i), s0);
            s1 = _mm256_fmadd_ps (_mm256_loadu_ps (c + i + 8), _mm256_loadu_ps (a + i + 8), s1);
        }
        if (i < n)
            s0 = _mm256_fmadd_ps (_mm256_loadu_ps (c + i), _mm256_loadu_ps (a + i), s0);
        return sum256 (_mm256_add_ps (s0, s1));
    }

    __attribute__ ((target ("avx2,fma"))) void dotTwoAvx2 (const float* c, const float* a, const float* b, int n, float& outA,
                                                           float& outB) noexcept AURIVOX_AUDIO_THREAD
    {
        auto a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
        int i = 0;
        for (; i + 16 <= n; i += 16)
        {
            const auto c0 = _mm256_loadu_ps (c + i), c1 = _mm256_loadu_ps (c + i + 8);
            a0 = _mm256_fmadd_ps (c0, _mm256_loadu_ps (a + i), a0);
            a1 = _mm256_fmadd_ps (c1, _mm256_loadu_ps (a + i + 8), a1);
            b0 = _mm256_fmadd_ps (c0, _mm256_loadu_ps (b + i), b0);
            b1 = _mm256_fmadd_ps (c1, _mm256_loadu_ps (b + i + 8), b1);
        }
        if (i < n)
        {
            const auto c0 = _mm256_loadu_ps (c + i);
            a0 = _mm256_fmadd_ps (c0, _mm256_loadu_ps (a + i), a0);
            b0 = _mm256_fmadd_ps (c0, _mm256_loadu_ps (b + i), b0);
        }
        outA = sum256 (_mm256_add_ps (a0, a1));
        outB = sum256 (_mm256_add_ps (b0, b1));
    }

    bool hasAvx2AndFma() noexcept
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    }
#endif

    struct DotKernels
    {
        DotOne one;
        DotTwo two;
    };

    const DotKernels& dotKernels() noexcept
    {
        // Chosen once per process: every converter rounds the same way.
        static const DotKernels kernels = [] {
#if AURIVOX_RATE_CONVERTER_AVX2
            if (hasAvx2AndFma())
                return DotKernels { dotOneAvx2, dotTwoAvx2 };
#endif
            return DotKernels { dotOneSse, dotTwoSse };
        }();
        return kernels;
    }
}

//==============================================================================
double RateConverter::passbandEdge (int inputRate, int outputRate) noexcept
{
    // All of the audible band at 44.1 kHz and above; at lower rates, 90 % of what the rate holds.
    const auto lower = (double) std::min (inputRate, outputRate);
    return lower >= 44100.0 ? 20000.0 : 0.45 * lower;
}

double RateConverter::stopbandEdge (int inputRate, int outputRate) noexcept
{
    // Anything above the lower rate's Nyquist frequency folds back about it: from here on it
    // would land below the passband's edge, so here the filter must have closed.
    return (double) std::min (inputRate, outputRate) - passbandEdge (inputRate, outputRate);
}

RateConverter::RateConverter (int in, int out, int maxBlock, int channels)
    : inputRate (in), outputRate (out), maxInputBlock (maxBlock), numChannels (channels)
{
    if (inputRate <= 0 || outputRate <= 0 || maxInputBlock <= 0 || numChannels <= 0)
        throw std::invalid_argument ("a rate converter needs positive rates, block size and channel count");

    const auto divisor = std::gcd (inputRate, outputRate);
    upFactor = outputRate / divisor;
    downFactor = inputRate / divisor;

    // The filter runs at the common multiple of the two rates: its table holds upFactor rows.
    // Rates whose ratio needs a large numerator (say 44,100 against 44,101) would need a table
    // of megabytes; no sample rate a host uses comes near that.
    if (upFactor > 4096)
        throw std::invalid_argument ("cannot convert between " + std::to_string (inputRate) + " Hz and "
                                     + std::to_string (outputRate) + " Hz: their ratio is too fine");

    design();
    reset();
}

RateConverter::~RateConverter() = default;

void RateConverter::design()
{
    const auto commonRate = (double) upFactor * (double) inputRate;
    const auto pass = passbandEdge (inputRate, outputRate);
    const auto stop = stopbandEdge (inputRate, outputRate);
    const auto cutoff = 0.5 * (pass + stop);

    // Kaiser's estimates for a window that gives the attenuation over the transition band.
    const auto attenuation = stopbandAttenuationDb;
    const auto beta = 0.1102 * (attenuation - 8.7);
    const auto transition = 2.0 * 3.14159265358979323846 * (stop - pass) / commonRate;
    centre = (int) std::ceil ((attenuation - 7.95) / (2.285 * transition) / 2.0);

    const auto length = 2 * centre + 1;
    tapsPerPhase = (length - 1) / upFactor + 1;
    tapsPerPhase = (tapsPerPhase + 7) / 8 * 8;

    const auto windowNorm = besselI0 (beta);
    const auto tap = [&] (int t) {
        if (t < 0 || t >= length)
            return 0.0;

        const auto offset = (double) (t - centre);
        const auto ratio = offset / (double) centre;
        const auto window = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - ratio * ratio))) / windowNorm;
        return 2.0 * cutoff / commonRate * sinc (2.0 * cutoff * offset / commonRate) * window;
    };

    coefficients.assign ((size_t) upFactor * (size_t) tapsPerPhase, 0.0f);

    for (int phase = 0; phase < upFactor; ++phase)
    {
        // Row `phase`, oldest input first: the input j samples before the newest is weighed by
        // the tap phase + j * upFactor. Each row is scaled to a gain of exactly 1 at DC, so that
        // no phase lets a constant through louder than another.
        std::vector<double> row ((size_t) tapsPerPhase);
        double sum = 0.0;

        for (int j = 0; j < tapsPerPhase; ++j)
        {
            row[(size_t) (tapsPerPhase - 1 - j)] = tap (phase + j * upFactor);
            sum += row[(size_t) (tapsPerPhase - 1 - j)];
        }

        for (int q = 0; q < tapsPerPhase; ++q)
            coefficients[(size_t) (phase * tapsPerPhase + q)] = (float) (row[(size_t) q] / sum);
    }

    history.assign ((size_t) numChannels, std::vector<float> ((size_t) (tapsPerPhase - 1 + maxInputBlock), 0.0f));
}

void RateConverter::reset() noexcept
{
    for (auto& channel : history)
        std::fill (channel.begin(), channel.end(), 0.0f);

    inputsSeen = 0;
    nextNewestInput = centre / upFactor;
    nextPhase = centre % upFactor;
}

int RateConverter::maxOutputFor (int numInput) const noexcept
{
    // The output instants that fall within numInput input periods, plus one for the edges.
    return (int) (((std::int64_t) numInput * upFactor + downFactor - 1) / downFactor) + 1;
}

int RateConverter::getMaxTrailSamples() const noexcept
{
    // An output sample waits for the input up to `centre` samples of the common rate past its
    // instant, and for the input sample that completes it.
    return (int) ((centre + upFactor + downFactor - 1) / downFactor) + 1;
}

int RateConverter::process (const float* const* input, int numInput, float* const* output) noexcept AURIVOX_AUDIO_THREAD
{
    numInput = std::clamp (numInput, 0, maxInputBlock);
    const auto kept = tapsPerPhase - 1;

    for (int channel = 0; channel < numChannels; ++channel)
        std::memcpy (history[(size_t) channel].data() + kept, input[channel], sizeof (float) * (size_t) numInput);

    // history[c][i] holds the input sample inputsSeen - kept + i.
    const auto lastInput = inputsSeen + numInput - 1;
    const auto& kernels = dotKernels();
    int produced = 0;

    while (nextNewestInput <= lastInput)
    {
        const auto* row = coefficients.data() + (size_t) nextPhase * (size_t) tapsPerPhase;
        const auto start = (size_t) (nextNewestInput - inputsSeen);   // the oldest input it weighs

        int channel = 0;
        for (; channel + 1 < numChannels; channel += 2)
            kernels.two (row, history[(size_t) channel].data() + start, history[(size_t) channel + 1].data() + start, tapsPerPhase,
                         output[channel][produced], output[channel + 1][produced]);
        if (channel < numChannels)
            output[channel][produced] = kernels.one (row, history[(size_t) channel].data() + start, tapsPerPhase);

        ++produced;
        nextPhase += downFactor;
        nextNewestInput += nextPhase / upFactor;
        nextPhase %= upFactor;
    }

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* samples = history[(size_t) channel].data();
        std::memmove (samples, samples + numInput, sizeof (float) * (size_t) kept);
    }

    inputsSeen += numInput;
    return produced;
}
