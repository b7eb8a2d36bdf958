#include "ModelEngine.h"
#include "AudioThread.h"
#include "ProcessorHarness.h"

#include <numeric>
#include <thread>

using namespace testing_support;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int block = 480;

    /** Records the values written to one hidden child, on whichever thread writes them. */
    struct HiddenValueRecorder : juce::ValueTree::Listener
    {
        HiddenValueRecorder (ParameterManager& p, const juce::String& idToWatch) : parameters (p), id (idToWatch)
        {
            parameters.state.addListener (this);
        }

        ~HiddenValueRecorder() override { parameters.state.removeListener (this); }

        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier&) override
        {
            if (tree["id"].toString() == id)
            {
                const std::lock_guard<std::mutex> lock (mutex);
                values.push_back (tree["value"]);
            }
        }

        std::vector<juce::var> recorded()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return values;
        }

        ParameterManager& parameters;
        juce::String id;
        std::mutex mutex;
        std::vector<juce::var> values;
    };

    float parameterValue (AurivoxAudioProcessor& processor, const juce::String& id)
    {
        return processor.parameters.getParameter (id)->getValue();   // normalised
    }
}

TEST (ThreadedModelSwap, FadesOutSwapsAndFadesBackInWhileAudioRuns)
{
    installModel ("passthrough.pt");
    const auto secondName = juce::String ("recorder.pt");   // a pass-through with the same default gains
    installModel (secondName);

    ProcessorHarness harness;
    harness.prepare (rate, block);
    ASSERT_TRUE (harness.loadModel ("passthrough.pt"));
    harness.setParameter (DRY_GAIN, 0.0f);
    harness.setParameter (P1, 0.9f);

    HiddenValueRecorder loading (harness.processor->parameters, IS_MODEL_LOADING);
    AudioThread audio (*harness.processor, rate, block);
    ASSERT_TRUE (waitUntil ([&] { return audio.recordedPeaks().size() > 40; }));   // at full level

    const auto swapStart = audio.recordedPeaks().size();
    harness.processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, secondName);
    ASSERT_TRUE (waitUntil ([&] { return loading.recorded().size() >= 2; }));
    const auto swapEnd = audio.recordedPeaks().size();
    ASSERT_TRUE (waitUntil ([&] { return audio.recordedPeaks().size() > swapEnd + 90; }));
    audio.stop();

    const auto values = loading.recorded();
    ASSERT_EQ (values.size(), 2u);
    EXPECT_TRUE (values[0].isBool() && (bool) values[0]);
    EXPECT_TRUE (values[1].isBool() && ! (bool) values[1]);

    // Full level, then a fade down to (near) silence around the swap, and a fade back up to
    // full level. How deep the fade gets before the job stops waiting depends on the audio
    // thread keeping time; on a loaded machine it may not reach exact silence, and a stalled
    // core can make single blocks late (silent), so levels are judged over short windows.
    const auto peaks = audio.recordedPeaks();
    const auto loudest = [&] (size_t from, size_t to) { return *std::max_element (peaks.begin() + (long) from, peaks.begin() + (long) to); };

    EXPECT_NEAR (loudest (25, 35), 1.0f, 0.01f);
    const auto lowest = std::min_element (peaks.begin() + (long) swapStart, peaks.begin() + (long) swapEnd + 25);
    const auto lowestAt = (size_t) (lowest - peaks.begin());
    EXPECT_LT (*lowest, 0.15f);
    EXPECT_GT (loudest (lowestAt - std::min<size_t> (lowestAt, 25), lowestAt), 0.9f);   // it faded down from full level
    EXPECT_NEAR (loudest (lowestAt + 35, lowestAt + 60), 1.0f, 0.01f);                  // and came back within 0.6 s

    // The new model's defaults were applied and its metadata published.
    EXPECT_FLOAT_EQ (parameterValue (*harness.processor, P1), 0.5f);
    EXPECT_EQ (harness.processor->parameters.getHiddenParameterValue (MODEL_METADATA).toString(),
               harness.processor->getEngine().metadataJson);
    EXPECT_TRUE (harness.processor->getEngine().metadataJson.contains ("\"recorder\""));
    EXPECT_FALSE (harness.processor->getStreamFlags().preparing);
    EXPECT_FALSE (harness.processor->getStreamFlags().resetPending);
}

