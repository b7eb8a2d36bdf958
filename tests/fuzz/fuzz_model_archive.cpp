// The model archive check with arbitrary bytes, as a shared model file may hold them: it reads
// the zip directory before LibTorch does, so it must neither crash nor read outside the bytes.

#include "ModelArchive.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // A small limit as well as the real one: the sum check must hold on both sides of it.
    for (const auto limit : { std::uint64_t (4096), ModelArchive::maxUnpackedBytes })
    {
        const auto first = ModelArchive::findRefusal (data, size, limit);
        const auto again = ModelArchive::findRefusal (data, size, limit);

        if (first != again)
        {
            std::fprintf (stderr, "==FUZZ== invariant broken: the same bytes gave two answers\n");
            std::abort();
        }
    }

    return 0;
}
