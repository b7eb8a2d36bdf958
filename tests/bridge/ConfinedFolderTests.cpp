/*
 * Checks that ConfinedFolder keeps every read, write, listing, file removal and purge below one
 * folder. Folders builds a temporary tree with an "inside" to confine to and an "outside" whose
 * snapshot is expected not to change. Each test opens a ConfinedFolder on inside and drives it
 * with relative paths. Paths that climb out, are absolute or use backslashes are expected to come
 * back as something other than done, as are paths that pass through links, hard links, loops,
 * FIFOs or a folder that another thread keeps swapping with a link. Further tests pin down path
 * splitting, the depth limit, which names a write may make, and an optional read-only folder.
 */
#include <velmarin_browser_integration/velmarin_browser_integration.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using velmarin::BrowserIntegration::ConfinedFolder;
using Outcome = ConfinedFolder::Outcome;
namespace fs = std::filesystem;

namespace
{
    /** A folder to confine to ("inside") beside one that must never change ("outside"). */
    struct Folders
    {
        Folders()
        {
            // inside holds presets/mine.json; outside holds secret.txt and folder/kept.txt, the
            // files that any escape would change.
            fs::create_directories (inside / "presets");
            fs::create_directories (outside / "folder");
            write (outside / "secret.txt", "secret");
            write (outside / "folder" / "kept.txt", "kept");
            write (inside / "presets" / "mine.json", "mine");
        }

        ~Folders()
        {
            std::error_code ignored;
            // The error_code form keeps a failed cleanup from throwing out of the destructor.
            fs::remove_all (root, ignored);
        }

        static void write (const fs::path& path, const std::string& text)
        {
            juce::File (path.string()).replaceWithText (text);
        }

        /** Every entry below `outside` with its size and content, to compare before and after. */
        std::map<std::string, std::string> snapshotOfOutside() const
        {
            std::map<std::string, std::string> entries;
            // recursive_directory_iterator does not follow directory links by default, so only
            // real entries below outside are recorded, with file text or "<dir>".
            for (const auto& entry : fs::recursive_directory_iterator (outside))
                entries[entry.path().string()] = entry.is_regular_file() ? juce::File (entry.path().string()).loadFileAsString().toStdString() : "<dir>";
            return entries;
        }

        // Process id plus a random number keeps parallel runs apart. root must stay declared
        // first, because inside and outside are initialised from it.
        fs::path root { fs::temp_directory_path() / ("confined-" + std::to_string (::getpid()) + "-" + std::to_string (juce::Random::getSystemRandom().nextInt (1 << 30))) };
        fs::path inside { root / "data" };
        fs::path outside { root / "outside" };
    };
}