TEST (ThreadedModelSwap, MetadataDefaultsReachTheParameters)
{
    installModel ("metadata_n_values.pt");
    ProcessorHarness harness;
    harness.prepare (rate, block);
    ASSERT_TRUE (harness.loadModel ("metadata_n_values.pt"));

    struct Expected
    {
        const juce::String& id;
        float normalised;
    };
    const Expected expected[] {
        { P1, 0.5f },
        { P2, 1.0f },
        { P3, 0.3f },
        { P4, 1.0f },   // p4: n_values 4, default 3
        { WET_GAIN, 0.8f },
        { DRY_GAIN, 0.2f },
        { INPUT_GAIN, 0.5f },
        { OUTPUT_GAIN, 0.25f },
    };

    for (const auto& e : expected)
        EXPECT_NEAR (parameterValue (*harness.processor, e.id), e.normalised, 1e-6f) << e.id;

    EXPECT_NEAR (harness.processor->parameters.getRawParameterValue (OUTPUT_GAIN)->load(), -15.0f, 1e-4f);
}

TEST (ThreadedModelSwap, GainsTheMetadataDoesNotGiveStayAtTheParametersDefaults)
{
    // Gains missing from the metadata, or spelt as integers (which do not count), must leave the
    // parameters' own defaults: unity input and output gain, full wet, half dry. A fresh
    // processor each time, so no earlier model's values carry over.
    struct Case
    {
        const char* model;
        float wet, dry, inputDb, outputDb;
    };
    const Case cases[] {
        { "metadata_missing_members.pt", 1.0f, 0.5f, 0.0f, 0.0f },
        { "metadata_integer_gains.pt", 1.0f, 0.5f, 0.0f, 0.0f },
        { "metadata_decimal_gains.pt", 1.0f, 0.0f, 0.0f, 15.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.model);
        installModel (c.model);
        ProcessorHarness harness;
        harness.prepare (rate, block);
        ASSERT_TRUE (harness.loadModel (c.model));

        auto& parameters = harness.processor->parameters;
        EXPECT_NEAR (parameters.getRawParameterValue (WET_GAIN)->load(), c.wet, 1e-4f);
        EXPECT_NEAR (parameters.getRawParameterValue (DRY_GAIN)->load(), c.dry, 1e-4f);
        EXPECT_NEAR (parameters.getRawParameterValue (INPUT_GAIN)->load(), c.inputDb, 1e-3f);
        EXPECT_NEAR (parameters.getRawParameterValue (OUTPUT_GAIN)->load(), c.outputDb, 1e-3f);
    }
}

TEST (ThreadedModelSwap, AFailedLoadLeavesNoModelRunning)
{
    installModel ("passthrough.pt");
    installModel ("not_torchscript.pt");

    ProcessorHarness harness;
    harness.prepare (rate, block);
    ASSERT_TRUE (harness.loadModel ("passthrough.pt"));
    harness.setParameter (DRY_GAIN, 0.0f);

    AudioThread audio (*harness.processor, rate, block);
    ASSERT_TRUE (waitUntil ([&] { return audio.recordedPeaks().size() > 30; }));
    ASSERT_TRUE (harness.loadModel ("not_torchscript.pt"));
    const auto afterFailure = audio.recordedPeaks().size();
    ASSERT_TRUE (waitUntil ([&] { return audio.recordedPeaks().size() > afterFailure + 40; }));
    audio.stop();

    EXPECT_FALSE (harness.processor->getEngine().loaded);
    EXPECT_FALSE ((bool) harness.processor->parameters.getHiddenParameterValue (IS_MODEL_LOADING));

    // Wet only: with no model the wet path is silent (not the old model's last block on repeat).
    const auto peaks = audio.recordedPeaks();
    // Only the high-pass filter's decaying tail remains; a repeated block would stay near 1.
    for (size_t b = afterFailure + 30; b < peaks.size(); ++b)
        EXPECT_LT (peaks[b], 2.0e-3f) << "block " << b;

    const auto log = juce::File (APP_DATA_FOLDER.getFullPathName() + "/aurivox.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("error loading the model")) << log;
}

TEST (ThreadedModelSwap, AMissingFileLoadsNothingAndClearsTheFlags)
{
    ProcessorHarness harness;
    harness.prepare (rate, block);
    HiddenValueRecorder loading (harness.processor->parameters, IS_MODEL_LOADING);

    ASSERT_TRUE (harness.loadModel ("no_such_model.pt"));
    EXPECT_TRUE (loading.recorded().empty());   // steps skipped; is_model_loading was false already
    EXPECT_FALSE (harness.processor->getEngine().loaded);
    EXPECT_EQ (harness.processor->getStreamFlags().fadeRequest.load(), FadeRequest::fadeIn);
}

TEST (ThreadedModelSwap, ARestoreLoadsTheModelButKeepsTheRestoredValues)
{
    installModel ("metadata_decimal_gains.pt");
    installModel ("recorder.pt");

    juce::MemoryBlock saved;
    {
        ProcessorHarness source;
        source.prepare (rate, block);
        ASSERT_TRUE (source.loadModel ("recorder.pt"));
        source.setParameter (P1, 0.9f);
        source.setParameter (WET_GAIN, 0.3f);
        source.processor->getStateInformation (saved);
    }

    ProcessorHarness target;
    target.prepare (rate, block);
    target.processor->setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_TRUE (target.waitUntilSettled());

    EXPECT_TRUE (target.processor->getEngine().loaded);
    EXPECT_NEAR (target.processor->parameters.getRawParameterValue (P1)->load(), 0.9f, 1e-6f);
    EXPECT_NEAR (target.processor->parameters.getRawParameterValue (WET_GAIN)->load(), 0.3f, 1e-6f);

    std::vector<std::string> calls;
    for (const auto& entry : target.processor->getEngine().getModule().get_method ("get_call_log") ({}).toListRef())
        calls.push_back (entry.toStringRef());
    // Once, as every load reads it for the model's own rate; never again for its defaults.
    EXPECT_EQ (std::count (calls.begin(), calls.end(), "get_metadata_json"), 1);
}

TEST (ThreadedModelSwap, LoadingBeforeThePrepareWaitsForIt)
{
    installModel ("delays.pt");
    ProcessorHarness harness;

    harness.processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, "delays.pt");
    ASSERT_TRUE (waitUntil ([&] { return harness.processor->getUpdatePool().getNumJobs() == 0; }));
    EXPECT_TRUE (harness.processor->getEngine().loaded);

    harness.prepare (rate, block);
    ASSERT_TRUE (harness.waitUntilSettled());
    EXPECT_EQ (harness.processor->getLatencySamples(), 96);
}

