#include "ModelEngine.h"
#include "StressSupport.h"

using namespace testing_support;
using namespace stress_support;

// Model swaps, re-preparations, restores and destruction pressed together while audio runs.
// Each scenario ends with the processor in the state last asked for and nothing pending;
// leaks are LeakSanitizer's to find in the sanitizer build.

namespace
{
    constexpr double rate = 48000.0;
    constexpr int block = 480;

    /** Checks the end state: `model` loaded and published, nothing pending, latency its own. */
    void expectSettledOn (AurivoxAudioProcessor& p, const juce::String& model, int modelLatency)
    {
        EXPECT_TRUE (p.getEngine().loaded);
        EXPECT_TRUE (p.isSettled()) << "preparing " << p.getStreamFlags().preparing.load() << ", resetPending " << p.getStreamFlags().resetPending.load()
                                    << ", jobs " << p.getUpdatePool().getNumJobs();
        EXPECT_EQ (p.getStreamFlags().fadeRequest.load(), FadeRequest::fadeIn);
        EXPECT_EQ (p.parameters.getHiddenParameterValue (MODEL_PATH).toString(), model);
        EXPECT_FALSE ((bool) p.parameters.getHiddenParameterValue (IS_MODEL_LOADING));
        EXPECT_EQ (p.getModelSettings().bufferingDelaySamples + p.getModelSettings().modelDelaySamples, modelLatency);
    }

    /** The model's own name, asked of the loaded module itself (no audio may be running). */
    juce::String loadedModelName (AurivoxAudioProcessor& p)
    {
        const auto text = p.getEngine().getModule().get_method ("get_metadata_json") ({}).toStringRef();
        return juce::JSON::parse (juce::String (text))["name"].toString();
    }

    /** Every block finite and within the latency bounds; none held up for a second unless
        `checkHoldUps` is off (eight busy threads on two cores under a sanitizer stall for longer). */
    void expectCleanRun (const std::vector<BlockRecord>& records, bool checkHoldUps = true)
    {
        float slowest = 0.0f;
        for (size_t b = 0; b < records.size(); ++b)
        {
            ASSERT_TRUE (records[b].finite) << "block " << b;
            ASSERT_GE (records[b].latency, 0) << "block " << b;
            ASSERT_LE (records[b].latency, latencyBound (rate)) << "block " << b;
            slowest = std::max (slowest, records[b].milliseconds);
        }
        if (checkHoldUps)
        {
            EXPECT_LT (slowest, 1000.0f) << "a block was held up";
        }
    }

    double secondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
}

TEST (ThreadedStress, AHundredSwapsInBurstsEndOnTheLastRequest)
{
    Watchdog dog ("Stress.AHundredSwapsInBurstsEndOnTheLastRequest", 120);

    // Each identifiable: passthrough (sound, no latency), dc_output and params_echo (constant
    // rows that the high-pass filter removes), delays (latency 96), model_delay_64 (latency 64).
    const juce::StringArray models { "passthrough.pt", "dc_output.pt", "params_echo.pt", "delays.pt", "model_delay_64.pt" };
    for (const auto& m : models)
        installModel (m);

    ProcessorHarness harness;
    harness.prepare (rate, block);
    ASSERT_TRUE (harness.loadModel ("passthrough.pt"));
    auto& p = *harness.processor;
    AudioThread audio (p, rate, block);

    const auto start = std::chrono::steady_clock::now();
    juce::Random random (77);
    int requests = 0;
    juce::String last = "passthrough.pt";

    dog.at ("requesting swaps in bursts");
    while (requests < 100)
    {
        const auto burst = 3 + random.nextInt (10);

        for (int i = 0; i < burst && requests < 100; ++i, ++requests)
        {
            juce::String next;
            do
            {
                next = models[random.nextInt (models.size())];
            } while (next == last);
            last = requests == 99 ? juce::String ("model_delay_64.pt") : next;

            if (last == p.parameters.getHiddenParameterValue (MODEL_PATH).toString())
                p.parameters.state.sendPropertyChangeMessage (HOST_SETSTATE_REQUEST);   // the page's reload of the same file
            else
                p.getParameterManager().setHiddenParameterValue (MODEL_PATH, last);

            pumpMessages (random.nextInt (15));
        }

        pumpMessages (50 + random.nextInt (250));   // some swaps finish between bursts, some do not
    }

    dog.at ("waiting for the last swap");
    ASSERT_TRUE (harness.waitUntilSettled (30000)) << "no rest after the last request";
    const auto swapSeconds = secondsSince (start);

    dog.at ("playing the last model");
    EXPECT_TRUE (audio.waitForLevel (0.9f)) << "the last model (a pass-through) is never heard";
    audio.stop();

    expectCleanRun (audio.recorded());
    expectSettledOn (p, "model_delay_64.pt", 64);
    EXPECT_EQ (loadedModelName (p), "model_delay_64");
    EXPECT_TRUE (p.getEngine().metadataJson.contains ("\"model_delay_64\""));
    EXPECT_EQ (p.getLatencySamples(), 64 + p.getLatencyTracker().extraLatencySamples.load());
    std::printf ("  100 requests in %.1f s, %d blocks, %d late\n", swapSeconds, audio.blocks(), p.getDiagnostics().lateBlockCount.load());
}

