#include "ModelEngine.h"
#include "StressSupport.h"

using namespace testing_support;
using namespace stress_support;

// Faulty models loaded while audio runs, through the page's road (model_path, then the
// engine-update job). Whatever the model does, the host must keep getting finite audio in
// time, a reported latency within bounds, and a processor that takes a good model afterwards.

namespace
{
    constexpr double rate = 48000.0;
    constexpr int block = 480;
    constexpr int blocksWithTheFault = 60;   // 0.6 s of audio
    const int blockTimeLimitMs = 1000;       // a block in a deadlock never returns; a slow one does

    enum class Heard
    {
        silence,   // the model yields nothing usable: the wet path is silent (dry is 0 by the model's defaults)
        sound,     // usable output reaches the host
        anything   // depends on how far the model falls behind on this machine
    };

    struct FaultCase
    {
        const char* model;
        Heard realtime, offline;
        int modelLatency;   // buffering + model delay after clamping
        bool fallsBehind;   // the real-time path must report late blocks and extra latency
    };

    constexpr int maxDelay = StreamBuffers::maxModelDelaySamples;

    const FaultCase faultCases[] {
        // Every method raises: delays count as 0 and no output ever comes from the model.
        { "raises_always", Heard::silence, Heard::silence, 0, false },
        // ~50 ms of CPU per block of 10 ms: mostly late blocks, extra latency up to its cap.
        { "slow_always", Heard::anything, Heard::sound, 0, true },
        // Non-finite samples are silence; they must never reach the high-pass filter's state.
        { "nan_output", Heard::silence, Heard::silence, 0, false },
        { "nonfinite_mix_output", Heard::sound, Heard::sound, 0, false },
        // Results of the wrong type, shape or layout are not streamed.
        { "forward_returns_string", Heard::silence, Heard::silence, 0, false },
        { "one_row_output", Heard::silence, Heard::silence, 0, false },
        { "float64_output", Heard::silence, Heard::silence, 0, false },
        { "non_contiguous_output", Heard::silence, Heard::silence, 0, false },
        { "wrong_rank_output", Heard::silence, Heard::silence, 0, false },
        { "empty_output", Heard::silence, Heard::silence, 0, true },
        { "repeated_output", Heard::sound, Heard::sound, 0, false },
        // Delays outside the dry buffer are clamped to 0..maxModelDelaySamples each.
        { "huge_delays", Heard::sound, Heard::sound, 2 * maxDelay, false },
        { "negative_delays", Heard::sound, Heard::sound, 0, false },
        // More samples than it is given (a valid model): the offline path must not take the
        // result's width for the prepared block size.
        { "longer_output", Heard::sound, Heard::sound, 0, false },
        // 64 MB allocated and freed on every call.
        { "big_alloc", Heard::sound, Heard::sound, 0, false },
    };

    std::string caseName (const testing::TestParamInfo<FaultCase>& info) { return info.param.model; }

    void expectHeard (Heard heard, const std::vector<BlockRecord>& tail, const char* what)
    {
        if (heard == Heard::silence)
        {
            EXPECT_LT (loudest (tail), 0.01f) << what << ": expected silence (only the high-pass filter's tail)";
        }
        else if (heard == Heard::sound)
        {
            EXPECT_GT (loudest (tail), 0.3f) << what << ": expected the model's output to be heard";
        }
    }

    /** Loads `model` through model_path while `audio` plays, as the page does. */
    void requestModel (AurivoxAudioProcessor& p, const juce::String& model)
    {
        p.getParameterManager().setHiddenParameterValue (MODEL_PATH, model);
    }

