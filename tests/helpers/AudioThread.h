#pragma once

#include "ProcessorHarness.h"
#include "RealtimeGuard.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace testing_support
{
#if defined(__SANITIZE_THREAD__)
    constexpr bool threadSanitizer = true;
#elif defined(__has_feature)
 #if __has_feature(thread_sanitizer)
    constexpr bool threadSanitizer = true;
 #else
    constexpr bool threadSanitizer = false;
 #endif
#else
    constexpr bool threadSanitizer = false;
#endif

    /** The latency as the host reads it. JUCE keeps it in a plain int that the engine-update job
        writes, so a read while a swap may run is a data race by JUCE's design; ThreadSanitizer
        builds leave it out (they look for races in our code, the other builds check the bound). */
    inline int reportedLatency (AurivoxAudioProcessor& p)
    {
        return threadSanitizer ? 0 : p.getLatencySamples();
    }

    /** What one processed block looked like, as the host saw it. */
    struct BlockRecord
    {
        float peak = 0.0f;           // largest |sample| relative to the input's peak
        bool finite = true;          // no NaN or infinity anywhere in the block
        float milliseconds = 0.0f;   // time spent inside processBlock
        int latency = 0;             // getLatencySamples() right after the block
        int allocations = 0;         // heap allocations made inside processBlock
    };

    inline float loudest (const std::vector<BlockRecord>& records)
    {
        float peak = 0.0f;
        for (const auto& r : records)
            peak = std::max (peak, r.peak);
        return peak;
    }

    /** One line per block (latency, peak, milliseconds), for a failure's message: it shows
        where the latency changed and which blocks were late (silent) or slow. */
    inline std::string describeBlocks (const std::vector<BlockRecord>& records)
    {
        std::string text;
        for (size_t i = 0; i < records.size(); ++i)
        {
            const auto& r = records[i];
            text += "  " + std::to_string (i) + ": " + std::to_string (r.latency) + ", "
                  + juce::String (r.peak, 2).toStdString() + ", " + juce::String (r.milliseconds, 2).toStdString() + "\n";
        }
        return text;
    }

    /** Plays the host's audio thread: a 4.8 kHz sine (untouched by the 10 Hz high-pass) in
        blocks, paced at `speed` times real time (an offline bounce runs faster), recording each block. */
    class AudioThread
    {
    public:
        AudioThread (AurivoxAudioProcessor& p, double sampleRate, int blockSize, double speed = 1.0, int maxBlocks = 40000)
            : processor (p), block (blockSize), blockMicroseconds ((int) (1.0e6 * blockSize / sampleRate / speed))
        {
            records.resize ((size_t) maxBlocks);
            thread = std::thread ([this] { run(); });
        }

        ~AudioThread() { stop(); }

        void stop()
        {
            running = false;
            if (thread.joinable())
                thread.join();
        }

        int blocks() const { return count.load(); }

        /** Waits (pumping the message loop) until `more` further blocks have been processed. */
        bool waitForMoreBlocks (int more, int timeoutMs = 20000)
        {
            const auto target = blocks() + more;
            return waitUntil ([&] { return blocks() >= target; }, timeoutMs);
        }

        /** Waits until a block processed from now on peaks above `level`. Lenient towards a
            machine that stalls now and then (a late block is silent); fails only if the level
            never comes back. */
        bool waitForLevel (float level, int timeoutMs = 10000)
        {
            const auto from = blocks();
            return waitUntil ([&] { return loudest (recorded (from)) > level; }, timeoutMs);
        }

        std::vector<BlockRecord> recorded (int from = 0, int to = -1) const
        {
            const auto end = to < 0 ? blocks() : juce::jmin (to, blocks());
            return { records.begin() + juce::jmin (from, end), records.begin() + end };
        }

        /** Each block's peak, for tests that look at the level alone. */
        std::vector<float> recordedPeaks() const
        {
            std::vector<float> peaks;
            for (const auto& r : recorded())
                peaks.push_back (r.peak);
            return peaks;
        }

        static constexpr float inputPeak = 0.5f * 0.95105654f;

    private:
        void run()
        {
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            auto next = std::chrono::steady_clock::now();

            for (int b = 0; running && b < (int) records.size(); ++b)
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < block; ++i)
                        buffer.setSample (c, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * ((juce::int64) b * block + i) / 10.0));

                BlockRecord record;
                const auto start = std::chrono::steady_clock::now();
                {
                    RealtimeGuard guard;
                    processor.processBlock (buffer, midi);
                    record.allocations = (int) guard.allocations();
                }
                record.milliseconds = std::chrono::duration<float, std::milli> (std::chrono::steady_clock::now() - start).count();

                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < block; ++i)
                    {
                        const auto sample = buffer.getSample (c, i);
                        record.finite = record.finite && std::isfinite (sample);
                        record.peak = std::max (record.peak, std::abs (sample) / inputPeak);
                    }

                record.latency = reportedLatency (processor);
                records[(size_t) b] = record;
                count.store (b + 1);

                next += std::chrono::microseconds (blockMicroseconds);
                std::this_thread::sleep_until (next);
            }
        }

        AurivoxAudioProcessor& processor;
        int block;
        int blockMicroseconds;
        std::vector<BlockRecord> records;
        std::atomic<int> count { 0 };
        std::atomic<bool> running { true };
        std::thread thread;
    };
}
