#include "WakeUpSignal.h"

#include <cerrno>
#include <ctime>

#if JUCE_LINUX || JUCE_BSD

WakeUpSignal::WakeUpSignal() { sem_init (&semaphore, 0, 0); }
WakeUpSignal::~WakeUpSignal() { sem_destroy (&semaphore); }

void WakeUpSignal::post() noexcept AURIVOX_AUDIO_THREAD
{
    // glibc's sem_post: an atomic add, and a futex wake only when a waiter is registered. At the
    // semaphore's maximum count it refuses (EOVERFLOW), which still leaves the waiter awake.
    (void) sem_post (&semaphore);
}

bool WakeUpSignal::waitFor (double seconds) noexcept
{
    if (sem_trywait (&semaphore) == 0)
        return true;

    if (seconds <= 0.0)
        return false;

    timespec deadline {};
    clock_gettime (CLOCK_MONOTONIC, &deadline);
    const auto nanos = (long long) deadline.tv_nsec + (long long) (seconds * 1.0e9);
    deadline.tv_sec += (time_t) (nanos / 1000000000LL);
    deadline.tv_nsec = (long) (nanos % 1000000000LL);

    for (;;)
    {
        if (sem_clockwait (&semaphore, CLOCK_MONOTONIC, &deadline) == 0)
            return true;

        if (errno != EINTR)
            return false;   // ETIMEDOUT
    }
}

void WakeUpSignal::clear() noexcept AURIVOX_AUDIO_THREAD
{
    while (sem_trywait (&semaphore) == 0)
        ;
}

#else

WakeUpSignal::WakeUpSignal() = default;
WakeUpSignal::~WakeUpSignal() = default;

void WakeUpSignal::post() noexcept AURIVOX_AUDIO_THREAD { semaphore.signal(); }
bool WakeUpSignal::waitFor (double seconds) noexcept { return semaphore.wait ((std::int64_t) (seconds * 1.0e6)); }
void WakeUpSignal::clear() noexcept AURIVOX_AUDIO_THREAD
{
    while (semaphore.tryWait()) {}
}

#endif
