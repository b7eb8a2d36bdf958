/*
 * Tests ModelEngine against small TorchScript test models: which model methods a preparation calls
 * and in what order, how each method's failure becomes an error text or a zero, how metadata sets
 * the eight parameter defaults, and how the LibTorch thread count is chosen. The helpers load a
 * model and fail the test if that does not work, read the call log that a recorder model keeps
 * about itself, and read the plug-in's log file line by line. The processor tests load the model
 * before calling prepareModel, so the recorder's log holds exactly one load followed by one
 * preparation.
 */
#include "ModelEngine.h"
#include "ProcessorHarness.h"

#include <ATen/Parallel.h>

using namespace testing_support;

namespace
{
    // Gives the model's full path as a std::string, so that it can be matched against the load
    // error, which quotes that path on its own line.
    std::string pathOf (const char* model) { return testModel (model).getFullPathName().toStdString(); }

    // ASSERT_TRUE only returns from this helper, so a failed load marks the test failed but the
    // caller goes on. A successful load must also leave the error text empty.
    void loadOrFail (ModelEngine& engine, const char* model)
    {
        std::string error;
        ASSERT_TRUE (loadModelFile (engine, testModel (model), error)) << error;
        EXPECT_TRUE (error.empty());
    }

    // Calls the model's own scripted get_call_log with no arguments and copies its list of
    // strings, so it needs a model that defines that method, such as recorder.pt.
    std::vector<std::string> callLog (ModelEngine& engine)
    {
        std::vector<std::string> log;
        for (const auto& entry : engine.getModule().get_method ("get_call_log") ({}).toListRef())
            log.push_back (entry.toStringRef());
        return log;
    }

    juce::StringArray logLines()
    {
        juce::StringArray lines;
        // Reads the whole log file on every call; the tests compare line counts before and after a
        // step, so any lines from earlier runs do not matter.
        lines.addLines (juce::File (APP_DATA_FOLDER.getFullPathName() + "/aurivox.log").loadFileAsString());
        return lines;
    }
}

TEST (ModelEngine, WarmUpCallsFollowRateAndBlockSize)
{
    struct Case
    {
        double sampleRate;
        int blockSize;
        int warmUpCalls;
        const char* configureCall;
    };
    const Case cases[] {
        { 44100.0, 512, 17, "set_daw_sample_rate_and_buffer_size(44100,512)" },
        { 48000.0, 512, 18, "set_daw_sample_rate_and_buffer_size(48000,512)" },
        { 44100.0, 16384, 1, "set_daw_sample_rate_and_buffer_size(44100,16384)" },
        { 44100.9, 512, 17, "set_daw_sample_rate_and_buffer_size(44100,512)" },   // truncated, not rounded
    };

    // A fresh processor for each case keeps each call log limited to its own load and preparation.
    for (const auto& c : cases)
    {
        AurivoxAudioProcessor processor;
        loadOrFail (processor.getEngine(), "recorder.pt");

        processor.prepareModel (c.sampleRate, c.blockSize);

        // The load reads the metadata once, for the rate the model declares (none here).
        std::vector<std::string> expected { "get_metadata_json", c.configureCall, "reset" };
        // Each warm-up call is logged with the block size it ran, for example forward_bt(512).
        for (int i = 0; i < c.warmUpCalls; ++i)
            expected.push_back ("forward_bt(" + std::to_string (c.blockSize) + ")");
        expected.push_back ("reset");

        EXPECT_EQ (callLog (processor.getEngine()), expected) << c.sampleRate << " Hz, " << c.blockSize;
    }
}

// Every prepareModel appends exactly one line to the log: an empty line when nothing is loaded,
// and the failure text when a model method raises.
TEST (ModelEngine, EveryPreparationWritesOneLogLine)
{
    AurivoxAudioProcessor processor;
    // The log file outlives the test, so counts are taken relative to the lines already there.
    const auto before = logLines().size();

    processor.prepareModel (48000.0, 512);   // no model: an empty line
    auto lines = logLines();
    ASSERT_EQ (lines.size(), before + 1);
    EXPECT_EQ (lines[lines.size() - 1], "");

    loadOrFail (processor.getEngine(), "raises_set_daw_sample_rate_and_buffer_size.pt");
    processor.prepareModel (48000.0, 512);
    // The whole log is searched because the failure text ends in a newline and can be followed by
    // the model's message.
    EXPECT_TRUE (logLines().joinIntoString ("\n").contains ("error setting sr and buffer size of the model"));
}

