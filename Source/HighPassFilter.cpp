#include "HighPassFilter.h"

#include <cfloat>
#include <cmath>
#include <type_traits>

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
}

HighPassFilter::HighPassFilter()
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
