#pragma once

#include <readerwriterqueue/readerwriterqueue.h>

/**
    Lock-free single-producer single-consumer queue of samples, in blocks of 512.

    Storage for `capacity` samples is allocated up front, so the producer never allocates
    until more than that is waiting. Even then no sample is dropped: enqueue grows the ring
    by a block, the one allocation the audio thread can ever make.

    The operations are inline: the audio thread calls them once per sample and queue.
*/
class SampleQueue
{
public:
    explicit SampleQueue (size_t capacity) : queue (capacity) {}

    /** Producer thread only. Never refuses a sample; only a failed allocation could lose one. */
    void enqueue (float sample) noexcept { (void) queue.enqueue (sample); }

    /** Consumer thread only. False when the queue is empty. */
    bool try_dequeue (float& sample) noexcept { return queue.try_dequeue (sample); }

    /** Exact for the calling thread's own end; the other end may be behind. */
    size_t size_approx() const noexcept { return queue.size_approx(); }

    static constexpr size_t blockSize = 512;

private:
    moodycamel::ReaderWriterQueue<float, blockSize> queue;
};
