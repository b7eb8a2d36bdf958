#pragma once

#include "DelayLine.h"
#include "SampleQueue.h"
#include "ThreadRules.h"

#include <AurivoxSharedLimits.h>

#include <memory>
#include <vector>

/** One queue per channel (two) or per model parameter (four). */
using QueueGroup = std::vector<std::unique_ptr<SampleQueue>>;

/**
    The queues of one path. Live: the audio thread produces input, parameters and dry samples and
    consumes output and dry samples; the inference job consumes input and parameters and produces
    output. Offline: the host's rendering thread is both ends.
*/
struct StreamQueues
{
    QueueGroup input, output, params, dry;

    /** Whether both output channels hold at least `numSamples`. */
    bool outputHolds (int numSamples) const noexcept AURIVOX_AUDIO_THREAD;

    /** Whether queuing `numSamples` more would pass an input or dry queue's capacity. */
    bool backlogFull (int numSamples) const noexcept AURIVOX_AUDIO_THREAD;
};

/**
    The stream's buffers: the live and the offline queues, and the dry path's delay lines (one per
    channel, shared by both paths, as only one of them runs at a time). Made whole at construction
    and emptied in place by the inference job's stream reset (resetStreams), which is the only
    time a queue may be replaced: when a host's largest block needs more room than it has.
*/
class StreamBuffers
{
public:
    StreamBuffers();

    /** The longest delay the dry path can hold, and so the longest model delay taken as reported
        (the model kit checks models against the same limit). */
    static constexpr int maxModelDelaySamples = aurivox::shared::maxModelDelaySamples;

    /** Every queue's capacity unless the host's blocks need more: the longest delay, with room
        for the delay line's own two samples. */
    static constexpr int queueCapacity = maxModelDelaySamples + 2;

    /** The queues' capacity for a prepared block size: queueCapacity, or three of the host's
        largest blocks when that is more (a render's queues can hold that many). */
    static int queueCapacityFor (int preparedBlock) noexcept;

    /** Empties every queue and delay line. Inference job only, under the stream-reset hand-shake:
        neither end of any queue is in use. */
    void empty (int preparedBlock);

    StreamQueues live, offline;
    std::vector<std::unique_ptr<DelayLine>> dryDelays;
};
