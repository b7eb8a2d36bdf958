#include "SampleQueue.h"


SampleQueue::SampleQueue (size_t capacity) : queue (capacity) {}

void SampleQueue::enqueue (float sample) noexcept
{
    // The allocating form: past the preallocated capacity it grows rather than drops.
    // A failed allocation is the only way a sample can be lost.
    (void) queue.enqueue (sample);
}

bool SampleQueue::try_dequeue (float& sample) noexcept
{
    return queue.try_dequeue (sample);
}

size_t SampleQueue::size_approx() const noexcept
{
    return queue.size_approx();
}
