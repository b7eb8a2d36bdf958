#pragma once

#include "ThreadRules.h"

#include <vector>

/**
    Fractional delay with linear interpolation, used to hold back the dry signal by the
    model's own delay. The model's delay is a whole number of samples, so the audio path uses
    the block form, which is two copies in and two out. Audio thread only, apart from clear()
    during a stream reset.
*/
class DelayLine
{
public:
    explicit DelayLine (int length);

    /** Writes one sample and returns the one `delaySamples` earlier (0 <= delay <= length - 2). */
    float process (float input, float delaySamples) noexcept AURIVOX_AUDIO_THREAD;

    /** Delays a block in place by a whole number of samples (clamped to 0..length - 2): the same
        result as process() on each sample in turn, at the cost of a few copies. */
    void process (float* samples, int numSamples, int delaySamples) noexcept AURIVOX_AUDIO_THREAD;

    void clear() noexcept;

    int getLength() const noexcept { return length; }
    static int maxDelayFor (int length) noexcept { return length - 2; }

private:
    float gain = 1.0f;
    int length;
    std::vector<float> buffer;
    int writeIndex = 0;
};
