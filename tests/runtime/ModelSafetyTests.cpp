// A model is a program: what the engine refuses before any of a model's code runs.

#include "ModelArchive.h"
#include "ModelCodeInspector.h"
#include "ModelEngine.h"
#include "ProcessorHarness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
    //==============================================================================
    /** Writes zip archives by hand, so that a test can declare sizes the data does not have. */
    struct ZipWriter
    {
        // One archive record. The data is written as given, or raw-deflated when deflate is set.
        struct Entry
        {
            std::string name, data;
            bool deflate = false;
            std::uint64_t declaredSize = 0;   // 0: the data's own size
            bool zip64 = false;               // sizes in the zip64 extra field
        };

        // Writes the value low byte first in width bytes, as zip fields are little-endian; for
        // example 0x04034b50 at width 4 becomes 50 4b 03 04.
        static void put (std::string& out, std::uint64_t value, int width)
        {
            for (int i = 0; i < width; ++i)
                out.push_back ((char) ((value >> (8 * i)) & 0xff));
        }

        // Produces raw deflate with no gzip or zlib header, which is what zip method 8 stores. The
        // inner scope destroys the compressor so it flushes everything before the bytes are read
        // out.
        static std::string deflated (const std::string& data)
        {
            juce::MemoryOutputStream out;
            {
                juce::GZIPCompressorOutputStream zip (out, 9, juce::GZIPCompressorOutputStream::windowBitsRaw);
                zip.write (data.data(), data.size());
            }
            return { static_cast<const char*> (out.getData()), out.getDataSize() };
        }

        // Lays out one local header plus data for each entry, then the central directory, then the
        // end record. The compressed size is always the real payload length, but the uncompressed
        // size may be the declared lie.
        static std::string write (const std::vector<Entry>& entries)
        {
            std::string out, directory;

            for (const auto& entry : entries)
            {
                const auto payload = entry.deflate ? deflated (entry.data) : entry.data;
                const auto size = entry.declaredSize != 0 ? entry.declaredSize : (std::uint64_t) entry.data.size();
                const auto offset = (std::uint64_t) out.size();

                put (out, 0x04034b50, 4);
                put (out, 20, 2);
                put (out, 0, 2);
                put (out, entry.deflate ? 8 : 0, 2);
                put (out, 0, 4);   // time, date
                put (out, 0, 4);   // crc, not checked by the reader under test
                // Compressed size as actually written.
                put (out, payload.size(), 4);
                // With zip64, both headers carry 0xffffffff and the real uncompressed size moves
                // to the zip64 extra field, which only the central directory entry carries.
                put (out, entry.zip64 ? 0xffffffff : size, 4);
                put (out, entry.name.size(), 2);
                put (out, 0, 2);
                out += entry.name + payload;

                std::string extra;
                if (entry.zip64)
                {
                    // Extra field id 1 (zip64) with an 8-byte body holding the uncompressed size.
                    put (extra, 0x0001, 2);
                    put (extra, 8, 2);
                    put (extra, size, 8);
                }

                put (directory, 0x02014b50, 4);
                put (directory, 20, 2);
                put (directory, 20, 2);
                put (directory, 0, 2);
                put (directory, entry.deflate ? 8 : 0, 2);
                put (directory, 0, 4);
                put (directory, 0, 4);
                put (directory, payload.size(), 4);
                put (directory, entry.zip64 ? 0xffffffff : size, 4);
                put (directory, entry.name.size(), 2);
                put (directory, extra.size(), 2);
                put (directory, 0, 2);   // comment
                put (directory, 0, 2);   // disk
                put (directory, 0, 2);   // internal attributes
                put (directory, 0, 4);   // external attributes
                // Offset of this entry's local header from the start of the archive.
                put (directory, offset, 4);
                directory += entry.name + extra;
            }

            // The end record follows the directory: disk numbers 0, the entry count twice, the
            // directory's size and offset, and a comment length of 0.
            const auto directoryOffset = out.size();
            out += directory;
            put (out, 0x06054b50, 4);
            put (out, 0, 4);
            put (out, entries.size(), 2);
            put (out, entries.size(), 2);
            put (out, directory.size(), 4);
            put (out, directoryOffset, 4);
            put (out, 0, 2);
            return out;
        }
    };

    // An empty result means the archive is accepted; any other text is the reason for refusing it.
    std::string refusalOf (const std::string& archive, std::uint64_t limit = ModelArchive::maxUnpackedBytes)
    {
        return ModelArchive::findRefusal (archive.data(), archive.size(), limit);
    }

    const std::string ordinaryCode = "def forward(self, x: Tensor) -> Tensor:\n  return x\n";
    // Defines __setstate__, code that the loader would run while loading, which the archive check
    // must refuse.
    const std::string loaderCode = "def __setstate__(self, state: Tuple[Tensor]) -> None:\n  return None\n";
}

