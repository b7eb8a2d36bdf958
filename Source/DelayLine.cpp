#include "DelayLine.h"

#include <algorithm>

DelayLine::DelayLine (int lengthToUse)
    : length (std::max (2, lengthToUse)),
      buffer ((size_t) length, 0.0f)
{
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