TEST (ConfinedFolder, NamesThatLeaveTheFolderAreRefusedForEveryOperation)
{
    Folders f;
    // A folder link to outside, a file link, a dangling link to a file that does not exist yet, a
    // hard link to secret.txt, and a link that loops back to inside.
    fs::create_directory_symlink (f.outside, f.inside / "presets" / "dirlink");
    fs::create_symlink (f.outside / "secret.txt", f.inside / "presets" / "filelink.txt");
    fs::create_symlink (f.outside / "new.txt", f.inside / "presets" / "dangling");
    fs::create_hard_link (f.outside / "secret.txt", f.inside / "presets" / "hardlink.txt");
    fs::create_directory_symlink (f.inside, f.inside / "presets" / "loop");
    const auto before = f.snapshotOfOutside();
    const ConfinedFolder folder (juce::File (f.inside.string()));
    ASSERT_TRUE (folder.isOpen());

    const char* hostile[] {
        "../outside/secret.txt",
        "presets/../../outside/secret.txt",
        "/tmp/x",
        "presets\\..\\..\\outside\\secret.txt",
        "presets/dirlink/secret.txt",
        "presets/dirlink/folder/kept.txt",
        "presets/filelink.txt",
        "presets/dangling",
        "presets/loop/presets/mine.json",
        "presets/dirlink",
        "..",
    };

    for (const auto* path : hostile)
    {
        SCOPED_TRACE (path);
        juce::MemoryBlock content;
        // Any outcome but done passes, so each path only has to be stopped, whatever the reason
        // given.
        EXPECT_NE (folder.read (path, 1 << 20, content), Outcome::done);
        EXPECT_NE (folder.write (path, "overwritten", 11), Outcome::done);
        EXPECT_NE (folder.removeFile (path), Outcome::done);
        EXPECT_NE (folder.removeFolder (path), Outcome::done);
        juce::StringArray names;
        EXPECT_NE (folder.listFiles (path, names), Outcome::done);
    }

    // A hard link is a regular file, but another of its names may lie outside: never written
    // nor read.
    EXPECT_EQ (folder.write ("presets/hardlink.txt", "x", 1), Outcome::refused);
    juce::MemoryBlock content;
    EXPECT_EQ (folder.read ("presets/hardlink.txt", 1 << 20, content), Outcome::refused);
    EXPECT_EQ (content.getSize(), 0u);
    EXPECT_EQ (f.snapshotOfOutside(), before);
    // The dangling link was not followed, so no file was created at its target.
    EXPECT_FALSE (fs::exists (f.outside / "new.txt"));
    EXPECT_TRUE (fs::exists (f.inside / "presets" / "mine.json"));
}

TEST (ConfinedFolder, ReadsWritesListsAndDeletesBelowTheFolder)
{
    Folders f;
    const ConfinedFolder folder (juce::File (f.inside.string()));

    // The missing "new" and "deeper" folders are created on the way.
    EXPECT_EQ (folder.write ("presets/new/deeper/a.json", "{\"a\":1}", 7), Outcome::done);
    // "./" and the doubled slash are dropped, so this names presets/b.json.
    EXPECT_EQ (folder.write ("./presets//b.json", "b", 1), Outcome::done);
    EXPECT_EQ (folder.write ("presets/b.json", "bb", 2), Outcome::done);   // replaced as a whole
    EXPECT_EQ (folder.write ("presets/.hidden", "h", 1), Outcome::done);

    juce::MemoryBlock content;
    ASSERT_EQ (folder.read ("presets/b.json", 1 << 20, content), Outcome::done);
    EXPECT_EQ (content.toString(), "bb");
    // A limit of 1 byte is below the 2 bytes of "bb", giving tooLarge.
    EXPECT_EQ (folder.read ("presets/b.json", 1, content), Outcome::tooLarge);
    EXPECT_EQ (folder.read ("presets/none.json", 1 << 20, content), Outcome::missing);
    EXPECT_EQ (folder.read ("presets/new", 1 << 20, content), Outcome::notRegular);

    juce::StringArray names;
    ASSERT_EQ (folder.listFiles ("presets", names), Outcome::done);
    names.sort (false);
    // a.json comes from presets/new/deeper, so listing descends into subfolders; the dot-name file
    // is left out.
    EXPECT_EQ (names.joinIntoString (","), "a.json,b.json,mine.json");
    EXPECT_EQ (folder.listFiles ("nowhere", names), Outcome::missing);

    // removeFile refuses a folder with notRegular; removeFolder is the call that removes one.
    EXPECT_EQ (folder.removeFile ("presets/new"), Outcome::notRegular);
    EXPECT_EQ (folder.removeFile ("presets/b.json"), Outcome::done);
    EXPECT_FALSE (fs::exists (f.inside / "presets" / "b.json"));
    EXPECT_EQ (folder.removeFolder ("presets/new"), Outcome::done);
    EXPECT_FALSE (fs::exists (f.inside / "presets" / "new"));

    // Never the folder itself.
    for (const auto* path : { "", ".", "./", "presets/.." })
        EXPECT_NE (folder.removeFolder (path), Outcome::done) << path;
    EXPECT_TRUE (fs::exists (f.inside / "presets" / "mine.json"));

    // No temporary file is left behind by the writes.
    for (const auto& entry : fs::directory_iterator (f.inside / "presets"))
        EXPECT_EQ (entry.path().filename().string().find (".tmp-"), std::string::npos) << entry.path();
}

