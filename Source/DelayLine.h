#pragma once

#include "ThreadRules.h"

#include <vector>

/**
    Holds the dry signal back by the model's own delay, a whole number of samples, a block at a
    time: two copies in and two out per block. Audio thread only, apart from clear() during a
    stream reset.
*/
class DelayLine
{
public:
    explicit DelayLine (int length);

    /** Delays a block in place by `delaySamples` (clamped to 0..length - 2). */
    void process (float* samples, int numSamples, int delaySamples) noexcept AURIVOX_AUDIO_THREAD;

    void clear() noexcept;

    int getLength() const noexcept { return length; }
    static int maxDelayFor (int length) noexcept { return length - 2; }

private:
    int length;
    std::vector<float> buffer;
    int writeIndex = 0;
};
