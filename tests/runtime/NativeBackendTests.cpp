// A .nam file through the engine: the native backend behind ModelEngine, checked against the
// kit's plain reference computation, and as the processor plays and saves it.

#include "ModelEngine.h"
#include "NamFile.h"
#include "NamModel.h"
#include "NamTestModels.h"
#include "ProcessorHarness.h"

#include <array>
#include <random>

using namespace testing_support;

namespace
{
    // Every fixture the tests below read (the manifest, input.f32, each .nam file and its .out.f32
    // reference) lies in this one folder.
    juce::File fixtureFolder() { return testModel ("nam"); }

    // Reads the file as bare 32-bit floats in machine byte order. The size is divided down, so
    // bytes short of a whole float are dropped: 16386 bytes give 4096 samples. A failed load is
    // recorded as a test failure, but the function still returns.
    std::vector<float> readFloats (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        EXPECT_TRUE (file.loadFileAsData (bytes)) << file.getFullPathName();
        std::vector<float> samples (bytes.getSize() / sizeof (float));
        std::memcpy (samples.data(), bytes.getData(), samples.size() * sizeof (float));
        return samples;
    }

    // The text is handed over as the bytes of a file. The name goes along with it, and the tests
    // below read it back in the fallback name and in the refusal message.
    bool loadText (ModelEngine& engine, const std::string& text, const std::string& fileName, std::string& error)
    {
        return engine.load (juce::MemoryBlock (text.data(), text.size()), fileName, error);
    }

    using Stereo = std::array<std::vector<float>, 2>;

    /** Plays both channels through the engine in blocks whose sizes `nextSize` gives, as
        ModelRunner does: a [2, N] audio tensor and four control rows per block. */
    Stereo play (ModelEngine& engine, const Stereo& input, const std::function<int()>& nextSize)
    {
        const auto total = (int) input[0].size();
        Stereo output { std::vector<float> ((size_t) total), std::vector<float> ((size_t) total) };

        for (int done = 0; done < total;)
        {
            // The last block is cut to what is left: with blocks of 7, 4096 samples make 585 full
            // blocks (4095 samples) and then one of 1.
            const auto n = std::min (nextSize(), total - done);
            // at::empty leaves the memory uninitialised; both rows are filled right after, so no
            // stale values reach the model.
            auto audio = at::empty ({ 2, n });
            for (int c = 0; c < 2; ++c)
                std::copy_n (input[(size_t) c].data() + done, n, audio[c].data_ptr<float>());

            // All four control rows are zero, so only the audio varies. Only the width of the
            // result is checked; the copy below assumes two rows.
            const auto result = engine.forward ({ audio, at::zeros ({ 4, n }) }).toTensor();
            EXPECT_EQ (result.size (1), n);
            for (int c = 0; c < 2; ++c)
                std::copy_n (result[c].data_ptr<float>(), n, output[(size_t) c].data() + done);
            done += n;
        }

        return output;
    }

    // The size mismatch is reported, and then only the shared prefix is compared, so a short
    // vector never causes a read past its end.
    float largestDifference (const std::vector<float>& a, const std::vector<float>& b)
    {
        EXPECT_EQ (a.size(), b.size());
        float largest = 0.0f;
        for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
            largest = std::max (largest, std::abs (a[i] - b[i]));
        return largest;
    }

    // make builds a fresh source of sizes on each call, so every play of a blocking starts the
    // same sequence again.
    struct Blocking
    {
        const char* name;
        std::function<std::function<int()>()> make;
    };

    std::vector<Blocking> blockings()
    {
        // Two levels of lambda: fixed(size) is the factory, and each call of it yields a function
        // that always returns size.
        const auto fixed = [] (int size) { return [size] { return std::function<int()> ([size] { return size; }); }; };
        return {
            { "1", fixed (1) },
            { "7", fixed (7) },
            { "64", fixed (64) },
            { "128", fixed (128) },
            { "512", fixed (512) },
            { "random 1..700", [] {
                 // The generator is captured by value in a mutable lambda, so its state advances
                 // from call to call. random() % 700 is 0..699, which gives sizes 1..700. The
                 // fixed seed makes every run split the audio the same way.
                 return std::function<int()> ([random = std::mt19937 (20261215)]() mutable { return (int) (random() % 700) + 1; });
             } },
        };
    }

    /** An identity capture (a Linear model of one tap of 1) with this metadata. */
    std::string identityCapture (const std::string& metadata)
    {
        // One tap of 1 with no bias makes the output equal the input, so any change comes from the
        // engine itself. The text "sample_rate": 48000 plus its comma and space is exactly 22
        // characters, which the tests below remove by that count.
        return R"({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 1, "bias": false},
                   "weights": [1.0], "sample_rate": 48000, "metadata": )"
             + metadata + "}";
    }
}

