#pragma once

#include <readerwriterqueue/readerwriterqueue.h>

/**
    Lock-free single-producer single-consumer queue of samples, in blocks of 512.

    Storage for `capacity` samples is allocated up front, so the producer never allocates
    until more than that is waiting. Even then no sample is dropped: enqueue grows the ring
    by a block, the one allocation the audio thread can ever make.
*/
class SampleQueue
{
public:
    explicit SampleQueue (size_t capacity);

    /** Producer thread only. Never refuses a sample. */
    void enqueue (float sample) noexcept;

    /** Consumer thread only. False when the queue is empty. */
    bool try_dequeue (float& sample) noexcept;

    /** Exact for the calling thread's own end; the other end may be behind. */
    size_t size_approx() const noexcept;

    static constexpr size_t blockSize = 512;

private:
    moodycamel::ReaderWriterQueue<float, blockSize> queue;
};
