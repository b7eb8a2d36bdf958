// The .nam reader: what it accepts, and a table of files it must refuse, each with one line
// that names the file and the problem.

#include "NamFile.h"
#include "NamTestModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace nam_test_models;

namespace
{
    /** A small WaveNet that touches every part of the format: two arrays, a gated one, kernel
        sizes 2 and 3, a head bias on one array only, channel counts that are not a multiple of
        anything. Each value below appears once in the text, so a case can replace it. */
    std::vector<LayerArraySpec> smallWaveNet()
    {
        // The two arrays chain together. The second takes 3 inputs because the first has 3
        // channels, its 2 channels match the first head's 2, and its head of 1 is the model's
        // output. The refusal cases below break each link by editing one of these numbers in the
        // text.
        return {
            { 1, 1, 3, 2, 2, { 1, 2 }, "Tanh", false, false },
            { 3, 1, 2, 1, 3, { 4 }, "ReLU", true, true },
        };
    }

    // Builds the text with as many weights as waveNetWeightCount gives for these arrays, so the
    // unedited text parses; every WaveNet refusal case starts from it.
    std::string smallWaveNetText()
    {
        const auto arrays = smallWaveNet();
        return waveNetText (arrays, randomWeights (waveNetWeightCount (arrays), 7, 0.5f));
    }

    // Replaces only the first occurrence of from, so a case's search text must be unique or must
    // meet its target first. When from is missing, the test fails and the text comes back
    // unchanged, so a mistyped case cannot pass by parsing the intact file.
    std::string replaced (std::string text, const std::string& from, const std::string& to)
    {
        const auto at = text.find (from);
        EXPECT_NE (at, std::string::npos) << "the case's text to replace is not in the file: " << from;
        if (at != std::string::npos)
            text.replace (at, from.size(), to);
        return text;
    }

    /** The weights list with `change` applied to its numbers. */
    std::string withWeights (const std::string& text, const std::function<void (std::vector<std::string>&)>& change)
    {
        // 12 is the length of "weights": [ so start is the first character after the bracket and
        // end is the closing one; the list holds only numbers, so no ] comes before its end.
        const auto start = text.find ("\"weights\": [") + 12;
        const auto end = text.find (']', start);
        std::vector<std::string> numbers;
        // Splits on commas and keeps each piece as written, leading space included, so [0.5, -1]
        // gives "0.5" and " -1"; that is why the cases write their replacements with a leading
        // space.
        for (std::size_t at = start; at < end;)
        {
            const auto comma = std::min (text.find (',', at), end);
            numbers.push_back (text.substr (at, comma - at));
            at = comma + 1;
        }
        change (numbers);
        std::string list;
        // Rejoins with bare commas; the pieces keep their own spaces, so an unchanged list comes
        // back as it was.
        for (std::size_t i = 0; i < numbers.size(); ++i)
            list += (i > 0 ? "," : "") + numbers[i];
        return text.substr (0, start) + list + text.substr (end);
    }

    // Every text is parsed under the one name model.nam, which the refusal test expects at the
    // head of each message.
    NamFile::Outcome parseText (const std::string& text)
    {
        return NamFile::parse (text, "model.nam");
    }
}

//==============================================================================
TEST (NamFile, ReadsAWaveNetWithItsConfigWeightsAndMetadata)
{
    const auto arrays = smallWaveNet();
    // The weights are kept so the floats read back can be compared with the ones written.
    const auto weights = randomWeights (waveNetWeightCount (arrays), 7, 0.5f);
    // Passing 44100 makes the rate read back differ from the 48000 default, so it can only have
    // come from the file.
    const auto outcome = parseText (waveNetText (arrays, weights, 44100.0));
    ASSERT_TRUE (outcome) << outcome.error;

    const auto& file = *outcome.file;
    EXPECT_EQ (file.version, "0.5.4");
    EXPECT_EQ (file.architecture, NamFile::Architecture::waveNet);
    EXPECT_EQ (file.weights, weights);   // nine digits in the text give back the same floats
    EXPECT_EQ (file.sampleRate, 44100.0);
    EXPECT_TRUE (file.sampleRateInFile);

    const auto& read = file.waveNet().layerArrays;
    // ASSERT stops the test here if fewer than two arrays were read, before read[1] is indexed.
    ASSERT_EQ (read.size(), 2u);
    EXPECT_EQ (read[1].inputSize, 3);
    EXPECT_EQ (read[1].channels, 2);
    EXPECT_EQ (read[1].kernelSize, 3);
    EXPECT_EQ (read[1].dilations, std::vector<int> { 4 });
    // The second array is the one with ReLU, gating and a head bias, so these checks catch a
    // reader that drops or swaps those flags; read[0] shows headBias is kept per array.
    EXPECT_EQ (read[1].activation, NamActivation::relu);
    EXPECT_TRUE (read[1].gated);
    EXPECT_TRUE (read[1].headBias);
    EXPECT_FALSE (read[0].headBias);

    // These values come from the metadata waveNetText writes; toneType stays unset because that
    // text holds no tone_type.
    EXPECT_EQ (file.metadata.name, "test model");
    EXPECT_EQ (file.metadata.gearType, "amp");
    EXPECT_EQ (file.metadata.loudness, -18.5);
    // ASSERT guards the dereference of date on the next lines.
    ASSERT_TRUE (file.metadata.date.has_value());
    EXPECT_EQ (file.metadata.date->year, 2026);
    EXPECT_EQ (file.metadata.date->second, 5);
    EXPECT_FALSE (file.metadata.toneType.has_value());
}