//==============================================================================
TEST (NativeBackend, AgreesWithThePlainReferenceAtEveryBlockSizeAndAfterEveryReset)
{
    const auto manifest = juce::JSON::parse (fixtureFolder().getChildFile ("manifest.json"));
    const auto input = readFloats (fixtureFolder().getChildFile ("input.f32"));
    // These floors stop an empty or truncated fixture set from passing by having nothing to
    // compare.
    ASSERT_GT (manifest["fixtures"].size(), 10);
    ASSERT_EQ (input.size(), 4096u);

    for (const auto& fixture : *manifest["fixtures"].getArray())
    {
        const auto name = fixture["name"].toString();
        SCOPED_TRACE (name);
        const auto reference = readFloats (fixtureFolder().getChildFile (name + ".out.f32"));

        // A fresh engine for each fixture, so no state carries over from the previous model.
        ModelEngine engine;
        std::string error;
        ASSERT_TRUE (loadModelFile (engine, fixtureFolder().getChildFile (name + ".nam"), error)) << error;
        EXPECT_EQ (engine.getBackendName(), "native");
        // At the capture's own rate: the engine itself, not the conversion to it, is compared.
        ASSERT_EQ (engine.setDawSampleRateAndBufferSize ((int) (double) fixture["sample_rate"], 512), "");
        // The DAW rate equals the capture's own rate, so the engine must not resample.
        EXPECT_FALSE (engine.isResampling());

        // Each blocking starts from a reset of a model that has already played: a reset must put
        // back the settled state, not zeros, nor what the last run left.
        for (const auto& blocking : blockings())
        {
            SCOPED_TRACE (blocking.name);
            // Success is the empty string; any other string is the reason for failure.
            ASSERT_EQ (engine.reset(), "");
            const auto output = play (engine, { input, input }, blocking.make());

            // The samples lie within +-1 (full scale): 1e-5 of it, as an absolute error.
            EXPECT_LE (largestDifference (output[0], reference), 1.0e-5f);
            // Both channels get the same input, so their outputs must match bit for bit, not
            // merely within tolerance.
            EXPECT_EQ (output[0], output[1]);
        }
    }
}

TEST (NativeBackend, EachChannelPlaysItsOwnInputOnceTheyPart)
{
    // Equal channels run one stream; where they part, the right one must go on from the state
    // the shared stream had reached, whichever block the parting falls in.
    const auto input = readFloats (fixtureFolder().getChildFile ("input.f32"));
    // A different signal of the same length, spliced into the right channel from partAt on.
    const auto other = nam_test_models::noise ((int) input.size(), 7, 0.4f);

    for (const auto* name : { "wavenet_two_arrays", "lstm_2x4", "linear_32_bias" })
    {
        SCOPED_TRACE (name);
        const auto file = fixtureFolder().getChildFile (juce::String (name) + ".nam");
        const auto reference = readFloats (fixtureFolder().getChildFile (juce::String (name) + ".out.f32"));

        // 0 parts the channels from the start. 1000 falls inside the block covering 768..1023.
        // 1024 falls exactly on a block boundary.
        for (const auto partAt : { 0, 1000, 1024 })
        {
            SCOPED_TRACE (partAt);
            auto right = input;
            // right is the shared input up to partAt and the other signal from there on.
            std::copy (other.begin() + partAt, other.end(), right.begin() + partAt);

            ModelEngine engine;
            std::string error;
            ASSERT_TRUE (loadModelFile (engine, file, error)) << error;
            // At the capture's own rate, whatever it states (lstm_2x4 is made for 44.1 kHz).
            const auto ownRate = engine.getModelSampleRate() > 0 ? engine.getModelSampleRate() : 48000;
            ASSERT_EQ (engine.setDawSampleRateAndBufferSize (ownRate, 256), "");
            ASSERT_EQ (engine.reset(), "");
            const auto output = play (engine, { input, right }, [] { return 256; });

            // One stream of the model, fed the right channel's input whole.
            juce::MemoryBlock bytes;
            ASSERT_TRUE (file.loadFileAsData (bytes));
            // The same bytes are parsed again outside the engine, to build a standalone model to
            // compare against.
            const auto parsed = NamFile::parse (static_cast<const char*> (bytes.getData()), bytes.getSize(), name);
            ASSERT_TRUE (parsed) << parsed.error;
            auto single = NamModel::create (*parsed.file, (int) right.size());
            std::vector<float> expected (right.size());
            // The whole right channel goes through in a single call, giving the output one stream
            // fed that input would produce.
            single->process (right.data(), expected.data(), (int) right.size());

            // The left channel must not notice the right one leaving the shared stream.
            EXPECT_LE (largestDifference (output[0], reference), 1.0e-5f);
            EXPECT_EQ (output[1], expected);
        }
    }
}

