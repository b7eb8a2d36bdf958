// What a hostile page, saved state or models folder can try, and what must hold: no command runs,
// nothing outside the data folder is read, written or deleted, every value stays inside its rules,
// and no input crashes the process.

#include "ModelEngine.h"
#include "BridgeHarness.h"
#include "SanitizerSlowdown.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

using namespace testing_support;
using namespace velmarin::BrowserIntegration;
namespace fs = std::filesystem;

namespace
{
    /** Puts a stand-in "xdg-open" first on PATH that records its arguments, one per line, then runs `afterwards`. */
    struct StandInOpener
    {
        // Creates the folder, writes an executable script named xdg-open into it and puts the
        // folder at the front of PATH, so any lookup of xdg-open through PATH finds this script
        // first. PATH is read before it is changed, so the destructor can put it back. The record
        // file is deleted first, so lines left by an earlier run are not counted.
        explicit StandInOpener (const juce::String& afterwards = {})
        {
            folder.createDirectory();
            record.deleteFile();
            const auto script = folder.getChildFile ("xdg-open");
            // The script prints each argument it gets on its own line and appends them to the
            // record, then runs `afterwards`. An argument that carried a newline would show up as
            // two lines, which is why the tests compare the joined lines with the exact address.
            script.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record.getFullPathName() + "'\n" + afterwards + "\n",
                                    false, false, "\n");
            script.setExecutePermission (true);
            // If PATH is unset, previousPath stays empty and the new PATH becomes the folder
            // followed by a bare colon.
            previousPath = std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "";
            ::setenv ("PATH", (folder.getFullPathName() + ":" + previousPath).toRawUTF8(), 1);
        }

        // Restores PATH and removes both the folder and the record. The record is a sibling of the
        // folder, not inside it, so deleting the folder recursively does not remove it.
        ~StandInOpener()
        {
            ::setenv ("PATH", previousPath.toRawUTF8(), 1);
            folder.deleteRecursively();
            record.deleteFile();
        }

        /** The arguments recorded so far, once the detached opener has written them. */
        juce::StringArray arguments (int expectedLines) const
        {
            // The opener runs detached, so the reply can come before the script has written
            // anything: this polls for up to 5000 ms. The result of waitUntil is ignored, so after
            // a timeout the lines found so far are returned, and the caller's count check catches
            // the shortfall.
            waitUntil ([&] { return juce::StringArray::fromLines (record.loadFileAsString().trimEnd()).size() >= expectedLines; }, 5000);
            auto lines = juce::StringArray::fromLines (record.loadFileAsString().trimEnd());
            lines.removeEmptyStrings();
            return lines;
        }

        // getNonexistentChildFile gives a fresh name on each construction, and the record's name
        // is built from it, so two instances never share a folder or a record.
        juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("opener", "") };
        juce::File record { folder.getSiblingFile (folder.getFileName() + "-args.txt") };
        juce::String previousPath;
    };

    // For example, nested ("[", "]", 3) gives "[[[]]]", three levels deep.
    juce::String nested (const char* open, const char* close, int depth)
    {
        return juce::String::repeatedString (open, depth) + juce::String::repeatedString (close, depth);
    }

    // Builds a processor in its default state and returns its saved state as text, so the state
    // tests can edit it with plain string replacement.
    juce::String defaultStateXml()
    {
        AurivoxAudioProcessor processor;
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        // Drops 8 leading bytes and one trailing byte of the block and reads the rest as UTF-8.
        return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
    }
}

