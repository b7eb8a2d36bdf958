/*
 * Checks the JSON listing that ModelLibrary builds from a models folder, the strict NAM text
 * reader describeNamText, and the metadata cache that lets TorchScript files and unchanged NAM
 * files keep their metadata between listings. Most tests build a throwaway tree through Folders,
 * list it with listFolder or listWithCache, and read the result back with pathsOf, modelAt or
 * metadataOf. The cache tests first record entries, either with rememberContent or by writing the
 * cache file by hand, and then list. One test instead drives the listing through the page bridge
 * with its "modelLibrary" message.
 */
#include "../helpers/BridgeHarness.h"

#include <velmarin_browser_integration/velmarin_browser_integration.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using velmarin::BrowserIntegration::ModelLibrary;
using velmarin::BrowserIntegration::ModelMetadataCache;
using velmarin::BrowserIntegration::ModelSummary;
namespace fs = std::filesystem;

namespace
{
    /** A models folder ("models") beside a folder the listing must never show ("outside"). */
    struct Folders
    {
        // Both folders exist from the start, so a test can write into either one, or link between
        // them, without creating parents.
        Folders()
        {
            fs::create_directories (models);
            fs::create_directories (outside);
        }

        // Errors are swallowed so a failed removal never throws from a destructor; the whole root
        // goes, the cache file included.
        ~Folders()
        {
            std::error_code ignored;
            fs::remove_all (root, ignored);
        }

        // Parent folders are created first, so a deep path such as Amps/Plexi/crunch.nam can be
        // written in one call.
        static void write (const fs::path& path, const std::string& text)
        {
            // Written in place: JUCE writes beside the name first, which fails for a 255-byte name.
            fs::create_directories (path.parent_path());
            std::ofstream (path, std::ios::binary) << text;
        }

        // Each call builds a new ModelLibrary with no cache file, so nothing carries over from an
        // earlier listing.
        juce::var list (ModelLibrary::Limits limits = {}) const { return listFolder (models, limits); }

        static juce::var listFolder (const fs::path& folder, ModelLibrary::Limits limits = {})
        {
            // A folder that does not exist still yields a parsed listing, with no models in it, as
            // the link test shows.
            return juce::JSON::parse (ModelLibrary (juce::File (folder.string()), limits).listAsJson());
        }

        /** A listing that remembers what it read in the cache file beside the models folder. */
        juce::var listWithCache (ModelLibrary::Limits limits = {}) const
        {
            return juce::JSON::parse (ModelLibrary (juce::File (models.string()), limits, cacheFile()).listAsJson());
        }

        // The cache file is placed under root, which acts as the data folder, and not under
        // models; it therefore outlives each ModelLibrary and is never listed itself.
        juce::File cacheFile() const { return ModelMetadataCache::fileInDataFolder (juce::File (root.string())); }

        // The pid plus a random number keeps concurrent test processes, and several Folders in one
        // process, from sharing a tree.
        fs::path root { fs::temp_directory_path() / ("library-" + std::to_string (::getpid()) + "-" + std::to_string (juce::Random::getSystemRandom().nextInt (1 << 30))) };
        fs::path models { root / "models" };
        fs::path outside { root / "outside" };
    };

    // Keeps the listing's order, so the joined strings compared in the tests also check sorting; a
    // listing without a "models" array gives an empty list.
    juce::StringArray pathsOf (const juce::var& listing)
    {
        juce::StringArray paths;
        if (const auto* models = listing["models"].getArray())
            for (const auto& model : *models)
                paths.add (model["path"].toString());
        return paths;
    }

    // The pointer refers into listing and is usable only while that var lives; it is nullptr when
    // no entry has exactly that path.
    const juce::var* modelAt (const juce::var& listing, const juce::String& path)
    {
        if (const auto* models = listing["models"].getArray())
            for (const auto& model : *models)
                if (model["path"].toString() == path)
                    return &model;
        return nullptr;
    }

