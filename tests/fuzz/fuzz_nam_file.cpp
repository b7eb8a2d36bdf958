// A .nam file is JSON anyone can write: the reader must refuse anything it cannot play with one
// line, and whatever it accepts must build and play without reading or writing out of bounds.

#include "NamFile.h"
#include "NamModel.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto outcome = NamFile::parse (reinterpret_cast<const char*> (data), size, "fuzz.nam");

    if (! outcome)
    {
        if (outcome.error.empty() || outcome.error.find ('\n') != std::string::npos)
        {
            std::fprintf (stderr, "==FUZZ== a refusal is not one line: '%s'\n", outcome.error.c_str());
            std::abort();
        }
        return 0;
    }

    // What the limits allow can still take seconds to settle; the fuzzer plays the small ones.
    const auto& file = *outcome.file;
    if ((double) NamFile::prewarmSamples (file) * (double) NamFile::expectedWeightCount (file) > 2.0e6)
        return 0;

    auto model = NamModel::create (file, 64);
    if (model == nullptr)
        return 0;

    std::vector<float> block (64);
    for (int i = 0; i < 64; ++i)
        block[(size_t) i] = 0.5f * std::sin (0.1f * (float) i);

    for (const auto length : { 64, 1, 17 })
        model->process (block.data(), block.data(), length);

    model->reset();
    model->process (block.data(), block.data(), 64);
    return 0;
}
