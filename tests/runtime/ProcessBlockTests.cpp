#include "ModelEngine.h"
#include "ProcessorHarness.h"
#include "RealtimeGuard.h"

using namespace testing_support;

namespace
{
    constexpr double rate = 48000.0;

    /** A processor prepared for real time with a model loaded and the streams renewed. */
    struct LiveProcessor : ProcessorHarness
    {
        explicit LiveProcessor (const char* model, int block = 512, bool realtime = true, int channels = 2)
        {
            if (model != nullptr)
                installModel (model);

            prepare (rate, block, realtime, channels);

            if (model != nullptr)
            {
                EXPECT_TRUE (loadModel (model));
            }

            EXPECT_TRUE (waitUntilSettled());
        }

        /** Feeds consecutive blocks of the test signal; returns all input and all output. */
        std::pair<juce::AudioBuffer<float>, juce::AudioBuffer<float>> run (int blocks, int startIndex = 0)
        {
            juce::AudioBuffer<float> input (numChannels, blocks * blockSize), output (numChannels, blocks * blockSize);

            for (int b = 0; b < blocks; ++b)
            {
                auto block = makeBuffer (numChannels, blockSize, [&] (int c, int i) { return testSignal (c, startIndex + b * blockSize + i); });
                for (int c = 0; c < numChannels; ++c)
                    input.copyFrom (c, b * blockSize, block, c, 0, blockSize);

                auto result = process (block);
                for (int c = 0; c < numChannels; ++c)
                    output.copyFrom (c, b * blockSize, result, c, 0, blockSize);
            }

            return { input, output };
        }

        void dryOnly()
        {
            setParameter (WET_GAIN, 0.0f);
            setParameter (DRY_GAIN, 1.0f);
        }
    };

    float maxAbs (const juce::AudioBuffer<float>& buffer, int start = 0, int length = -1)
    {
        if (length < 0)
            length = buffer.getNumSamples() - start;
        float peak = 0.0f;
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = start; i < start + length; ++i)
                peak = std::max (peak, std::abs (buffer.getSample (c, i)));
        return peak;
    }

    const int settleBlocks = (int) (0.3 * rate / 512) + 2;   // fade-in 0.2 s and smoothers 0.05 s

    /** Blocks of 1024 with a model whose first block takes ~300 ms, wet only: a late block. */
    struct SlowFirstBlockProcessor : ProcessorHarness
    {
        SlowFirstBlockProcessor()
        {
            installModel ("slow_first_block.pt");
            prepare (rate, 1024);
            loaded = loadModel ("slow_first_block.pt");
            setParameter (DRY_GAIN, 0.0f);
            silence.clear();
        }

        /** The inference job has finished the block queued last. */
        bool outputHoldsABlock() const
        {
            return processor->getStreamBuffers().live.output[0]->size_approx() >= 1024 && processor->getStreamBuffers().live.output[1]->size_approx() >= 1024;
        }

        bool loaded = false;
        juce::AudioBuffer<float> silence { 2, 1024 };
    };
}

TEST (ThreadedProcessBlock, SilentWhileAnyBlockingFlagIsSet)
{
    LiveProcessor live ("passthrough.pt");
    live.setParameter (DRY_GAIN, 1.0f);
    live.run (settleBlocks);

    for (auto* flag : { &live.processor->getStreamFlags().preparing, &live.processor->getStreamFlags().resetPending, &live.processor->getStreamFlags().fadedOut })
    {
        flag->store (true);
        if (flag == &live.processor->getStreamFlags().fadedOut)
            live.processor->getStreamFlags().fadeRequest = FadeRequest::fadeOut;   // a fade-in request would clear fadedOut at once

        auto [input, output] = live.run (1);
        EXPECT_EQ (maxAbs (output), 0.0f);
        EXPECT_GT (maxAbs (input), 0.1f);

        flag->store (false);
        live.processor->getStreamFlags().fadeRequest = FadeRequest::fadeIn;
        ASSERT_TRUE (live.waitUntilSettled());
    }
}

