/*
 * Covers what the engine reports about itself and what the model library shows. A table checks the
 * cost arithmetic of EngineStatusReport::costShare. One torch model and one native model are each
 * run on a background audio thread, and the JSON status is compared with the processor's own
 * latency and late-block counters. The last test checks that a TorchScript model's metadata
 * reaches the library listing only after the model has been loaded.
 */
#include "AudioThread.h"
#include "EngineStatusReport.h"
#include "ProcessorHarness.h"
#include "SharedConstants.h"

#include <velmarin_browser_integration/velmarin_browser_integration.h>

#include <thread>

using namespace testing_support;
using velmarin::BrowserIntegration::ModelLibrary;
using velmarin::BrowserIntegration::ModelMetadataCache;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;

    juce::var published (AurivoxAudioProcessor& processor)
    {
        return juce::JSON::parse (processor.getParameterManager().getHiddenParameterValue (MODEL_METADATA).toString());
    }
}

TEST (EngineStatusReport, TheCostIsTheMeanCallsShareOfTheBlocksTime)
{
    // This uses integer division, so each case expresses its time in whole milliseconds of
    // high-resolution ticks.
    const auto ticksPerMs = juce::Time::getHighResolutionTicksPerSecond() / 1000;

    struct Case
    {
        const char* what;
        juce::int64 ticks, calls;
        int blockSize;
        double sampleRate, expected;
    };

    // The expected value is the mean time per call divided by the block's duration. For example, 4
    // ms over 4 calls is 1 ms per call, and a block of 48 samples at 48 kHz lasts 1 ms, so the
    // share is 1.0. With 480-sample blocks the share is 0.1. Zero calls, or an unprepared block
    // size and rate, give -1.
    const Case cases[] {
        { "1 ms per call, blocks of 1 ms", 4 * ticksPerMs, 4, 48, 48000.0, 1.0 },
        { "1 ms per call, blocks of 10 ms", 2 * ticksPerMs, 2, 480, 48000.0, 0.1 },
        { "no calls: nothing plays", 0, 0, 480, 48000.0, -1.0 },
        { "not prepared", ticksPerMs, 1, -1, -1.0, -1.0 },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (EngineStatusReport::costShare (c.ticks, c.calls, c.blockSize, c.sampleRate), c.expected, 1e-6) << c.what;
}

TEST (ThreadedEngineStatus, TheStatusTellsTheEngineTheRatesTheModelsCostTheLatencyAndLateBlocks)
{
    struct Case
    {
        const char* model;
        const char* backend;
        int modelRate;
    };

    // The expected backend names and model sample rates are taken as they stand: 0 for the torch
    // delay model and 48000 for the native capture.
    const Case cases[] { { "model_delay_64.pt", "libtorch", 0 }, { "unity_capture.nam", "native", 48000 } };

    for (const auto& c : cases)
    {
        installModel (c.model);
        ProcessorHarness harness;
        harness.prepare (rate, block);
        ASSERT_TRUE (harness.loadModel (c.model)) << c.model;
        auto& processor = *harness.processor;

        EngineStatusReport report (processor);
        AudioThread audio (processor, rate, block);
        // Waiting for more than 60 blocks, about 320 ms at 256 samples and 48 kHz, gives the
        // report calls to average before it is read.
        ASSERT_TRUE (waitUntil ([&] { return audio.recordedPeaks().size() > 60; })) << c.model;

        const auto status = juce::JSON::parse (report.next());
        const auto latency = processor.getLatencySamples();
        EXPECT_EQ (status["backend"].toString(), c.backend) << c.model;
        EXPECT_EQ ((int) status["model_sample_rate"], c.modelRate) << c.model;
        EXPECT_EQ ((double) status["session_sample_rate"], rate) << c.model;
        EXPECT_EQ ((int) status["block_size"], block) << c.model;
        EXPECT_GT ((double) status["model_cost"], 0.0) << c.model;
        EXPECT_EQ ((int) status["latency_samples"], latency) << c.model;
        EXPECT_NEAR ((double) status["latency_ms"], latency * 1000.0 / rate, 0.05) << c.model;
        const auto& diagnostics = processor.getDiagnostics();
        // Only late blocks since the current stream started are counted, so the counter's value at
        // the stream's start is subtracted.
        EXPECT_EQ ((int) status["late_blocks"], diagnostics.lateBlockCount.load() - diagnostics.lateBlocksAtStreamStart.load()) << c.model;

        // Stopped: no calls since the last report, so no cost to tell.
        audio.stop();
        // The pause lets the audio thread finish its last block. The discarded report then takes
        // up the calls made before the stop, leaving none for the next one.
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        (void) report.next();
        EXPECT_EQ ((double) juce::JSON::parse (report.next())["model_cost"], -1.0) << c.model;
    }
}

TEST (ModelLibraryOfLoadedModels, ALoadedTorchScriptModelsMetadataListsForItsFile)
{
    // The cache is deleted first, so metadata left by an earlier run cannot make the model look
    // known before it is loaded.
    const auto cacheFile = ModelMetadataCache::fileInDataFolder (APP_DATA_FOLDER);
    (void) cacheFile.deleteFile();
    const auto models = APP_DATA_FOLDER.getChildFile ("models");
    // Each call builds a new ModelLibrary over the same models folder and cache file. The listing
    // after the load is therefore a fresh one, not the listing taken before it.
    const auto list = [&] { return juce::JSON::parse (ModelLibrary (models, {}, cacheFile).listAsJson()); };
    // "(not listed)" is a string rather than void, so a file missing from the listing fails the
    // isVoid check instead of passing it.
    const auto metadataIn = [] (const juce::var& listing, const juce::String& path) {
        if (const auto* entries = listing["models"].getArray())
            for (const auto& entry : *entries)
                if (entry["path"].toString() == path)
                    return entry["metadata"];
        return juce::var ("(not listed)");
    };

    installModel ("metadata_n_values.pt");
    EXPECT_TRUE (metadataIn (list(), "metadata_n_values.pt").isVoid()) << "known before it was loaded";

    ProcessorHarness harness;
    harness.prepare (rate, block);
    ASSERT_TRUE (harness.loadModel ("metadata_n_values.pt"));

    // This is the metadata the engine published through the hidden MODEL_METADATA parameter, the
    // reference the listing must agree with.
    const auto engine = published (*harness.processor);
    const auto listed = metadataIn (list(), "metadata_n_values.pt");
    ASSERT_TRUE (listed.isObject()) << juce::JSON::toString (listed);
    EXPECT_TRUE (engine["name"].toString().isNotEmpty());
    EXPECT_EQ (listed["name"].toString(), engine["name"].toString());
    EXPECT_EQ (listed["backend"].toString(), "libtorch");

    juce::StringArray declared, shown;
    // The declared names are collected in the order p1 to p4, and parameters with empty names are
    // skipped.
    for (const auto* id : { "p1", "p2", "p3", "p4" })
        if (const auto name = engine["aurivox_parameters"][id]["name"].toString(); name.isNotEmpty())
            declared.add (name);
    if (const auto* controls = listed["controls"].getArray())
        for (const auto& name : *controls)
            shown.add (name.toString());
    EXPECT_FALSE (declared.isEmpty());
    // StringArray comparison is order-sensitive, so the listed controls must match the declared
    // names both in their values and in their order.
    EXPECT_EQ (shown, declared);
}