TEST (ThreadedModelSwap, DelaysOutsideTheDryBufferAreClamped)
{
    struct Case
    {
        const char* model;
        int buffering, modelDelay;
    };
    const Case cases[] {
        { "huge_delays.pt", StreamBuffers::maxModelDelaySamples, StreamBuffers::maxModelDelaySamples },
        { "negative_delays.pt", 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.model);
        installModel (c.model);
        ProcessorHarness harness;
        harness.prepare (rate, block);
        ASSERT_TRUE (harness.loadModel (c.model));

        EXPECT_EQ (harness.processor->getModelSettings().bufferingDelaySamples.load(), c.buffering);
        EXPECT_EQ (harness.processor->getModelSettings().modelDelaySamples.load(), c.modelDelay);
        EXPECT_EQ (harness.processor->getLatencySamples(), c.buffering + c.modelDelay);
        harness.processSilence (3);   // the dry delay reads inside its buffer
    }
}

TEST (ThreadedModelSwap, PreparingNeverReconfiguresAModelThatIsRunning)
{
    // The detector model marks itself busy inside forward_bt (which takes ~10 ms) and counts
    // every other method call that arrives while it is busy. A host stops its callbacks
    // before preparing again, but the inference job may still be inside the model then.
    installModel ("overlap_detector.pt");

    ProcessorHarness harness;
    harness.prepare (rate, block);
    ASSERT_TRUE (harness.loadModel ("overlap_detector.pt"));

    for (int round = 0; round < 8; ++round)
    {
        {
            AudioThread audio (*harness.processor, rate, block);
            ASSERT_TRUE (waitUntil ([&] { return audio.recordedPeaks().size() > 6; }));
        }

        harness.prepare (rate, round % 2 == 0 ? block * 2 : block);
    }

    ASSERT_TRUE (harness.waitUntilSettled());
    EXPECT_EQ (harness.processor->getEngine().getModule().get_method ("get_overlaps") ({}).toInt(), 0);
}

TEST (ThreadedModelSwap, ReloadsWhileAudioRunsKeepTheFlagsConsistent)
{
    installModel ("overlap_detector.pt");

    ProcessorHarness harness;
    harness.prepare (rate, block);
    ASSERT_TRUE (harness.loadModel ("overlap_detector.pt"));

    {
        AudioThread audio (*harness.processor, rate, block);

        for (int i = 0; i < 6; ++i)
        {
            // Announcing the request reloads the same file; each reload swaps the module.
            harness.processor->parameters.state.sendPropertyChangeMessage (HOST_SETSTATE_REQUEST);
            pumpMessages (40);
        }

        ASSERT_TRUE (harness.waitUntilSettled());
    }

    EXPECT_TRUE (harness.processor->getEngine().loaded);
    EXPECT_FALSE (harness.processor->getStreamFlags().preparing);
    EXPECT_FALSE (harness.processor->getStreamFlags().resetPending);
    EXPECT_EQ (harness.processor->getStreamFlags().fadeRequest.load(), FadeRequest::fadeIn);
    EXPECT_EQ (harness.processor->getEngine().getModule().get_method ("get_overlaps") ({}).toInt(), 0);
}