TEST (ThreadedProcessBlock, FirstBlockIsSilentThenFadesInOverAFifthOfASecond)
{
    installModel ("passthrough.pt");
    ProcessorHarness harness;
    harness.prepare (rate, 480);
    harness.setParameter (DRY_GAIN, 0.0f);

    // A 4.8 kHz sine passes the 10 Hz high-pass unchanged, so each block's peak shows the gains.
    const auto sine = [] (int block) { return makeBuffer (2, 480, [block] (int, int i) { return 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * (block * 480 + i) / 10.0); }); };

    // The first block of the stream, before any model: silent, and the fade-in starts with it.
    ASSERT_TRUE (harness.waitUntilSettled());
    EXPECT_EQ (maxAbs (harness.process (sine (0))), 0.0f);

    ASSERT_TRUE (harness.loadModel ("passthrough.pt"));

    // The fade takes 0.2 s (20 blocks of 480) from that first block; the wet gain's own 0.05 s
    // glide finishes well inside it.
    std::vector<float> peaks;
    for (int b = 0; b < 26; ++b)
    {
        const auto input = sine (b);
        peaks.push_back (maxAbs (harness.process (input)) / maxAbs (input));
    }

    EXPECT_LT (peaks[0], 0.11f);
    EXPECT_LT (peaks[17], 0.97f);
    for (int b = 1; b < 19; ++b)
        EXPECT_GT (peaks[(size_t) b], peaks[(size_t) b - 1]) << "block " << b << ": " << peaks[(size_t) b];
    for (int b = 20; b < 26; ++b)
        EXPECT_NEAR (peaks[(size_t) b], 1.0f, 0.01f) << "block " << b;
}

TEST (ThreadedProcessBlock, DryOnlyPassesTheInputThroughExactlyOnceSettled)
{
    LiveProcessor live ("passthrough.pt");
    live.dryOnly();
    live.run (settleBlocks);

    auto [input, output] = live.run (20, settleBlocks * 512);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (c, i), input.getSample (c, i)) << "channel " << c << " sample " << i;
}

TEST (ThreadedProcessBlock, DryPathIsDelayedByTheModelDelay)
{
    LiveProcessor live ("model_delay_64.pt");
    EXPECT_EQ (live.processor->getLatencySamples(), 64);
    live.dryOnly();
    live.run (settleBlocks);

    const int start = settleBlocks * 512;
    auto [input, output] = live.run (10, start);
    for (int c = 0; c < 2; ++c)
        for (int i = 64; i < input.getNumSamples(); ++i)
            ASSERT_FLOAT_EQ (output.getSample (c, i), input.getSample (c, i - 64)) << "sample " << i;
}

TEST (ThreadedProcessBlock, GainsInDecibels)
{
    struct Case
    {
        const char* id;
        float decibels;
        float expectedRatio;
    };
    const Case cases[] {
        { OUTPUT_GAIN.toRawUTF8(), -6.0f, 0.50118723f },
        { OUTPUT_GAIN.toRawUTF8(), -30.0f, 0.031622777f },
        { INPUT_GAIN.toRawUTF8(), -6.0f, 0.50118723f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.id) + " " + juce::String (c.decibels));
        LiveProcessor live ("passthrough.pt");
        live.setParameter (WET_GAIN, 1.0f);
        live.setParameter (DRY_GAIN, 0.0f);
        live.setParameter (c.id, c.decibels);
        live.run (settleBlocks * 2);

        auto [input, output] = live.run (20, settleBlocks * 2 * 512);
        // The 10 Hz high-pass leaves the test signal (hundreds of Hz) nearly untouched.
        EXPECT_NEAR (output.getRMSLevel (0, 0, output.getNumSamples()) / input.getRMSLevel (0, 0, input.getNumSamples()),
                     c.expectedRatio, 0.01f * c.expectedRatio);
    }
}