//==============================================================================
TEST (ModelArchive, RefusesWhatWouldInflateBeyondTheLimitOrRunCodeWhileLoading)
{
    using Entry = ZipWriter::Entry;
    // 3 GiB, past the 1024 MB limit.
    const auto big = std::uint64_t (3) << 30;

    struct Case
    {
        const char* what;
        std::vector<Entry> entries;
        const char* refusal;   // nullptr: accepted; else a part of the reason
    };

    const Case cases[] {
        { "ordinary code and data", { { "m/code/__torch__.py", ordinaryCode }, { "m/data.pkl", std::string (1000, 'x') } }, nullptr },
        { "deflated ordinary code", { { "m/code/__torch__.py", ordinaryCode, true } }, nullptr },
        { "data declared as 3 GB", { { "m/data.pkl", "x", false, big } }, "more than 1024 MB" },
        { "many records adding up beyond the limit", std::vector<Entry> (3, Entry { "m/data/0", "x", false, std::uint64_t (400) << 20 }), "more than 1024 MB" },
        { "zip64 sizes beyond the limit", { { "m/data.pkl", "x", false, big, true } }, "more than 1024 MB" },
        { "a stored __setstate__", { { "m/code/__torch__.py", loaderCode } }, "__setstate__" },
        { "a deflated __setstate__", { { "m/code/__torch__/inner.py", ordinaryCode + loaderCode, true } }, "__setstate__" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto refusal = refusalOf (ZipWriter::write (c.entries));

        if (c.refusal == nullptr)
            EXPECT_EQ (refusal, "");
        else
            EXPECT_NE (refusal.find (c.refusal), std::string::npos) << refusal;
    }
}

TEST (ModelArchive, RefusesWhatIsNoArchiveOrADamagedOne)
{
    // With a two-byte comment length last, archive.size() - 6 is the low byte of the directory
    // offset in the end record.
    const auto archive = ZipWriter::write ({ { "m/code/__torch__.py", ordinaryCode } });
    auto badDirectory = archive;
    badDirectory[archive.size() - 6] = (char) 0x7f;   // the directory's offset points past the file

    // Covers empty input, plain text, the archive missing its last byte, only its second half, and
    // a bad directory offset.
    const std::string cases[] { "", "not a zip at all", archive.substr (0, archive.size() - 1), archive.substr (archive.size() / 2), badDirectory };

    for (const auto& bytes : cases)
        EXPECT_NE (refusalOf (bytes).find ("not a TorchScript archive"), std::string::npos) << bytes.size();
}

//==============================================================================
TEST (ModelCodeInspector, KnowsTheListedReasonsAndRefusesWhatIsNotListed)
{
    // A listed operator passes, a listed harmful one gets its own reason, and an operator from an
    // unknown namespace gets the general reason.
    EXPECT_EQ (ModelCodeInspector::reasonToRefuse ("aten::conv1d"), "");
    EXPECT_EQ (ModelCodeInspector::reasonToRefuse ("prim::If"), "");
    EXPECT_EQ (ModelCodeInspector::reasonToRefuse ("aten::from_file"), "reads or writes files");
    EXPECT_EQ (ModelCodeInspector::reasonToRefuse ("nobody::anything"), "uses an operator that is not tensor computation");
}

// Every model in the generated table loads, or is refused before any of its code runs with the
// table's line. The table lists models on both sides: ordinary layers, the kit's own networks,
// and files that read files, use storage or serialisation, or run code while loading.
TEST (ModelCodeInspector, TheTableOfModelsLoadsOrIsRefusedAsListed)
{
    // The table maps each model file name to "loads" or to the final line its load error must end
    // with.
    const auto tableFile = testing_support::testModel ("operator_models.json");
    ASSERT_TRUE (tableFile.existsAsFile()) << tableFile.getFullPathName();
    const auto table = juce::JSON::parse (tableFile);
    ASSERT_TRUE (table.getDynamicObject() != nullptr);

    auto refused = 0, loadedCount = 0;

    for (const auto& [name, expected] : table.getDynamicObject()->getProperties())
    {
        SCOPED_TRACE (name.toString().toStdString());
        ModelEngine engine;
        std::string error;
        const auto loaded = testing_support::loadModelFile (engine, testing_support::testModel (name.toString()), error);

        if (expected.toString() == "loads")
        {
            EXPECT_TRUE (loaded) << error;
            ++loadedCount;
        }
        else
        {
            EXPECT_FALSE (loaded);
            // Compares the text after the error's last newline, which is the refusal line.
            EXPECT_EQ (juce::String (error).fromLastOccurrenceOf ("\n", false, false), expected.toString());
            ++refused;
        }
    }

    // Both counts must be positive, so the table really exercises both outcomes.
    EXPECT_GT (loadedCount, 0);
    EXPECT_GT (refused, 0);
}

TEST (ModelCodeInspector, NoOrdinaryTestModelIsRefused)
{
    // The ordinary test models use lists, strings, exceptions and loops: all of it must pass.
    const auto table = juce::JSON::parse (testing_support::testModel ("operator_models.json"));

    // Checks every .pt file in the test model folder, without recursing, that the table does not
    // already cover.
    for (const auto& file : testing_support::testModel ({}).findChildFiles (juce::File::findFiles, false, "*.pt"))
    {
        // The table's files, and the two that are no archive at all (refused as such).
        if (table.hasProperty (file.getFileName()) || file.getFileName() == "not_torchscript.pt" || file.getFileName() == "truncated.pt")
            continue;

        SCOPED_TRACE (file.getFileName().toStdString());
        ModelEngine engine;
        std::string error;
        const auto loaded = testing_support::loadModelFile (engine, file, error);
        // The load's success is not checked, only that no refusal text appears, since other test
        // models may fail on purpose for other reasons.
        EXPECT_EQ (juce::String (error).contains ("it was not loaded"), false) << error;
        (void) loaded;
    }
}

// The page's road: a refused model plays nothing, and the log and the page (through the model's
// metadata, which the page shows) say why in one line.
TEST (ModelCodeInspector, ARefusedModelSaysWhyInTheLogAndOnThePage)
{
    // The refusal line names the reason and the operator that caused it.
    const auto line = juce::String ("this model reads or writes files (aten::from_file); it was not loaded");
    testing_support::installModel ("passthrough.pt");
    testing_support::installModel ("refused_from_file.pt");

    testing_support::ProcessorHarness harness;
    harness.prepare (48000.0, 256);
    // Loading passthrough first means a model is playing when the refused one arrives. loadModel
    // still reports true for the refused file, while the engine ends up not loaded.
    ASSERT_TRUE (harness.loadModel ("passthrough.pt"));
    ASSERT_TRUE (harness.loadModel ("refused_from_file.pt"));

    EXPECT_FALSE (harness.processor->getEngine().loaded);
    // The page reads load_error from the model metadata kept in a hidden parameter.
    const auto metadata = juce::JSON::parse (harness.processor->parameters.getHiddenParameterValue (MODEL_METADATA).toString());
    EXPECT_EQ (metadata["load_error"].toString(), line);

    const auto log = juce::File (APP_DATA_FOLDER.getFullPathName() + "/aurivox.log").loadFileAsString();
    EXPECT_TRUE (log.contains (line)) << log;
}