    /** Runs one case on either path: good model, faulty model, good model again. */
    void runCase (const FaultCase& c, bool realtime)
    {
        const auto testName = std::string (c.model) + (realtime ? " (real time)" : " (offline)");
        Watchdog dog (testName.c_str(), 90);

        const auto file = juce::String (c.model) + ".pt";
        installModel ("passthrough.pt");
        installModel (file);

        ProcessorHarness harness;
        harness.prepare (rate, block, realtime);
        ASSERT_TRUE (harness.loadModel ("passthrough.pt"));
        auto& p = *harness.processor;

        AudioThread audio (p, rate, block, realtime ? 1.0 : 8.0);

        dog.at ("playing the good model");
        ASSERT_TRUE (audio.waitForMoreBlocks (30)) << "the audio thread stopped";
        ASSERT_TRUE (audio.waitForLevel (0.9f)) << "the good model never played at full level";

        dog.at ("loading the faulty model");
        const auto lateBefore = p.getDiagnostics().lateBlockCount.load();
        const auto swapStart = audio.blocks();
        requestModel (p, file);
        ASSERT_TRUE (waitUntil ([&] { return p.getUpdatePool().getNumJobs() == 0 && ! p.getStreamFlags().preparing; }, 30000))
            << "the engine-update job for " << c.model << " never finished";
        EXPECT_TRUE (p.getEngine().loaded) << c.model << " is a TorchScript file and loads";

        dog.at ("playing the faulty model");
        ASSERT_TRUE (audio.waitForMoreBlocks (blocksWithTheFault)) << "the audio thread stopped";
        const auto faultEnd = audio.blocks();
        const auto duringFault = audio.recorded (swapStart, faultEnd);

        EXPECT_EQ (p.getModelSettings().bufferingDelaySamples + p.getModelSettings().modelDelaySamples, c.modelLatency);
        expectHeard (realtime ? c.realtime : c.offline, audio.recorded (faultEnd - 20, faultEnd), c.model);

        if (realtime && c.fallsBehind)
        {
            EXPECT_GT (p.getDiagnostics().lateBlockCount.load(), lateBefore) << "a model this slow makes blocks late";

            // Late blocks raise the latency only once the new stream has settled: half a second
            // of output, which late blocks stretch in time. Judged by waiting for it, not by a
            // fixed number of blocks.
            EXPECT_TRUE (waitUntil ([&] { return p.getLatencySamples() > c.modelLatency; }, 10000))
                << "late blocks after the stream settled raise the reported latency";
        }

        dog.at ("loading the good model again");
        requestModel (p, "passthrough.pt");
        ASSERT_TRUE (harness.waitUntilSettled (30000)) << "the processor did not settle after going back to passthrough";

        dog.at ("playing the good model again");
        ASSERT_TRUE (audio.waitForMoreBlocks (30)) << "the audio thread stopped";
        EXPECT_TRUE (audio.waitForLevel (0.9f)) << "audio never came back with the good model";
        audio.stop();

        // Every block the host got, from the first to the last.
        const auto all = audio.recorded();
        int slowBlocks = 0;
        float slowest = 0.0f;
        for (size_t b = 0; b < all.size(); ++b)
        {
            ASSERT_TRUE (all[b].finite) << "block " << b << " holds NaN or infinity";
            ASSERT_GE (all[b].latency, 0) << "block " << b;
            ASSERT_LE (all[b].latency, latencyBound (rate)) << "block " << b;
            slowest = std::max (slowest, all[b].milliseconds);
            if (all[b].milliseconds > 2.0f * 1000.0f * block / (float) rate)
                ++slowBlocks;
        }
        EXPECT_LT (slowest, (float) blockTimeLimitMs) << "a block was held up";

        // The state a host and the page see afterwards is the good model's, with nothing pending.
        EXPECT_TRUE (p.getEngine().loaded);
        EXPECT_TRUE (p.isSettled());
        EXPECT_EQ (p.getStreamFlags().fadeRequest.load(), FadeRequest::fadeIn);
        EXPECT_FALSE ((bool) p.parameters.getHiddenParameterValue (IS_MODEL_LOADING));
        EXPECT_EQ (p.parameters.getHiddenParameterValue (MODEL_PATH).toString(), "passthrough.pt");
        EXPECT_TRUE (p.getEngine().metadataJson.contains ("\"passthrough\""));
        EXPECT_EQ (p.getModelSettings().bufferingDelaySamples + p.getModelSettings().modelDelaySamples, 0);
        EXPECT_LE (p.getLatencySamples(), juce::roundToInt (rate * 0.1));

        testing::Test::RecordProperty ("slowest_block_ms", juce::String (slowest, 2).toStdString());
        testing::Test::RecordProperty ("blocks_over_two_block_durations", slowBlocks);
        std::printf ("  %s: %d blocks, slowest %.2f ms, %d over two block durations, late blocks %d, latency during the fault %d..%d\n",
                     testName.c_str(), (int) all.size(), slowest, slowBlocks, p.getDiagnostics().lateBlockCount.load(),
                     std::min_element (duringFault.begin(), duringFault.end(), [] (auto& a, auto& b) { return a.latency < b.latency; })->latency,
                     std::max_element (duringFault.begin(), duringFault.end(), [] (auto& a, auto& b) { return a.latency < b.latency; })->latency);
    }
}

