/*
 * Keeps a signal's recent samples in a power-of-two ring stored twice, so that any window of up to
 * the ring's size is one contiguous block. write puts each column in both copies; read and window
 * take columns from the first copy, running on into the second past its end.
 */
#include "NamHistory.h"

#include <algorithm>
#include <cstring>

namespace
{
    // The smallest power of two not below capacity: 100 gives 128, and 0 or less gives 1.
    int ringSizeFor (int capacity) noexcept
    {
        auto size = 1;
        while (size < capacity)
            size *= 2;
        return size;
    }
}

std::int64_t NamHistory::floatsFor (int numRows, int capacity) noexcept
{
    return 2 * (std::int64_t) ringSizeFor (capacity) * numRows;
}

void NamHistory::allocate (int newRows, int capacity)
{
    rows = newRows;
    // A capacity of zero or less is raised to 1, so the ring always has a column; a size of 128
    // gives a mask of 127.
    size = ringSizeFor (std::max (1, capacity));
    mask = (std::uint64_t) size - 1;
    data.assign ((std::size_t) floatsFor (rows, size), 0.0f);
}

void NamHistory::write (const float* columns, int numSamples, std::uint64_t start) noexcept AURIVOX_AUDIO_THREAD
{
    // At most two runs per copy: up to the end of the ring, then from its start.
    auto done = 0;

    while (done < numSamples)
    {
        // For example, with size 8, a start of 6 and five samples: a run of 2 at columns 6 and 7
        // (and 14 and 15), then a run of 3 at columns 0 to 2 (and 8 to 10).
        const auto column = (int) ((start + (std::uint64_t) done) & mask);
        const auto run = std::min (numSamples - done, size - column);
        const auto bytes = (std::size_t) run * (std::size_t) rows * sizeof (float);
        const auto* source = columns + (std::size_t) done * (std::size_t) rows;

        std::memcpy (data.data() + (std::size_t) column * (std::size_t) rows, source, bytes);
        std::memcpy (data.data() + (std::size_t) (column + size) * (std::size_t) rows, source, bytes);
        done += run;
    }
}

void NamHistory::read (float* columns, int numSamples, std::uint64_t start) const noexcept AURIVOX_AUDIO_THREAD
{
    // Up to `size` columns are contiguous from any start in the first copy.
    auto done = 0;

    while (done < numSamples)
    {
        const auto run = std::min (numSamples - done, size);
        std::memcpy (columns + (std::size_t) done * (std::size_t) rows, window (start + (std::uint64_t) done),
                     (std::size_t) run * (std::size_t) rows * sizeof (float));
        done += run;
    }
}

void NamHistory::clear() noexcept AURIVOX_AUDIO_THREAD
{
    std::fill (data.begin(), data.end(), 0.0f);
}
