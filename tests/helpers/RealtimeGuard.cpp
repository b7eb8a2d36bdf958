#include "RealtimeGuard.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <new>
#include <pthread.h>

namespace
{
    thread_local bool counting = false;
    thread_local size_t allocationCount = 0;
    thread_local size_t lockCount = 0;

    void* allocate (std::size_t size)
    {
        if (counting)
            ++allocationCount;

        if (auto* p = std::malloc (size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }
}

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace
{
    struct AddressRange
    {
        std::uintptr_t begin = 0, end = 0;
    };

    int findLibTorch (dl_phdr_info* info, size_t, void* data)
    {
        if (info->dlpi_name == nullptr || std::strstr (info->dlpi_name, "/libtorch_cpu.so") == nullptr)
            return 0;

        auto& range = *static_cast<AddressRange*> (data);
        for (int i = 0; i < info->dlpi_phnum; ++i)
        {
            const auto& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD)
                continue;

            const auto begin = info->dlpi_addr + segment.p_vaddr;
            range.begin = range.begin == 0 ? begin : std::min (range.begin, begin);
            range.end = std::max (range.end, begin + segment.p_memsz);
        }
        return 1;
    }

    /** ThreadSanitizer is told to ignore what LibTorch does (tests/sanitizers/tsan.supp,
        called_from_lib), whose reference counts and hand-overs it cannot see. LibTorch's deletes
        come through the operator delete of this file, though, so their frees looked like ours:
        a module freed on one thread after another thread had read it, ordered only by LibTorch's
        own counts, was reported as a race. A free called from LibTorch is ignored as its other
        calls are. */
    bool calledFromLibTorch (const void* caller)
    {
        static const AddressRange libTorch = [] {
            AddressRange range;
            dl_iterate_phdr (findLibTorch, &range);
            return range;
        }();
        const auto address = reinterpret_cast<std::uintptr_t> (caller);
        return address >= libTorch.begin && address < libTorch.end;
    }
}
#endif

namespace
{
    /** `caller`: where operator delete was called from. */
    void release (void* p, [[maybe_unused]] const void* caller) noexcept
    {
#if defined(__SANITIZE_THREAD__)
        if (calledFromLibTorch (caller))
        {
            __tsan_ignore_thread_begin();
            std::free (p);
            __tsan_ignore_thread_end();
            return;
        }
#endif
        std::free (p);
    }
}

void operator delete (void* p) noexcept { release (p, __builtin_return_address (0)); }
void operator delete[] (void* p) noexcept { release (p, __builtin_return_address (0)); }
void operator delete (void* p, std::size_t) noexcept { release (p, __builtin_return_address (0)); }
void operator delete[] (void* p, std::size_t) noexcept { release (p, __builtin_return_address (0)); }

extern "C"
{
    int __real_pthread_mutex_lock (pthread_mutex_t* mutex);

    int __wrap_pthread_mutex_lock (pthread_mutex_t* mutex)
    {
        if (counting)
            ++lockCount;
        return __real_pthread_mutex_lock (mutex);
    }
}

namespace testing_support
{
    RealtimeGuard::RealtimeGuard()
    {
        allocationCount = 0;
        lockCount = 0;
        counting = true;
    }

    RealtimeGuard::~RealtimeGuard() { counting = false; }

    size_t RealtimeGuard::allocations() const { return allocationCount; }
    size_t RealtimeGuard::locks() const { return lockCount; }
}
