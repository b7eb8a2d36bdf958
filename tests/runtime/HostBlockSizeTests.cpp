// How real hosts call the processor: a maximum block size promised in prepareToPlay and smaller
// blocks in practice (Ardour promises LV2 plug-ins 8,192 and runs 1,024), sizes that vary from
// block to block, freewheeling switched on and off between blocks, and states restored while
// audio plays. The model here is a real 64-sample delay that keeps samples from block to block
// and refuses blocks of another size than it was prepared for, so a lost, repeated or padded
// sample, or a call with the wrong block size, shows in the output.

#include "LatencyTracker.h"
#include "ModelEngine.h"
#include "AudioThread.h"
#include "ProcessorHarness.h"

#include <functional>

using namespace testing_support;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int modelDelay = 64;
    constexpr float tolerance = 0.02f;   // the 10 Hz high-pass on the wet path moves the test signal by far less

    /** The input and output of a run, sample by sample. */
    struct Take
    {
        juce::AudioBuffer<float> input, output;
        int irregularFrom = -1;   // the first sample of the block at which a render switched to irregular blocks
    };

    /** A processor with the memory delay loaded, wet only, at unity gain. */
    struct HostProcessor : ProcessorHarness
    {
        HostProcessor (int promisedBlockSize, bool realtime)
        {
            installModel ("memory_delay_64.pt");
            prepare (rate, promisedBlockSize, realtime);
            EXPECT_TRUE (loadModel ("memory_delay_64.pt"));
            setParameter (WET_GAIN, 1.0f);
            setParameter (DRY_GAIN, 0.0f);
            EXPECT_TRUE (waitUntilSettled());
        }

        /** Playing: the first blocks ask for the model to be prepared for their size; this waits
            (feeding silence as a host keeps doing) until it runs with it and has faded in. */
        bool settleWhilePlaying (int block)
        {
            juce::AudioBuffer<float> silence (2, block);
            silence.clear();

            for (int attempt = 0; attempt < 200; ++attempt)
            {
                process (silence);

                if (processor->getModelSettings().modelBlockSize == block && waitUntilSettled (5000))
                {
                    for (int i = 0; i < (int) (0.3 * rate) / block + 1; ++i)
                        process (silence);   // the fade-in
                    return true;
                }

                pumpMessages (10);
            }

            return false;
        }

        /** Streams `seconds` of the test signal in blocks of `sizeOfBlock (index)` samples. */
        Take play (double seconds, const std::function<int (int)>& sizeOfBlock, int signalStart = 0)
        {
            const auto total = (int) (seconds * rate);
            Take take;
            take.input.setSize (2, total);
            take.output.setSize (2, total);

            for (int position = 0, index = 0; position < total; ++index)
            {
                const auto n = juce::jmin (sizeOfBlock (index), total - position);
                const auto block = makeBuffer (2, n, [&] (int c, int i) { return testSignal (c, signalStart + position + i); });
                const auto result = process (block);

                for (int c = 0; c < 2; ++c)
                {
                    take.input.copyFrom (c, position, block, c, 0, n);
                    take.output.copyFrom (c, position, result, c, 0, n);
                }

                if (take.irregularFrom < 0 && processor->getModelSettings().renderingInIrregularBlocks)
                    take.irregularFrom = position;

                position += n;
            }

            return take;
        }
    };

    /** The largest difference between the output and the input delayed by `latency`, from `from` on. */
    float worstError (const Take& take, int latency, int from)
    {
        float worst = 0.0f;

        for (int c = 0; c < 2; ++c)
            for (int i = juce::jmax (from, latency); i < take.output.getNumSamples(); ++i)
                worst = juce::jmax (worst, std::abs (take.output.getSample (c, i) - take.input.getSample (c, i - latency)));

        return worst;
    }

    std::function<int (int)> steady (int size)
    {
        return [size] (int) { return size; };
    }

    /** About `seconds`, in whole blocks: a shorter last block would be a split cycle, which the
        live path meets with a late block (a test of its own). */
    double wholeBlocks (int size, double seconds)
    {
        return std::round (seconds * rate / size) * size / rate;
    }

    std::function<int (int)> randomSizes (int largest, juce::int64 seed)
    {
        auto random = std::make_shared<juce::Random> (seed);
        return [random, largest] (int) { return 1 + random->nextInt (largest); };
    }
}

