#include "HighPassFilter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>

// The four-lane kernel: x86-64 builds whose baseline has two-lane double registers (SSE2), on
// compilers that can build one function for AVX and check the CPU at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && ! defined(__AVX__)
 #define AURIVOX_HIGH_PASS_FOUR_LANES 1
 #include <immintrin.h>
#else
 #define AURIVOX_HIGH_PASS_FOUR_LANES 0
#endif

namespace
{
    using Matrix = std::array<std::array<double, 2>, 2>;

    Matrix multiply (const Matrix& x, const Matrix& y) noexcept
    {
        Matrix result {};
        for (size_t i = 0; i < 2; ++i)
            for (size_t j = 0; j < 2; ++j)
                result[i][j] = x[i][0] * y[0][j] + x[i][1] * y[1][j];
        return result;
    }

    bool cpuHasFourLaneRegisters() noexcept
    {
#if AURIVOX_HIGH_PASS_FOUR_LANES
        __builtin_cpu_init();                    // may run before the runtime's own start-up code (a static's constructor)
        return __builtin_cpu_supports ("avx");   // the CPU's and the operating system's support
#else
        return false;
#endif
    }

#if AURIVOX_HIGH_PASS_FOUR_LANES
    using FourLaneRows = std::array<std::array<double, 4>, 6>;

    /** Audio thread. The two-lane loop in HighPassFilter::process(), with the step's four outputs
        in one register and the next state in the lower half of another (its upper half repeats
        it): every output and state value gets the same multiplies and adds, in the same order,
        as there, and no fused multiply-adds, which would round differently. The first two
        outputs weigh only the first two inputs: the blend takes their sums from before the last
        two inputs are added, as adding a zero weight's product could turn a -0 into +0.

        The inputs are converted to doubles a chunk at a time on the stack, so that each is
        broadcast to a register by a load rather than by the shuffles the loop's state needs.
        Returns how many samples it filtered: whole steps of four. */
    __attribute__ ((target ("avx"))) int processFourLanes (const FourLaneRows& outputRows, const FourLaneRows& stateRows,
                                                           double& state1, double& state2, float* samples,
                                                           int numSamples) noexcept
    {
        // Loaded here, not by a lambda (a lambda would not be built for AVX), and without assuming
        // alignment: the filter lives wherever its owner was allocated.
        const __m256d o0 = _mm256_loadu_pd (outputRows[0].data()), o1 = _mm256_loadu_pd (outputRows[1].data());
        const __m256d o2 = _mm256_loadu_pd (outputRows[2].data()), o3 = _mm256_loadu_pd (outputRows[3].data());
        const __m256d oS1 = _mm256_loadu_pd (outputRows[4].data()), oS2 = _mm256_loadu_pd (outputRows[5].data());
        const __m256d n0 = _mm256_loadu_pd (stateRows[0].data()), n1 = _mm256_loadu_pd (stateRows[1].data());
        const __m256d n2 = _mm256_loadu_pd (stateRows[2].data()), n3 = _mm256_loadu_pd (stateRows[3].data());
        const __m256d nS1 = _mm256_loadu_pd (stateRows[4].data()), nS2 = _mm256_loadu_pd (stateRows[5].data());

        __m256d s1 = _mm256_set1_pd (state1), s2 = _mm256_set1_pd (state2);
        constexpr int chunk = 64;
        alignas (32) double x[chunk];
        const auto whole = numSamples - numSamples % 4;

        for (int start = 0; start < whole; start += chunk)
        {
            const auto count = std::min (chunk, whole - start);
            float* const block = samples + start;

            for (int k = 0; k < count; k += 4)
                _mm256_store_pd (x + k, _mm256_cvtps_pd (_mm_loadu_ps (block + k)));

            for (int k = 0; k < count; k += 4)
            {
                const __m256d x0 = _mm256_broadcast_sd (x + k), x1 = _mm256_broadcast_sd (x + k + 1);
                const __m256d x2 = _mm256_broadcast_sd (x + k + 2), x3 = _mm256_broadcast_sd (x + k + 3);

                const __m256d firstTwo = _mm256_add_pd (_mm256_mul_pd (o0, x0), _mm256_mul_pd (o1, x1));
                const __m256d allFour = _mm256_add_pd (_mm256_add_pd (firstTwo, _mm256_mul_pd (o2, x2)), _mm256_mul_pd (o3, x3));
                const __m256d ofInputs = _mm256_blend_pd (firstTwo, allFour, 0b1100);
                const __m256d outputs = _mm256_add_pd (ofInputs, _mm256_add_pd (_mm256_mul_pd (oS1, s1), _mm256_mul_pd (oS2, s2)));
                _mm_storeu_ps (block + k, _mm256_cvtpd_ps (outputs));

                const __m256d nextOfInputs = _mm256_add_pd (_mm256_add_pd (_mm256_add_pd (_mm256_mul_pd (n0, x0), _mm256_mul_pd (n1, x1)),
                                                                           _mm256_mul_pd (n2, x2)),
                                                            _mm256_mul_pd (n3, x3));
                const __m256d next = _mm256_add_pd (nextOfInputs, _mm256_add_pd (_mm256_mul_pd (nS1, s1), _mm256_mul_pd (nS2, s2)));
                s1 = _mm256_permute_pd (next, 0b0000);   // lanes 0 and 2 everywhere
                s2 = _mm256_permute_pd (next, 0b1111);   // lanes 1 and 3
            }
        }

        state1 = _mm256_cvtsd_f64 (s1);
        state2 = _mm256_cvtsd_f64 (s2);
        return whole;
    }
#endif
}

