#pragma once

#include <cstddef>

namespace testing_support
{
    /** Counts heap allocations and mutex locks made by the current thread while it is alive.
        Allocations are counted through the replaced global operator new; locks through
        the linker-wrapped pthread_mutex_lock of everything linked statically (our code and JUCE). */
    class RealtimeGuard
    {
    public:
        RealtimeGuard();
        ~RealtimeGuard();

        size_t allocations() const;
        size_t locks() const;
    };
}