//==============================================================================
TEST (ThreadedHostBlockSizes, TheModelRunsWithTheBlockSizeTheHostUses)
{
    // Promised 8,192, given less: the model is prepared for the size the host uses, so a render
    // is exact from its first sample and playing is exact once the stream has settled; the
    // latency stays the model's own.
    struct Case
    {
        const char* name;
        bool realtime;
        int block;
    };
    const Case cases[] {
        { "render, blocks of 1024", false, 1024 },
        { "render, blocks of 512", false, 512 },
        { "render, blocks of 256", false, 256 },
        { "playing, blocks of 1024", true, 1024 },
        { "playing, blocks of 512", true, 512 },
        { "playing, blocks of 256", true, 256 },
    };

    for (const auto& c : cases)
    {
        HostProcessor host (8192, c.realtime);

        if (c.realtime)
        {
            ASSERT_TRUE (host.settleWhilePlaying (c.block)) << c.name;
        }

        const auto take = host.play (wholeBlocks (c.block, 3.0), steady (c.block));
        const auto settled = c.realtime ? take.output.getNumSamples() - (int) rate : 0;

        // A render is exact from its first sample at the model's latency. Playing, a core that
        // stalls past the settling window may still make a block late, which the host is told
        // as latency: the last second is judged at the latency reported, never below the model's.
        const auto latency = host.processor->getLatencySamples();
        EXPECT_EQ (host.processor->getEngine().getPreparedBlockSize(), c.block) << c.name;

        if (c.realtime)
        {
            EXPECT_GE (latency, modelDelay) << c.name;
        }
        else
        {
            EXPECT_EQ (latency, modelDelay) << c.name;
        }

        EXPECT_LT (worstError (take, latency, settled), tolerance) << c.name;
        EXPECT_EQ (host.processor->getModelFailureLog().getFailedBlocks(), 0) << c.name << ": the model refused a block";
    }
}

TEST (ThreadedHostBlockSizes, ARenderInBlocksOfAnySizesIsExactAtTheModelsLatency)
{
    // Sizes that change from block to block, as hosts render: each block runs the model once on
    // exactly its own samples (prepared for its size, keeping its memory), so every sample
    // reaches the model once and in order and the latency never moves from the model's own.
    struct Case
    {
        const char* name;
        int promised;
        std::function<int (int)> sizes;
        double seconds;
    };
    const Case cases[] {
        // Ardour's export: pre-roll cycles, then the cycle split where the range starts.
        { "Ardour's export: 1024s, then 960 + 64, then 1024s", 8192,
          [] (int i) { return i < 20 ? 1024 : i == 20 ? 960
                                        : i == 21     ? 64
                                                      : 1024; }, 2.0 },
        { "a short last block", 512, [] (int i) { return i < 40 ? 512 : 100; }, (40 * 512 + 100) / rate },
        { "random sizes up to 1024, seed 7", 1024, randomSizes (1024, 7), 3.0 },
        { "random sizes up to 1024, seed 8", 1024, randomSizes (1024, 8), 3.0 },
        { "random sizes up to 8192, seed 9", 8192, randomSizes (8192, 9), 3.0 },
    };

    for (const auto& c : cases)
    {
        HostProcessor host (c.promised, false);
        const auto take = host.play (c.seconds, c.sizes);

        EXPECT_EQ (take.irregularFrom, -1) << c.name;
        EXPECT_EQ (host.processor->getLatencySamples(), modelDelay) << c.name;
        EXPECT_LT (worstError (take, modelDelay, 0), tolerance) << c.name;
        EXPECT_EQ (host.processor->getModelFailureLog().getFailedBlocks(), 0) << c.name << ": the model refused a block";
    }
}

TEST (ThreadedHostBlockSizes, ARenderRightAfterARestoreWaitsForTheRestoredModel)
{
    // A DAW opens a session and exports at once: the state restored a moment before the first
    // render block names a model that is still loading. The render waits for it and holds the
    // effect from its first sample, with no fade-in.
    HostProcessor host (1024, false);
    juce::MemoryBlock state;
    host.processor->getStateInformation (state);

    host.processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, juce::String());
    ASSERT_TRUE (host.waitUntilSettled());

    host.processor->setStateInformation (state.getData(), (int) state.getSize());
    const auto take = host.play (1.0, steady (1024), 4242);

    EXPECT_EQ (host.processor->getLatencySamples(), modelDelay);
    EXPECT_LT (worstError (take, modelDelay, 0), tolerance);
}

TEST (ThreadedHostBlockSizes, TheHostReadsARestoredModelsLatencyRightAfterTheRestore)
{
    // A DAW that opens a session to export it reads the latency as soon as the state is restored
    // and the plug-in prepared, in either order (an LV2 host restores before it activates), and
    // compensates the export by it: the restored model's latency is there when it reads.
    for (const auto restoreFirst : { false, true })
    {
        HostProcessor host (1024, false);
        juce::MemoryBlock state;
        host.processor->getStateInformation (state);

        ProcessorHarness opened;
        if (restoreFirst)
        {
            opened.processor->setStateInformation (state.getData(), (int) state.getSize());
            opened.prepare (rate, 1024, false);
        }
        else
        {
            opened.prepare (rate, 1024, false);
            opened.processor->setStateInformation (state.getData(), (int) state.getSize());
        }

        EXPECT_EQ (opened.processor->getLatencySamples(), modelDelay) << (restoreFirst ? "restored, then prepared" : "prepared, then restored");
        EXPECT_TRUE (opened.waitUntilSettled());
    }
}

