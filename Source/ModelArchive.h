#pragma once

#include <AurivoxSharedLimits.h>
#include <cstddef>
#include <cstdint>
#include <string>

/**
    Reads a model file's zip directory before LibTorch sees the file, and refuses what LibTorch
    would let through at a cost we cannot afford:
    - records whose declared sizes add up beyond a limit: LibTorch allocates each record at its
      declared size as it inflates it, so a small file of deflated zeros would take gigabytes;
    - code that TorchScript runs while it loads (a class's `__setstate__` is called for every
      object of that class as the archive is unpickled, before anyone can look at the graphs).

    Pure and bounded: it reads only the bytes it is given, inflates only the code records
    (each at most its declared size, which the limit bounds), and never recurses.
    Runs on whichever thread loads a model (the engine-update job, the tools).
*/
class ModelArchive
{
public:
    /** Most records an archive may hold; a model has a few dozen. Shared with the model kit,
        which refuses the same archives. */
    static constexpr size_t maxRecords = aurivox::shared::maxModelRecords;

    /** Most memory a model's records may take unpacked; also the largest model file read. */
    static constexpr std::uint64_t maxUnpackedBytes = aurivox::shared::maxModelBytes;

    /** Empty when the archive may be handed to LibTorch; otherwise one line saying why not,
        phrased to follow "this model " (as the operator check's reasons are). */
    static std::string findRefusal (const void* data, size_t size, std::uint64_t maxInflatedBytes);
};