TEST (NativeBackend, ShowsTheCapturesDescriptionAndPlaysItFullyWet)
{
    ModelEngine engine;
    ModelEngine::MetadataDefaults starting;
    starting.fill (0.25f);
    // The starting defaults are all 0.25; the capture's own values checked below must win over
    // them.
    engine.setStartingDefaults (starting);

    std::string error;
    ASSERT_TRUE (loadText (engine,
                           identityCapture (R"({"name": "Plexi <b>Crunch</b>", "modeled_by": "J. Doe", "gear_make": "Marshall",
                                                "gear_model": "1959", "gear_type": "amp", "tone_type": "crunch", "loudness": -24.0,
                                                "input_level_dbu": 12.5, "date": {"year": 2024, "month": 3, "day": 5, "hour": 14,
                                                "minute": 2, "second": 9}})"),
                           "/somewhere/plexi.nam", error))
        << error;
    ASSERT_EQ (engine.setDawSampleRateAndBufferSize (44100, 128), "");
    // Metadata is read after the rate is set, because the session rate of 44100 appears in it.
    ASSERT_TRUE (engine.readMetadata());

    const auto metadata = juce::JSON::parse (engine.metadataJson);
    EXPECT_EQ (metadata["name"].toString(), "Plexi <b>Crunch</b>");
    EXPECT_EQ (metadata["author"].toString(), "J. Doe");
    EXPECT_EQ (metadata["aurivox_backend"].toString(), "native");
    EXPECT_EQ ((int) metadata["aurivox_model_controls"], 0);
    EXPECT_EQ ((int) metadata["aurivox_session_sample_rate"], 44100);
    // Both loudness cases fit a target of -18: -24 needs +6 dB and -12 needs -6 dB.
    EXPECT_NEAR ((double) metadata["aurivox_loudness_gain_db"], 6.0, 1e-9);

    const auto nam = metadata["nam"];
    EXPECT_EQ (nam["architecture"].toString(), "Linear");
    EXPECT_EQ (nam["gear_make"].toString(), "Marshall");
    EXPECT_EQ (nam["gear_model"].toString(), "1959");
    EXPECT_EQ (nam["tone_type"].toString(), "crunch");
    // The date is rendered down to the minute; the seconds are dropped.
    EXPECT_EQ (nam["date"].toString(), "2024-03-05 14:02");
    EXPECT_NEAR ((double) nam["input_level_dbu"], 12.5, 1e-9);
    EXPECT_EQ ((int) nam["sample_rate"], 48000);
    EXPECT_TRUE ((bool) nam["sample_rate_stated"]);

    // A capture is the whole sound: wet at full, dry at none, whatever the plug-in's own defaults.
    EXPECT_EQ (engine.parameterDefault ("wet_gain"), 1.0f);
    EXPECT_EQ (engine.parameterDefault ("dry_gain"), 0.0f);
    EXPECT_EQ (engine.parameterDefault ("input_gain"), 0.5f);   // 0 dB
    EXPECT_EQ (engine.parameterDefault ("output_gain"), 0.5f);

    // Without a name of its own a capture goes by its file's.
    auto withoutRate = identityCapture ("{}");
    // Deleting the rate leaves a capture that states none, which sample_rate_stated must reflect.
    withoutRate.replace (withoutRate.find ("\"sample_rate\": 48000, "), 22, "");
    // The same engine loads again, so the new capture replaces the Plexi one.
    ASSERT_TRUE (loadText (engine, withoutRate, "/somewhere/My Amp.nam", error)) << error;
    ASSERT_TRUE (engine.readMetadata());
    const auto unnamed = juce::JSON::parse (engine.metadataJson);
    // The fallback name is the file name without its folder and without the .nam extension.
    EXPECT_EQ (unnamed["name"].toString(), "My Amp");
    // With no loudness given there is no gain to apply, so the key is left out rather than set to
    // 0 dB.
    EXPECT_FALSE (unnamed.hasProperty ("aurivox_loudness_gain_db"));
    EXPECT_FALSE ((bool) unnamed["nam"]["sample_rate_stated"]) << engine.metadataJson;
}