TEST (ThreadedHostBlockSizes, ARenderBegunWhileTheModelFadesInHoldsTheEffectFromItsFirstSample)
{
    // A DAW opens a session, plays a moment and exports: the restored model is still fading in
    // when the render begins. The render is a stream of its own and holds the effect from its
    // first sample, as a render of the opened session would, with no fade-in carried over.
    HostProcessor host (1024, true);
    juce::MemoryBlock state;
    host.processor->getStateInformation (state);

    host.processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, juce::String());
    ASSERT_TRUE (host.waitUntilSettled());

    host.processor->setStateInformation (state.getData(), (int) state.getSize());
    ASSERT_TRUE (host.waitUntilSettled());
    host.processSilence (3);   // well inside the fade-in, which takes 0.2 s

    host.processor->setNonRealtime (true);
    const auto take = host.play (1.0, steady (1024), 4242);

    EXPECT_EQ (host.processor->getLatencySamples(), modelDelay);
    EXPECT_LT (worstError (take, modelDelay, 0), tolerance);
}

TEST (ThreadedHostBlockSizes, FreewheelingReportsEachPathsOwnLatencyBeforeItsFirstBlock)
{
    // Playing, then a render, then playing again, as a DAW exports between takes. Latency raised
    // by late blocks while playing is not carried into the render: the host reads the new mode's
    // latency as it switches, and the render is exact from its first sample.
    HostProcessor host (8192, true);
    ASSERT_TRUE (host.settleWhilePlaying (512));
    const auto live = host.play (wholeBlocks (512, 2.0), steady (512));
    EXPECT_LT (worstError (live, host.processor->getLatencySamples(), (int) (1.0 * rate)), tolerance);

    host.processor->setLatencySamples (modelDelay + 4800);   // as late blocks would have left it
    host.processor->setNonRealtime (true);
    EXPECT_EQ (host.processor->getLatencySamples(), modelDelay) << "read by the host before the render's first block";

    const auto render = host.play (wholeBlocks (512, 1.0), steady (512), 7777);
    EXPECT_LT (worstError (render, modelDelay, 0), tolerance);

    host.processor->setNonRealtime (false);
    EXPECT_EQ (host.processor->getLatencySamples(), modelDelay);

    // Playing again: a new stream, exact at the latency the host is told (the model's, unless a
    // stalled machine made blocks late). This harness calls faster than real time, so it first
    // waits, as a host's pace would, for the inference thread to start the new stream.
    ASSERT_TRUE (host.settleWhilePlaying (512));
    const auto again = host.play (wholeBlocks (512, 2.0), steady (512), 99999);
    EXPECT_LT (worstError (again, host.processor->getLatencySamples(), (int) (1.0 * rate)), tolerance);
}

TEST (ThreadedHostBlockSizes, ASplitCycleWhilePlayingLosesNoSampleAndReportsTheLatencyItCosts)
{
    // Playing, a host splits a cycle (960 + 64, as Ardour does where the transport starts or
    // loops). The model runs on whole blocks of the host's usual size, so the short block's
    // output comes a block late: it is silent, the host is told the extra latency, and from
    // there every sample still reaches the model once and in order, at the latency reported.
    HostProcessor host (8192, true);
    ASSERT_TRUE (host.settleWhilePlaying (1024));

    const auto split = [] (int i) { return i < 50 ? 1024 : i == 50 ? 960
                                                     : i == 51     ? 64
                                                                   : 1024; };
    const auto take = host.play (3.0, split);
    const auto latency = host.processor->getLatencySamples();

    EXPECT_GT (latency, modelDelay) << "the late block's latency is reported";
    EXPECT_LE (latency, modelDelay + (int) (0.1 * rate));
    EXPECT_LT (worstError (take, latency, 52 * 1024 + (int) (0.5 * rate)), tolerance);
    EXPECT_EQ (host.processor->getModelFailureLog().getFailedBlocks(), 0);
}