HighPassFilter::HighPassFilter (Registers registers)
    : useWideRegisters (registers == Registers::widest && cpuHasFourLaneRegisters())
{
    for (auto* weights : { &outputWeights[0], &outputWeights[1], &stateWeights })
    {
        weights->ofState1 = Register::expand (0.0);
        weights->ofState2 = Register::expand (0.0);
        weights->ofInput.fill (Register::expand (0.0));
    }
}

void HighPassFilter::setCoefficients (const juce::dsp::IIR::Coefficients<double>& coefficients)
{
    jassert (coefficients.getFilterOrder() == 2);
    const auto* c = coefficients.getRawCoefficients();
    const auto b0 = c[0], a1 = c[3], a2 = c[4];

    // Transposed direct form II, with state (s1, s2):
    //   y = b0 x + s1,  s1' = b1 x - a1 y + s2,  s2' = b2 x - a2 y.
    // Putting y into the state's equations gives s' = A s + B x and y = C s + D x with:
    const Matrix A { { { -a1, 1.0 }, { -a2, 0.0 } } };
    const std::array<double, 2> B { c[1] - a1 * b0, c[2] - a2 * b0 };

    a11 = A[0][0];
    a12 = A[0][1];
    a21 = A[1][0];
    a22 = A[1][1];
    b1 = B[0];
    b2 = B[1];
    d = b0;

    // Powers of A: over a step, output k is C A^k s + sum over j < k of C A^(k-1-j) B x_j + D x_k,
    // and the next state is A^step s + sum over j of A^(step-1-j) B x_j (C picks s1).
    std::array<Matrix, step + 1> power;
    power[0] = { { { 1.0, 0.0 }, { 0.0, 1.0 } } };
    for (size_t k = 1; k < power.size(); ++k)
        power[k] = multiply (A, power[k - 1]);

    const auto impulse = [&] (int k, int j) {
        if (j > k)
            return 0.0;
        if (j == k)
            return b0;
        const auto& p = power[(size_t) (k - 1 - j)];
        return p[0][0] * B[0] + p[0][1] * B[1];
    };

    for (int half = 0; half < 2; ++half)
    {
        auto& weights = outputWeights[(size_t) half];

        for (int lane = 0; lane < lanes; ++lane)
        {
            const auto k = half * lanes + lane;
            weights.ofState1.set ((size_t) lane, power[(size_t) k][0][0]);
            weights.ofState2.set ((size_t) lane, power[(size_t) k][0][1]);

            for (int j = 0; j < step; ++j)
                weights.ofInput[(size_t) j].set ((size_t) lane, impulse (k, j));
        }
    }

    const auto& last = power[(size_t) step];
    stateWeights.ofState1 = Register::expand (0.0);
    stateWeights.ofState2 = Register::expand (0.0);

    for (size_t row = 0; row < 2; ++row)
    {
        stateWeights.ofState1.set (row, last[row][0]);
        stateWeights.ofState2.set (row, last[row][1]);

        for (int j = 0; j < step; ++j)
        {
            const auto& p = power[(size_t) (step - 1 - j)];
            stateWeights.ofInput[(size_t) j].set (row, p[row][0] * B[0] + p[row][1] * B[1]);
        }
    }

    if (useWideRegisters)
    {
        for (size_t row = 0; row < wideWeights.ofOutputs.size(); ++row)
        {
            const auto weightOf = [row] (const Weights& weights, size_t lane) {
                if (row < (size_t) step)
                    return weights.ofInput[row].get (lane);
                return (row == (size_t) step ? weights.ofState1 : weights.ofState2).get (lane);
            };

            for (size_t lane = 0; lane < 4; ++lane)
                wideWeights.ofOutputs[row][lane] = weightOf (outputWeights[lane / 2], lane % 2);
            for (size_t lane = 0; lane < 4; ++lane)
                wideWeights.ofState[row][lane] = weightOf (stateWeights, lane % 2);
        }
    }

    reset();
}