// With no module loaded, every call returns an empty text or zero without touching a model.
TEST (ModelEngine, WithoutAModelNothingIsCalled)
{
    ModelEngine engine;
    EXPECT_EQ (engine.reset(), "");
    EXPECT_EQ (engine.setDawSampleRateAndBufferSize (48000, 512), "");
    EXPECT_EQ (engine.warmUp (3, 512), "");
    EXPECT_EQ (engine.calcBufferingDelaySamples(), 0);
    EXPECT_EQ (engine.calcModelDelaySamples(), 0);
}

// Each model fails in one way. Texts are compared by prefix only, because what follows the fixed
// heading is the model's own message.
TEST (ModelEngine, MethodFailuresBecomeTextsOrZero)
{
    struct Case
    {
        const char* model;
        const char* resetText;   // expected start of reset()'s text, "" for success
        const char* configureText;
        const char* warmUpText;
        int bufferingDelay, modelDelay;
    };

    // Only delays.pt reports nonzero delays (32 and 64). A delay method that raises or returns a
    // float gives 0, and a set_daw method that returns None counts as a configure failure, just as
    // one that raises does.
    const Case cases[] {
        { "passthrough.pt", "", "", "", 0, 0 },
        { "delays.pt", "", "", "", 32, 64 },
        { "raises_reset.pt", "error resetting the model\n", "", "", 0, 0 },
        { "raises_set_daw_sample_rate_and_buffer_size.pt", "", "error setting sr and buffer size of the model\n", "", 0, 0 },
        { "raises_forward_bt.pt", "", "", "error running the model warmup: \n", 0, 0 },
        { "raises_calc_buffering_delay_samples.pt", "", "", "", 0, 0 },
        { "raises_calc_model_delay_samples.pt", "", "", "", 0, 0 },
        { "set_daw_returns_none.pt", "", "error setting sr and buffer size of the model\n", "", 0, 0 },
        { "delays_return_float.pt", "", "", "", 0, 0 },
        { "forward_returns_string.pt", "", "", "error running the model warmup: \n", 0, 0 },
        { "missing_methods.pt", "error resetting the model\n", "error setting sr and buffer size of the model\n", "", 0, 0 },
        { "no_forward_bt.pt", "", "", "error running the model warmup: \n", 0, 0 },
        { "raises_always.pt", "error resetting the model\n", "error setting sr and buffer size of the model\n",
          "error running the model warmup: \n", 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.model);
        ModelEngine engine;
        loadOrFail (engine, c.model);

        // The calls come in the order prepareModel makes them: reset, configure, then warm-up.
        const auto resetText = engine.reset();
        const auto configureText = engine.setDawSampleRateAndBufferSize (48000, 512);
        const auto warmUpText = engine.warmUp (2, 512);

        // An empty expected text requires an empty result; any other expected text only has to
        // start the result.
        EXPECT_TRUE (juce::String (c.resetText).isEmpty() ? resetText.isEmpty() : resetText.startsWith (c.resetText)) << resetText;
        EXPECT_TRUE (juce::String (c.configureText).isEmpty() ? configureText.isEmpty() : configureText.startsWith (c.configureText)) << configureText;
        EXPECT_TRUE (juce::String (c.warmUpText).isEmpty() ? warmUpText.isEmpty() : warmUpText.startsWith (c.warmUpText)) << warmUpText;
        EXPECT_EQ (engine.calcBufferingDelaySamples(), c.bufferingDelay);
        EXPECT_EQ (engine.calcModelDelaySamples(), c.modelDelay);
    }
}

// Beyond the fixed heading, the text carries the exception the model raised, whose message
// mentions reset.
TEST (ModelEngine, RaisedErrorsCarryTheModelsMessage)
{
    ModelEngine engine;
    loadOrFail (engine, "raises_reset.pt");
    EXPECT_TRUE (engine.reset().containsIgnoreCase ("reset")) << engine.reset();
}