    // Builds a small valid NAM document whose top-level "metadata" is the given JSON text and
    // whose tail is spliced in raw, so a test can put any value or extra member there. For
    // example, namText ("null") gives null metadata and a rate of 48000.
    std::string namText (const std::string& metadata, const std::string& rest = R"("sample_rate": 48000)")
    {
        return R"({"version": "0.5.4", "metadata": )" + metadata + R"(, "architecture": "Linear", "config": {"receptive_field": 2, "bias": false}, "weights": [0.5, -0.25], )" + rest + "}";
    }
}

TEST (ModelLibrary, ListsEveryModelBelowTheFolderByPathWithItsKindSizeDateAndMetadata)
{
    Folders f;
    f.write (f.models / "Amps/Plexi/crunch.nam",
             namText (R"({"name": "Crunch", "modeled_by": "Ana", "gear_make": "Marshall", "gear_model": "1959", "gear_type": "amp", "tone_type": "crunch", "loudness": -12.5})"));
    f.write (f.models / "Amps/JCM/crunch.nam", namText ("null", R"("sample_rate": 44100.0)"));
    f.write (f.models / "Amps/broken.nam", R"({"metadata": {"name": "never shown"}, "weights": [1, 2,)");
    f.write (f.models / "Cabs/ir.pt", "not read");
    f.write (f.models / "LOUD.NAM", namText (R"({"author": "Bo", "name": 7})", R"("sample_rate": 96000)"));
    // None of these is listed: other extensions, a ".bak" suffix, a file named just "pt" with no
    // extension, a hidden file, and a file inside a hidden folder.
    for (const auto* ignored : { "readme.txt", "Cabs/notes.json", "crunch.nam.bak", "pt", ".hidden.nam", ".cache/x.nam" })
        f.write (f.models / ignored, "{}");

    const auto listing = f.list();
    EXPECT_EQ (listing["version"], juce::var (1));
    EXPECT_EQ (listing["truncated"], juce::var (false));
    // Paths are relative, use '/' separators and are ordered byte by byte, so upper case sorts
    // first: "Amps/JCM" precedes "Amps/Plexi" and "Amps/broken", and "LOUD.NAM" follows "Cabs".
    // The broken NAM file and the unread .pt file are still listed.
    EXPECT_EQ (pathsOf (listing).joinIntoString (","), "Amps/JCM/crunch.nam,Amps/Plexi/crunch.nam,Amps/broken.nam,Cabs/ir.pt,LOUD.NAM");

    struct Case
    {
        const char* path;
        const char* kind;
        const char* metadata;   ///< as JSON text; "null" when none
    };

    // Compared as re-serialised JSON, so the member order here must match the listing's order:
    // name, author, gear, tone, controls, sample_rate, loudness, backend. A file that fails to
    // parse, and any .pt file, gives null.
    const Case cases[] {
        { "Amps/Plexi/crunch.nam", "nam", R"({"name":"Crunch","author":"Ana","gear_make":"Marshall","gear_model":"1959","gear_type":"amp","tone_type":"crunch","controls":[],"sample_rate":48000,"loudness":-12.5,"backend":"native"})" },
        // A namesake in another folder, without metadata and with a rate that is no integer.
        { "Amps/JCM/crunch.nam", "nam", R"({"controls":[],"backend":"native"})" },
        { "Amps/broken.nam", "nam", "null" },
        { "Cabs/ir.pt", "pt", "null" },
        // "author" when the format's "modeled_by" is absent; a name that is no text is left out.
        { "LOUD.NAM", "nam", R"({"author":"Bo","controls":[],"sample_rate":96000,"backend":"native"})" },
    };

    for (const auto& c : cases)
    {
        const auto* model = modelAt (listing, c.path);
        ASSERT_NE (model, nullptr) << c.path;
        struct stat info = {};
        ASSERT_EQ (::stat ((f.models / c.path).c_str(), &info), 0);
        EXPECT_EQ ((*model)["kind"].toString(), c.kind) << c.path;
        EXPECT_EQ ((juce::int64) (*model)["size"], (juce::int64) info.st_size) << c.path;
        // "modified" is milliseconds since the epoch, truncated from stat's nanosecond time; for
        // example, 5 s plus 999,999,999 ns gives 5999.
        EXPECT_EQ ((juce::int64) (*model)["modified"], (juce::int64) info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000) << c.path;
        EXPECT_EQ (juce::JSON::toString ((*model)["metadata"], true), juce::JSON::toString (juce::JSON::parse (c.metadata), true)) << c.path;
    }
}

