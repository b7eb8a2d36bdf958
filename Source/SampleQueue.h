#pragma once

#include "ThreadRules.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <vector>

/**
    Lock-free single-producer single-consumer queue of samples: a ring of fixed capacity,
    allocated up front, with one index per end.

    Samples move in whole blocks: a write or read copies a block in at most two parts and then
    publishes it with one release store of its own end's index, which the other end loads with
    acquire; so the other end sees the whole block or none of it, and no end ever waits for the
    other or for a full fence. Each index has its own cache line: the audio thread writing one
    end never evicts the line the inference job reads the other from. Within its capacity the
    queue never refuses a sample; past it a write takes what fits and says how many, and never
    allocates. The processor keeps every queue within its capacity (its callers check the room
    first), so that case is a bug report, not a path.

    One producing thread and one consuming thread, fixed for the queue's life; reset() only
    while neither end is in use (the processor's stream-reset hand-shake).
*/
class SampleQueue
{
public:
    explicit SampleQueue (int capacity)
        : slots (capacity + 1),   // one slot stays free to tell full from empty
          ring ((size_t) capacity + 1, 0.0f)
    {
    }

    int getCapacity() const noexcept { return slots - 1; }

    //==============================================================================
    /** Producer. Lets `fill (float* destination, int count)` write up to `numSamples` samples in
        place, in at most two calls, then publishes them at once. Returns how many it took. */
    template <typename Fill>
    int produce (int numSamples, Fill&& fill) noexcept AURIVOX_AUDIO_THREAD
    {
        // Acquire: the slots the consumer freed are not written before its reads of them are done.
        const auto end = writeEnd.load (std::memory_order_relaxed);
        const auto start = readEnd.load (std::memory_order_acquire);
        const auto room = (start > end ? start - end : slots - (end - start)) - 1;
        const auto count = std::clamp (numSamples, 0, room);

        if (count == 0)
            return 0;

        const auto first = std::min (count, slots - end);
        fill (ring.data() + end, first);
        if (count > first)
            fill (ring.data(), count - first);

        // Hand-over: the release publishes every sample written above together with the index.
        writeEnd.store (advance (end, count), std::memory_order_release);
        return count;
    }

    /** Consumer. Hands `take (const float* source, int count)` up to `numSamples` of the oldest
        samples, in at most two calls, then frees them at once. Returns how many it handed over. */
    template <typename Take>
    int consume (int numSamples, Take&& take) noexcept AURIVOX_AUDIO_THREAD
    {
        // Acquire: the samples the producer published are visible before they are read.
        const auto start = readEnd.load (std::memory_order_relaxed);
        const auto end = writeEnd.load (std::memory_order_acquire);
        const auto ready = end >= start ? end - start : slots - (start - end);
        const auto count = std::clamp (numSamples, 0, ready);

        if (count == 0)
            return 0;

        const auto first = std::min (count, slots - start);
        take (static_cast<const float*> (ring.data() + start), first);
        if (count > first)
            take (static_cast<const float*> (ring.data()), count - first);

        // Hand-over: the release frees the slots only after the reads above are done.
        readEnd.store (advance (start, count), std::memory_order_release);
        return count;
    }

    /** Producer: copies a block in. */
    int write (const float* samples, int numSamples) noexcept AURIVOX_AUDIO_THREAD
    {
        return produce (numSamples, [&samples] (float* destination, int count) {
            std::copy_n (samples, count, destination);
            samples += count;
        });
    }

    /** Consumer: copies the oldest samples out. */
    int read (float* destination, int numSamples) noexcept AURIVOX_AUDIO_THREAD
    {
        return consume (numSamples, [&destination] (const float* source, int count) {
            std::copy_n (source, count, destination);
            destination += count;
        });
    }

    //==============================================================================
    /** Producer: one sample; false only when the queue holds its capacity already. */
    bool enqueue (float sample) noexcept AURIVOX_AUDIO_THREAD { return write (&sample, 1) == 1; }

    /** Consumer: the oldest sample; false when the queue is empty. */
    bool try_dequeue (float& sample) noexcept AURIVOX_AUDIO_THREAD { return read (&sample, 1) == 1; }

    /** Exact for the calling thread's own end; the other end may have moved on since. */
    size_t size_approx() const noexcept AURIVOX_AUDIO_THREAD
    {
        const auto start = readEnd.load (std::memory_order_acquire);
        const auto end = writeEnd.load (std::memory_order_acquire);
        return (size_t) (end >= start ? end - start : slots - (start - end));
    }

    /** Empties the queue. Neither end may be in use. */
    void reset() noexcept
    {
        readEnd.store (0);
        writeEnd.store (0);
    }

private:
    int advance (int index, int count) const noexcept
    {
        index += count;
        return index >= slots ? index - slots : index;
    }

    /** Apart from each other and from the ring's pointer, which both ends read. */
    static constexpr size_t cacheLine = 64;

    const int slots;
    std::vector<float> ring;
    alignas (cacheLine) std::atomic<int> writeEnd { 0 };   // written by the producer only
    alignas (cacheLine) std::atomic<int> readEnd { 0 };    // written by the consumer only

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SampleQueue)
};