TEST (ThreadedHostBlockSizes, AStateRestoredWhilePlayingLeavesTheModelsLatency)
{
    // A host restores a session's state while its audio thread runs: the model is loaded again,
    // late blocks while it loads and warms up leave no raised latency behind, and the model keeps
    // the host's block size.
    HostProcessor host (8192, true);
    AudioThread audio (*host.processor, rate, 512);
    ASSERT_TRUE (audio.waitForMoreBlocks (100));

    juce::MemoryBlock state;
    host.processor->getStateInformation (state);

    // The latency is read just past the settling window that starts when the stream restarts:
    // a core stalled later than that is a late block the host is rightly told about, not a
    // leftover of the load, so the test does not wait longer than it must.
    const auto settlingBlocks = (int) std::ceil (LatencyTracker::settlingSeconds * rate / 512.0) + 1;

    for (int round = 0; round < 3; ++round)
    {
        const auto restoredAt = audio.blocks();
        host.processor->setStateInformation (state.getData(), (int) state.getSize());
        ASSERT_TRUE (host.waitUntilSettled());
        ASSERT_TRUE (audio.waitForMoreBlocks (settlingBlocks));

        EXPECT_EQ (host.processor->getModelSettings().modelBlockSize.load(), 512) << "round " << round;
        EXPECT_EQ (reportedLatency (*host.processor), threadSanitizer ? 0 : modelDelay)
            << "round " << round << ", blocks since the restore (latency, output peak, ms in processBlock):\n"
            << describeBlocks (audio.recorded (restoredAt));
    }

    audio.stop();
}

//==============================================================================
// Model requests that replace each other before they load: the last request that loads plays.

TEST (ModelRequests, TheLastRequestThatLoadsIsTheOneThatPlays)
{
    // passthrough (no delays) plays; requests follow each other faster than a load. Identified by
    // their delays: memory_delay_64 reports 0 and 64, delays reports 32 and 64.
    struct Case
    {
        const char* name;
        std::vector<juce::String> requests;
        bool thenRestoreWithoutModel;
        int buffering, model;
    };
    const Case cases[] {
        { "A then B", { "memory_delay_64.pt", "delays.pt" }, false, 32, 64 },
        { "A then B then a missing file", { "memory_delay_64.pt", "delays.pt", "missing.pt" }, false, 32, 64 },
        { "A then a restore with an empty model_path", { "memory_delay_64.pt" }, true, 0, 64 },
    };

    for (const auto& c : cases)
    {
        ProcessorHarness host;
        for (const auto* name : { "passthrough.pt", "memory_delay_64.pt", "delays.pt" })
            installModel (name);

        host.prepare (rate, 512);
        ASSERT_TRUE (host.loadModel ("passthrough.pt")) << c.name;

        juce::MemoryBlock withoutModel;
        {
            host.processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, juce::String());
            ASSERT_TRUE (host.waitUntilSettled()) << c.name;
            host.processor->getStateInformation (withoutModel);
        }
        ASSERT_EQ (host.processor->getModelSettings().bufferingDelaySamples.load() + host.processor->getModelSettings().modelDelaySamples.load(), 0) << c.name;

        for (const auto& request : c.requests)
            host.processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, request);

        if (c.thenRestoreWithoutModel)
            host.processor->setStateInformation (withoutModel.getData(), (int) withoutModel.getSize());

        ASSERT_TRUE (host.waitUntilSettled()) << c.name;
        EXPECT_TRUE (host.processor->getEngine().loaded.load()) << c.name;
        EXPECT_EQ (host.processor->getModelSettings().bufferingDelaySamples.load(), c.buffering) << c.name;
        EXPECT_EQ (host.processor->getModelSettings().modelDelaySamples.load(), c.model) << c.name;
    }
}

TEST (ModelRequests, PrepareToPlayDoesNotWaitForAModelThatIsBeingPrepared)
{
    // A host's prepareToPlay (often on its message thread) while a large model loads: it returns
    // at once instead of freezing the host for the load, and the model ends up prepared for the
    // new settings. The model's first preparation alone takes over a second.
    ProcessorHarness host;
    installModel ("slow_first_prepare.pt");
    host.prepare (rate, 512);

    host.processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, "slow_first_prepare.pt");
    ASSERT_TRUE (waitUntil ([&] { return host.processor->getStreamFlags().preparing.load(); }, 5000));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    host.processor->setRateAndBufferSizeDetails (rate, 256);
    host.processor->prepareToPlay (rate, 256);
    const auto waited = juce::Time::getMillisecondCounterHiRes() - start;

    std::cout << "prepareToPlay during the load took " << waited << " ms" << std::endl;
    EXPECT_LT (waited, 500.0);

    ASSERT_TRUE (host.waitUntilSettled());
    EXPECT_TRUE (host.processor->getEngine().loaded.load());
    EXPECT_EQ (host.processor->getModelSettings().modelBlockSize.load(), 256);
    EXPECT_EQ (host.processor->getModelSettings().preparedForSettingsCount, host.processor->getModelSettings().hostSettingsCount.load())
        << "the model was left prepared for the old settings";
}