TEST (ModelLibrary, LinksAndSpecialFilesAreNeitherListedNorFollowed)
{
    Folders f;
    f.write (f.models / "Amps/real.nam", namText ("{}"));
    f.write (f.outside / "secret.nam", namText (R"({"name": "outside"})"));
    f.write (f.outside / "deep/secret.pt", "x");
    // Each of these links, whether to a file or a folder, inside or outside, looping back or
    // dangling, must be neither listed nor entered.
    fs::create_symlink (f.models / "Amps/real.nam", f.models / "Amps/alias.nam");
    fs::create_directory_symlink (f.models / "Amps", f.models / "AmpsAgain");
    fs::create_directory_symlink (f.outside, f.models / "Outside");
    fs::create_symlink (f.outside / "secret.nam", f.models / "secret.nam");
    fs::create_directory_symlink (f.models, f.models / "Amps/loop");
    fs::create_symlink (f.models / "gone.nam", f.models / "dangling.nam");
    // Another name of a file outside: the engine refuses to load it, so it is not offered.
    fs::create_hard_link (f.outside / "secret.nam", f.models / "hard.nam");
    // A FIFO would block a plain open: it is neither listed nor opened.
    ASSERT_EQ (::mkfifo ((f.models / "pipe.nam").c_str(), 0644), 0);

    const auto listing = f.list();
    EXPECT_EQ (pathsOf (listing).joinIntoString (","), "Amps/real.nam");
    EXPECT_EQ (listing["truncated"], juce::var (false));

    // The folder itself may be reached through a link: that is where the user keeps it.
    fs::create_directory_symlink (f.models, f.root / "linked-models");
    // Only the folder handed to ModelLibrary may itself be a link; a missing folder lists nothing
    // instead of failing.
    EXPECT_EQ (pathsOf (Folders::listFolder (f.root / "linked-models")).joinIntoString (","), "Amps/real.nam");
    EXPECT_EQ (pathsOf (Folders::listFolder (f.root / "missing")).size(), 0);
}

TEST (ModelLibrary, FilesBelowThirtyTwoFoldersAreNotListed)
{
    Folders f;
    auto folder = f.models;
    juce::StringArray expected;
    std::string prefix;

    // The file at level n sits under n folders named "d"; levels 0 to 32 are expected and levels
    // 33 and 34 are not, so 32 nested folders is the deepest that is listed.
    for (int level = 0; level <= 34; ++level)
    {
        f.write (folder / "m.pt", "x");
        if (level <= 32)
            expected.add (prefix + "m.pt");
        folder /= "d";
        prefix += "d/";
    }

    // A case-sensitive sort matches the listing's byte order: "d/…" paths come before "m.pt"
    // because 'd' sorts before 'm'.
    expected.sort (false);
    EXPECT_EQ (pathsOf (f.list()), expected);
}

TEST (ModelLibrary, ABoundOnModelsOrEntriesTruncatesTheListing)
{
    Folders f;
    // The 1,200 files, plus the folder "zz" and its one file, make 1,202 entries and 1,201 models.
    for (int i = 0; i < 1200; ++i)
        f.write (f.models / juce::String::formatted ("m%04d.pt", i).toStdString(), "x");
    f.write (f.models / "zz/last.pt", "x");

    struct Case
    {
        int maxModels, maxEntries;
        int listed;
        bool truncated;
        const char* last;
    };

    // maxModels stops at exactly that many models and marks the listing truncated only when a
    // model is left out (1,201 of 1,201 is not truncated). maxEntries counts files and folders
    // alike, so 1,202 is the least value that reaches zz/last.pt.
    const Case cases[] {
        { 1000, 200000, 1000, true, "m0999.pt" },
        { 1201, 200000, 1201, false, "zz/last.pt" },
        { 2000, 1201, 1200, true, "m1199.pt" },   // the folder "zz" is the last entry it may look at; its file is one more
        { 2000, 1202, 1201, false, "zz/last.pt" },
    };

    for (const auto& c : cases)
    {
        ModelLibrary::Limits limits;
        limits.maxModels = c.maxModels;
        limits.maxEntries = c.maxEntries;
        const auto listing = f.list (limits);
        const auto paths = pathsOf (listing);
        EXPECT_EQ (paths.size(), c.listed) << c.maxModels << " " << c.maxEntries;
        EXPECT_EQ (listing["truncated"], juce::var (c.truncated)) << c.maxModels << " " << c.maxEntries;
        // In every case the kept paths are the first ones in sorted order.
        EXPECT_EQ (paths[0], "m0000.pt");
        EXPECT_EQ (paths[paths.size() - 1], c.last) << c.maxModels << " " << c.maxEntries;
    }
}

