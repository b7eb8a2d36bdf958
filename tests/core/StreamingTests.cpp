#include "ProcessorHarness.h"
#include "WakeUpSignal.h"

#include <numeric>

using namespace testing_support;

TEST (DelayLine, WholeAndFractionalDelays)
{
    struct Case
    {
        float delay;
        std::function<float (int)> expected;
    };
    const Case cases[] {
        { 0.0f, [] (int i) { return (float) (i + 1); } },
        { 3.0f, [] (int i) { return i >= 3 ? (float) (i - 2) : 0.0f; } },
        { 2.5f, [] (int i) { return i >= 3 ? 0.5f * ((float) (i - 1) + (float) (i - 2)) : (i == 2 ? 0.5f : 0.0f); } },
    };

    for (const auto& c : cases)
    {
        DelayLine line (16);
        for (int i = 0; i < 40; ++i)
            EXPECT_FLOAT_EQ (line.process ((float) (i + 1), c.delay), c.expected (i)) << "delay " << c.delay << ", call " << i;
    }
}

TEST (DelayLine, ClearForgetsThePast)
{
    DelayLine line (105600);
    for (int i = 0; i < 1000; ++i)
        line.process (1.0f, 5.0f);

    line.clear();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (line.process (7.0f, 5.0f), 0.0f);
    EXPECT_EQ (line.process (7.0f, 5.0f), 7.0f);
}

TEST (DelayLine, DelaysOutsideTheBufferStayInside)
{
    DelayLine line (8);
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_TRUE (std::isfinite (line.process (1.0f, 1.0e9f)));
        EXPECT_TRUE (std::isfinite (line.process (1.0f, -5.0f)));
    }
}

TEST (DelayLine, BlocksMatchSampleBySample)
{
    // Delays from none to the longest, and blocks that wrap the ring and are longer than it.
    struct Case
    {
        int length;
        int delay;
        int blockSize;
    };
    const Case cases[] {
        { 16, 0, 5 },
        { 16, 3, 5 },
        { 16, 14, 5 },
        { 16, 14, 40 },
        { 16, 7, 16 },
        { 105600, 64, 512 },
        { 16, 99, 3 },
    };

    for (const auto& c : cases)
    {
        DelayLine bySample (c.length), byBlock (c.length);
        std::vector<float> block ((size_t) c.blockSize);
        auto next = 1.0f;

        for (int round = 0; round < 12; ++round)
        {
            for (auto& sample : block)
                sample = next++;

            std::vector<float> expected;
            for (auto sample : block)
                expected.push_back (bySample.process (sample, (float) c.delay));

            byBlock.process (block.data(), c.blockSize, c.delay);
            ASSERT_EQ (block, expected) << "length " << c.length << ", delay " << c.delay << ", block " << c.blockSize << ", round " << round;
        }
    }
}

TEST (SampleQueue, HoldsItsCapacityInOrderAndRefusesMoreWithoutLosingAny)
{
    SampleQueue queue (105600);
    std::vector<float> block (4096);
    auto next = 0.0f;
    auto written = 0;

    // Blocks that do not divide the capacity: the last one is taken in part.
    while (written < 105600)
    {
        for (auto& sample : block)
            sample = next++;
        written += queue.write (block.data(), (int) block.size());
    }

    EXPECT_EQ (written, 105600);
    EXPECT_EQ (queue.size_approx(), 105600u);
    EXPECT_FALSE (queue.enqueue (-1.0f));

    float sample = 0.0f;
    for (int i = 0; i < 105600; ++i)
    {
        ASSERT_TRUE (queue.try_dequeue (sample));
        ASSERT_EQ (sample, (float) i);
    }
    EXPECT_FALSE (queue.try_dequeue (sample));

    // Around the ring again, in blocks that wrap.
    for (int round = 0; round < 5; ++round)
    {
        std::vector<float> in (50000), out (50000);
        std::iota (in.begin(), in.end(), (float) round);
        ASSERT_EQ (queue.write (in.data(), 50000), 50000);
        ASSERT_EQ (queue.read (out.data(), 60000), 50000);
        ASSERT_EQ (in, out);
    }
}

