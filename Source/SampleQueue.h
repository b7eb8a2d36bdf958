#pragma once

#include "ThreadRules.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <vector>

/**
    Lock-free single-producer single-consumer queue of samples: a ring of fixed capacity,
    allocated up front, indexed by juce::AbstractFifo.

    Samples move in whole blocks: a write or read copies a block in at most two parts and then
    publishes it with one store of the index (release), so the other end sees the whole block
    or none of it. Within its capacity the queue never refuses a sample; past it a write takes
    what fits and says how many, and never allocates. The processor keeps every queue within
    its capacity (its callers check the room first), so that case is a bug report, not a path.

    One producing thread and one consuming thread, fixed for the queue's life; reset() only
    while neither end is in use (the processor's stream-reset hand-shake).
*/
class SampleQueue
{
public:
    explicit SampleQueue (int capacity)
        : fifo (capacity + 1),   // AbstractFifo keeps one slot free to tell full from empty
          ring ((size_t) capacity + 1, 0.0f)
    {
    }

    int getCapacity() const noexcept { return fifo.getTotalSize() - 1; }

    //==============================================================================
    /** Producer. Lets `fill (float* destination, int count)` write up to `numSamples` samples in
        place, in at most two calls, then publishes them at once. Returns how many it took. */
    template <typename Fill>
    int produce (int numSamples, Fill&& fill) noexcept AURIVOX_AUDIO_THREAD
    {
        int start1, size1, start2, size2;
        fifo.prepareToWrite (numSamples, start1, size1, start2, size2);

        if (size1 > 0)
            fill (ring.data() + start1, size1);
        if (size2 > 0)
            fill (ring.data() + start2, size2);

        fifo.finishedWrite (size1 + size2);
        return size1 + size2;
    }

    /** Consumer. Hands `take (const float* source, int count)` up to `numSamples` of the oldest
        samples, in at most two calls, then frees them at once. Returns how many it handed over. */
    template <typename Take>
    int consume (int numSamples, Take&& take) noexcept AURIVOX_AUDIO_THREAD
    {
        int start1, size1, start2, size2;
        fifo.prepareToRead (numSamples, start1, size1, start2, size2);

        if (size1 > 0)
            take (ring.data() + start1, size1);
        if (size2 > 0)
            take (ring.data() + start2, size2);

        fifo.finishedRead (size1 + size2);
        return size1 + size2;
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
    /** Exact for the calling thread's own end; the other end may have moved on since. */
    size_t size_approx() const noexcept AURIVOX_AUDIO_THREAD { return (size_t) fifo.getNumReady(); }

    /** Empties the queue. Neither end may be in use. */
    void reset() noexcept { fifo.reset(); }

private:
    juce::AbstractFifo fifo;
    std::vector<float> ring;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SampleQueue)
};