// Covers a file that is not TorchScript, one that is cut short, and one that does not exist. Each
// must leave the engine unloaded, and rfind(..., 0) == 0 checks that the error starts with the
// heading and then the path.
TEST (ModelEngine, FilesThatAreNotModelsFailToLoadWithTheirPath)
{
    for (const auto* model : { "not_torchscript.pt", "truncated.pt", "does_not_exist.pt" })
    {
        SCOPED_TRACE (model);
        ModelEngine engine;
        std::string error;
        EXPECT_FALSE (loadModelFile (engine, testModel (model), error));
        EXPECT_FALSE (engine.loaded);
        EXPECT_EQ (error.rfind ("error loading the model\n" + pathOf (model) + "\n", 0), 0u) << error;
    }
}

// After a failed load the previous module stays in place while loaded becomes false. Clearing the
// call log first shows that warmUp and reset then call nothing on it.
TEST (ModelEngine, AFailedLoadKeepsTheOldModuleButIdle)
{
    ModelEngine engine;
    loadOrFail (engine, "recorder.pt");
    engine.getModule().get_method ("clear_call_log") ({});

    std::string error;
    ASSERT_FALSE (loadModelFile (engine, testModel ("not_torchscript.pt"), error));
    EXPECT_FALSE (engine.loaded);
    EXPECT_TRUE (engine.getModule().find_method ("get_call_log").has_value());   // still the recorder

    EXPECT_EQ (engine.warmUp (3, 64), "");
    EXPECT_EQ (engine.reset(), "");
    EXPECT_TRUE (callLog (engine).empty());
}

// Every default is first set to -7 so the test can tell which defaults readMetadata wrote. The
// cases show that readMetadata returns false only when get_metadata_json raises; text that is
// invalid or too deeply nested still returns true, sets p1 to p4 to 0 and leaves the gains alone.
TEST (ModelEngine, MetadataGivesTheEightDefaults)
{
    constexpr float unchanged = -7.0f;   // a value no metadata gives: the default was left alone

    struct Case
    {
        const char* model;
        bool result;
        float p1, p2, p3, p4, wet, dry, input, output;
    };

    const Case cases[] {
        { "passthrough.pt", true, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.5f, 0.5f },
        { "metadata_n_values.pt", true, 0.5f, 1.0f, 0.3f, 1.0f, 0.8f, 0.2f, 0.5f, 0.25f },
        { "metadata_integer_gains.pt", true, 0.1f, 0.2f, 0.3f, 0.4f, unchanged, unchanged, unchanged, unchanged },
        { "metadata_decimal_gains.pt", true, 0.1f, 0.2f, 0.3f, 0.4f, 1.0f, 0.0f, 0.5f, 0.75f },
        { "metadata_invalid_json.pt", true, 0, 0, 0, 0, unchanged, unchanged, unchanged, unchanged },
        { "metadata_missing_members.pt", true, 0, 0, 0, 0, unchanged, unchanged, unchanged, unchanged },
        { "metadata_not_string.pt", true, 0, 0, 0, 0, unchanged, unchanged, unchanged, unchanged },
        { "metadata_nonfinite.pt", true, unchanged, 0.25f, 0.5f, 0.75f, unchanged, unchanged, 0.5f, 0.5f },
        { "raises_get_metadata_json.pt", false, unchanged, unchanged, unchanged, unchanged, unchanged, unchanged, unchanged, unchanged },
        { "metadata_deep_nesting.pt", true, 0, 0, 0, 0, unchanged, unchanged, unchanged, unchanged },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.model);
        ModelEngine engine;
        loadOrFail (engine, c.model);

        for (auto& value : engine.parameterDefaults)
            value.store (unchanged);

        EXPECT_EQ (engine.readMetadata(), c.result);

        EXPECT_FLOAT_EQ (engine.parameterDefault ("p1"), c.p1);
        EXPECT_FLOAT_EQ (engine.parameterDefault ("p2"), c.p2);
        EXPECT_FLOAT_EQ (engine.parameterDefault ("p3"), c.p3);
        EXPECT_FLOAT_EQ (engine.parameterDefault ("p4"), c.p4);
        EXPECT_FLOAT_EQ (engine.parameterDefault ("wet_gain"), c.wet);
        EXPECT_FLOAT_EQ (engine.parameterDefault ("dry_gain"), c.dry);
        EXPECT_FLOAT_EQ (engine.parameterDefault ("input_gain"), c.input);
        EXPECT_FLOAT_EQ (engine.parameterDefault ("output_gain"), c.output);
    }
}

