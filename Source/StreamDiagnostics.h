#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/**
    How the live stream keeps time, for tests, benchmarks and the render tool's summary. Relaxed
    counters: each is written by one thread (named below) and read by anyone.
*/
struct StreamDiagnostics
{
    /** Real-time blocks whose model output was not ready in time (audio thread). */
    std::atomic<int> lateBlockCount { 0 };
    /** lateBlockCount when the stream last started again (the thread that resets the streams). */
    std::atomic<int> lateBlocksAtStreamStart { 0 };
    /** High-resolution ticks the audio thread has spent waiting for the inference job's output. */
    std::atomic<juce::int64> waitTicks { 0 };
    /** How long the inference job's last forward_bt took, in high-resolution ticks (inference job;
        stored before the block's output is queued, so a reader that sees the output sees it). */
    std::atomic<juce::int64> lastModelCallTicks { 0 };
    /** The inference thread's own CPU time in that call, in nanoseconds; -1 where the platform
        does not tell a thread's CPU time. Less than the wall time by the time the thread spent
        off its core: preempted, or its virtual CPU taken by the machine's host. */
    std::atomic<juce::int64> lastModelCallCpuNanos { -1 };
    /** Model calls made, and their wall time all together in high-resolution ticks (inference
        job): a reader takes the difference between two readings for the mean cost between them. */
    std::atomic<juce::int64> modelCallCount { 0 };
    std::atomic<juce::int64> modelCallTicksTotal { 0 };
};
