#include "SampleQueue.h"

// The library orders its producer and consumer with fences, which ThreadSanitizer does not
// model, and marks its own functions AE_NO_TSAN for that reason. Inlined here, their element
// reads and writes would be instrumented again; these forwarding functions carry the same mark.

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