TEST (ThreadedStress, PreparingWithChangingBlockSizesBetweenBlocks)
{
    // The host's own thread plays audio and, between blocks, prepares again with another
    // block size, while the engine-update job swaps models underneath.
    Watchdog dog ("Stress.PreparingWithChangingBlockSizesBetweenBlocks", 120);
    installModel ("passthrough.pt");
    installModel ("model_delay_64.pt");

    ProcessorHarness harness;
    harness.prepare (rate, block);
    ASSERT_TRUE (harness.loadModel ("passthrough.pt"));
    auto& p = *harness.processor;

    const int sizes[] { 64, 480, 2048, 333, 1024, 4096, 32, 512 };
    const auto start = std::chrono::steady_clock::now();
    juce::MidiBuffer midi;

    dog.at ("preparing between blocks");
    for (int round = 0; round < 48; ++round)
    {
        const auto size = sizes[(size_t) round % std::size (sizes)];

        if (round % 6 == 1)
            p.getParameterManager().setHiddenParameterValue (MODEL_PATH, round % 12 == 1 ? "model_delay_64.pt" : "passthrough.pt");

        p.setRateAndBufferSizeDetails (rate, size);
        p.prepareToPlay (rate, size);
        ASSERT_EQ (p.getModelSettings().preparedBlockSize.load(), size);

        for (int b = 0; b < 4; ++b)
        {
            auto buffer = makeBuffer (2, size, [&] (int c, int i) { return testSignal (c, b * size + i); });
            p.processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < size; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (c, i)));
            ASSERT_LE (reportedLatency (p), latencyBound (rate));
        }

        pumpMessages (1);
    }

    // The last request (round 43) asked for model_delay_64.
    dog.at ("settling");
    p.getParameterManager().setHiddenParameterValue (MODEL_PATH, "model_delay_64.pt");
    ASSERT_TRUE (harness.waitUntilSettled (30000));

    AudioThread audio (p, rate, 512);
    EXPECT_TRUE (audio.waitForLevel (0.9f)) << "the last model (a pass-through) is never heard";
    audio.stop();

    expectSettledOn (p, "model_delay_64.pt", 64);
    EXPECT_EQ (p.getModelSettings().preparedBlockSize.load(), 512);
    EXPECT_EQ (loadedModelName (p), "model_delay_64");
    std::printf ("  48 preparations in %.1f s\n", secondsSince (start));
}