TEST (ModelLibrary, OverLongNamesAndPathsAreSkipped)
{
    Folders f;
    // Linux names stop at 255 bytes, so a longer name is shown with a smaller bound.
    const auto folder250 = std::string (250, 'f');
    // The byte counts in these comments are for the path relative to the models folder.
    const auto deep = f.models / folder250 / folder250 / folder250 / folder250;   // 1,004 bytes with the separators
    f.write (deep / (std::string (16, 'p') + ".nam"), "x");                       // 1,024 bytes in all
    f.write (deep / (std::string (17, 'q') + ".nam"), "x");                       // 1,025
    f.write (f.models / (std::string (251, 'n') + ".nam"), "x");                  // a 255-byte name
    f.write (f.models / (std::string (16, 's') + ".pt"), "x");                    // 19 bytes
    f.write (f.models / (std::string (17, 't') + ".pt"), "x");                    // 20 bytes

    // The default bounds keep the 1,024-byte relative path and the 255-byte name, and skip the
    // 1,025-byte path.
    const auto defaults = pathsOf (f.list());
    EXPECT_EQ (defaults.size(), 4);
    EXPECT_TRUE (defaults.contains (juce::String (folder250 + "/" + folder250 + "/" + folder250 + "/" + folder250 + "/" + std::string (16, 'p') + ".nam")));
    EXPECT_TRUE (defaults.contains (juce::String (std::string (251, 'n') + ".nam")));

    ModelLibrary::Limits limits;
    // A 19-byte bound keeps only the 19-byte "s" file; the 20-byte "t" name, the 255-byte name and
    // every path through the 250-byte folders are skipped.
    limits.maxNameBytes = 19;
    EXPECT_EQ (pathsOf (f.list (limits)).joinIntoString (","), juce::String (std::string (16, 's') + ".pt"));
}