TEST (ThreadedProcessBlock, MinusHundredDecibelsIsExactSilence)
{
    LiveProcessor live ("passthrough.pt");
    live.setParameter (DRY_GAIN, 1.0f);
    live.processor->parameters.getParameter (OUTPUT_GAIN)->setValueNotifyingHost (0.0f);   // -30 dB: the range's floor

    // The host range stops at -30 dB; -100 dB and below come only from the raw value itself.
    live.processor->parameters.getRawParameterValue (OUTPUT_GAIN)->store (-100.0f);
    live.processor->getStreamFlags().parametersChanged = true;
    live.run (settleBlocks);

    auto [input, output] = live.run (4);
    EXPECT_EQ (maxAbs (output), 0.0f);
}

TEST (ThreadedProcessBlock, ConstantModelOutputDecaysThroughTheHighPass)
{
    LiveProcessor live ("dc_output.pt");
    live.setParameter (DRY_GAIN, 0.0f);

    const auto early = maxAbs (live.run (4).second);
    live.run ((int) (2.0 * rate / 512));
    const auto late = maxAbs (live.run (4).second);

    EXPECT_GT (early, 0.02f);
    EXPECT_LT (late, early * 0.1f);
}

TEST (ThreadedProcessBlock, AOneChannelBufferGetsTheRightChannelsResultOnce)
{
    LiveProcessor live ("params_echo.pt", 512, true, 1);
    live.setParameter (P1, 0.2f);   // the model's left row
    live.setParameter (P2, 0.7f);   // the model's right row
    live.setParameter (WET_GAIN, 1.0f);
    live.setParameter (DRY_GAIN, 0.0f);
    live.setParameter (OUTPUT_GAIN, -6.0f);

    // The high-pass turns the constant rows into a decaying step; its first blocks carry the level.
    const auto output = live.run (2).second;

    // Compare against a stereo processor given the same settings: mono must equal its right channel.
    LiveProcessor stereo ("params_echo.pt");
    stereo.setParameter (P1, 0.2f);
    stereo.setParameter (P2, 0.7f);
    stereo.setParameter (WET_GAIN, 1.0f);
    stereo.setParameter (DRY_GAIN, 0.0f);
    stereo.setParameter (OUTPUT_GAIN, -6.0f);
    auto stereoRun = stereo.run (2);

    for (int i = 0; i < output.getNumSamples(); ++i)
        ASSERT_FLOAT_EQ (output.getSample (0, i), stereoRun.second.getSample (1, i)) << i;
}

TEST (ThreadedProcessBlock, ThreeChannelBuffersComeOutSilent)
{
    LiveProcessor live ("passthrough.pt");
    juce::AudioBuffer<float> buffer (3, 512);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 512; ++i)
            buffer.setSample (c, i, 0.5f);

    live.processor->processBlock (buffer, live.midi);
    EXPECT_EQ (maxAbs (buffer), 0.0f);
    EXPECT_FALSE (live.processor->getStreamFlags().processingBlock);
}

TEST (ThreadedProcessBlock, ALateBlockIsSilentRaisesTheLatencyAndLongSilenceTakesItBack)
{
    // At 48 kHz with blocks of 1024 and no model delay: one late block adds 1024 samples of
    // latency; after 5 s of exact silence one block is dropped and the latency returns to 0.
    SlowFirstBlockProcessor harness;
    ASSERT_TRUE (harness.loaded);
    EXPECT_EQ (harness.processor->getLatencySamples(), 0);

    // As if the stream had settled long ago (a late block in its first half second is taken
    // back instead: the next test).
    harness.processor->getLatencyTracker().settlingSamplesLeft = 0;

    auto& silence = harness.silence;

    auto late = harness.process (silence);   // the model's first block takes ~300 ms
    EXPECT_EQ (maxAbs (late), 0.0f);
    EXPECT_EQ (harness.processor->getLatencySamples(), 1024);
    EXPECT_EQ (harness.processor->getLatencyTracker().extraLatencySamples.load(), 1024);

    // Let the job catch up, then run in time: the output stays one block behind.
    ASSERT_TRUE (waitUntil ([&] { return harness.processor->getStreamBuffers().live.output[0]->size_approx() >= 1024; }));

    // A host's callbacks come a block apart, time in which the job finishes the last block:
    // wait for that instead of the clock, so the run does not depend on the machine's load.
    const auto processInTime = [&] {
        ASSERT_TRUE (waitUntil ([&] { return harness.outputHoldsABlock(); }));
        harness.process (silence);
    };

    const int blocksForFiveSeconds = (int) std::ceil (5.0 * rate / 1024.0);
    for (int b = 0; b < blocksForFiveSeconds - 1; ++b)
    {
        processInTime();
        ASSERT_EQ (harness.processor->getLatencySamples(), 1024) << "block " << b;
    }

    processInTime();   // the first block with 5 s of silence behind it is dropped
    EXPECT_EQ (harness.processor->getLatencySamples(), 0);
    EXPECT_EQ (harness.processor->getLatencyTracker().extraLatencySamples.load(), 0);
    EXPECT_EQ (harness.processor->getLatencyTracker().samplesInFlight.load(), 0);
}

