#pragma once

#include "ThreadRules.h"

#include <cstdint>
#include <vector>

/**
    The recent past of one signal of `rows` floats per sample (a WaveNet layer's input, a linear
    model's input), kept so that any window of up to `capacity` consecutive samples is one
    contiguous column-major block: a ring of a power-of-two number of columns, stored twice over,
    each sample written to both copies. A window then needs no wrapping, whatever the block sizes.

    Samples are addressed by a running position (unsigned, wrapping): a model writes its block at
    the position of the block's first sample and reads windows that end there or later.
    allocate runs on the loading thread; the rest on the thread that runs the model.
*/
class NamHistory
{
public:
    /** Room for windows of at least `capacity` samples of `rows` floats. Allocates; zeroes. */
    void allocate (int rows, int capacity);

    /** The `rows` floats of each sample: the stride between columns. */
    int getRows() const noexcept { return rows; }

    /** Number of floats allocated (for the limits a file is checked against). */
    static std::int64_t floatsFor (int numRows, int capacity) noexcept;

    /** Writes `numSamples` columns (stride `rows`) at positions start, start + 1, ... */
    void write (const float* columns, int numSamples, std::uint64_t start) noexcept AURIVOX_AUDIO_THREAD;

    /** Copies the columns at positions start ... start + numSamples - 1 out (stride `rows`). */
    void read (float* columns, int numSamples, std::uint64_t start) const noexcept AURIVOX_AUDIO_THREAD;

    /** The sample at `start`, followed contiguously by those after it, up to the capacity. */
    const float* window (std::uint64_t start) const noexcept AURIVOX_AUDIO_THREAD
    {
        return data.data() + (std::size_t) (start & mask) * (std::size_t) rows;
    }

    /** Every sample zero. */
    void clear() noexcept AURIVOX_AUDIO_THREAD;

private:
    std::vector<float> data;
    int rows = 0;
    int size = 0;   // a power of two: columns in one copy
    std::uint64_t mask = 0;
};