TEST (SampleQueue, ProducerAndConsumerOnTwoThreads)
{
    // Blocks of uneven sizes on both ends, so that every wrap of the ring is crossed.
    SampleQueue queue (1024);
    constexpr int count = 300000;

    std::thread producer ([&] {
        std::vector<float> block (700);
        for (int next = 0, size = 1; next < count; size = size % 650 + 37)
        {
            const auto wanted = std::min (size, count - next);
            for (int i = 0; i < wanted; ++i)
                block[(size_t) i] = (float) (next + i);

            const auto taken = queue.write (block.data(), wanted);
            next += taken;

            if (taken < wanted)
                std::this_thread::yield();
        }
    });

    // The consumer gives its core away when the queue is empty: on a busy machine (or under a
    // sanitizer) a spinning consumer can keep the producer from running for minutes.
    int next = 0;
    std::vector<float> block (500);
    for (int size = 3; next < count; size = size % 450 + 29)
    {
        const auto got = queue.read (block.data(), size);

        for (int i = 0; i < got; ++i)
            ASSERT_EQ (block[(size_t) i], (float) next++);

        if (got == 0)
            std::this_thread::yield();
    }

    producer.join();
}

TEST (WakeUpSignal, APostIsNeverLostAndAWaitEnds)
{
    WakeUpSignal signal;

    EXPECT_FALSE (signal.waitFor (0.02)) << "no post: the wait ends when its time is up";

    signal.post();
    EXPECT_TRUE (signal.waitFor (10.0)) << "a post made before the wait";

    signal.post();
    signal.post();
    signal.clear();
    EXPECT_FALSE (signal.waitFor (0.0)) << "cleared posts";

    // A post from another thread wakes a thread asleep for much longer than it takes.
    std::atomic<bool> woken { false };
    std::thread waiter ([&] { woken = signal.waitFor (60.0); });
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    signal.post();
    waiter.join();
    EXPECT_TRUE (woken);
}

namespace
{
    struct Tracker
    {
        Tracker()
        {
            processor.setRateAndBufferSizeDetails (48000.0, 512);
            tracker.setSampleRate (48000.0);
        }

        juce::AudioBuffer<float> block (bool silent, int length = 512)
        {
            juce::AudioBuffer<float> b (2, length);
            b.clear();
            if (! silent)
                b.setSample (1, length / 2, 0.25f);
            return b;
        }

        AurivoxAudioProcessor processor;
        LatencyTracker& tracker = processor.getLatencyTracker();
    };
}

TEST (LatencyTracker, SilenceChangesNothingWithoutExtraLatency)
{
    Tracker t;
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE (t.tracker.onInputBlock (t.block (true), true, 0, 0));
    EXPECT_EQ (t.tracker.silentSamples.load(), 0);
    EXPECT_TRUE (t.tracker.lastBlockSilent.load());
}

TEST (LatencyTracker, OneSoundingSampleRestartsTheSilenceCount)
{
    Tracker t;
    t.tracker.samplesInFlight = 1024;
    t.tracker.onOutputCheck (512, false, 0, 0);   // late: extra latency appears
    ASSERT_GT (t.tracker.extraLatencySamples.load(), 0);

    t.tracker.onInputBlock (t.block (true), true, 0, 0);
    t.tracker.onInputBlock (t.block (true), true, 0, 0);
    EXPECT_EQ (t.tracker.silentSamples.load(), 1024);

    t.tracker.onInputBlock (t.block (false), true, 0, 0);
    EXPECT_EQ (t.tracker.silentSamples.load(), 0);

    t.tracker.onInputBlock (t.block (true), true, 0, 0);
    EXPECT_EQ (t.tracker.silentSamples.load(), 512);
}

TEST (LatencyTracker, ExtraLatencyNeverExceedsATenthOfASecond)
{
    Tracker t;
    for (int i = 0; i < 200; ++i)
    {
        t.tracker.samplesInFlight += 512;
        t.tracker.onInputBlock (t.block (false), false, 0, 0);
        t.tracker.onOutputCheck (512, false, 0, 0);
        ASSERT_LE (t.tracker.extraLatencySamples.load(), 4800);
    }
    EXPECT_EQ (t.tracker.extraLatencySamples.load(), 4800);
    EXPECT_EQ (t.processor.getLatencySamples(), 4800);

    t.tracker.reset();
    EXPECT_EQ (t.tracker.extraLatencySamples.load(), 0);
    EXPECT_EQ (t.tracker.samplesInFlight.load(), 0);
}
