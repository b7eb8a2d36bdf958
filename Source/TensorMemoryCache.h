#pragma once

#include <c10/core/Allocator.h>
#include <c10/core/alignment.h>

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

/**
    LibTorch's CPU allocator for this process: it keeps the memory that tensors free, by size,
    and hands it to the next tensor of the same size.

    A model call frees its intermediate tensors as it ends. Through malloc that memory goes
    back to the system after every call (glibc trims the heap it freed), and the next call
    faults the same pages in again: about 150 page faults per call of the demo model, a fifth
    of its time, on the thread the audio waits for. Kept here, a call that repeats the shapes
    of the one before touches no fresh page.

    Thread-safe: tensors are made and freed on the inference, update and LibTorch worker
    threads of every instance, so one mutex guards the cache. The audio thread never comes
    here in real time (it makes no tensors); offline rendering, which calls the model on it,
    may wait for the mutex like any other thread.
*/
class TensorMemoryCache final : public c10::Allocator
{
public:
    /** The freed memory kept at most, all sizes together: enough for the calls of many
        instances; memory freed beyond it goes back to the system. */
    static constexpr std::size_t defaultMaxCachedBytes = 128u << 20;

    explicit TensorMemoryCache (std::size_t maxCachedBytes);

    /** Gives the cached blocks back. Blocks still held by tensors must be freed before. */
    ~TensorMemoryCache() override;

    /** Makes one cache LibTorch's CPU allocator, once per process (later calls do nothing),
        unless something else in the process replaced LibTorch's own allocator before.
        That cache is never removed or destroyed: a tensor may be freed at any time until the
        process ends, by LibTorch's own globals too, and must find its cache (and this code)
        still there. The plug-in formats therefore stay loaded once loaded (see CMakeLists). */
    static void installForThisProcess();

    /** The cache installed for this process, or null (before installForThisProcess, or when
        another allocator was there first). */
    static TensorMemoryCache* getInstalled() noexcept;

    c10::DataPtr allocate (std::size_t bytes) const override;
    c10::DeleterFnPtr raw_deleter() const override;

    /** Gives every cached block back to the system. Called after a model is replaced: the
        old model's weights are in the cache then, and their sizes are unlikely to come again. */
    void releaseCachedBlocks() const;

    /** The memory kept for reuse now, headers included. */
    std::size_t getCachedBytes() const;

private:
    /** Precedes each block's data: which cache it returns to and how large it is. Its size
        keeps the data at LibTorch's alignment. */
    struct alignas (c10::gAlignment) BlockHeader
    {
        const TensorMemoryCache* owner;
        std::size_t bytes;
    };

    static void release (void* data);
    void keep (BlockHeader* block) const;
    static std::size_t footprint (std::size_t bytes) noexcept { return sizeof (BlockHeader) + bytes; }

    const std::size_t maxCachedBytes;
    mutable std::mutex mutex;
    mutable std::unordered_map<std::size_t, std::vector<BlockHeader*>> freeBlocksBySize;   // guarded by mutex
    mutable std::size_t cachedBytes = 0;                                                   // guarded by mutex

    TensorMemoryCache (const TensorMemoryCache&) = delete;
    TensorMemoryCache& operator= (const TensorMemoryCache&) = delete;
};