// Per the cases, an n_values below 2 makes the default a continuous value clamped to the range
// from 0 to 1, so 1.5 becomes 1 and -0.2 becomes 0.
TEST (ModelEngine, FewerThanTwoValuesReadTheDefaultAsAContinuousValue)
{
    ModelEngine engine;
    loadOrFail (engine, "metadata_small_n_values.pt");
    ASSERT_TRUE (engine.readMetadata());

    EXPECT_FLOAT_EQ (engine.parameterDefault ("p1"), 0.7f);   // n_values 1
    EXPECT_FLOAT_EQ (engine.parameterDefault ("p2"), 1.0f);   // n_values 0, 1.5 clamped
    EXPECT_FLOAT_EQ (engine.parameterDefault ("p3"), 0.0f);   // n_values -3, -0.2 clamped
    EXPECT_FLOAT_EQ (engine.parameterDefault ("p4"), 0.4f);
}

// metadataJson keeps the raw text even when it is not JSON. It becomes empty when the call raises,
// and also when the text is past the nesting limit, even though readMetadata still returns true in
// that case.
TEST (ModelEngine, MetadataTextIsKeptVerbatimAndEmptiedOnFailure)
{
    ModelEngine engine;
    loadOrFail (engine, "metadata_invalid_json.pt");
    ASSERT_TRUE (engine.readMetadata());
    EXPECT_EQ (engine.metadataJson, "{not json");

    loadOrFail (engine, "raises_get_metadata_json.pt");
    EXPECT_FALSE (engine.readMetadata());
    EXPECT_EQ (engine.metadataJson, "");

    // The text kept is what the page and the render tool parse: never one past the limits.
    loadOrFail (engine, "metadata_deep_nesting.pt");
    EXPECT_TRUE (engine.readMetadata());
    EXPECT_EQ (engine.metadataJson, "");
}

// Counting the outer object, nested(63) makes 64 levels and is still read (p1 0.25), while
// nested(64) makes 65 and the whole text is ignored. The inputs of a million characters that never
// close must be refused the same way rather than break the parser.
TEST (ModelEngine, MetadataPastTheNestingLimitReadsAsNoMetadata)
{
    const auto nested = [] (int depth) { return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth); };
    const auto withExtra = [] (const juce::String& extra) { return "{\"aurivox_parameters\": {\"p1\": {\"default_value\": 0.25}}, \"extra\": " + extra + "}"; };

    // p1 starts at 0.9 here, so an expected 0 shows that text which is not read does not fall back
    // to the current value for p1.
    ModelEngine::MetadataDefaults current {};
    current[parameterIndex ("p1")] = 0.9f;

    // 0.25 when the text is read; 0 (a parameter the metadata does not name) when it is not.
    const std::pair<juce::String, float> cases[] {
        { withExtra (nested (10)), 0.25f },
        { withExtra (nested (63)), 0.25f },
        { withExtra (nested (64)), 0.0f },
        { withExtra (nested (100000)), 0.0f },
        { juce::String::repeatedString ("[", 1000000), 0.0f },
        { juce::String::repeatedString ("{\"a\":", 1000000), 0.0f },
    };

    for (const auto& [text, p1] : cases)
        EXPECT_FLOAT_EQ (ModelEngine::parseMetadata (text, current)[parameterIndex ("p1")], p1) << text.length() << " characters";
}

// An empty, non-numeric, zero or negative setting gives one thread. Numbers are clamped to the
// core count, and spaces around them are accepted.
TEST (ModelEngine, LibTorchThreadsFollowTheSettingWithinTheCores)
{
    const auto cores = juce::SystemStats::getNumCpus();
    const std::pair<const char*, int> cases[] {
        { "", 1 },
        { "0", 1 },
        { "-3", 1 },
        { "many", 1 },
        { "1", 1 },
        { "2", juce::jmin (2, cores) },
        { " 2 ", juce::jmin (2, cores) },
        { "100000", cores },
    };

    for (const auto& [setting, expected] : cases)
        EXPECT_EQ (ModelEngine::torchThreadsFor (setting), expected) << "AURIVOX_TORCH_THREADS=\"" << setting << "\"";

    // Set once for the process, before any model ran.
    EXPECT_EQ (at::get_num_threads(), ModelEngine::torchThreadsFor (juce::SystemStats::getEnvironmentVariable ("AURIVOX_TORCH_THREADS", {})));
}
