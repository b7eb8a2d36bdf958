#pragma once

#include "ThreadRules.h"

#include <juce_core/juce_core.h>

#if JUCE_LINUX || JUCE_BSD
 #include <semaphore.h>
#else
 #include <readerwriterqueue/atomicops.h>
#endif

/**
    Wakes one waiting thread when another has handed it work: the audio thread tells the
    inference job that a block is queued, and the job tells the audio thread that its output is.

    A counting semaphore, so a post made before the other thread waits is not lost: its next wait
    returns at once. post() is real-time safe: it changes one atomic counter and, only when the
    other thread sleeps, makes the one system call that wakes it; it takes no lock and allocates
    nothing, and it never blocks. waitFor() sleeps without spinning, for at most the time given,
    measured on the monotonic clock (a change of the wall clock cannot stretch an audio thread's
    wait).

    One waiting thread, any number of posting threads.
*/
class WakeUpSignal
{
public:
    WakeUpSignal();
    ~WakeUpSignal();

    /** Any thread, real-time safe. */
    void post() noexcept AURIVOX_AUDIO_THREAD;

    /** Sleeps until a post arrives or `seconds` have passed; true for a post. Takes one post. */
    bool waitFor (double seconds) noexcept;

    /** Forgets the posts nobody has waited for yet. The waiting thread only. */
    void clear() noexcept AURIVOX_AUDIO_THREAD;

private:
#if JUCE_LINUX || JUCE_BSD
    sem_t semaphore;
#else
    moodycamel::spsc_sema::LightweightSemaphore semaphore;
#endif

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WakeUpSignal)
};