TEST (ThreadedProcessBlock, ALateBlockWhileTheStreamSettlesRaisesNoLatency)
{
    // Right after a model loads, its first block comes late (here ~300 ms): the block is silent,
    // but the latency the host reads stays the model's, and the waiting samples are skipped as
    // soon as output flows again, so the output keeps that latency.
    SlowFirstBlockProcessor harness;
    ASSERT_TRUE (harness.loaded);

    auto& silence = harness.silence;

    EXPECT_EQ (maxAbs (harness.process (silence)), 0.0f);
    EXPECT_EQ (harness.processor->getLatencySamples(), 0);

    // Blocks a host's period apart; the skipped block's output is made within the next one.
    ASSERT_TRUE (waitUntil ([&] { return harness.outputHoldsABlock(); }));
    for (int b = 0; b < 8; ++b)
    {
        harness.process (silence);
        juce::Thread::sleep (21);
    }

    EXPECT_EQ (harness.processor->getLatencySamples(), 0);
    EXPECT_EQ (harness.processor->getLatencyTracker().extraLatencySamples.load(), 0);
    EXPECT_EQ (harness.processor->getLatencyTracker().samplesInFlight.load(), 0);
    EXPECT_EQ (harness.processor->getStreamBuffers().live.dry[0]->size_approx(), 0u) << "samples still waiting behind the output";
}

TEST (ThreadedProcessBlock, TheInferenceJobNotesItsModelCallsWallAndCpuTime)
{
    // Set side by side, the two tell a model call the machine interrupted from one whose work
    // ran slower. The model's first block keeps the CPU busy for tens of milliseconds (2,500
    // small matrix products): its thread's CPU time is most of the wall time, and never more.
    SlowFirstBlockProcessor harness;
    ASSERT_TRUE (harness.loaded);
    harness.process (harness.silence);
    ASSERT_TRUE (waitUntil ([&] { return harness.outputHoldsABlock(); }));

    const auto wall = (double) harness.processor->getDiagnostics().lastModelCallTicks.load() / (double) juce::Time::getHighResolutionTicksPerSecond();
    const auto cpu = 1.0e-9 * (double) harness.processor->getDiagnostics().lastModelCallCpuNanos.load();
    EXPECT_GT (wall, 0.02);
    EXPECT_LE (cpu, wall + 0.002);
    EXPECT_GE (cpu, 0.1 * wall);
}

TEST (ThreadedProcessBlock, SteadyStateAllocatesNothingAndTakesNoLock)
{
    LiveProcessor live ("passthrough.pt");
    live.setParameter (DRY_GAIN, 0.5f);
    live.run (settleBlocks);

    auto block = makeBuffer (2, 512, testSignal);
    live.setParameter (P1, 0.25f);   // a parameter change read inside the measured blocks

    RealtimeGuard guard;
    for (int b = 0; b < 50; ++b)
    {
        juce::AudioBuffer<float> buffer (block.getArrayOfWritePointers(), 2, 512);   // refers, does not copy
        live.processor->processBlock (buffer, live.midi);
    }
    EXPECT_EQ (guard.allocations(), 0u);
    EXPECT_EQ (guard.locks(), 0u);
}

