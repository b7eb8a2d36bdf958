#include "ProcessorHarness.h"

using namespace testing_support;

TEST (DelayLine, WholeAndFractionalDelays)
{
    struct Case { float delay; std::function<float (int)> expected; };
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

TEST (SampleQueue, KeepsEverySampleInOrderPastItsCapacity)
{
    SampleQueue queue (105600);
    for (int i = 0; i < 200000; ++i)
        queue.enqueue ((float) i);

    EXPECT_EQ (queue.size_approx(), 200000u);

    float sample = 0.0f;
    for (int i = 0; i < 200000; ++i)
    {
        ASSERT_TRUE (queue.try_dequeue (sample));
        ASSERT_EQ (sample, (float) i);
    }
    EXPECT_FALSE (queue.try_dequeue (sample));
}

TEST (SampleQueue, ProducerAndConsumerOnTwoThreads)
{
    SampleQueue queue (1024);
    constexpr int count = 300000;

    std::thread producer ([&] { for (int i = 0; i < count; ++i) queue.enqueue ((float) i); });

    // The consumer gives its core away when the queue is empty: on a busy machine (or under a
    // sanitizer) a spinning consumer can keep the producer from running for minutes.
    int next = 0;
    float sample = 0.0f;
    while (next < count)
    {
        if (queue.try_dequeue (sample))
        {
            ASSERT_EQ (sample, (float) next++);
        }
        else
        {
            std::this_thread::yield();
        }
    }

    producer.join();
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
        LatencyTracker& tracker = *processor.latencyTracker;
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