void HighPassFilter::reset() noexcept AURIVOX_AUDIO_THREAD
{
    state1 = 0.0;
    state2 = 0.0;
}

void HighPassFilter::process (float* samples, int numSamples) noexcept AURIVOX_AUDIO_THREAD
{
    // Audio thread. Each step's inputs weigh in first, and the state last, so that the chain
    // from one step's state to the next is a single multiply and add. An output depends on no
    // later input: the first half of the step's outputs weighs only the first half of its inputs.
    const auto weigh = [] (const Weights& weights, const std::array<Register, (size_t) step>& x,
                           Register s1, Register s2, auto inputs) noexcept {
        auto sum = weights.ofInput[0] * x[0];
        for (size_t j = 1; j < (size_t) decltype (inputs)::value; ++j)
            sum += weights.ofInput[j] * x[j];
        return sum + (weights.ofState1 * s1 + weights.ofState2 * s2);
    };
    const std::integral_constant<int, lanes> firstHalf;
    const std::integral_constant<int, step> all;

    int i = 0;

#if AURIVOX_HIGH_PASS_FOUR_LANES
    static_assert (step == 4, "two-lane registers: steps of four samples, as the four-lane kernel takes them");
    if (useWideRegisters)
        i = processFourLanes (wideWeights.ofOutputs, wideWeights.ofState, state1, state2, samples, numSamples);
#endif

    for (; i + step <= numSamples; i += step)
    {
        std::array<Register, (size_t) step> x;
        for (size_t j = 0; j < (size_t) step; ++j)
            x[j] = Register::expand ((double) samples[(size_t) i + j]);

        const auto s1 = Register::expand (state1);
        const auto s2 = Register::expand (state2);
        const auto first = weigh (outputWeights[0], x, s1, s2, firstHalf);
        const auto second = weigh (outputWeights[1], x, s1, s2, all);
        const auto next = weigh (stateWeights, x, s1, s2, all);

        for (size_t lane = 0; lane < (size_t) lanes; ++lane)
        {
            samples[(size_t) i + lane] = (float) first.get (lane);
            samples[(size_t) i + (size_t) lanes + lane] = (float) second.get (lane);
        }

        state1 = next.get (0);
        state2 = next.get (1);
    }

    for (; i < numSamples; ++i)
    {
        const double x = samples[i];
        samples[i] = (float) (state1 + d * x);
        const auto next1 = a11 * state1 + a12 * state2 + b1 * x;
        state2 = a21 * state1 + a22 * state2 + b2 * x;
        state1 = next1;
    }

    // Finite input can still overflow: a float output beyond range, or a state gone infinite.
    auto overflowed = 0;
    for (int k = 0; k < numSamples; ++k)
        overflowed += ! (std::abs (samples[k]) <= FLT_MAX);

    if (overflowed == 0 && std::isfinite (state1) && std::isfinite (state2))
        return;

    for (int k = 0; k < numSamples; ++k)
        if (! std::isfinite (samples[k]))
            samples[k] = 0.0f;

    reset();
}
