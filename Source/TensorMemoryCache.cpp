#include "TensorMemoryCache.h"

#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace
{
    // Written once, under installForThisProcess's once_flag, before LibTorch can hand it out.
    std::atomic<TensorMemoryCache*> installedCache { nullptr };
}

TensorMemoryCache::TensorMemoryCache (std::size_t maxCached)
    : maxCachedBytes (maxCached)
{
}

TensorMemoryCache::~TensorMemoryCache()
{
    releaseCachedBlocks();
}

void TensorMemoryCache::installForThisProcess()
{
    static std::once_flag installed;
    std::call_once (installed, [] {
        // Another user of LibTorch in the host's process may have chosen an allocator of its
        // own already: that choice stays, and its allocator serves our tensors too.
        if (c10::GetCPUAllocator() != c10::GetDefaultCPUAllocator())
            return;

        // Deliberately never deleted (see the header): LibTorch keeps the pointer for good.
        auto* cache = new TensorMemoryCache (defaultMaxCachedBytes);
        installedCache.store (cache);
        // Priority 1 wins over LibTorch's own default (0) whatever the order of registration.
        c10::SetCPUAllocator (cache, 1);
    });
}

TensorMemoryCache* TensorMemoryCache::getInstalled() noexcept
{
    return installedCache.load();
}

c10::DataPtr TensorMemoryCache::allocate (std::size_t bytes) const
{
    const c10::Device cpu (c10::DeviceType::CPU);

    if (bytes == 0)
        return { nullptr, nullptr, &release, cpu };

    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto sameSize = freeBlocksBySize.find (bytes);

        if (sameSize != freeBlocksBySize.end())
        {
            // The most recently freed block first: its pages are the likeliest still in cache.
            auto* block = sameSize->second.back();
            sameSize->second.pop_back();
            if (sameSize->second.empty())
                freeBlocksBySize.erase (sameSize);   // keys stay bounded by the blocks kept

            cachedBytes -= footprint (bytes);
            auto* data = block + 1;
            return { data, data, &release, cpu };
        }
    }

    void* memory = nullptr;
    const auto fits = bytes <= std::numeric_limits<std::size_t>::max() - sizeof (BlockHeader);
    TORCH_CHECK (fits && posix_memalign (&memory, c10::gAlignment, footprint (bytes)) == 0,
                 "not enough memory: you tried to allocate ", bytes, " bytes.");

    auto* block = new (memory) BlockHeader { this, bytes };
    auto* data = block + 1;
    return { data, data, &release, cpu };
}

c10::DeleterFnPtr TensorMemoryCache::raw_deleter() const
{
    // Data and context are the same pointer, so raw_allocate's blocks come back here too
    // (oneDNN's scratch memory does).
    return &release;
}

void TensorMemoryCache::release (void* data)
{
    if (data == nullptr)
        return;

    auto* block = static_cast<BlockHeader*> (data) - 1;
    block->owner->keep (block);
}

void TensorMemoryCache::keep (BlockHeader* block) const
{
    {
        const std::lock_guard<std::mutex> lock (mutex);

        if (cachedBytes + footprint (block->bytes) <= maxCachedBytes)
        {
            freeBlocksBySize[block->bytes].push_back (block);
            cachedBytes += footprint (block->bytes);
            return;
        }
    }

    std::free (block);   // beyond the limit: back to the system, outside the lock
}

void TensorMemoryCache::releaseCachedBlocks() const
{
    std::unordered_map<std::size_t, std::vector<BlockHeader*>> released;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        released.swap (freeBlocksBySize);
        cachedBytes = 0;
    }

    for (auto& [bytes, blocks] : released)
        for (auto* block : blocks)
            std::free (block);
}

std::size_t TensorMemoryCache::getCachedBytes() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return cachedBytes;
}