TEST (ModelLibrary, ANamFileOverTheReadLimitListsWithoutMetadataUnread)
{
    Folders f;
    const auto text = namText (R"({"name": "small"})");
    f.write (f.models / "small.nam", text);

    // A sparse file over 32 MB: listed with its size at once, its blocks never read.
    const auto huge = f.models / "huge.nam";
    {
        // Raw POSIX calls let ftruncate extend the file to 32 MiB plus one byte without writing
        // those bytes; the file still starts with valid NAM text.
        const auto fd = ::open (huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (::write (fd, text.data(), text.size()), (ssize_t) text.size());
        ASSERT_EQ (::ftruncate (fd, ((off_t) 32 << 20) + 1), 0);
        ::close (fd);
    }

    const auto listing = f.list();
    ASSERT_NE (modelAt (listing, "huge.nam"), nullptr);
    EXPECT_EQ ((juce::int64) (*modelAt (listing, "huge.nam"))["size"], ((juce::int64) 32 << 20) + 1);
    // Past the default read bound the metadata stays empty, even though the first bytes would
    // parse; the small file beside it is still read.
    EXPECT_TRUE ((*modelAt (listing, "huge.nam"))["metadata"].isVoid());
    EXPECT_EQ ((*modelAt (listing, "small.nam"))["metadata"]["name"], juce::var ("small"));

    // The bound itself: a file of exactly the limit is read, one byte more is not.
    for (const auto& [limit, read] : { std::pair { (juce::int64) text.size(), true }, std::pair { (juce::int64) text.size() - 1, false } })
    {
        ModelLibrary::Limits limits;
        // The bound is compared with the file's size: a size equal to the bound is read.
        limits.maxMetadataFileBytes = limit;
        EXPECT_EQ ((*modelAt (f.list (limits), "small.nam"))["metadata"].isObject(), read) << limit;
    }

    // Tests run as root here, where permission bits leave every file readable: an unreadable
    // file cannot be made without faking the read, so that case has no test.
}

TEST (ModelLibrary, ANamTextIsReadAsJsonAndOnlyItsMetadataAndRateAreUsed)
{
    // 70 nested arrays go past the scanner's depth. manyValues holds 10,002 zeros, which is
    // refused inside metadata but accepted in weights.
    const auto nested = std::string (70, '[') + std::string (70, ']');
    std::string manyValues = "[0";
    for (int i = 0; i < 10001; ++i)
        manyValues += ",0";
    manyValues += "]";

    struct Case
    {
        const char* name;
        std::string text;
        bool described;
        std::string title;   ///< the metadata's "name", "-" when absent
        int sampleRate;
    };

    // The third argument bounds each text, so a 300-character name comes back as 200. The rate is
    // kept only as a positive integer that fits an int; text, negative, fractional, zero,
    // oversized and missing rates give 0. Only the top-level "metadata" and "sample_rate" count,
    // and the last duplicate wins. Strict JSON is required: NaN, single quotes, trailing text, a
    // non-object, raw control characters, bad UTF-8 and encoded surrogates each give no
    // description.
    const Case cases[] {
        { "plain", namText (R"({"name": "A"})"), true, "A", 48000 },
        { "rate as text", namText (R"({"name": "A"})", R"("sample_rate": "48000")"), true, "A", 0 },
        { "negative rate", namText ("{}", R"("sample_rate": -48000)"), true, "-", 0 },
        { "fractional rate", namText ("{}", R"("sample_rate": 48000.5)"), true, "-", 0 },
        { "zero rate", namText ("{}", R"("sample_rate": 0)"), true, "-", 0 },
        { "rate beyond int", namText ("{}", R"("sample_rate": 99999999999)"), true, "-", 0 },
        { "metadata no object", namText (R"("Crunch")"), true, "-", 48000 },
        { "the last of two metadata", R"({"metadata": {"name": "first"}, "metadata": {"name": "second"}})", true, "second", 0 },
        { "nested members not used", R"({"config": {"metadata": {"name": "inner"}, "sample_rate": 44100}})", true, "-", 0 },
        { "cut to 200 characters", namText (R"({"name": ")" + std::string (300, 'x') + R"("})"), true, std::string (200, 'x'), 48000 },
        { "controls dropped, pairs joined", namText (R"({"name": "a\u0007b\n\ud83c\udfb8\udfb8"})"), true, "ab\xf0\x9f\x8e\xb8\xef\xbf\xbd", 48000 },
        { "NaN", namText ("{}", R"("sample_rate": 48000, "x": NaN)"), false, "", 0 },
        { "single quotes", R"({'metadata': {'name': 'A'}})", false, "", 0 },
        { "trailing text", namText ("{}") + " x", false, "", 0 },
        { "no object", "[1, 2]", false, "", 0 },
        { "unclosed", R"({"metadata": {"name": "A"})", false, "", 0 },
        { "raw control in a string", "{\"metadata\": {\"name\": \"a\tb\"}}", false, "", 0 },
        { "invalid UTF-8", "{\"metadata\": {\"name\": \"\xc0\xaf\"}}", false, "", 0 },
        { "encoded surrogate", "{\"metadata\": {\"name\": \"\xed\xa0\x80\"}}", false, "", 0 },
        { "nested past the scan's depth", R"({"weights": )" + nested + "}", false, "", 0 },
        { "metadata past MessageLimits", namText (R"({"name": "A", "extra": )" + manyValues + "}"), false, "", 0 },
        { "many weights are no limit", R"({"metadata": {"name": "A"}, "weights": )" + manyValues + "}", true, "A", 0 },
    };

    for (const auto& c : cases)
    {
        // When there is no description, the rest of the case is skipped.
        const auto description = ModelLibrary::describeNamText (c.text.data(), c.text.size(), 200);
        ASSERT_EQ (description.has_value(), c.described) << c.name;
        if (! description)
            continue;

        const auto found = description->texts.find ("name");
        EXPECT_EQ (found == description->texts.end() ? std::string ("-") : found->second, c.title) << c.name;
        EXPECT_EQ (description->sampleRate, c.sampleRate) << c.name;
    }
}

TEST (ModelLibrary, ThePageAsksForTheModelsFolderItLoadsFrom)
{
    testing_support::Bridge bridge;
    // The folder name comes from the shared constant, so the reply lists the folder this name
    // resolves to inside the bridge's data folder.
    const auto models = bridge.dataFolder.getChildFile (aurivox::shared::modelsFolderName);
    ASSERT_TRUE (models.getChildFile ("Library Test/tone.nam").create());
    ASSERT_TRUE (models.getChildFile ("Library Test/tone.nam").replaceWithText (namText (R"({"name": "Tone"})")));

    // The reply is matched to the request by its "uid". The test folder is removed before any
    // assertion, so a failing ASSERT cannot leave it in the harness's data folder.
    bridge.fromPage ("modelLibrary", testing_support::object ({ { "uid", "lib1" } }));
    const auto listing = juce::JSON::parse (bridge.lastReply ("lib1"));
    models.getChildFile ("Library Test").deleteRecursively();

    EXPECT_EQ (listing["version"], juce::var (1));
    const auto* model = modelAt (listing, "Library Test/tone.nam");
    ASSERT_NE (model, nullptr) << bridge.lastReply ("lib1");
    EXPECT_EQ ((*model)["metadata"]["name"], juce::var ("Tone"));
    // NAM files report the "native" backend.
    EXPECT_EQ ((*model)["metadata"]["backend"], juce::var ("native"));
}

//==============================================================================
namespace
{
    juce::String metadataOf (const juce::var& listing, const juce::String& path)
    {
        const auto* model = modelAt (listing, path);
        // "(not listed)" keeps a missing entry apart from one that is listed with null metadata.
        return model == nullptr ? "(not listed)" : juce::JSON::toString ((*model)["metadata"], true);
    }

    // Round-trips the expected text through the same serialiser, so spacing in the literal does
    // not matter.
    juce::String json (const char* text) { return juce::JSON::toString (juce::JSON::parse (text), true); }

    // Loads the existing cache first so that earlier entries are kept, then maps the content's
    // hash to the summary built from engine metadata. saveIfChanged must report a write, and each
    // call here makes one by adding a new entry.
    void rememberContent (const juce::File& cacheFile, const std::string& content, const char* engineMetadata)
    {
        ModelMetadataCache cache (cacheFile);
        cache.load();
        cache.rememberContent (ModelMetadataCache::contentHash (content.data(), content.size()),
                               ModelSummary::fromEngineMetadata (juce::JSON::parse (engineMetadata)));
        ASSERT_TRUE (cache.saveIfChanged());
    }

    constexpr const char* tapeMetadata = R"({"name": "Tape", "author": "Cy", "description": "not listed",
        "aurivox_parameters": {"p1": {"name": "Drive"}, "p2": {}, "p3": {"name": "Tone"}},
        "sample_rate": 48000, "aurivox_backend": "libtorch"})";
    // The summary keeps the name, author, rate and backend (taken from "aurivox_backend") and
    // drops "description". It turns the parameters into the names they carry, in order, skipping
    // p2, which has none.
    constexpr const char* tapeSummary = R"({"name":"Tape","author":"Cy","controls":["Drive","Tone"],"sample_rate":48000,"backend":"libtorch"})";
}

