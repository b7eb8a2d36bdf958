#include "DelayLine.h"

#include <algorithm>
#include <cmath>

DelayLine::DelayLine (int lengthToUse)
    : length (std::max (2, lengthToUse)),
      buffer ((size_t) length, 0.0f)
{
}

float DelayLine::process (float input, float delaySamples) noexcept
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

void DelayLine::clear() noexcept
{
    writeIndex = 0;
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}
