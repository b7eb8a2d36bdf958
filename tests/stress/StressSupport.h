#pragma once

#include "AudioThread.h"
#include "ProcessorHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace stress_support
{
    using namespace testing_support;

    /** Turns a hang into a failure: if still armed after `seconds`, names the stage that hung
        and aborts the process, so a deadlock ends the test run with a message instead of
        stalling it until the CTest time-out. */
    class Watchdog
    {
    public:
        Watchdog (const char* testName, int seconds) : name (testName)
        {
            thread = std::thread ([this, seconds] {
                std::unique_lock<std::mutex> lock (mutex);
                if (! condition.wait_for (lock, std::chrono::seconds (seconds), [this] { return disarmed; }))
                {
                    std::fprintf (stderr, "\nWATCHDOG: %s still running after %d s, stage \"%s\": deadlock or hang\n",
                                  name, seconds, stage.load());
                    std::fflush (stderr);
                    std::abort();
                }
            });
        }

        ~Watchdog()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                disarmed = true;
            }
            condition.notify_all();
            thread.join();
        }

        /** Names what the test is doing now, for the message. `text` must outlive the watchdog. */
        void at (const char* text) { stage = text; }

    private:
        const char* name;
        std::atomic<const char*> stage { "start" };
        std::mutex mutex;
        std::condition_variable condition;
        bool disarmed = false;
        std::thread thread;
    };

    /** The highest latency the processor may ever report at `sampleRate`: both model delays
        at their clamp plus the latency tracker's cap on extra latency. */
    inline int latencyBound (double sampleRate)
    {
        return 2 * StreamBuffers::maxModelDelaySamples + juce::roundToInt (sampleRate * 0.1);
    }
}