TEST (ModelLibraryCache, APtFileListsWithTheMetadataItsContentWasLoadedWithUnderAnyName)
{
    Folders f;
    f.write (f.models / "tape.pt", "content A");
    f.write (f.models / "copies/tape copy.pt", "content A");
    f.write (f.models / "other.pt", "content B");

    // Before any load the listing knows nothing of a TorchScript file's metadata.
    auto listing = f.listWithCache();
    for (const auto* path : { "tape.pt", "copies/tape copy.pt", "other.pt" })
        EXPECT_EQ (metadataOf (listing, path), "null") << path;

    // No listing reads a .pt file's metadata; this entry stands in for what the engine reported
    // when it loaded that content.
    rememberContent (f.cacheFile(), "content A", tapeMetadata);

    listing = f.listWithCache();
    // The metadata follows the content hash, so both names of content A match and content B does
    // not.
    EXPECT_EQ (metadataOf (listing, "tape.pt"), json (tapeSummary));
    EXPECT_EQ (metadataOf (listing, "copies/tape copy.pt"), json (tapeSummary));
    EXPECT_EQ (metadataOf (listing, "other.pt"), "null");

    // Other content under the same name is another model.
    f.write (f.models / "tape.pt", "content A, retrained");
    EXPECT_EQ (metadataOf (f.listWithCache(), "tape.pt"), "null");
}