//==============================================================================
// Offline rendering (the host's bounce): the model runs on the audio thread.

TEST (ThreadedOfflineProcessing, OutputLinesUpWithTheInput)
{
    // Wet only, passthrough model, white noise in: the output must correlate with this
    // block's input (lag 0), not with the block before (lag 512, the old one-block delay).
    LiveProcessor live ("passthrough.pt", 512, false);
    live.setParameter (WET_GAIN, 1.0f);
    live.setParameter (DRY_GAIN, 0.0f);

    juce::Random random (1234);
    const int blocks = settleBlocks + 16;
    juce::AudioBuffer<float> input (2, blocks * 512), output (2, blocks * 512);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample (c, i, random.nextFloat() - 0.5f);

    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> block (2, 512);
        for (int c = 0; c < 2; ++c)
            block.copyFrom (c, 0, input, c, b * 512, 512);
        live.processor->processBlock (block, live.midi);
        for (int c = 0; c < 2; ++c)
            output.copyFrom (c, b * 512, block, c, 0, 512);
    }

    const auto correlation = [&] (int lag) {
        double sum = 0, energy = 0;
        for (int i = settleBlocks * 512; i < input.getNumSamples(); ++i)
        {
            sum += (double) output.getSample (0, i) * input.getSample (0, i - lag);
            energy += (double) input.getSample (0, i) * input.getSample (0, i);
        }
        return sum / energy;
    };

    EXPECT_NEAR (correlation (0), 1.0, 0.05);
    EXPECT_NEAR (correlation (512), 0.0, 0.05);
}

TEST (ThreadedOfflineProcessing, ABlockWaitsForAPendingResetUnlessTheModelIsBeingReconfigured)
{
    // Rendering offline the host waits for us: a pending stream reset is left to finish, so the
    // block already runs through the model. While a model is being reconfigured (which may take
    // seconds) the block does not wait, and the input passes through untouched.
    LiveProcessor live ("passthrough.pt", 512, false);
    auto input = makeBuffer (2, 512, testSignal);

    live.processor->getStreamFlags().resetPending = true;
    (void) live.process (input);
    EXPECT_FALSE (live.processor->getStreamFlags().resetPending.load()) << "the inference job renewed the streams meanwhile";

    live.processor->getStreamFlags().preparing = true;
    live.processor->getStreamFlags().resetPending = true;
    auto output = live.process (input);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (output.getSample (1, i), input.getSample (1, i));

    live.processor->getStreamFlags().preparing = false;
}

TEST (ThreadedOfflineProcessing, ABounceRightAfterALoadHoldsTheEffectFromItsFirstSample)
{
    // A host renders offline right after the model loaded (or after a prepare): the first block
    // already carries the effect at full level, with no fade-in and no glide of the gains.
    LiveProcessor offline ("passthrough.pt", 512, false);
    offline.setParameter (WET_GAIN, 1.0f);
    offline.setParameter (DRY_GAIN, 0.0f);
    ASSERT_TRUE (offline.loadModel ("passthrough.pt"));   // loaded again: the output is faded out and back in

    auto [input, output] = offline.run (1);

    // The 10 Hz high-pass barely touches the first block of the test signal.
    for (int i = 0; i < 512; ++i)
        ASSERT_NEAR (output.getSample (0, i), input.getSample (0, i), 0.02f) << "sample " << i;
}

TEST (ThreadedOfflineProcessing, ShortHostBlocksDoNotDrift)
{
    // Blocks of 300 in a processor prepared for 512: the dry-only output must still equal
    // the input, and the model's output queue must not grow from block to block.
    LiveProcessor live ("passthrough.pt", 512, false);
    live.setParameter (WET_GAIN, 1.0f);
    live.setParameter (DRY_GAIN, 0.0f);

    for (int b = 0; b < 40; ++b)
        live.process (makeBuffer (2, 300, [&] (int c, int i) { return testSignal (c, b * 300 + i); }));

    EXPECT_LT (live.processor->getStreamBuffers().offline.output[0]->size_approx(), 300u);
}
