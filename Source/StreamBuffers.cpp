/*
 * Builds the stream's queues and dry delay lines, answers the audio thread's two capacity
 * questions, and empties everything for a stream reset. The constructor gives each path two input,
 * two output, two dry and four parameter queues, all at queueCapacity. empty later resets them in
 * place, and replaces only the queues that are smaller than the prepared block needs.
 */
#include "StreamBuffers.h"

#include <juce_core/juce_core.h>

namespace
{
    QueueGroup makeQueues (int count)
    {
        QueueGroup queues;
        for (int i = 0; i < count; ++i)
            queues.push_back (std::make_unique<SampleQueue> (StreamBuffers::queueCapacity));
        return queues;
    }

    /** Empties the queues in place; only a queue too small for the capacity is replaced. */
    void emptyGroup (QueueGroup& queues, int capacity)
    {
        for (auto& queue : queues)
        {
            // Replacing a queue is the only step that allocates; reset keeps the queue's memory.
            if (queue->getCapacity() < capacity)
                queue = std::make_unique<SampleQueue> (capacity);
            else
                queue->reset();
        }
    }
}

bool StreamQueues::outputHolds (int numSamples) const noexcept AURIVOX_AUDIO_THREAD
{
    // Output is ready only when both channels hold the whole block; one short channel counts as
    // not ready.
    return output[0]->size_approx() >= (size_t) numSamples && output[1]->size_approx() >= (size_t) numSamples;
}

bool StreamQueues::backlogFull (int numSamples) const noexcept AURIVOX_AUDIO_THREAD
{
    return input[0]->size_approx() + (size_t) numSamples > (size_t) input[0]->getCapacity()
        || dry[0]->size_approx() + (size_t) numSamples > (size_t) dry[0]->getCapacity();
}

StreamBuffers::StreamBuffers()
{
    for (auto* queues : { &live, &offline })
    {
        queues->input = makeQueues (2);
        queues->output = makeQueues (2);
        queues->dry = makeQueues (2);
        queues->params = makeQueues (4);
    }

    for (int i = 0; i < 2; ++i)
        dryDelays.push_back (std::make_unique<DelayLine> (queueCapacity));
}

int StreamBuffers::queueCapacityFor (int preparedBlock) noexcept
{
    // For example, a prepared block of 4096 gives a capacity of at least 12288.
    return juce::jmax (queueCapacity, 3 * preparedBlock);
}

void StreamBuffers::empty (int preparedBlock)
{
    const auto capacity = queueCapacityFor (preparedBlock);

    for (auto* queues : { &live, &offline })
        for (auto* group : { &queues->input, &queues->output, &queues->dry, &queues->params })
            emptyGroup (*group, capacity);

    // The delay lines keep their construction size; clear only empties them.
    for (auto& delay : dryDelays)
        delay->clear();
}