class ThreadedFaultyModels : public testing::TestWithParam<FaultCase>
{};

TEST_P (ThreadedFaultyModels, RealTimePathKeepsRunning)
{
    runCase (GetParam(), true);
}

TEST_P (ThreadedFaultyModels, OfflinePathKeepsRunning)
{
    runCase (GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P (, ThreadedFaultyModels, testing::ValuesIn (faultCases), caseName);

//==============================================================================
// Models that never keep up: whatever they do, the queues between the audio thread and the
// inference job stay within their capacity, so the audio thread never allocates and memory
// does not grow for as long as such a model stays loaded.

struct BacklogCase
{
    const char* model;
    int blockSize;
    double seconds;   // long enough for an unbounded backlog to pass the queues' capacity
};

static std::string backlogCaseName (const testing::TestParamInfo<BacklogCase>& info) { return info.param.model; }

class ThreadedFaultyModelBacklog : public testing::TestWithParam<BacklogCase>
{};

TEST_P (ThreadedFaultyModelBacklog, QueuesStayWithinTheirCapacity)
{
    const auto& c = GetParam();
    Watchdog dog (c.model, 90);
    const auto file = juce::String (c.model) + ".pt";
    installModel (file);

    ProcessorHarness harness;
    harness.prepare (rate, c.blockSize);
    auto& p = *harness.processor;
    AudioThread audio (p, rate, c.blockSize);

    dog.at ("loading the model");
    requestModel (p, file);
    ASSERT_TRUE (harness.waitUntilSettled (30000));

    dog.at ("playing");
    const auto start = audio.blocks();
    ASSERT_TRUE (audio.waitForMoreBlocks ((int) (c.seconds * rate / c.blockSize), 30000));
    const auto records = audio.recorded (start);

    size_t allocations = 0;
    for (const auto& r : records)
        allocations += (size_t) r.allocations;

    const auto capacity = (size_t) StreamBuffers::queueCapacity;
    EXPECT_EQ (allocations, 0u) << "the audio thread allocated through operator new";
    for (auto* group : { &p.getStreamBuffers().live.input, &p.getStreamBuffers().live.params, &p.getStreamBuffers().live.dry, &p.getStreamBuffers().live.output })
        for (auto& queue : *group)
            EXPECT_LE (queue->size_approx(), capacity);

    audio.stop();
    std::printf ("  %s: input %zu, dry %zu, output %zu samples queued after %d blocks\n", c.model,
                 p.getStreamBuffers().live.input[0]->size_approx(), p.getStreamBuffers().live.dry[0]->size_approx(), p.getStreamBuffers().live.output[0]->size_approx(),
                 (int) records.size());
}

INSTANTIATE_TEST_SUITE_P (, ThreadedFaultyModelBacklog,
                          testing::Values (BacklogCase { "slow_always", 480, 3.2 },        // takes far less than it is given
                                           BacklogCase { "empty_output", 480, 2.8 },       // takes input, never gives output
                                           BacklogCase { "repeated_output", 480, 0.6 }),   // gives 32 times what it is given
                          backlogCaseName);
