#pragma once

#include "NamActivation.h"
#include "ThreadRules.h"

/**
    The arithmetic of the native .nam engine, in one set of kernels per instruction set: the
    baseline every x86-64 runs (SSE2, four floats a vector, no fused multiply-add) and, where the
    processor has them, AVX2 with FMA (eight floats, a multiply and an add in one rounding).

    A model takes its set when it is created and keeps it, and so do its instances: the two sets
    round differently, so a model's output would otherwise depend on which set ran which block.
    Within a set, every output is computed by one fixed sequence of operations whatever the
    number of columns in the block and wherever the output lies in it (tail columns go through
    the same steps as whole tiles; activations treat a partial vector as a whole one), so a
    model's output does not depend on how its input is cut into blocks.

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

/** out (rows x numColumns, column stride outStride) = start + weights x [tap 0; tap 1; ...],
    where tap t's column j is the `depth` floats at taps[t] + j * tapStride. The start of
    output (r, j) is, when `accumulate`, the value already there; otherwise
    bias[r] + scale[r] * condition[j] + residual[r + j * residualStride], each term present when
    its pointer is. The inputs and the output must not overlap. */
struct NamProduct
{
    const float* weights = nullptr;
    int rows = 0;
    int depth = 0;
    const float* const* taps = nullptr;
    int numTaps = 1;
    int tapStride = 0;
    float* out = nullptr;
    int outStride = 0;
    int numColumns = 0;

    bool accumulate = false;
    const float* bias = nullptr;
    const float* scale = nullptr;
    const float* condition = nullptr;
    const float* residual = nullptr;
    int residualStride = 0;
};

/** One instruction set's kernels. Audio thread: none allocates or locks. */
struct NamKernels
{
    const char* name;

    void (*product) (const NamProduct& product) noexcept AURIVOX_AUDIO_THREAD;

    /** An activation in place over `count` contiguous floats. */
    void (*activate) (NamActivation activation, float* data, int count) noexcept AURIVOX_AUDIO_THREAD;

    /** A WaveNet layer's activation over n columns of `rows` (a multiple of namRowBlock) rows,
        column j at z + j * zStride, in place; when gated, times the logistic of the `rows`
        rows that follow in each column. Each activated column is added to the head's
        accumulator column at head + j * rows. */
    void (*activateLayer) (NamActivation activation, bool gated, float* z, int zStride, int rows, int n,
                           float* head) noexcept AURIVOX_AUDIO_THREAD;

    /** One sample through an LSTM layer of `units` units (a multiple of namRowBlock; the
        padding units stay zero): the gates [4 units x depth] x inputAndHidden plus bias, the
        units in groups of namRowBlock, each group's rows i, f, o, g; then the cell (updated in
        place) and the new hidden state, written to `hidden` (not inputAndHidden, which the
        product is still reading). */
    void (*lstmLayer) (const float* weights, const float* bias, const float* inputAndHidden, int depth, float* cell, float* hidden,
                       int units) noexcept AURIVOX_AUDIO_THREAD;

    /** The sum of a[i] * b[i] over `count` floats, a multiple of namRowBlock. */
    float (*dot) (const float* a, const float* b, int count) noexcept AURIVOX_AUDIO_THREAD;
};

/** The baseline set, which every x86-64 processor (and any other target) runs. */
const NamKernels& namBaselineKernels() noexcept;

/** The AVX2 and FMA set, or nullptr where the processor (or the build's target) lacks them. */
const NamKernels* namAvx2Kernels() noexcept;

/** The set this process gives new models: the widest the processor runs, chosen once. A test
    may hold a NamKernelChoice on the loading thread to create models with another set. */
const NamKernels& namKernelsForNewModels() noexcept;

/** For as long as it lives, models created on this thread take `kernels`. Loading thread. */
class NamKernelChoice
{
public:
    explicit NamKernelChoice (const NamKernels& kernels) noexcept;
    ~NamKernelChoice();

private:
    const NamKernels* previous;

    NamKernelChoice (const NamKernelChoice&) = delete;
    NamKernelChoice& operator= (const NamKernelChoice&) = delete;
};