//==============================================================================
TEST (PageAttacks, OpenBrowserNeverRunsAShellAndPassesOneArgument)
{
    StandInOpener opener;
    Bridge bridge;
    // A file named pwned in the working directory would exist if any hostile address below reached
    // a shell as a command line.
    const auto pwned = juce::File::getCurrentWorkingDirectory().getChildFile ("pwned");
    pwned.deleteFile();

    // The cases cover command substitution, quotes closed early, a second word and a host
    // beginning with a dash, an embedded newline, schemes other than http(s), a bare path, an
    // empty or slashless host, and the empty string. Each must get the failure reply.
    const char* hostile[] {
        "https://example.com/$(touch${IFS}pwned)",
        "https://example.com/`touch pwned`",
        "https://example.com/\";touch pwned;echo \"",
        "https://example.com/';touch pwned;'",
        "https://example.com/ --help",
        "https://example.com/\ntouch pwned",
        "https://-oProxyCommand=touch/",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "ftp://example.com",
        "/usr/bin/xterm",
        "https://",
        "https:example.com",
        "",
    };

    for (const auto* url : hostile)
    {
        bridge.fromPage ("openBrowser", object ({ { "url", url }, { "uid", "o" } }));
        EXPECT_EQ (bridge.lastReply ("o"), "Failed to open system browser") << url;
    }

    // A plain address reaches the opener as one argument, byte for byte.
    bridge.fromPage ("openBrowser", object ({ { "url", "https://example.com/a?b=c&d=e#f" }, { "uid", "o" } }));
    EXPECT_EQ (bridge.lastReply ("o"), "Opened system browser succesfully");
    // arguments (1) waits until at least one line is recorded. Joining with newlines and comparing
    // to the address proves the script got exactly one argument, with ?, & and # unchanged: any
    // split would add a line.
    EXPECT_EQ (opener.arguments (1).joinIntoString ("\n"), "https://example.com/a?b=c&d=e#f");
    // This is checked only after the wait above, so the script has already run by then.
    EXPECT_FALSE (pwned.exists());
}

TEST (PageAttacks, OpenBrowserStartsOneOpenerAtATime)
{
    // Each opener is a fork of the whole host and a desktop program: a page calling in a loop
    // must not start one per call. The stand-in keeps running for a second (longer in a
    // sanitizer's build, where the page's fifty calls take longer), then notes its end.
    const auto ends = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("opener-ends", ".txt");
    // The script sleeps sanitizerSlowdown seconds and then appends "ended" to a file outside its
    // folder. That file outlives the folder and is deleted by hand at the end.
    StandInOpener opener ("sleep " + juce::String (sanitizerSlowdown) + "; echo ended >> '" + ends.getFullPathName() + "'");
    Bridge bridge;
    // The uid is reused, so lastReply always reads the reply to the latest call. The lambda is
    // true only for the success reply.
    const auto open = [&] {
        bridge.fromPage ("openBrowser", object ({ { "url", "https://example.com/" }, { "uid", "o" } }));
        return bridge.lastReply ("o") == "Opened system browser succesfully";
    };
    // Counts the non-empty lines, one for each opener that has finished its sleep.
    const auto endsSoFar = [&] {
        auto lines = juce::StringArray::fromLines (ends.loadFileAsString());
        lines.removeEmptyStrings();
        return lines.size();
    };

    // Calls open until one succeeds. That successful call starts the opener that the next 50 calls
    // run into.
    ASSERT_TRUE (waitUntil (open, 12000));   // an opener from an earlier test may still run

    int opened = 0;
    for (int i = 0; i < 50; ++i)
        opened += open() ? 1 : 0;
    // While that first opener still sleeps, every one of the 50 calls is refused.
    EXPECT_EQ (opened, 0);

    // Once it has ended, the next one starts.
    ASSERT_TRUE (waitUntil ([&] { return endsSoFar() >= 1; }));
    // Once its end is noted, a new call succeeds within 2000 ms.
    EXPECT_TRUE (waitUntil (open, 2000));
    // Exactly two openers ran, the one from the wait and this one, each recording one argument
    // line.
    EXPECT_EQ (opener.arguments (2).size(), 2);

    ASSERT_TRUE (waitUntil ([&] { return endsSoFar() >= 2; }));
    // The script's last act is to append its note, so it is given 100 ms to exit before its file
    // is deleted.
    juce::Thread::sleep (100);   // the last one exits right after its note
    ends.deleteFile();
}

