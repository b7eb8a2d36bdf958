#include "RealtimeGuard.h"

#include <cstdlib>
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
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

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