TEST (ModelLibraryCache, ANamFileIsReadAgainOnlyWhenItsSizeOrTimeChanged)
{
    Folders f;
    const auto file = f.models / "crunch.nam";
    // Sets both the access and modification times to whole seconds, so after a rewrite the listing
    // sees an identical time.
    const auto setTime = [&file] (time_t seconds) {
        const struct timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
        ASSERT_EQ (::utimensat (AT_FDCWD, file.c_str(), times, 0), 0);
    };

    f.write (file, namText (R"({"name": "One"})"));
    setTime (1700000000);
    EXPECT_EQ (metadataOf (f.listWithCache(), "crunch.nam"), json (R"({"name":"One","controls":[],"sample_rate":48000,"backend":"native"})"));

    // Same size, same time: the cache answers, the file is not read.
    f.write (file, namText (R"({"name": "Two"})"));
    // "Two" and "One" have the same length, so the rewrite keeps the size; resetting the time
    // makes the file look unchanged.
    setTime (1700000000);
    EXPECT_EQ (metadataOf (f.listWithCache(), "crunch.nam"), json (R"({"name":"One","controls":[],"sample_rate":48000,"backend":"native"})"));

    // A new time alone is enough to make the file be read again.
    setTime (1700000060);
    EXPECT_EQ (metadataOf (f.listWithCache(), "crunch.nam"), json (R"({"name":"Two","controls":[],"sample_rate":48000,"backend":"native"})"));
}

TEST (ModelLibraryCache, HashingNewFilesIsSpreadOverListingsWithinEachListingsBudget)
{
    Folders f;
    // Three 1,000-byte contents, each already in the cache; what the listing lacks at first is
    // their hashes.
    const std::string contents[] { std::string (1000, 'a'), std::string (1000, 'b'), std::string (1000, 'c') };
    for (int i = 0; i < 3; ++i)
    {
        f.write (f.models / ("m" + std::to_string (i) + ".pt"), contents[i]);
        rememberContent (f.cacheFile(), contents[i], R"({"name": "known"})");
    }

    ModelLibrary::Limits limits;
    // With 1,500 bytes, one listing hashes one 1,000-byte file, since a second would reach 2,000.
    // Hashes already taken carry over, so listings 1, 2 and 3 know 1, 2 and 3 files.
    limits.maxHashBytesPerListing = 1500;

    for (int listing = 1; listing <= 3; ++listing)
    {
        const auto result = f.listWithCache (limits);
        int known = 0;
        for (int i = 0; i < 3; ++i)
            known += metadataOf (result, "m" + juce::String (i) + ".pt") != "null" ? 1 : 0;
        EXPECT_EQ (known, listing) << "listing " << listing;
    }
}