TEST (PageAttacks, OpenBrowserReportsAMissingOpener)
{
    // With PATH set to a folder that does not exist, no xdg-open can be found. PATH is put back
    // straight after the call, before any check, so later tests see the real PATH. The failure
    // reply is read only after that, so it was recorded during fromPage.
    const juce::String previous (std::getenv ("PATH"));
    ::setenv ("PATH", "/nonexistent", 1);
    Bridge bridge;
    bridge.fromPage ("openBrowser", object ({ { "url", "https://example.com/" }, { "uid", "o" } }));
    ::setenv ("PATH", previous.toRawUTF8(), 1);
    EXPECT_EQ (bridge.lastReply ("o"), "Failed to open system browser");
}

TEST (PageAttacks, EveryWriteOfAValueMeetsItsRule)
{
    Bridge bridge;
    auto& state = bridge.processor.parameters;
    // Reads the value property of the state child whose id property matches. It is used for hidden
    // values that are not parameters.
    const auto valueOf = [&] (const juce::String& id) { return state.state.getChildWithProperty ("id", id)["value"]; };
    // A full copy of the tree, so any change made by a refused write shows up in the comparison
    // below.
    const auto before = state.copyState();

    struct Case
    {
        const char* function;
        const char* id;
        juce::var value;
    };
    // Each write breaks one rule: a parameter id or an unknown id given as a hidden value, a path
    // leaving the models folder, values that belong to the processor, an overlong or non-text
    // value, non-finite or non-numeric numbers, and a hidden id given as a parameter.
    const Case refused[] {
        { "setHiddenParameter", "output_gain", "nan" },   // a parameter id as a hidden value
        { "setHiddenParameter", "model_path", "../../../../../etc/passwd" },
        { "setHiddenParameter", "model_path", "/etc/passwd" },
        { "setHiddenParameter", "model_path", "a\\..\\..\\b.pt" },
        { "setHiddenParameter", "plugin_version", "9.9.9" },   // the processor's own values
        { "setHiddenParameter", "instance_id", "1" },
        { "setHiddenParameter", "is_model_loading", "1" },
        { "setHiddenParameter", "model_metadata", "{}" },
        { "setHiddenParameter", "no_such_id", "x" },
        { "setHiddenParameter", "preset_id", juce::String::repeatedString ("x", 5000) },
        { "setHiddenParameter", "preset_id", juce::var (juce::Array<juce::var> { 1, 2 }) },
        { "setParameter", "output_gain", "nan" },
        { "setParameter", "output_gain", std::numeric_limits<double>::infinity() },
        { "setParameter", "output_gain", "1e999" },
        { "setParameter", "output_gain", "loud" },
        { "setParameter", "preset_id", 1.0 },   // a hidden value as a parameter
    };

    for (const auto& c : refused)
        bridge.fromPage (c.function, object ({ { "id", c.id }, { "value", c.value } }));
    deliverPostedMessages();
    pumpMessages (50);   // and timers, for anything a refused write might have set off

    // Every refused write must leave the whole tree equal to the copy taken before them. The XML
    // is printed if it was changed.
    EXPECT_TRUE (state.copyState().isEquivalentTo (before)) << state.state.toXmlString();
    // Checked on its own, so that a NaN output gain is reported directly.
    EXPECT_TRUE (std::isfinite (state.getRawParameterValue (OUTPUT_GAIN)->load()));

    // What the page may do: its own texts, and parameters clamped into their range.
    bridge.fromPage ("setHiddenParameter", object ({ { "id", "preset_id" }, { "value", "My preset" } }));
    // 1000 lies above the gain's range and is expected to land on range.end. The value "0.25"
    // arrives as text and is expected to be read as a number.
    bridge.fromPage ("setParameter", object ({ { "id", "output_gain" }, { "value", 1000.0 } }));
    bridge.fromPage ("setParameter", object ({ { "id", "p1" }, { "value", "0.25" } }));
    deliverPostedMessages();
    EXPECT_EQ (valueOf ("preset_id").toString(), "My preset");
    const auto& outputRange = state.getParameterRange (OUTPUT_GAIN);
    EXPECT_FLOAT_EQ (state.getRawParameterValue (OUTPUT_GAIN)->load(), outputRange.end);
    EXPECT_FLOAT_EQ (state.getRawParameterValue (P1)->load(), 0.25f);
}