TEST (NativeBackend, BringsCapturesToACommonLoudnessUnlessSwitchedOff)
{
    // 384 samples are three blocks of 128.
    const auto input = nam_test_models::noise (384, 3, 0.5f);
    // dB to linear amplitude: +6 dB gives about 1.995 and -6 dB about 0.501.
    const auto gainOf = [] (double db) { return (float) std::pow (10.0, db / 20.0); };

    struct Case
    {
        const char* metadata;
        float expectedGain;
    };
    // A loudness of -400 would call for +382 dB, yet unity is expected, just as for no loudness at
    // all.
    for (const auto& c : { Case { R"({"loudness": -24.0})", gainOf (6.0) }, Case { R"({"loudness": -12.0})", gainOf (-6.0) },
                           Case { "{}", 1.0f }, Case { R"({"loudness": -400.0})", 1.0f } })
    {
        SCOPED_TRACE (c.metadata);
        ModelEngine engine;
        std::string error;
        ASSERT_TRUE (loadText (engine, identityCapture (c.metadata), "capture.nam", error)) << error;
        ASSERT_EQ (engine.setDawSampleRateAndBufferSize (48000, 128), "");

        // The capture is the identity, so the output is the input times the normalising gain
        // alone.
        const auto on = play (engine, { input, input }, [] { return 128; });
        for (size_t i = 0; i < input.size(); ++i)
            ASSERT_NEAR (on[1][i], input[i] * c.expectedGain, 1e-6f) << i;

        // Off: the first block glides to unity (no click), the next ones are the capture as it is.
        engine.setLoudnessNormalisation (false);
        const auto off = play (engine, { input, input }, [] { return 128; });
        for (size_t i = 0; i < 128; ++i)
            EXPECT_LE (std::abs (off[0][i]), std::abs (input[i]) * std::max (1.0f, c.expectedGain) + 1e-6f);
        // By the block's last sample the gain has reached unity.
        EXPECT_NEAR (off[0][127], input[127], 1e-6f);
        for (size_t i = 128; i < input.size(); ++i)
            ASSERT_EQ (off[0][i], input[i]) << i;
    }
}

TEST (NativeBackend, RefusesAFileItCannotPlayWithOneLineAndKeepsNothingLoaded)
{
    struct Case
    {
        const char* behaviour;
        std::string text;
        const char* expected;
    };
    auto laterFormat = identityCapture ("{}");
    // Only the version differs from a valid capture, so the refusal can only come from the
    // version.
    laterFormat.replace (laterFormat.find ("0.5.4"), 5, "0.6.1");

    // Each case says what the last line of the error must contain: the file name for broken JSON,
    // the version for a later format, and "weight" for two taps given one weight.
    const std::vector<Case> cases {
        { "not JSON", "{\"version\": \"0.5.4\", ", "plexi.nam" },
        { "a later format", laterFormat, "0.6.1" },
        { "a weight short", R"({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 2, "bias": false}, "weights": [1.0]})", "weight" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.behaviour);
        ModelEngine engine;
        std::string error;
        EXPECT_FALSE (loadText (engine, c.text, "/models/plexi.nam", error));
        // A failed load must leave the engine with no model at all.
        EXPECT_FALSE (engine.loaded);

        // Only the last line of the error is checked. When the error has no newline, JUCE returns
        // the whole string here.
        const auto reason = juce::String (error).fromLastOccurrenceOf ("\n", false, false);
        EXPECT_TRUE (reason.contains ("plexi.nam")) << error;
        EXPECT_TRUE (reason.contains (c.expected)) << error;
    }
}

TEST (NativeBackend, ThePluginPlaysACaptureFromTheModelsFolderAndReloadsItFromItsState)
{
    // The returned name is what loadModel takes and what the restored state must report as the
    // model path.
    const auto name = installModel ("nam/wavenet_gated_tanh.nam");

    juce::MemoryBlock saved;
    {
        // The source is scoped, so it is destroyed before the target restores: the saved state
        // must be enough on its own.
        ProcessorHarness source;
        source.prepare (48000.0, 256);
        ASSERT_TRUE (source.loadModel (name));
        EXPECT_EQ (source.processor->getEngine().getBackendName(), "native");
        EXPECT_EQ (source.processor->parameters.getRawParameterValue (DRY_GAIN)->load(), 0.0f);

        juce::AudioBuffer<float> block (2, 256);
        const auto noise = nam_test_models::noise (256, 11, 0.5f);
        float peak = 0.0f;
        // 40 blocks of 256 make 10240 samples, about 0.21 s at 48 kHz, which runs past the start
        // of the output.
        for (int i = 0; i < 40; ++i)
        {
            for (int c = 0; c < 2; ++c)
                block.copyFrom (c, 0, noise.data(), 256);
            const auto output = source.process (block);
            peak = std::max (peak, output.getMagnitude (0, 256));
        }
        EXPECT_GT (peak, 0.01f);
        // A finite peak above 0.01 shows the model produced real sound, not silence or a blow-up.
        EXPECT_TRUE (std::isfinite (peak));
        source.processor->getStateInformation (saved);
    }

    ProcessorHarness target;
    target.prepare (48000.0, 256);
    target.processor->setStateInformation (saved.getData(), (int) saved.getSize());
    // Restoring the state starts a load; it is waited for before the engine is inspected.
    ASSERT_TRUE (target.waitUntilSettled());
    EXPECT_TRUE (target.processor->getEngine().loaded);
    EXPECT_EQ (target.processor->getEngine().getBackendName(), "native");
    EXPECT_EQ (target.processor->modelPathFromState(), name);
}