TEST (NamFile, AssumesFortyEightKilohertzWhenTheFileStatesNoRate)
{
    const auto arrays = smallWaveNet();
    // Passing std::nullopt leaves sample_rate out of the text; the reader then takes 48000 and
    // marks the rate as not from the file.
    const auto outcome = parseText (waveNetText (arrays, randomWeights (waveNetWeightCount (arrays), 7, 0.5f), std::nullopt));
    ASSERT_TRUE (outcome) << outcome.error;
    EXPECT_EQ (outcome.file->sampleRate, 48000.0);
    EXPECT_FALSE (outcome.file->sampleRateInFile);
}

TEST (NamFile, IgnoresMetadataOfTheWrongTypeAndKeepsTheRest)
{
    // Each edit gives one metadata field a wrong type. The file must still load, with those fields
    // unset and the well-typed ones, including the added tone_type and input_level_dbu, kept.
    auto text = replaced (smallWaveNetText(), "\"name\": \"test model\"", "\"name\": 5");
    text = replaced (text, "\"loudness\": -18.5", "\"loudness\": \"loud\", \"tone_type\": \"crunch\", \"input_level_dbu\": 12.25, \"output_level_dbu\": [1]");
    // A wrong year drops the whole date, not only its year, as the date check below shows.
    text = replaced (text, "\"year\": 2026", "\"year\": \"this year\"");

    const auto outcome = parseText (text);
    ASSERT_TRUE (outcome) << outcome.error;
    const auto& metadata = outcome.file->metadata;
    EXPECT_FALSE (metadata.name.has_value());
    EXPECT_FALSE (metadata.loudness.has_value());
    EXPECT_FALSE (metadata.date.has_value());
    EXPECT_FALSE (metadata.outputLevelDbu.has_value());
    EXPECT_EQ (metadata.toneType, "crunch");
    EXPECT_EQ (metadata.inputLevelDbu, 12.25);
    // modeledBy was not touched, so it survives beside the bad fields.
    EXPECT_EQ (metadata.modeledBy, "tests");
}

TEST (NamFile, AcceptsEvery05VersionAndNoOther)
{
    // A two-digit patch and a suffix after the patch are both accepted. The other side, 0.4.0,
    // 0.6.0, 1.0.0 and a version without its patch, is in the refusal table.
    for (const char* version : { "0.5.0", "0.5.2", "0.5.4", "0.5.12", "0.5.1-beta" })
    {
        const auto outcome = parseText (replaced (smallWaveNetText(), "\"0.5.4\"", std::string ("\"") + version + "\""));
        EXPECT_TRUE (outcome) << version << ": " << outcome.error;
    }
}

TEST (NamFile, ReadsLstmAndLinearModels)
{
    // Two layers of hidden size 5, with lstmWeightCount supplying the matching number of weights.
    const auto lstm = parseText (lstmText (2, 5, randomWeights (lstmWeightCount (2, 5), 3, 0.5f)));
    ASSERT_TRUE (lstm) << lstm.error;
    EXPECT_EQ (lstm.file->architecture, NamFile::Architecture::lstm);
    EXPECT_EQ (lstm.file->lstm().numLayers, 2);
    EXPECT_EQ (lstm.file->lstm().hiddenSize, 5);

    // A receptive field of 4 with a bias takes 5 weights, 4 plus 1 for the bias, as the Linear
    // refusal below states.
    const auto linear = parseText (linearText (4, true, { 0.5f, 0.25f, -1.0f, 0.125f, 0.75f }));
    ASSERT_TRUE (linear) << linear.error;
    EXPECT_EQ (linear.file->linear().receptiveField, 4);
    EXPECT_TRUE (linear.file->linear().bias);
}