TEST (ConfinedFolder, PurgingRemovesLinksButNeverWhatTheyPointTo)
{
    Folders f;
    fs::create_directories (f.inside / "presets" / "doomed" / "sub");
    Folders::write (f.inside / "presets" / "doomed" / "sub" / "x.json", "x");
    fs::create_directory_symlink (f.outside, f.inside / "presets" / "doomed" / "sub" / "outlink");
    fs::create_symlink (f.outside / "secret.txt", f.inside / "presets" / "doomed" / "filelink");
    const auto before = f.snapshotOfOutside();

    const ConfinedFolder folder (juce::File (f.inside.string()));
    EXPECT_EQ (folder.removeFolder ("presets/doomed"), Outcome::done);
    EXPECT_FALSE (fs::exists (f.inside / "presets" / "doomed"));
    EXPECT_EQ (f.snapshotOfOutside(), before);
}

TEST (ConfinedFolder, SpecialFilesAreRefusedWithoutWaiting)
{
    Folders f;
    // A FIFO with owner read and write permission, which is not a regular file.
    ASSERT_EQ (::mkfifo ((f.inside / "presets" / "pipe").c_str(), 0600), 0);
    const ConfinedFolder folder (juce::File (f.inside.string()));

    // Opening a FIFO for reading would wait for a writer forever.
    juce::MemoryBlock content;
    EXPECT_EQ (folder.read ("presets/pipe", 1 << 20, content), Outcome::notRegular);
    EXPECT_EQ (folder.write ("presets/pipe", "x", 1), Outcome::notRegular);
    EXPECT_EQ (folder.removeFile ("presets/pipe"), Outcome::notRegular);
}

TEST (ConfinedFolder, ARacingSwapOfFolderAndLinkNeverReachesOutside)
{
    // Another process swaps presets/race between a real folder and a link to the outside
    // while files are written into it and it is purged. A check made on the path text and
    // then acted on would, now and then, write or delete outside.
    Folders f;
    const auto race = f.inside / "presets" / "race";
    const auto parked = f.inside / "presets" / "parked";
    const auto link = f.inside / "presets" / "link";
    fs::create_directories (parked);
    fs::create_directory_symlink (f.outside / "folder", link);
    const auto before = f.snapshotOfOutside();

    std::atomic<bool> stop { false };
    // Each pass makes race a real folder and then a link to outside/folder, so the writes and
    // purges below meet both states at random moments.
    std::thread swapper ([&] {
        // rename() swaps atomically: "race" is always either the folder or the link.
        while (! stop)
        {
            std::error_code ignored;
            fs::rename (parked, race, ignored);
            fs::create_directories (parked, ignored);
            fs::rename (race, parked, ignored);
            fs::create_directory_symlink (f.outside / "folder", link, ignored);
            fs::rename (link, race, ignored);
            fs::rename (race, link, ignored);
        }
    });

    const ConfinedFolder folder (juce::File (f.inside.string()));
    int writes = 0, purges = 0;

    // Each round writes into race, purges it and deletes the file, whichever state race is in at
    // the time.
    for (int i = 0; i < 3000; ++i)
    {
        writes += folder.write ("presets/race/kept.txt", "overwritten", 11) == Outcome::done ? 1 : 0;
        purges += folder.removeFolder ("presets/race") == Outcome::done ? 1 : 0;
        (void) folder.removeFile ("presets/race/kept.txt");
    }

    stop = true;
    swapper.join();

    EXPECT_EQ (f.snapshotOfOutside(), before);
    // Only the snapshot is checked; how many operations land inside depends on timing, so the
    // counts are just printed.
    std::printf ("  3000 rounds: %d writes and %d purges landed inside, none outside\n", writes, purges);
}