TEST (PageAttacks, DeepOrHugeMessagesAreDroppedBeforeParsing)
{
    RecordingBrowser browser;
    // The listener counts deliveries of events of type "t". Each case below compares the count
    // before and after one message.
    BrowserEventDispatcher dispatcher (browser);
    int received = 0;
    dispatcher.addEventListener ("t", [&] (const juce::var&) { ++received; });

    const auto message = [] (const juce::String& data) { return "juce://{\"eventType\":\"t\",\"data\":" + data + "}"; };

    struct Case
    {
        const char* name;
        juce::String url;
        bool delivered;
    };
    const Case cases[] {
        { "nested 10", message (nested ("[", "]", 10)), true },
        { "nested 63 (64 with the envelope)", message (nested ("[", "]", 63)), true },
        { "nested 64 (65 with the envelope)", message (nested ("[", "]", 64)), false },
        { "objects nested 1000", message (nested ("{\"a\":", "}", 1000)), false },
        { "arrays nested 100000", message (nested ("[", "]", 100000)), false },
        { "brackets inside a string do not count", message ("\"" + juce::String::repeatedString ("[", 5000) + "\\\"\""), true },
        { "brackets inside a single-quoted string do not count", message ("'" + juce::String::repeatedString ("[", 5000) + "\\''"), true },
        { "a double quote inside single quotes starts no string", message ("['\"'," + nested ("[", "]", 100000) + ",'\"']"), false },
        { "40000 members", message ("{" + juce::String::repeatedString ("\"a\":0,", 39999) + "\"a\":0}"), false },
        { "over 1 MB", message ("\"" + juce::String::repeatedString ("a", 1024 * 1024) + "\""), false },
    };

    for (const auto& c : cases)
    {
        const auto before = received;
        EXPECT_FALSE (browser.pageAboutToLoad (c.url)) << c.name;
        EXPECT_EQ (received - before, c.delivered ? 1 : 0) << c.name;
    }
}

TEST (PageAttacks, MessageLimitsCountOnlyStructure)
{
    const auto allows = [] (const juce::String& text) { return MessageLimits::allows (text.toRawUTF8(), text.getNumBytesAsUTF8()); };

    // 64 levels pass and 65 do not, so 64 is the depth limit.
    EXPECT_TRUE (allows (nested ("[", "]", 64)));
    EXPECT_FALSE (allows (nested ("[", "]", 65)));
    // The JSON string holds one escaped backslash, so the quote after it closes the string. The
    // brackets after it count, bringing the depth to exactly 64.
    EXPECT_TRUE (allows ("[\"\\\\\"," + nested ("[", "]", 63) + "]"));   // an escaped backslash ends nothing
    // The escaped quote does not close the string, so the four brackets stay inside it and count
    // for nothing.
    EXPECT_TRUE (allows ("\"\\\"[[[[\""));
}

