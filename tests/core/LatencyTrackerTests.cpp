/*
 * Feeds stereo blocks to a latency tracker set to 48 kHz. Silent blocks are all zero, and sounding
 * ones carry a single nonzero sample. Lateness is created by setting samplesInFlight ahead of what
 * onOutputCheck sees. The tests read the tracker's atomic counters directly to check four things:
 * silence alone changes nothing, one sound restarts the silence count, extra latency stops at a
 * tenth of a second, and long silence drops one block and reports the lower figure. Path latency
 * is checked separately through the static pathLatencySamples.
 */
#include "LatencyTracker.h"

#include <gtest/gtest.h>

namespace
{
    struct Tracker
    {
        // Every sample count below assumes this rate: 4800 samples is a tenth of a second, and
        // 48000 * 5 is five seconds.
        Tracker() { tracker.setSampleRate (48000.0); }

        // Gives a zeroed two-channel block. A sounding block differs only by one value of 0.25 in
        // the middle of the second channel, and the tests show that this is enough to restart the
        // silence count.
        static juce::AudioBuffer<float> block (bool silent, int length = 512)
        {
            juce::AudioBuffer<float> b (2, length);
            b.clear();
            if (! silent)
                b.setSample (1, length / 2, 0.25f);
            return b;
        }

        LatencyTracker tracker { 0.02, 0.1, 5.0 };
    };
}

TEST (LatencyTracker, SilenceChangesNothingWithoutExtraLatency)
{
    Tracker t;
    for (int i = 0; i < 1000; ++i)
    {
        // With no extra latency built up, silence is queued and reports nothing. silentSamples
        // stays at zero through 1000 blocks, so the counter only runs once there is extra latency
        // to shed.
        const auto decision = t.tracker.onInputBlock (t.block (true), true, 0, 0);
        EXPECT_TRUE (decision.queue);
        EXPECT_FALSE (decision.latency.has_value());
    }
    EXPECT_EQ (t.tracker.silentSamples.load(), 0);
    EXPECT_TRUE (t.tracker.lastBlockSilent.load());
}

TEST (LatencyTracker, OneSoundingSampleRestartsTheSilenceCount)
{
    Tracker t;
    // Claiming 1024 samples in flight makes the output check find itself late, so it reports 1024
    // and books extra latency; only after this does silence count.
    t.tracker.samplesInFlight = 1024;
    EXPECT_EQ (t.tracker.onOutputCheck (512, false, 0, 0), 1024) << "late: the extra latency is reported";
    ASSERT_GT (t.tracker.extraLatencySamples.load(), 0);

    t.tracker.onInputBlock (t.block (true), true, 0, 0);
    t.tracker.onInputBlock (t.block (true), true, 0, 0);
    // Two silent blocks of 512: 2 * 512 = 1024.
    EXPECT_EQ (t.tracker.silentSamples.load(), 1024);

    t.tracker.onInputBlock (t.block (false), true, 0, 0);
    EXPECT_EQ (t.tracker.silentSamples.load(), 0);

    t.tracker.onInputBlock (t.block (true), true, 0, 0);
    // Counting restarts from zero after the sounding block, so one silent block gives 512.
    EXPECT_EQ (t.tracker.silentSamples.load(), 512);
}

TEST (LatencyTracker, ExtraLatencyNeverExceedsATenthOfASecond)
{
    Tracker t;
    int reported = 0;

    for (int i = 0; i < 200; ++i)
    {
        // Each turn adds a block in flight that the output check never drains, so lateness keeps
        // growing; the extra must still stop at 0.1 * 48000 = 4800.
        t.tracker.samplesInFlight += 512;
        if (const auto latency = t.tracker.onInputBlock (t.block (false), false, 0, 64).latency)
            reported = *latency;
        if (const auto latency = t.tracker.onOutputCheck (512, false, 0, 64))
            reported = *latency;
        ASSERT_LE (t.tracker.extraLatencySamples.load(), 4800);
    }
    EXPECT_EQ (t.tracker.extraLatencySamples.load(), 4800);
    EXPECT_EQ (reported, 64 + 4800) << "the model's own delay plus the capped extra";

    // reset clears both counters that the loop drove up.
    t.tracker.reset();
    EXPECT_EQ (t.tracker.extraLatencySamples.load(), 0);
    EXPECT_EQ (t.tracker.samplesInFlight.load(), 0);
}

TEST (LatencyTracker, LongSilenceDropsABlockAndReportsTheLowerLatency)
{
    Tracker t;
    t.tracker.settlingSamplesLeft = 0;

    // 8 blocks late: 4096 samples of extra latency.
    t.tracker.samplesInFlight = 8 * 512;
    // 100 of model delay plus 8 * 512 = 4096 of extra gives 4196.
    ASSERT_EQ (t.tracker.onOutputCheck (512, false, 0, 100), 100 + 8 * 512);

    // Output flows again, and the input falls silent: after five seconds of it a block is dropped.
    std::optional<int> reported;
    int dropped = 0;
    // 48000 * 6 / 512 is 562 turns in integer division, a second past the five seconds of silence.
    // The loop ends at the first drop, so reported comes from the dropping call.
    for (int i = 0; i < 48000 * 6 / 512 && dropped == 0; ++i)
    {
        // One block goes in flight before the input call and one is checked out after it, so
        // lateness holds steady while the silence adds up.
        t.tracker.samplesInFlight += 512;
        const auto decision = t.tracker.onInputBlock (t.block (true), true, 0, 100);
        dropped += decision.queue ? 0 : 1;
        reported = decision.latency;
        t.tracker.onOutputCheck (512, true, 0, 100);
    }

    ASSERT_EQ (dropped, 1);
    ASSERT_TRUE (reported.has_value()) << "a dropped block lowers the latency the host is told";
    EXPECT_EQ (*reported, 100 + t.tracker.extraLatencySamples.load());
    // The drop took some of the 4096 samples of extra back off.
    EXPECT_LT (t.tracker.extraLatencySamples.load(), 8 * 512);
}

TEST (LatencyTracker, PathLatencyAddsTheModelsDelaysAndAnIrregularRendersBlock)
{
    struct Case
    {
        const char* name;
        int buffering, model, irregularRender, expected;
    };
    const Case cases[] {
        { "a model without delays has none", 0, 0, 0, 0 },
        { "both of the model's delays count", 32, 64, 0, 96 },
        { "an irregular render runs one host block behind", 32, 64, 8192, 8288 },
        { "an irregular render of a model without delays", 0, 0, 512, 512 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (LatencyTracker::pathLatencySamples (c.buffering, c.model, c.irregularRender), c.expected) << c.name;
}