TEST (ThreadedStress, DestroyedWhileAModelLoadsOrTheInferenceJobRuns)
{
    // slow_always spends ~1 s in its warm-up and ~50 ms in every block: whenever the processor
    // goes, a load or a forward_bt is likely to be under way. The destructor must wait for
    // both, in time, and leave nothing behind.
    installModel ("slow_always.pt");
    installModel ("passthrough.pt");

    struct Round
    {
        const char* model;
        int delayMs;
        bool prepared;
        bool audioFirst;
    };
    const Round rounds[] {
        { "slow_always.pt", 0, true, false },     // the job has not started
        { "slow_always.pt", 30, true, false },    // loading the file or warming up
        { "slow_always.pt", 400, true, false },   // warming up
        { "slow_always.pt", 250, true, true },    // the inference job runs the model on live audio
        { "slow_always.pt", 1500, true, true },   // loaded, the inference job inside forward_bt
        { "slow_always.pt", 20, false, false },   // never prepared
        { "passthrough.pt", 5, true, true },
    };

    for (const auto& round : rounds)
    {
        SCOPED_TRACE (juce::String (round.model) + " after " + juce::String (round.delayMs) + " ms");
        Watchdog dog ("Stress.DestroyedWhileAModelLoadsOrTheInferenceJobRuns", 60);

        auto processor = std::make_unique<AurivoxAudioProcessor>();
        auto& p = *processor;

        if (round.prepared)
        {
            p.setRateAndBufferSizeDetails (rate, block);
            p.prepareToPlay (rate, block);
        }

        std::unique_ptr<AudioThread> audio;
        if (round.audioFirst)
            audio = std::make_unique<AudioThread> (p, rate, block);

        p.getParameterManager().setHiddenParameterValue (MODEL_PATH, round.model);
        std::this_thread::sleep_for (std::chrono::milliseconds (round.delayMs));

        // A host stops its callbacks before it deletes the processor.
        if (audio != nullptr)
        {
            audio->stop();
            expectCleanRun (audio->recorded());
        }

        dog.at ("destroying the processor");
        const auto start = std::chrono::steady_clock::now();
        processor.reset();
        const auto seconds = secondsSince (start);
        EXPECT_LT (seconds, 10.0);
        std::printf ("  %s after %d ms: destroyed in %.3f s\n", round.model, round.delayMs, seconds);

        pumpMessages (10);   // hidden-value writes posted by the job find the processor gone
    }
}

TEST (ThreadedStress, TwoInstancesShareTheLog)
{
    Watchdog dog ("Stress.TwoInstancesShareTheLog", 120);
    for (auto* m : { "passthrough.pt", "model_delay_64.pt", "delays.pt", "raises_set_daw_sample_rate_and_buffer_size.pt" })
        installModel (m);

    ProcessorHarness first, second;
    first.prepare (rate, block);
    second.prepare (rate, 512);

    {
        AudioThread audioFirst (*first.processor, rate, block), audioSecond (*second.processor, rate, 512);

        dog.at ("swapping in both instances");
        for (int i = 0; i < 12; ++i)
        {
            first.processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, i % 2 == 0 ? "model_delay_64.pt" : "passthrough.pt");
            second.processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, i % 2 == 0 ? "passthrough.pt" : "delays.pt");
            pumpMessages (30 + 20 * (i % 3));
        }

        ASSERT_TRUE (first.waitUntilSettled (30000));
        ASSERT_TRUE (second.waitUntilSettled (30000));
        EXPECT_TRUE (audioFirst.waitForLevel (0.9f));
        EXPECT_TRUE (audioSecond.waitForLevel (0.9f));
        audioFirst.stop();
        audioSecond.stop();
        expectCleanRun (audioFirst.recorded());
        expectCleanRun (audioSecond.recorded());
    }

    expectSettledOn (*first.processor, "passthrough.pt", 0);
    expectSettledOn (*second.processor, "delays.pt", 96);
    EXPECT_EQ (loadedModelName (*first.processor), "passthrough");
    EXPECT_EQ (loadedModelName (*second.processor), "delays");
    EXPECT_NE (first.processor->parameters.getHiddenParameterValue (INSTANCE_ID),
               second.processor->parameters.getHiddenParameterValue (INSTANCE_ID));

    // One instance goes; the other still loads models and still writes to the shared log.
    dog.at ("destroying one instance");
    first.processor.reset();
    ASSERT_TRUE (second.loadModel ("raises_set_daw_sample_rate_and_buffer_size.pt"));
    const auto log = juce::File (APP_DATA_FOLDER.getFullPathName() + "/aurivox.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("error setting sr and buffer size of the model")) << log;
}

