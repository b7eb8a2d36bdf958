#include "ModelEngine.h"
#include "ProcessorHarness.h"
#include "TensorMemoryCache.h"

#include <c10/core/CPUAllocator.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

using namespace testing_support;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool sanitizerAllocator = true;
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr bool sanitizerAllocator = true;
 #else
    constexpr bool sanitizerAllocator = false;
 #endif
#else
    constexpr bool sanitizerAllocator = false;
#endif

    std::uintptr_t address (const c10::DataPtr& block)
    {
        return reinterpret_cast<std::uintptr_t> (block.get());
    }

    /** Page faults this thread has taken so far that needed no disk (fresh or returned pages). */
    long minorPageFaultsOfThisThread()
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    }
}

TEST (TensorMemoryCache, AFreedBlockComesBackForTheNextTensorOfItsSizeOnly)
{
    TensorMemoryCache cache (TensorMemoryCache::defaultMaxCachedBytes);

    auto first = cache.allocate (1000);
    const auto firstAddress = address (first);
    first.clear();
    EXPECT_GT (cache.getCachedBytes(), 1000u);

    const auto otherSize = cache.allocate (2000);
    EXPECT_NE (address (otherSize), firstAddress);

    const auto sameSize = cache.allocate (1000);
    EXPECT_EQ (address (sameSize), firstAddress);
    EXPECT_EQ (cache.getCachedBytes(), 0u);
}

TEST (TensorMemoryCache, BlocksAreAlignedWritableAndTheirOwn)
{
    TensorMemoryCache cache (TensorMemoryCache::defaultMaxCachedBytes);
    std::vector<c10::DataPtr> blocks;

    for (const std::size_t bytes : { 1u, 3u, 63u, 64u, 65u, 4096u, 1u << 20 })
    {
        blocks.push_back (cache.allocate (bytes));
        EXPECT_EQ (address (blocks.back()) % c10::gAlignment, 0u) << bytes << " bytes";
        std::memset (blocks.back().get(), (int) blocks.size(), bytes);
    }

    // Each block kept what was written into it: none overlaps another or its header.
    const std::size_t sizes[] { 1u, 3u, 63u, 64u, 65u, 4096u, 1u << 20 };
    for (std::size_t b = 0; b < blocks.size(); ++b)
    {
        const auto* bytes = static_cast<const unsigned char*> (blocks[b].get());
        for (std::size_t i = 0; i < sizes[b]; ++i)
            ASSERT_EQ (bytes[i], (unsigned char) (b + 1)) << "block " << b << ", byte " << i;
    }
}

TEST (TensorMemoryCache, KeepsNoMoreThanItsLimitAndGivesEverythingBackWhenAsked)
{
    // Room for two blocks of 4096 bytes with their headers, not three.
    TensorMemoryCache cache (2 * (4096 + 64) + 100);
    {
        auto a = cache.allocate (4096), b = cache.allocate (4096), c = cache.allocate (4096);
    }
    EXPECT_EQ (cache.getCachedBytes(), 2u * (4096 + 64));

    cache.releaseCachedBlocks();
    EXPECT_EQ (cache.getCachedBytes(), 0u);
}

TEST (TensorMemoryCache, EmptyAndImpossibleSizes)
{
    TensorMemoryCache cache (TensorMemoryCache::defaultMaxCachedBytes);

    auto empty = cache.allocate (0);
    EXPECT_EQ (empty.get(), nullptr);
    empty.clear();   // freeing it is harmless
    cache.raw_deleter() (nullptr);

    for (const auto bytes : { std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() - 32, std::size_t (1) << 60 })
    {
        try
        {
            (void) cache.allocate (bytes);
            ADD_FAILURE() << bytes << " bytes were handed out";
        }
        catch (const c10::Error& e)
        {
            EXPECT_NE (std::string (e.what()).find ("not enough memory"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ (cache.getCachedBytes(), 0u);

    // LibTorch's raw interface (oneDNN's scratch memory) frees through raw_deleter.
    auto* raw = cache.raw_allocate (256);
    cache.raw_deleter() (raw);
    EXPECT_EQ (address (cache.allocate (256)), reinterpret_cast<std::uintptr_t> (raw));
}

TEST (TensorMemoryCache, ThreadsNeverGetTheSameBlockAtOnce)
{
    TensorMemoryCache cache (1u << 20);
    std::atomic<int> clashes { 0 };
    std::vector<std::thread> threads;

    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([&, t] {
            std::mt19937 random ((unsigned) t + 1);
            for (int i = 0; i < 5000; ++i)
            {
                const std::size_t bytes = 64u << (random() % 4);
                auto block = cache.allocate (bytes);
                std::memset (block.get(), t + 1, bytes);
                std::this_thread::yield();
                const auto* data = static_cast<const unsigned char*> (block.get());
                if (data[0] != t + 1 || data[bytes - 1] != t + 1)
                    ++clashes;
            }
        });

    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (clashes.load(), 0);
    EXPECT_LE (cache.getCachedBytes(), 1u << 20);
}

TEST (TensorMemoryCache, ModelCallsReuseMemoryInsteadOfFaultingFreshPagesIn)
{
    const juce::File demo (AURIVOX_DEMO_MODEL);
    ASSERT_TRUE (demo.existsAsFile()) << demo.getFullPathName();

    ModelEngine engine;
    ASSERT_EQ (c10::GetCPUAllocator(), TensorMemoryCache::getInstalled());

    std::string error;
    ASSERT_TRUE (loadModelFile (engine, demo, error)) << error;
    const std::vector<c10::IValue> inputs { at::zeros ({ 2, 512 }), at::full ({ 4, 512 }, 0.5f) };
    const auto call = [&] {
        c10::InferenceMode guard;
        return engine.forward (inputs);
    };

    for (int i = 0; i < 5; ++i)
        call();

    // Through malloc each call of this model faults about 150 pages in: its tensors' memory
    // went back to the system at the end of the call before.
    const auto before = minorPageFaultsOfThisThread();
    for (int i = 0; i < 50; ++i)
        call();
    const auto faultsPerCall = (double) (minorPageFaultsOfThisThread() - before) / 50.0;
    // A sanitizer's malloc holds freed memory back and hands out fresh pages for the model's
    // other allocations (not tensors), so there the count tells of the sanitizer, not the cache.
    if (! sanitizerAllocator)
        EXPECT_LT (faultsPerCall, 2.0);

    // Loading another model gives the memory kept for the first one's tensors and weights back.
    const auto cachedWithTheFirst = TensorMemoryCache::getInstalled()->getCachedBytes();
    EXPECT_GT (cachedWithTheFirst, 0u);
    ASSERT_TRUE (loadModelFile (engine, testModel ("passthrough.pt"), error)) << error;
    EXPECT_LT (TensorMemoryCache::getInstalled()->getCachedBytes(), cachedWithTheFirst);
}