TEST (ModelLibraryCache, ACacheFileChangedByHandIsReadWithCareAndReplacedWhole)
{
    Folders f;
    f.write (f.models / "a.pt", "content A");
    f.write (f.models / "b.pt", "content B");
    // contentHash takes a pointer and a length; 9 is the length of "content A".
    const auto hashA = ModelMetadataCache::contentHash ("content A", 9);
    const auto hashB = ModelMetadataCache::contentHash ("content B", 9);
    const std::string longText (5000, 'x');

    struct Case
    {
        const char* what;
        std::string text;
        juce::String expectedA, expectedB;
    };

    // The header is the first line; entries follow, one JSON object per line.
    const std::string header = R"({"format":"aurivox-metadata-cache","version":1})"
                               "\n";
    // In the first case only A's line survives, and of it only the name cut to 200 characters and
    // the one text control; the negative rate, the "gpu" backend and the huge loudness are
    // dropped. B's line has non-object metadata, so B stays null. A foreign format or a newer
    // version makes the whole file be ignored.
    const Case cases[] {
        { "a good line among bad ones",
          header + "garbage\n" + std::string (100000, '[') + "\n" + R"({"content":"NOTHEX","metadata":{"name":"no"}})"
                                                                    "\n"
              + R"({"content":")" + hashB + R"(","metadata":"not an object"})"
                                            "\n"
              + R"({"content":")" + hashA + R"(","metadata":{"name":)" + "\"" + longText + R"(","controls":[1,"Drive",{}],"sample_rate":-5,"backend":"gpu","loudness":1e300}})"
                                                                                           "\n"
              + std::string ("\xff\xfe{}\n"),
          json (("{\"name\":\"" + std::string (200, 'x') + R"(","controls":["Drive"]})").c_str()), "null" },
        { "another format", R"({"format":"something else","version":1})"
                            "\n"
                            R"({"content":")"
                                + hashA + R"(","metadata":{"name":"no"}})"
                                          "\n",
          "null", "null" },
        { "a newer version", R"({"format":"aurivox-metadata-cache","version":2})"
                             "\n"
                             R"({"content":")"
                                 + hashA + R"(","metadata":{"name":"no"}})"
                                           "\n",
          "null", "null" },
        { "binary noise", std::string ("\0\x01\x02\n\n\n{", 7), "null", "null" },
    };

    for (const auto& c : cases)
    {
        // Each case overwrites the cache file that the previous listing rewrote.
        ASSERT_TRUE (f.cacheFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (f.cacheFile().replaceWithData (c.text.data(), c.text.size()));

        const auto listing = f.listWithCache();
        EXPECT_EQ (metadataOf (listing, "a.pt"), c.expectedA) << c.what;
        EXPECT_EQ (metadataOf (listing, "b.pt"), c.expectedB) << c.what;

        // The listing wrote the file anew, in its own format, with what it could keep.
        const auto lines = juce::StringArray::fromLines (f.cacheFile().loadFileAsString().trim());
        // Even after binary noise or a foreign header, the rewritten file starts with the current
        // header and every line parses as an object.
        EXPECT_EQ (lines[0], R"({"format":"aurivox-metadata-cache","version":1})") << c.what;
        for (const auto& line : lines)
            EXPECT_TRUE (juce::JSON::parse (line).isObject()) << c.what << ": " << line;
    }
}

TEST (ModelLibrary, AFolderOfMoreThanAHundredThousandModelsListsTheFirstHundredThousand)
{
    // The default bounds, at their size: 100,001 files in 101 folders.
    Folders f;
    // 100 folders of 1,000 empty files plus one folder holding a single file: 100,001 models, one
    // past the default maxModels.
    for (int folder = 0; folder <= 100; ++folder)
    {
        const auto path = f.models / juce::String::formatted ("f%03d", folder).toStdString();
        fs::create_directories (path);
        for (int i = 0; i < (folder < 100 ? 1000 : 1); ++i)
            std::ofstream (path / juce::String::formatted ("m%04d.pt", i).toStdString());
    }

    const auto listing = f.list();
    const auto paths = pathsOf (listing);
    EXPECT_EQ (paths.size(), 100000);
    EXPECT_EQ (listing["truncated"], juce::var (true));
    EXPECT_EQ (paths[0], "f000/m0000.pt");
    // The default bound keeps the first 100,000 in sorted order, so f100/m0000.pt is the one left
    // out.
    EXPECT_EQ (paths[paths.size() - 1], "f099/m0999.pt");
}