TEST (ThreadedStress, FourInstancesLoadAndSwapAtOnce)
{
    // A host opening a session: every instance loads its model at the same moment, and again
    // on each swap, while each plays audio on its own thread. LibTorch's loading shares tables
    // across the process; the sanitizer build of this test catches a load that is not guarded.
    Watchdog dog ("Stress.FourInstancesLoadAndSwapAtOnce", 180);
    const char* models[] { "passthrough.pt", "model_delay_64.pt", "delays.pt", "dc_output.pt" };
    for (auto* m : models)
        installModel (m);

    constexpr int count = 4;
    const int blockSizes[count] { 480, 512, 256, 1024 };
    ProcessorHarness instances[count];
    for (int i = 0; i < count; ++i)
        instances[i].prepare (rate, blockSizes[i]);

    {
        std::vector<std::unique_ptr<AudioThread>> audio;
        for (int i = 0; i < count; ++i)
            audio.push_back (std::make_unique<AudioThread> (*instances[i].processor, rate, blockSizes[i]));

        dog.at ("loading in all instances at once");
        for (int round = 0; round < 10; ++round)
        {
            // Each instance takes the model after its neighbour's, so every round loads four files.
            for (int i = 0; i < count; ++i)
                instances[i].processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, models[(round + i) % count]);
            pumpMessages (40 + 30 * (round % 2));
        }

        for (auto& instance : instances)
            ASSERT_TRUE (instance.waitUntilSettled (60000));
        for (auto& thread : audio)
            thread->stop();
        // What this test guards is the loads' safety, not real time: four paced audio threads,
        // four inference jobs and the loads share two cores here.
        for (auto& thread : audio)
            expectCleanRun (thread->recorded(), false);
    }

    // The last round asked instance i for models[(9 + i) % 4].
    const int latencies[] { 0, 64, 96, 0 };
    for (int i = 0; i < count; ++i)
    {
        const auto index = (9 + i) % count;
        expectSettledOn (*instances[i].processor, models[index], latencies[index]);
        EXPECT_EQ (loadedModelName (*instances[i].processor), juce::String (models[index]).upToLastOccurrenceOf (".pt", false, false));
    }
}

TEST (ThreadedStress, StateRestoresDuringASwap)
{
    // A state naming model_delay_64 with its own parameter values is restored while another
    // model (slow_first_block: its warm-up takes ~300 ms) is being loaded at the page's request.
    // The restore is the last word: its model, its parameter values, nothing of the other model.
    Watchdog dog ("Stress.StateRestoresDuringASwap", 120);
    for (auto* m : { "passthrough.pt", "model_delay_64.pt", "slow_first_block.pt" })
        installModel (m);

    juce::MemoryBlock saved;
    {
        ProcessorHarness source;
        source.prepare (rate, block);
        ASSERT_TRUE (source.loadModel ("model_delay_64.pt"));
        source.setParameter (P1, 0.9f);
        source.setParameter (WET_GAIN, 0.7f);
        source.setParameter (DRY_GAIN, 0.0f);
        source.processor->getStateInformation (saved);
    }

    ProcessorHarness harness;
    harness.prepare (rate, block);
    ASSERT_TRUE (harness.loadModel ("passthrough.pt"));
    auto& p = *harness.processor;
    AudioThread audio (p, rate, block);

    for (const int delayMs : { 0, 20, 60, 150, 300, 500 })
    {
        SCOPED_TRACE ("restore " + std::to_string (delayMs) + " ms after the request");
        dog.at ("restoring during a swap");

        p.getParameterManager().setHiddenParameterValue (MODEL_PATH, "slow_first_block.pt");   // defaults: p1 0.5, wet 1.0
        pumpMessages (delayMs);
        p.setStateInformation (saved.getData(), (int) saved.getSize());
        ASSERT_TRUE (harness.waitUntilSettled (30000));
        const auto settledAt = audio.blocks();
        EXPECT_TRUE (audio.waitForLevel (0.65f)) << "the restored model is never heard";

        expectSettledOn (p, "model_delay_64.pt", 64);
        EXPECT_NEAR (p.parameters.getRawParameterValue (P1)->load(), 0.9f, 1e-6f);
        EXPECT_NEAR (p.parameters.getRawParameterValue (WET_GAIN)->load(), 0.7f, 1e-6f);
        EXPECT_FALSE (p.parameters.getHiddenParameterValue (MODEL_METADATA).toString().contains ("slow_first_block"));
        EXPECT_LT (loudest (audio.recorded (settledAt)), 0.75f) << "louder than the restored wet gain";
    }

    audio.stop();
    expectCleanRun (audio.recorded());
    EXPECT_EQ (loadedModelName (p), "model_delay_64");
}
