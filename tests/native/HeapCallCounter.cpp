/*
 * Counts this thread's malloc, calloc and realloc calls by standing in for them under the linker's
 * wrap convention. Each __wrap_ function bumps a thread-local tally while a HeapCallCounter is
 * alive, then forwards to the __real_ function.
 */
#include "HeapCallCounter.h"

namespace
{
    // Plain thread-locals of the executable: reading them allocates nothing.
    thread_local bool counting = false;
    thread_local std::size_t heapCalls = 0;
}

extern "C"
{
    void* __real_malloc (std::size_t size);
    void* __real_calloc (std::size_t count, std::size_t size);
    void* __real_realloc (void* pointer, std::size_t size);

    void* __wrap_malloc (std::size_t size)
    {
        if (counting)
            ++heapCalls;
        return __real_malloc (size);
    }

    void* __wrap_calloc (std::size_t count, std::size_t size)
    {
        if (counting)
            ++heapCalls;
        return __real_calloc (count, size);
    }

    void* __wrap_realloc (void* pointer, std::size_t size)
    {
        if (counting)
            ++heapCalls;
        return __real_realloc (pointer, size);
    }
}

namespace testing_support
{
    HeapCallCounter::HeapCallCounter()
    {
        // Reset before counting starts, so calls() reports only what happened since this counter
        // was built.
        heapCalls = 0;
        counting = true;
    }

    HeapCallCounter::~HeapCallCounter() { counting = false; }

    std::size_t HeapCallCounter::calls() const { return heapCalls; }
}
