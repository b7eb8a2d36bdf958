#include "SampleQueue.h"

// These functions only forward to the queue; inlined here, its element reads and writes
// would be instrumented again, so they carry the library's no-TSAN mark as well.

SampleQueue::SampleQueue (size_t capacity) : queue (capacity) {}

AE_NO_TSAN void SampleQueue::enqueue (float sample) noexcept
{
    // The allocating form: past the preallocated capacity it grows rather than drops.
    // A failed allocation is the only way a sample can be lost.
    (void) queue.enqueue (sample);
}

AE_NO_TSAN bool SampleQueue::try_dequeue (float& sample) noexcept
{
    return queue.try_dequeue (sample);
}

AE_NO_TSAN size_t SampleQueue::size_approx() const noexcept
{
    return queue.size_approx();
}