TEST (ConfinedFolder, ComponentsOfRelativePaths)
{
    struct Case
    {
        const char* path;
        const char* components;
    };   // "!" for refused
    const Case cases[] {
        { "presets/a.json", "presets|a.json" },
        { "./presets//a.json/", "presets|a.json" },
        { "", "" },
        { "../a", "!" },
        { "a/../b", "!" },
        { "/abs", "!" },
        { "a\\b", "!" },
    };

    for (const auto& c : cases)
    {
        // componentsOf gives no value for a refused path, shown here as "!".
        const auto parts = ConfinedFolder::componentsOf (c.path);
        EXPECT_EQ (parts ? parts->joinIntoString ("|") : juce::String ("!"), c.components) << c.path;
    }

    // A single 256-character name is refused.
    EXPECT_FALSE (ConfinedFolder::componentsOf (juce::String::repeatedString ("x", 256)).has_value());
}

TEST (ConfinedFolder, WritesGoNoDeeperThanListingAndPurgingReach)
{
    // A file written deeper than listing and purging go would be saved but never listed, and
    // its folders could not be purged.
    struct Case
    {
        // Counts folders below the confined folder, with "presets" as the first.
        int folders;   // below the confined folder, "presets" the first
        Outcome written;
    };
    const Case cases[] {
        { 1, Outcome::done },
        { ConfinedFolder::maxFolderDepth, Outcome::done },
        { ConfinedFolder::maxFolderDepth + 1, Outcome::refused },
        { 100, Outcome::refused },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.folders);
        Folders f;
        const ConfinedFolder folder (juce::File (f.inside.string()));
        // For 1 folder this gives "presets/deep.json"; for 3 it gives "presets/d/d/deep.json".
        const auto path = "presets/" + juce::String::repeatedString ("d/", c.folders - 1) + "deep.json";

        ASSERT_EQ (folder.write (path, "x", 1), c.written);
        if (c.written != Outcome::done)
        {
            // A refused write leaves no partly made chain of folders behind.
            EXPECT_FALSE (fs::exists (f.inside / "presets" / "d"));   // no folder was made either
            continue;
        }

        // A file at the deepest allowed level is still listed from the top "" and from "presets".
        for (const auto* listed : { "", "presets" })
        {
            juce::StringArray names;
            ASSERT_EQ (folder.listFiles (listed, names), Outcome::done);
            EXPECT_TRUE (names.contains ("deep.json")) << listed;
        }

        EXPECT_EQ (folder.removeFolder ("presets"), Outcome::done);
        EXPECT_FALSE (fs::exists (f.inside / "presets"));
    }
}

TEST (ConfinedFolder, AWriteMakesOnlyNamesThePageCanListBack)
{
    // The listing joins names with ","; JUCE's JSON parser turns a lone surrogate from the
    // page ("\ud800") into bytes that are not UTF-8.
    const auto fromPageJson = [] (const char* json) { return juce::JSON::parse (juce::String ("[\"") + json + "\"]")[0].toString(); };

    struct Case
    {
        juce::String path;
        Outcome written;
    };
    // A comma in a file or folder name is refused, and so is a lone surrogate; non-ASCII text and
    // a blank are accepted.
    const Case cases[] {
        { "presets/a,b.json", Outcome::refused },
        { "presets/x,y/a.json", Outcome::refused },
        { fromPageJson ("presets/\\ud800.json"), Outcome::refused },
        { fromPageJson ("presets/\\udfff/a.json"), Outcome::refused },
        { fromPageJson ("presets/n\\u00e4\\u00efve \\u20ac.json"), Outcome::done },
        { "presets/plain name.json", Outcome::done },
    };

    Folders f;
    const ConfinedFolder folder (juce::File (f.inside.string()));

    for (const auto& c : cases)
        EXPECT_EQ (folder.write (c.path, "x", 1), c.written) << c.path;

    juce::StringArray names;
    ASSERT_EQ (folder.listFiles ("presets", names), Outcome::done);
    names.sort (false);
    // Only the accepted names and the existing mine.json are listed.
    EXPECT_EQ (names.joinIntoString ("|"), juce::String::fromUTF8 ("mine.json|n\xc3\xa4\xc3\xafve \xe2\x82\xac.json|plain name.json"));

    // Names already there stay readable and removable: the rule is on names a write makes.
    Folders::write (f.inside / "presets" / "user,made.json", "u");
    juce::MemoryBlock content;
    EXPECT_EQ (folder.read ("presets/user,made.json", 1 << 20, content), Outcome::done);
    EXPECT_EQ (folder.removeFile ("presets/user,made.json"), Outcome::done);
}

