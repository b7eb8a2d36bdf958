#pragma once

#include <cstddef>

namespace testing_support
{
    /** Counts calls to malloc, calloc and realloc made by the current thread while it is alive,
        through the linker-wrapped functions (everything linked statically: our code, the header
        libraries it inlines, JUCE). RealtimeGuard sees operator new; this also sees the code that
        allocates without it, as Eigen does. */
    class HeapCallCounter
    {
    public:
        HeapCallCounter();
        ~HeapCallCounter();

        std::size_t calls() const;
    };
}
