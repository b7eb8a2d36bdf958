#include "ProcessorHarness.h"
#include "WakeUpSignal.h"

#include <deque>
#include <numeric>

using namespace testing_support;

namespace
{
    /** The plain delay the block form must equal: a queue of `delay` zeros in front. */
    struct ReferenceDelay
    {
        explicit ReferenceDelay (int delay) : line ((size_t) delay, 0.0f) {}

        float process (float input)
        {
            line.push_back (input);
            const auto output = line.front();
            line.pop_front();
            return output;
        }

        std::deque<float> line;
    };
}

TEST (DelayLine, BlocksMatchAPlainDelay)
{
    // Delays from none to the longest, and blocks that wrap the ring and are longer than it.
    struct Case
    {
        int length;
        int delay;
        int blockSize;
        int expectedDelay;
    };
    const Case cases[] {
        { 16, 0, 5, 0 },
        { 16, 3, 5, 3 },
        { 16, 14, 5, 14 },
        { 16, 14, 40, 14 },
        { 16, 7, 16, 7 },
        { 105600, 64, 512, 64 },
        { 16, 99, 3, 14 },   // past the longest: the longest
        { 16, -5, 3, 0 },    // negative: none
    };

    for (const auto& c : cases)
    {
        DelayLine line (c.length);
        ReferenceDelay reference (c.expectedDelay);
        std::vector<float> block ((size_t) c.blockSize);
        auto next = 1.0f;

        for (int round = 0; round < 12; ++round)
        {
            for (auto& sample : block)
                sample = next++;

            std::vector<float> expected;
            for (auto sample : block)
                expected.push_back (reference.process (sample));

            line.process (block.data(), c.blockSize, c.delay);
            ASSERT_EQ (block, expected) << "length " << c.length << ", delay " << c.delay << ", block " << c.blockSize << ", round " << round;
        }
    }
}

TEST (DelayLine, ClearForgetsThePast)
{
    DelayLine line (105600);
    std::vector<float> ones (1000, 1.0f);
    line.process (ones.data(), 1000, 5);

    line.clear();
    std::vector<float> sevens (6, 7.0f);
    line.process (sevens.data(), 6, 5);
    EXPECT_EQ (sevens, (std::vector<float> { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 7.0f }));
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
    const auto refused = -1.0f;
    EXPECT_EQ (queue.write (&refused, 1), 0) << "full: nothing more is taken";

    float sample = 0.0f;
    for (int i = 0; i < 105600; ++i)
    {
        ASSERT_EQ (queue.read (&sample, 1), 1);
        ASSERT_EQ (sample, (float) i);
    }
    EXPECT_EQ (queue.read (&sample, 1), 0);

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