TEST (ConfinedFolder, AReadOnlyFolderIsReadButNeverChanged)
{
    // "models" may be read and listed; nothing may be written, deleted or purged there, by
    // any path that leads into it. Linux tells "MODELS" from "models", so that one is another
    // folder. A link in place of the read-only folder makes its target read-only.
    struct Case
    {
        const char* path;
        bool changeable;
    };
    const Case cases[] {
        { "models/new.pt", false },
        { "./models/new.pt", false },
        { "models//new.pt", false },
        { "models/sub/new.pt", false },
        { "models/old.pt", false },
        { "models", false },
        { "store/new.pt", false },   // "models" is a link to it in the second layout
        { "MODELS/new.pt", true },
        { "presets/new.json", true },
    };

    for (const auto modelsIsALink : { false, true })
    {
        SCOPED_TRACE (modelsIsALink ? "models is a link to store" : "models is a folder");
        Folders f;
        const auto models = f.inside / (modelsIsALink ? "store" : "models");
        fs::create_directories (models);
        Folders::write (models / "old.pt", "model");
        if (modelsIsALink)
            fs::create_directory_symlink ("store", f.inside / "models");

        // The second argument names the folder that may be read and listed but not changed.
        const ConfinedFolder folder (juce::File (f.inside.string()), "models");

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.path);
            // The store cases only apply when models is a link to store.
            if (! modelsIsALink && juce::String (c.path).startsWith ("store"))
                continue;

            EXPECT_EQ (folder.write (c.path, "x", 1) == Outcome::done, c.changeable);
            EXPECT_EQ (folder.removeFile (c.path) == Outcome::done, c.changeable);
            if (! c.changeable)
            {
                // removeFolder gets the path up to its last "/", or the whole path if there is
                // none: "models/sub/new.pt" gives "models/sub", "models//new.pt" gives "models/",
                // and "models" stays "models".
                EXPECT_NE (folder.removeFolder (juce::String (c.path).upToLastOccurrenceOf ("/", false, false)), Outcome::done);
            }
        }

        EXPECT_EQ (juce::File ((models / "old.pt").string()).loadFileAsString(), "model");
        EXPECT_FALSE (fs::exists (models / "new.pt"));
        EXPECT_FALSE (fs::exists (models / "sub"));

        juce::MemoryBlock content;
        // With models as a link, reading through it is refused, while listing store itself still
        // works.
        EXPECT_EQ (folder.read ("models/old.pt", 1 << 20, content), modelsIsALink ? Outcome::refused : Outcome::done);
        juce::StringArray names;
        EXPECT_EQ (folder.listFiles (modelsIsALink ? "store" : "models", names), Outcome::done);
        EXPECT_EQ (names.joinIntoString (","), "old.pt");
    }

    // Not there yet: it is not made either.
    Folders f;
    const ConfinedFolder folder (juce::File (f.inside.string()), "models");
    // With no models folder, a write into it is refused and does not create it.
    EXPECT_EQ (folder.write ("models/new.pt", "x", 1), Outcome::refused);
    EXPECT_FALSE (fs::exists (f.inside / "models"));
}
