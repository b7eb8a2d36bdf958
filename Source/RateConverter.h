#pragma once

#include "ThreadRules.h"

#include <cstdint>
#include <memory>
#include <vector>

/**
    Converts a stream of audio from one sample rate to another whose ratio is a fraction of
    small enough integers (any two of the usual rates: 44.1, 48, 88.2, 96 kHz ...), for the model
    stage when a model was made for another rate than the session's.

    A polyphase FIR: a windowed-sinc low-pass (Kaiser window) at the common multiple of the two
    rates, evaluated only at the output's instants. Passband flat to 20 kHz (at rates of
    44.1 kHz and above; 0.45 of the lower rate below that) within 0.001 dB; attenuation 100 dB
    from where an alias would reach back into that band. Linear phase, so every frequency is
    delayed alike.

    The output is time-aligned with the input: output sample k is the band-limited input at
    time k / outputRate, with the first input sample at time 0. The filter's look-ahead shows
    as the output trailing the input: a call returns only the output samples whose inputs have
    all arrived, so the count per call varies by one or two around the rates' ratio, and the
    output stream trails the input by at most getMaxTrailSamples().

    The dot products run with AVX2 and FMA where the processor has them (SSE otherwise), the
    choice made once per process; the two channels of a stereo stream share each load of the
    coefficients.

    process and reset neither allocate nor lock; the constructor allocates and designs the filter.
    One thread at a time.
*/
class RateConverter
{
public:
    /** For blocks of at most maxInputBlock samples of numChannels channels. */
    RateConverter (int inputRate, int outputRate, int maxInputBlock, int numChannels);
    ~RateConverter();

    int getInputRate() const noexcept { return inputRate; }
    int getOutputRate() const noexcept { return outputRate; }
    int getMaxInputBlock() const noexcept { return maxInputBlock; }

    /** The most output samples a call with numInput samples can return. */
    int maxOutputFor (int numInput) const noexcept;

    /** Output samples (at the output rate) by which the output stream can trail the input
        stream after a call: the filter's look-ahead and the sample that is not yet complete. */
    int getMaxTrailSamples() const noexcept;

    /** Converts numInput (≤ getMaxInputBlock()) samples of each channel and writes the output
        samples completed by them, as many as it returns, to each channel of `output`. */
    int process (const float* const* input, int numInput, float* const* output) noexcept AURIVOX_AUDIO_THREAD;

    /** Back to the start of a stream: silence before it, time 0 at the next input sample. */
    void reset() noexcept;

    /** The passband edge and the stopband edge (Hz) a converter between these rates uses. */
    static double passbandEdge (int inputRate, int outputRate) noexcept;
    static double stopbandEdge (int inputRate, int outputRate) noexcept;

    /** The attenuation the filter is designed for, in dB. */
    static constexpr double stopbandAttenuationDb = 100.0;

private:
    void design();

    const int inputRate, outputRate, maxInputBlock, numChannels;
    int upFactor = 1, downFactor = 1;   // outputRate / inputRate = upFactor / downFactor, reduced

    /** Taps per phase, rounded up to a multiple of 8 (zero taps at the oldest end). */
    int tapsPerPhase = 0;
    int centre = 0;   // the filter's centre, in samples at the common rate

    /** upFactor rows of tapsPerPhase coefficients, each in the order of the input samples it
        weighs, oldest first: row p serves the outputs whose instant lies p samples of the
        common rate past an input sample. */
    std::vector<float> coefficients;

    /** Per channel: the last tapsPerPhase - 1 input samples, then room for a block. */
    std::vector<std::vector<float>> history;

    /** Where the next output sample lies: its newest input sample, counted from the first
        input sample of the stream, and its phase. */
    std::int64_t nextNewestInput = 0;
    int nextPhase = 0;
    std::int64_t inputsSeen = 0;   // input samples given since the reset
};
