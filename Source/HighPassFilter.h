#pragma once

#include "ThreadRules.h"

#include <juce_dsp/juce_dsp.h>

#include <array>

/**
    The wet signal's high-pass for one channel: a biquad run in double precision, several samples
    per step.

    At 10 Hz and Q 10 the poles sit so close to 1 that a float state's rounding comes out as
    low-frequency noise around -55 dBFS, so the state is kept in doubles. Run a sample at a time,
    a biquad is one long chain of dependent multiplies and adds; here the same filter is written
    in state-space form and advanced a whole step of samples at once: the step's outputs and the
    next state are sums of products of the state and the step's inputs with precomputed
    matrices, which the SIMD registers evaluate side by side. The result is the biquad's own (in
    transposed direct form II), up to the rounding of a double.

    Where the CPU has four-lane registers (AVX), a step's four outputs are weighed in one
    register instead of two: the same multiplies and adds in the same order, without fused
    multiply-adds, so both ways give the same samples bit for bit and a render does not depend
    on the CPU it ran on.

    Coefficients are set while no block runs (prepareToPlay); process() and reset() belong to the
    audio thread. Nothing here allocates.
*/
class HighPassFilter
{
public:
    /** Which registers process() may use: only the portable two-lane ones, or the widest the CPU has. */
    enum class Registers
    {
        portable,
        widest
    };

    explicit HighPassFilter (Registers registers = Registers::widest);

    /** True when process() weighs a step's outputs in four-lane registers. */
    bool usesWideRegisters() const noexcept { return useWideRegisters; }

    /** The normalised biquad b0, b1, b2, a1, a2 (as JUCE's IIR::Coefficients stores it). Not on the audio thread. */
    void setCoefficients (const juce::dsp::IIR::Coefficients<double>& coefficients);

    /** Filters a block of finite samples in place. Finite input can still overflow the filter:
        then the samples that came out infinite are silence and the state starts again from rest,
        as an infinity must never be carried into later blocks. */
    void process (float* samples, int numSamples) noexcept AURIVOX_AUDIO_THREAD;

    /** Back to rest (a new stream). */
    void reset() noexcept AURIVOX_AUDIO_THREAD;

private:
    using Register = juce::dsp::SIMDRegister<double>;
    static constexpr int lanes = (int) Register::SIMDNumElements;

    /** Samples per step: two registers of outputs. */
    static constexpr int step = 2 * lanes;

    // One sample at a time (the remainder of a block): s' = a s + b x, y = s1 + d x.
    double a11 = 0, a12 = 0, a21 = 0, a22 = 0, b1 = 0, b2 = 0, d = 0;

    // A whole step: the outputs' and the next state's weights of the state's two values and of
    // each input, laid out as registers (lane k of an output register is output k of its half;
    // lanes 0 and 1 of a state register are the state's two values).
    struct Weights
    {
        Register ofState1, ofState2;
        std::array<Register, (size_t) step> ofInput;
    };

    std::array<Weights, 2> outputWeights;   // first and second half of the step's outputs
    Weights stateWeights;

    /** The same weights as plain numbers, for four-lane registers: lane k of an output row
        weighs output k; lanes 0 and 1 of a state row make the next state, and lanes 2 and 3
        repeat them. Rows 0 to step - 1 are the inputs', the last two the state's two values. */
    struct WideWeights
    {
        std::array<std::array<double, 4>, (size_t) step + 2> ofOutputs;
        std::array<std::array<double, 4>, (size_t) step + 2> ofState;
    };

    WideWeights wideWeights {};
    bool useWideRegisters = false;

    double state1 = 0, state2 = 0;
};