//==============================================================================
namespace
{
    // One row of the refusal table. behaviour labels the case in failure output, text builds the
    // broken file only when the case runs, and expected must appear somewhere in the error.
    struct Refusal
    {
        const char* behaviour;
        std::function<std::string()> text;
        const char* expected;   // a fragment of the one-line message
    };

    // deepArray (3) gives [[[]]]: depth opening brackets, then as many closing ones, so the
    // nesting is valid JSON and only its depth is at fault.
    std::string deepArray (int depth)
    {
        return std::string ((std::size_t) depth, '[') + std::string ((std::size_t) depth, ']');
    }

    // manyMembers (3) gives {"k0": 1, "k1": 1, "k2": 1}; the keys are distinct, so only the member
    // count is at fault.
    std::string manyMembers (int count)
    {
        std::string object = "{";
        for (int i = 0; i < count; ++i)
            object += (i > 0 ? ", \"k" : "\"k") + std::to_string (i) + "\": 1";
        return object + "}";
    }

    // Built once, on the first call, as a function-local static; each text lambda still runs anew
    // inside the test, starting from a freshly made file.
    const std::vector<Refusal>& refusals()
    {
        // The weight cases rest on the small WaveNet's counts: 81 for the first array, 47 for the
        // second and 1 head scale, 129 in all. Dropping the last weight leaves 128, so only the
        // head scale is short. Dropping two leaves 46 for the second array, and adding one gives
        // 130. For the LSTM of 2 layers of 5, 200 weights leave 50 for layer 2 after layer 1's
        // 150, and dropping the last leaves the head 5 of its 6. The pre-warm of 384,000 samples
        // is half a second at 768,000 Hz.
        static const std::vector<Refusal> cases {
            // The envelope
            { "a file without weights", [] { return replaced (smallWaveNetText(), "\"weights\"", "\"weightz\""); }, "the file has no \"weights\"" },
            { "a file without a version", [] { return replaced (smallWaveNetText(), "\"version\"", "\"versio\""); }, "the file has no \"version\"" },
            { "a version that is not a string", [] { return replaced (smallWaveNetText(), "\"0.5.4\"", "0.5"); }, "\"version\" must be a string" },
            { "version 0.6.0", [] { return replaced (smallWaveNetText(), "\"0.5.4\"", "\"0.6.0\""); }, "version 0.6.0 is newer than this engine plays (0.5.x)" },
            { "version 1.0.0", [] { return replaced (smallWaveNetText(), "\"0.5.4\"", "\"1.0.0\""); }, "version 1.0.0 is newer" },
            { "version 0.4.0, which the 0.5 engine no longer reads", [] { return replaced (smallWaveNetText(), "\"0.5.4\"", "\"0.4.0\""); }, "version 0.4.0 is older" },
            { "a version that is not a number", [] { return replaced (smallWaveNetText(), "\"0.5.4\"", "\"garbage\""); }, "version \"garbage\" is not a version number" },
            { "a version without its patch", [] { return replaced (smallWaveNetText(), "\"0.5.4\"", "\"0.5\""); }, "version \"0.5\" is not a version number" },
            { "an architecture the engine does not play", [] { return replaced (smallWaveNetText(), "\"WaveNet\"", "\"ConvNet\""); }, "architecture \"ConvNet\" is not one this engine plays" },
            { "a config that is not an object", [] { return replaced (smallWaveNetText(), "\"config\": {", "\"config\": 3, \"c\": {"); }, "\"config\" must be an object" },
            { "a text that is a list, not an object", [] { return std::string ("[1, 2, 3]"); }, "the JSON text is not an object" },
            { "a text cut short", [] { const auto t = smallWaveNetText(); return t.substr (0, t.size() / 2); }, "not valid JSON" },
            // The WaveNet config
            { "a layer array without a kernel size", [] { return replaced (smallWaveNetText(), "\"kernel_size\": 2, ", ""); }, "WaveNet layer array 1 has no \"kernel_size\"" },
            { "channels given as a string", [] { return replaced (smallWaveNetText(), "\"channels\": 3", "\"channels\": \"3\""); }, "WaveNet layer array 1: \"channels\" must be an integer" },
            { "gated given as a string", [] { return replaced (smallWaveNetText(), "\"gated\": false", "\"gated\": \"no\""); }, "\"gated\" must be true or false" },
            { "an activation the format does not name", [] { return replaced (smallWaveNetText(), "\"ReLU\"", "\"Swish\""); }, "activation \"Swish\" is not one the format names" },
            { "absurd channels, refused before anything is sized from them", [] { return replaced (smallWaveNetText(), "\"channels\": 3", "\"channels\": 100000"); }, "\"channels\" is 100,000, more than the 128 this engine plays" },
            { "channels larger than an int", [] { return replaced (smallWaveNetText(), "\"channels\": 3", "\"channels\": 90000000000"); }, "\"channels\" is 90,000,000,000, more than the 128" },
            { "a kernel of size zero", [] { return replaced (smallWaveNetText(), "\"kernel_size\": 2", "\"kernel_size\": 0"); }, "\"kernel_size\" is 0, less than 1" },
            { "an absurd kernel", [] { return replaced (smallWaveNetText(), "\"kernel_size\": 2", "\"kernel_size\": 4096"); }, "\"kernel_size\" is 4,096, more than the 32" },
            { "an absurd dilation", [] { return replaced (smallWaveNetText(), "\"dilations\": [1, 2]", "\"dilations\": [1, 1000000000]"); }, "dilation 1,000,000,000 is outside 1 to 16,384" },
            { "a dilation of zero", [] { return replaced (smallWaveNetText(), "\"dilations\": [1, 2]", "\"dilations\": [1, 0]"); }, "dilation 0 is outside" },
            { "more layers than the limit", [] {
                  // "[1" plus 64 more entries makes 65 dilations, one past the 64-layer limit,
                  // while each dilation on its own is valid.
                  std::string list = "[1";
                  for (int i = 1; i < 65; ++i)
                      list += ", 1";
                  return replaced (smallWaveNetText(), "\"dilations\": [1, 2]", "\"dilations\": " + list + "]"); },
              "has 65 dilations (layers), more than the 64" },
            { "a receptive field beyond what the engine keeps", [] {
                  // Each value sits at its own limit, kernel 32 and dilation 16384, yet the sum is
                  // too long. The first array looks back (32 - 1) × 16384 × 16 = 8,126,464 samples
                  // and the second (3 - 1) × 4 = 8, giving the 8,126,472 in the message.
                  std::string list = "[16384";
                  for (int i = 1; i < 16; ++i)
                      list += ", 16384";
                  auto text = replaced (smallWaveNetText(), "\"kernel_size\": 2", "\"kernel_size\": 32");
                  return replaced (text, "\"dilations\": [1, 2]", "\"dilations\": " + list + "]"); },
              "the WaveNet looks back 8,126,472 samples, more than the 262,144" },
            { "an empty list of dilations", [] { return replaced (smallWaveNetText(), "\"dilations\": [1, 2]", "\"dilations\": []"); }, "\"dilations\" is empty" },
            { "a first array that takes more than the one input", [] { return replaced (smallWaveNetText(), "{\"input_size\": 1,", "{\"input_size\": 2,"); }, "WaveNet layer array 1: \"input_size\" is 2, but the model's input is one channel" },
            { "an array whose input is not the previous array's output", [] { return replaced (smallWaveNetText(), "\"input_size\": 3", "\"input_size\": 4"); }, "WaveNet layer array 2: \"input_size\" is 4, but layer array 1 puts out 3 channels" },
            { "an array whose channels are not the previous head's size", [] { return replaced (smallWaveNetText(), "\"head_size\": 2", "\"head_size\": 5"); }, "WaveNet layer array 2: \"channels\" is 2, but layer array 1's head puts out 5" },
            { "a condition of more than the input", [] { return replaced (smallWaveNetText(), "\"condition_size\": 1, \"head_size\": 2", "\"condition_size\": 2, \"head_size\": 2"); }, "\"condition_size\" is 2, but the condition is the model's one input channel" },
            { "a last head of more than one output", [] { return replaced (smallWaveNetText(), "\"head_size\": 1", "\"head_size\": 2"); }, "WaveNet layer array 2 (the last): \"head_size\" is 2" },
            { "a separate head", [] { return replaced (smallWaveNetText(), "\"head\": null", "\"head\": {\"channels\": 4}"); }, "asks for a \"head\"" },
            { "no head scale in the config", [] { return replaced (smallWaveNetText(), "\"head_scale\"", "\"head_scal\""); }, "the WaveNet config has no \"head_scale\"" },
            // The weights
            { "one weight too few: the head scale is missing", [] { return withWeights (smallWaveNetText(), [] (auto& w) { w.pop_back(); }); }, "WaveNet expects one more weight after its layer arrays (the head scale), the file holds none" },
            { "weights too few for the last array", [] { return withWeights (smallWaveNetText(), [] (auto& w) { w.resize (w.size() - 2); }); }, "WaveNet layer array 2 expects 47 weights, the file holds 46" },
            { "weights too few for the first array", [] { return withWeights (smallWaveNetText(), [] (auto& w) { w.resize (10); }); }, "WaveNet layer array 1 expects 81 weights, the file holds 10" },
            { "one weight too many", [] { return withWeights (smallWaveNetText(), [] (auto& w) { w.push_back ("0.5"); }); }, "WaveNet expects 129 weights, the file holds 130" },
            { "a NaN weight, as Python writes it", [] { return withWeights (smallWaveNetText(), [] (auto& w) { w[3] = " NaN"; }); }, "holds a NaN or Infinity (line 1), which is not a number" },
            { "an infinite weight", [] { return withWeights (smallWaveNetText(), [] (auto& w) { w[3] = " -Infinity"; }); }, "holds a NaN or Infinity" },
            { "a weight beyond the float range", [] { return withWeights (smallWaveNetText(), [] (auto& w) { w[3] = " 1e39"; }); }, "weights[3] is not a finite float" },
            { "a weight that is a string", [] { return withWeights (smallWaveNetText(), [] (auto& w) { w[3] = " \"0.5\""; }); }, "weights[3] is not a number" },
            { "weights that are not a list", [] { return replaced (smallWaveNetText(), "\"weights\": [", "\"weights\": 1, \"w\": ["); }, "\"weights\" must be a list of numbers" },
            // The sample rate
            { "a sample rate given as text", [] { return replaced (smallWaveNetText(), "\"sample_rate\": 48000", "\"sample_rate\": \"48k\""); }, "\"sample_rate\" must be a number" },
            { "a sample rate of zero", [] { return replaced (smallWaveNetText(), "\"sample_rate\": 48000", "\"sample_rate\": 0"); }, "\"sample_rate\" 0 is outside 8,000 to 768,000 Hz" },
            // The text itself, before JUCE's parser sees it
            { "a depth bomb", [] { return replaced (smallWaveNetText(), "\"metadata\": {", "\"metadata\": {\"x\": " + deepArray (100000) + ", "); }, "the JSON nests deeper than 32 levels" },
            { "an object of very many members", [] { return replaced (smallWaveNetText(), "\"metadata\": {", "\"metadata\": {\"x\": " + manyMembers (2000) + ", "); }, "a JSON object has more than 1024 members" },
            { "an integer that would overflow the parser", [] { return withWeights (smallWaveNetText(), [] (auto& w) { w[3] = " 123456789012345678901234"; }); }, "more than 18 digits before its point" },
            { "an exponent that would overflow the parser", [] { return withWeights (smallWaveNetText(), [] (auto& w) { w[3] = " 1e1234567890123"; }); }, "an exponent of more than 8 digits" },
            { "a minus sign at the end of the text", [] { return smallWaveNetText() + "-"; }, "a minus sign with no number after it" },
            { "a NUL byte", [] { return replaced (smallWaveNetText(), "test model", std::string ("test\0model", 10)); }, "NUL byte" },
            { "invalid UTF-8", [] { return replaced (smallWaveNetText(), "test model", "test \xff\xfe model"); }, "not valid UTF-8" },
            // LSTM and Linear
            { "an LSTM one weight short", [] { return withWeights (lstmText (2, 5, randomWeights (lstmWeightCount (2, 5), 3, 0.5f)), [] (auto& w) { w.pop_back(); }); }, "the LSTM's head expects 6 weights, the file holds 5" },
            { "an LSTM short in its second layer", [] { return withWeights (lstmText (2, 5, randomWeights (lstmWeightCount (2, 5), 3, 0.5f)), [] (auto& w) { w.resize (200); }); }, "LSTM layer 2 expects 230 weights, the file holds 50" },
            { "an LSTM of absurd size", [] { return lstmText (1, 100000, {}); }, "\"hidden_size\" is 100,000, more than the 256" },
            { "an LSTM whose pre-warm would hold the loading thread for minutes", [] { return lstmText (8, 256, {}, 768000.0); }, "the LSTM's pre-warm of 384,000 samples would take" },
            { "an LSTM with more than one input", [] { return replaced (lstmText (1, 2, {}), "\"input_size\": 1", "\"input_size\": 2"); }, "\"input_size\" is 2, but the model's input is one channel" },
            { "a Linear model without its receptive field", [] { return replaced (linearText (4, true, { 1, 2, 3, 4, 5 }), "\"receptive_field\"", "\"field\""); }, "the Linear config has no \"receptive_field\"" },
            { "a Linear model one weight short", [] { return linearText (4, true, { 1, 2, 3, 4 }); }, "Linear (receptive_field plus the bias) expects 5 weights, the file holds 4" },
        };
        // Messages are matched as fragments, so a case names only the part that identifies its
        // fault, with numbers carrying thousands separators as the reader prints them. The
        // 90,000,000,000 case shows the full value is quoted, not one cut down to an int. The NUL
        // case builds its string with an explicit length of 10, since a literal alone would end at
        // the NUL.
        return cases;
    }
}

