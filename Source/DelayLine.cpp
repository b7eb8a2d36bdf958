#include "DelayLine.h"

#include <algorithm>
#include <cmath>

DelayLine::DelayLine (int lengthToUse)
    : length (std::max (2, lengthToUse)),
      buffer ((size_t) length, 0.0f)
{
}

float DelayLine::process (float input, float delaySamples) noexcept AURIVOX_AUDIO_THREAD
{
    // Callers clamp the delay already; clamping again keeps every read inside the buffer.
    const auto d = std::clamp (delaySamples, 0.0f, (float) maxDelayFor (length));
    const auto k = (int) std::floor (d);

    auto r = writeIndex - k - 1;
    if (r < 0)
        r += length;
    const auto r2 = (r + 1) % length;

    buffer[(size_t) writeIndex] = input;   // written first, so a delay of 0 returns the input

    const auto frac = d - (float) k;
    const auto result = ((1.0f - frac) * buffer[(size_t) r2] + frac * buffer[(size_t) r]) * gain;

    writeIndex = (writeIndex + 1) % length;
    return result;
}

void DelayLine::process (float* samples, int numSamples, int delaySamples) noexcept AURIVOX_AUDIO_THREAD
{
    const auto delay = std::clamp (delaySamples, 0, maxDelayFor (length));

    // Each part is written into the ring before it is read back `delay` samples earlier; a part
    // no longer than length - delay never overwrites a stored sample it still has to read.
    while (numSamples > 0)
    {
        const auto part = std::min (numSamples, length - delay);

        const auto copyIntoRing = [this] (const float* source, int start, int count) {
            const auto first = std::min (count, length - start);
            std::copy_n (source, first, buffer.data() + start);
            std::copy_n (source + first, count - first, buffer.data());
        };
        const auto copyOutOfRing = [this] (float* destination, int start, int count) {
            const auto first = std::min (count, length - start);
            std::copy_n (buffer.data() + start, first, destination);
            std::copy_n (buffer.data(), count - first, destination + first);
        };

        copyIntoRing (samples, writeIndex, part);

        auto readIndex = writeIndex - delay;
        if (readIndex < 0)
            readIndex += length;

        copyOutOfRing (samples, readIndex, part);

        if (gain != 1.0f)
            for (int i = 0; i < part; ++i)
                samples[i] *= gain;

        writeIndex = (writeIndex + part) % length;
        samples += part;
        numSamples -= part;
    }
}

void DelayLine::clear() noexcept
{
    writeIndex = 0;
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}