TEST (PageAttacks, MessageLimitsReadStringsAsJuceDoes)
{
    // JUCE's parser takes strings in single quotes as well, escapes in both, and decodes
    // overlong UTF-8: each of these hides nesting from a scan that knows double quotes only,
    // or shows nesting that lies inside a string.
    const auto deep = nested ("[", "]", 65).toStdString();
    // 65 pairs, one more than the depth limit, so these are refused only if they are counted as
    // brackets.
    std::string overlongBrackets;
    for (int i = 0; i < 65; ++i)
        overlongBrackets += "\xc1\x9b";   // "[" in two bytes

    struct Case
    {
        const char* name;
        std::string text;
        bool allowed;
    };
    // Single quotes open strings, a double quote inside them opens nothing, and escapes work in
    // both kinds. Brackets inside strings are ignored, while nesting hidden behind a quote that
    // the parser reads differently must still be counted.
    const Case cases[] {
        { "nesting behind a double quote in single quotes", "['\"', " + deep + ", '\"']", false },
        { "nesting after a single-quoted escaped quote", "['\\'', " + deep + ", '\\'']", false },
        { "brackets in single quotes", "['" + std::string (5000, '[') + "']", true },
        { "brackets after an escaped single quote", "['\\'" + std::string (5000, '[') + "']", true },
        { "a double quote spelled overlong ends the string", "[\"\xc0\xa2, " + deep + ", \"]", false },
        { "brackets spelled overlong", "[" + overlongBrackets + "]", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (MessageLimits::allows (c.text.data(), c.text.size()), c.allowed) << c.name;
}

TEST (PageAttacks, MessageLimitsRefuseNumbersTheParserWouldOverflow)
{
    // The parser sums an integer part in an int64 and an exponent in an int, unchecked;
    // after a minus it takes any character as a digit, the end of the text included.
    struct Case
    {
        const char* number;
        bool allowed;
    };
    // 9223372036854775807 is the int64 maximum and passes, while one more is refused.
    // -9223372036854775808 is refused too, so the bound is on the digits, with no room for the
    // sign. Leading zeros and long fractions pass. An exponent of 2147483646 passes and 2147483647
    // does not. After a minus, a space passes but a letter, a quote or the end of the text does
    // not.
    const Case cases[] {
        { "9223372036854775807", true },
        { "9223372036854775808", false },
        { "18446744073709551621", false },
        { "-9223372036854775808", false },
        { "0000000000000000000000000000001", true },
        { "99999999999999999999.5", false },
        { "0.99999999999999999999999999999", true },
        { "1.5e2147483646", true },
        { "1.5e2147483647", false },
        { "1E+99999999999", false },
        { "1e-00000000000000000000000000001", true },
        { "- 1", true },
        { "-x", false },
        { "-'", false },
        { "1,-", false },
    };

    for (const auto& c : cases)
    {
        // A number is closed with "]" unless it ends in '-'. For "1,-" the text is "[1,-", leaving
        // the minus as its last byte.
        const auto text = "[" + std::string (c.number) + (std::string (c.number).back() == '-' ? "" : "]");
        EXPECT_EQ (MessageLimits::allows (text.data(), text.size()), c.allowed) << c.number;
    }
}

TEST (PageAttacks, MessageLimitsCountValues)
{
    const auto allows = [] (const juce::String& text) { return MessageLimits::allows (text.toRawUTF8(), text.getNumBytesAsUTF8()); };
    // array (n) gives n zeros, for example array (3) is "[0,0,0]".
    const auto array = [] (int elements) { return "[" + juce::String::repeatedString ("0,", elements - 1) + "0]"; };

    EXPECT_TRUE (allows (array (MessageLimits::maxValues)));
    EXPECT_FALSE (allows (array (MessageLimits::maxValues + 1)));
    // Refused although it has only maxValues / 2 + 1 members, so each member counts as more than
    // one value.
    EXPECT_FALSE (allows ("{" + juce::String::repeatedString ("\"a\":[],", MessageLimits::maxValues / 2) + "\"a\":[]}"));
    // 100000 commas inside one string are not counted as separators.
    EXPECT_TRUE (allows ("[\"" + juce::String::repeatedString (",", 100000) + "\"]"));   // commas in a string
}

TEST (PageAttacks, ANumberTheParserWouldOverflowSetsNothing)
{
    // 18446744073709551621 wraps to 5 in the parser's int64.
    Bridge bridge;
    const auto gain = [&] { return bridge.processor.parameters.getRawParameterValue (OUTPUT_GAIN)->load(); };
    const auto setGain = [&] (const char* number) {
        bridge.browser.pageAboutToLoad (juce::String ("juce://{\"eventType\":\"Plugin::setParameter\",\"data\":{\"id\":\"output_gain\",\"value\":") + number + "}}");
    };
    const auto before = gain();
    // Guarantees that a number wrapping to 5 would visibly change the gain.
    ASSERT_NE (before, 5.0f);

    setGain ("18446744073709551621");
    EXPECT_EQ (gain(), before);
    // A plain number through the same route does change the gain. This shows the refusal above was
    // the number's, not a broken path.
    setGain ("4");
    EXPECT_NEAR (gain(), 4.0f, 1e-4f);
}

TEST (PageAttacks, AnOversizedHelperFrameIsPassedOverUnheld)
{
    // What the page's helper process sends: frames of a type, a length and a payload. The
    // length is the page's to choose; a frame over the limit must not be gathered to be dropped.
    using Reader = HelperFrameReader;

    struct Case
    {
        const char* name;
        size_t payloadBytes;
        size_t chunkBytes;
        bool delivered;
    };
    const Case cases[] {
        { "empty", 0, 65536, true },
        { "small, a byte at a time", 8, 1, true },
        { "at the limit", Reader::maxPayloadBytes, 65536, true },
        { "one byte over", Reader::maxPayloadBytes + 1, 65536, false },
        { "256 MB", 256u * 1024 * 1024, 65536, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Reader reader;
        std::vector<std::pair<char, size_t>> frames;
        size_t mostHeld = 0;
        const auto take = [&] (const char* data, size_t size) {
            // The callback keeps only each frame's type and payload size, not its bytes.
            reader.append (data, size, [&] (char type, std::string&& payload) { frames.emplace_back (type, payload.size()); });
            // Tracks the most bytes the reader ever held after any append.
            mostHeld = std::max (mostHeld, reader.getBufferedBytes());
        };

        // The frame, in the pieces a socket may hand it over in, then a small one behind it.
        const auto length = (uint32_t) c.payloadBytes;
        // The type byte 'M', then the length copied in host byte order. The other bytes start as
        // zero.
        char header[5] { 'M' };
        std::memcpy (header + 1, &length, sizeof (length));
        // Sends the header in pieces of chunkBytes, the last one shortened. With 1-byte chunks
        // that is five calls.
        for (size_t sent = 0; sent < sizeof (header); sent += std::min (c.chunkBytes, sizeof (header) - sent))
            take (header + sent, std::min (c.chunkBytes, sizeof (header) - sent));

        const std::string chunk (c.chunkBytes, 'x');
        // Sends the payload in chunks. The final one is trimmed so exactly payloadBytes go out.
        for (size_t sent = 0; sent < c.payloadBytes; sent += chunk.size())
            take (chunk.data(), std::min (chunk.size(), c.payloadBytes - sent));

        // A following frame of type 'W' with a one-byte payload. It must arrive even after a
        // skipped frame.
        const char next[] { 'W', 1, 0, 0, 0, 'w' };
        take (next, sizeof (next));

        std::vector<std::pair<char, size_t>> expected;
        if (c.delivered)
            expected.emplace_back ('M', c.payloadBytes);
        expected.emplace_back ('W', 1);
        EXPECT_EQ (frames, expected);
        // Even a 256 MB frame never has more than one header plus the maximum payload held at
        // once.
        EXPECT_LE (mostHeld, sizeof (header) + Reader::maxPayloadBytes);
        EXPECT_EQ (reader.getBufferedBytes(), 0u);
        // Only an oversized frame is counted as skipped.
        EXPECT_EQ (reader.getSkippedFrames(), c.delivered ? 0 : 1);
    }
}

TEST (PageAttacks, TheModelsFolderIsReadOnlyForThePage)
{
    // A model file is loaded and run: the page may list and read the models folder, but never
    // put anything there, delete or purge it. Only the user adds models.
    Bridge bridge;
    const auto models = bridge.dataFolder.getChildFile ("models");
    models.createDirectory();
    models.getChildFile ("mine.pt").replaceWithText ("model");
    // The same data is offered in every save attempt below.
    const auto content = "x," + juce::Base64::toBase64 ("evil");

    // Every entry below models (links not followed) with its size, to compare before and after.
    const auto snapshot = [&] {
        std::map<std::string, std::uintmax_t> entries;
        for (const auto& entry : fs::recursive_directory_iterator (models.getFullPathName().toStdString()))
            entries[entry.path().string()] = entry.is_regular_file() && ! entry.is_symlink() ? entry.file_size() : 0;
        return entries;
    };
    const auto before = snapshot();

    struct Case
    {
        const char* directory;
        const char* filename;
    };
    // Different spellings of the models folder: with ./, with a trailing slash, through a file
    // name, through presets/.., and through a subfolder. Also covered are overwriting an existing
    // model and naming the folder itself as a file.
    const Case cases[] {
        { "models", "evil.pt" },
        { "./models", "evil.pt" },
        { "models/", "evil.pt" },
        { ".", "models/evil.pt" },
        { "presets/../models", "evil.pt" },
        { "models/sub", "evil.pt" },
        { "models", "mine.pt" },
        { ".", "models" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.directory) + " | " + c.filename);
        // The same object is sent to save and to delete. Both must answer "failed".
        const auto d = object ({ { "directory", c.directory }, { "filename", c.filename }, { "uid", "u" }, { "data", content } });
        bridge.fromPage ("saveFileHandler", d);
        EXPECT_EQ (bridge.lastReply ("u"), "failed");
        bridge.fromPage ("deleteFileHandler", d);
        EXPECT_EQ (bridge.lastReply ("u"), "failed");
    }

    bridge.fromPage ("purgeDirectory", object ({ { "directory", "models" }, { "uid", "p" } }));
    EXPECT_EQ (bridge.lastReply ("p"), "failed");

    EXPECT_EQ (models.getChildFile ("mine.pt").loadFileAsString(), "model");
    EXPECT_EQ (snapshot(), before);

    bridge.fromPage ("fileListHandler", object ({ { "directory", "models" }, { "uid", "l" } }));
    // The listing is a comma-separated reply, split here into names.
    EXPECT_TRUE (juce::StringArray::fromTokens (bridge.lastReply ("l"), ",", {}).contains ("mine.pt"));
    bridge.fromPage ("readFileHandler", object ({ { "directory", "models" }, { "filename", "mine.pt" }, { "uid", "r" } }));
    // A read returns the file's content in base64.
    EXPECT_EQ (bridge.lastReply ("r"), juce::Base64::toBase64 ("model"));

    // Presets are saved as before.
    bridge.fromPage ("saveFileHandler", object ({ { "directory", "presets" }, { "filename", "p.json" }, { "uid", "s" }, { "data", content } }));
    // Saving to the presets folder still succeeds, so the refusals above are specific to models.
    EXPECT_EQ (bridge.lastReply ("s"), "success");
    models.getChildFile ("mine.pt").deleteFile();
    bridge.dataFolder.getChildFile ("presets/p.json").deleteFile();
}

//==============================================================================
TEST (StateAttacks, DeepOrMalformedStatesAreRefusedAndChangeNothing)
{
    const auto good = defaultStateXml();
    // Inserts the given XML just before the root's closing tag.
    const auto inRoot = [&] (const juce::String& inner) { return good.replace ("</AurivoxValueTree>", inner + "</AurivoxValueTree>"); };

    struct Case
    {
        const char* name;
        juce::String xml;
    };
    const Case cases[] {
        { "a child inside a child", good.replace ("<PARAM id=\"p1\" value=\"0.5\"/>", "<PARAM id=\"p1\" value=\"0.5\"><X/></PARAM>") },
        { "nested 100 deep", inRoot (nested ("<a>", "</a>", 100)) },
        { "nested 30000 deep", inRoot (nested ("<a>", "</a>", 30000)) },
        { "unclosed nesting 30000 deep", inRoot (juce::String::repeatedString ("<a>", 30000)) },
        { "a DTD with entities", "<!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" + good },
        { "a character reference beyond Unicode", good.replace ("id=\"preset_id\" value=\"", "id=\"preset_id\" value=\"&#x110000;") },
        { "a surrogate character reference", good.replace ("id=\"preset_id\" value=\"", "id=\"preset_id\" value=\"&#xD800;") },
        { "an id attribute twice", good.replace ("<PARAM id=\"dry_gain\"", "<PARAM id=\"dry_gain\" id=\"wet_gain\"") },
        { "a tag left open", good.replace ("</AurivoxValueTree>", "") },
    };

    for (const auto& c : cases)
    {
        // A fresh processor for each case. Its default state is what a refused state must leave
        // unchanged.
        AurivoxAudioProcessor processor;
        const auto before = processor.parameters.copyState();
        const auto block = stateBlockFromXml (c.xml);
        processor.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_TRUE (processor.parameters.copyState().isEquivalentTo (before)) << c.name;
    }
}

TEST (StateAttacks, RestoredValuesMeetTheSameRulesAsThePage)
{
    const auto good = defaultStateXml();
    // The three values break the rules in three ways: a path leaving the models folder, a gain
    // above its range, and a number followed by trailing text.
    const auto xml = good.replace ("id=\"model_path\" value=\"\"", "id=\"model_path\" value=\"../../../../etc/passwd\"")
                         .replace ("id=\"output_gain\" value=\"0.0\"", "id=\"output_gain\" value=\"1000.0\"")
                         .replace ("id=\"p2\" value=\"0.5\"", "id=\"p2\" value=\"0.75 and more\"");
    // If a pattern failed to match the default text, nothing would be changed and the test would
    // pass without testing anything.
    ASSERT_NE (xml, good);

    AurivoxAudioProcessor processor;
    const auto block = stateBlockFromXml (xml);
    processor.setStateInformation (block.getData(), (int) block.getSize());

    auto& parameters = processor.parameters;
    // A refused path leaves the model path empty. The out-of-range gain is clamped to its top.
    EXPECT_EQ (parameters.getHiddenParameterValue (MODEL_PATH).toString(), "");
    EXPECT_FLOAT_EQ (parameters.getRawParameterValue (OUTPUT_GAIN)->load(), parameters.getParameterRange (OUTPUT_GAIN).end);
    // Text that is not a clean number gives the parameter's default, converted from the normalised
    // default to its real value.
    EXPECT_FLOAT_EQ (parameters.getRawParameterValue (P2)->load(), parameters.getParameter (P2)->convertFrom0to1 (parameters.getParameter (P2)->getDefaultValue()));
}

//==============================================================================
TEST (ModelFolderAttacks, ALinkInTheModelsFolderIsNotFollowed)
{
    // models/lnk -> a folder elsewhere holding a loadable model: a state or the page naming
    // lnk/evil.pt must not load it, and neither may a link to the file itself.
    const auto elsewhere = APP_DATA_FOLDER.getParentDirectory().getChildFile ("elsewhere");
    // The folder lies beside the app data folder, outside it.
    elsewhere.createDirectory();
    ASSERT_TRUE (testModel ("passthrough.pt").copyFileTo (elsewhere.getChildFile ("evil.pt")));
    const auto models = AurivoxAudioProcessor::modelsFolder();
    models.createDirectory();
    // Links left by an earlier run are removed first, since creating a link fails when its name is
    // taken.
    fs::remove (models.getChildFile ("lnk").getFullPathName().toStdString());
    fs::remove (models.getChildFile ("evil.pt").getFullPathName().toStdString());
    // lnk points at the outside folder, and evil.pt points at the model file inside it.
    fs::create_directory_symlink (elsewhere.getFullPathName().toStdString(), models.getChildFile ("lnk").getFullPathName().toStdString());
    fs::create_symlink (elsewhere.getChildFile ("evil.pt").getFullPathName().toStdString(), models.getChildFile ("evil.pt").getFullPathName().toStdString());

    for (const auto* name : { "lnk/evil.pt", "evil.pt" })
    {
        ProcessorHarness harness;
        harness.prepare (48000.0, 512);
        // The load request itself returns true, but the engine must stay unloaded.
        ASSERT_TRUE (harness.loadModel (name)) << name;
        EXPECT_FALSE (harness.processor->getEngine().loaded) << name;
    }

    // The same file, copied in as a regular file, loads: the refusal was the link's.
    ASSERT_TRUE (testModel ("passthrough.pt").copyFileTo (models.getChildFile ("real.pt")));
    ProcessorHarness harness;
    harness.prepare (48000.0, 512);
    // A regular copy of the same model is loaded, which shows the refusal above came from the
    // links.
    ASSERT_TRUE (harness.loadModel ("real.pt"));
    EXPECT_TRUE (harness.processor->getEngine().loaded);
    // Removes the outside folder. The links in the models folder are left behind, and the removals
    // above clear them on the next run.
    elsewhere.deleteRecursively();
}