TEST (NamFile, RefusesEachFaultWithOneLineThatNamesIt)
{
    for (const auto& refusal : refusals())
    {
        // All cases share this one loop, so the trace labels each failure with the case's
        // behaviour.
        SCOPED_TRACE (refusal.behaviour);
        // refusal.text() builds the file now, so a replaced() failure inside it is reported under
        // this case's trace.
        const auto outcome = parseText (refusal.text());

        EXPECT_FALSE (outcome);
        // rfind from position 0 can only match at the start, so this checks that the message
        // begins with the file name and a colon.
        EXPECT_EQ (outcome.error.rfind ("model.nam: ", 0), 0u) << outcome.error;
        EXPECT_NE (outcome.error.find (refusal.expected), std::string::npos) << outcome.error;
        // Each message must be a single line, so one holding a newline fails even when it names
        // the fault.
        EXPECT_EQ (outcome.error.find ('\n'), std::string::npos) << outcome.error;
    }
}

TEST (NamFile, RefusesAFileTooLargeBeforeReadingIt)
{
    // Its own folder under the temp directory, removed at the end; EXPECT failures do not return
    // early, so the removal still runs.
    const auto folder = std::filesystem::temp_directory_path() / "nam-file-tests";
    std::filesystem::create_directories (folder);
    const auto path = folder / "huge.nam";
    {
        // Opening and closing the stream in its own scope creates an empty file before resize_file
        // grows it.
        std::ofstream out (path, std::ios::binary);
    }
    // A sparse file: its size is what the reader must look at, its content never read.
    std::filesystem::resize_file (path, (std::uintmax_t) NamFile::maxFileBytes + 1);

    const auto outcome = NamFile::read (juce::File (path.string()));
    EXPECT_FALSE (outcome);
    // maxFileBytes + 1 is 67,108,865, one over the 67,108,864 limit, and the message quotes both.
    EXPECT_NE (outcome.error.find ("huge.nam: the file is 67,108,865 bytes, more than the 67,108,864"), std::string::npos) << outcome.error;

    // A path never created gives the missing-file message instead of a size check.
    const auto missing = NamFile::read (juce::File ((folder / "missing.nam").string()));
    EXPECT_NE (missing.error.find ("missing.nam: the file does not exist"), std::string::npos) << missing.error;

    std::filesystem::remove_all (folder);
}

TEST (NamFile, ReadsAFileFromDisk)
{
    // A folder separate from the size test's, so the two tests never remove each other's files.
    const auto folder = std::filesystem::temp_directory_path() / "nam-file-tests-read";
    std::filesystem::create_directories (folder);
    const auto path = folder / "small.nam";
    {
        std::ofstream out (path, std::ios::binary);
        // The stream's scope ends before reading, so the text is flushed and the file closed when
        // read opens it.
        out << smallWaveNetText();
    }

    const auto outcome = NamFile::read (juce::File (path.string()));
    EXPECT_TRUE (outcome) << outcome.error;
    std::filesystem::remove_all (folder);
}
