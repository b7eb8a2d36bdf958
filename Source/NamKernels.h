#pragma once

#include "ThreadRules.h"

/**
    The one matrix product the native .nam engine uses, written out so that its arithmetic is
    fixed: every output sums its terms in the same order (the output's starting value, then tap
    by tap, input row by input row) whatever the number of columns, so a model's output does not
    depend on how its input is cut into blocks, and nothing is allocated.

    Matrices are column-major floats. A weight matrix has `rows` rows, a multiple of namRowBlock
    (the engine pads its outputs with rows that stay zero), and numTaps * depth columns: column
    t * depth + c multiplies input row c of tap t.
*/
constexpr int namRowBlock = 8;

/** Rounds a row count up to a whole number of namRowBlock rows. */
constexpr int namPaddedRows (int rows) noexcept
{
    return (rows + namRowBlock - 1) / namRowBlock * namRowBlock;
}

/** out (rows x numColumns, column stride outStride) += weights x [tap 0; tap 1; ...], where
    tap t's column j is the `depth` floats at taps[t] + j * tapStride. The inputs and the output
    must not overlap. Audio thread: no allocation, no lock. */
void namAccumulateProduct (const float* weights, int rows, int depth,
                           const float* const* taps, int numTaps, int tapStride,
                           float* out, int outStride, int numColumns) noexcept AURIVOX_AUDIO_THREAD;
