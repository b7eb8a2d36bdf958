#include "BridgeHarness.h"
#include "PluginEditor.h"
#include "ModelEngine.h"

#include <filesystem>

using namespace testing_support;
using namespace velmarin::BrowserIntegration;

//==============================================================================
TEST (MessageTransport, PageMessagesAreRoutedByEventType)
{
    // The dispatcher attaches to the recording browser: emitted events land in browser.urls, while
    // page messages are fed to handleMessage directly in this test.
    RecordingBrowser browser;
    BrowserEventDispatcher dispatcher (browser);
    std::vector<juce::String> calls;

    // Registered under the text "5", yet the first case sends the number 5, so eventType is
    // matched by its text form.
    dispatcher.addEventListener ("5", [&] (const juce::var& data) { calls.push_back ("five:" + data.toString()); });
    // The first echo listener marks the object it receives; the expected "second" below shows the
    // second listener does not see that mark.
    dispatcher.addEventListener ("echo", [&] (const juce::var& data) { data.getDynamicObject()->setProperty ("seen", true); calls.push_back ("first"); });
    dispatcher.addEventListener ("echo", [&] (const juce::var& data) { calls.push_back (data.hasProperty ("seen") ? "second saw a shared copy" : "second"); });

    struct Case
    {
        const char* name;
        juce::var message;
    };
    // Only the first two cases may reach a listener: a string holding JSON is not parsed, and a
    // message without eventType or with no listener is dropped.
    const Case cases[] {
        { "a number as eventType", object ({ { "eventType", 5 }, { "data", "x" } }) },
        { "two callbacks", object ({ { "eventType", "echo" }, { "data", object ({ { "a", 1 } }) } }) },
        { "a string, not an object", juce::var ("{\"eventType\":\"echo\"}") },
        { "no eventType", object ({ { "data", 1 } }) },
        { "no listener", object ({ { "eventType", "nobody" } }) },
    };

    for (const auto& c : cases)
        dispatcher.handleMessage (c.message);

    // Echo listeners run in the order they were added; the numeric case comes first because the
    // cases are handled in order.
    EXPECT_EQ (calls, (std::vector<juce::String> { "five:x", "first", "second" }));
    EXPECT_TRUE (browser.urls.empty());   // nothing is reported for ignored messages
}

TEST (MessageTransport, JuceSchemeNavigationsAreMessagesAndAlwaysCancelled)
{
    RecordingBrowser browser;
    BrowserEventDispatcher dispatcher (browser);
    std::vector<juce::var> received;
    dispatcher.addEventListener ("t", [&] (const juce::var& data) { received.push_back (data); });

    EXPECT_TRUE (browser.pageAboutToLoad ("file:///page/index.html"));
    EXPECT_FALSE (browser.pageAboutToLoad ("juce://"));
    EXPECT_FALSE (browser.pageAboutToLoad ("juce://not json"));
    EXPECT_FALSE (browser.pageAboutToLoad ("juce://{\"eventType\":\"t\",\"data\":\"a+b%2Bc\"}"));

    ASSERT_EQ (received.size(), 1u);
    // The data is decoded with form rules, so "a+b%2Bc" becomes "a b+c".
    EXPECT_EQ (received[0].toString(), "a b+c");   // "+" reads as a blank, "%2B" as "+"

    browser.onMessage = nullptr;
    EXPECT_FALSE (browser.pageAboutToLoad ("juce://{}"));
}

TEST (MessageTransport, PostedMessagesArriveThroughTheChannelHook)
{
    RecordingBrowser browser;
    BrowserEventDispatcher dispatcher (browser);
    int calls = 0;
    dispatcher.addEventListener ("posted", [&] (const juce::var&) { ++calls; });

    browser.handleWebMessage (object ({ { "eventType", "posted" } }));
    // A posted value that is not an object carries no eventType, so only the first call counts.
    browser.handleWebMessage (juce::var ("posted"));
    EXPECT_EQ (calls, 1);
}

TEST (MessageTransport, NativeMessagesReachThePageByteForByte)
{
    RecordingBrowser browser;
    BrowserEventDispatcher dispatcher (browser);

    // Each text holds something a URL or a script could misread: percent signs, plus, quotes,
    // backslash, control characters, non-ASCII text, a closing script tag, or nothing.
    const juce::String texts[] {
        "%2B",
        "100%",
        "a+b",
        "\"quoted\" and 'single'",
        "back\\slash",
        "line\nbreak\ttab\r",
        juce::String::fromUTF8 ("n\xc3\xa4\xc3\xafve \xe2\x82\xac \xf0\x9f\x8e\xb8"),
        "</script><script>alert(1)</script>",
        "%%25%",
        "",
    };

    for (const auto& text : texts)
        dispatcher.emitEvent ("echo", text);

    // One emit makes exactly one URL, including for the empty text.
    ASSERT_EQ (browser.urls.size(), std::size (texts));

    for (size_t i = 0; i < std::size (texts); ++i)
    {
        SCOPED_TRACE (texts[i]);

        // What the page runs, once the browser has percent-decoded the URL: exactly the JSON.
        auto envelope = new juce::DynamicObject();
        envelope->setProperty ("eventType", "echo");
        envelope->setProperty ("data", texts[i]);
        // The expected script is the envelope written on one line with up to 15 decimal places,
        // passed to receiveMessageFromJuce.
        const auto expectedScript = "receiveMessageFromJuce(" + juce::JSON::toString (juce::var (envelope), true, 15) + ")";

        const auto url = browser.urls[i];
        ASSERT_TRUE (url.startsWith ("javascript:"));
        // The 11 characters of "javascript:" are skipped; past them only letters, digits, "%" and
        // parentheses may appear, so quotes, plus, blanks and angle brackets all arrive
        // percent-encoded.
        EXPECT_TRUE (url.substring (11).containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789%()"));
        EXPECT_EQ (juce::URL::removeEscapeChars (url.substring (11).replace ("+", "%2B")), expectedScript);
    }

    // And parsed, the page gets the texts back (JUCE's own parser stands in for the page's
    // here; it keeps to the Basic Multilingual Plane, so the emoji is checked above only).
    const auto messages = browser.messages();
    for (size_t i = 0; i < messages.size(); ++i)
    {
        EXPECT_EQ (messages[i]["eventType"].toString(), "echo");
        // Index 6 is the text with the emoji, left out as the comment above explains.
        if (i != 6)
        {
            EXPECT_EQ (messages[i]["data"].toString(), texts[i]) << texts[i];
        }
    }

    // The envelope on the page: "eventType" first, then "data".
    const auto first = juce::URL::removeEscapeChars (browser.urls.front().fromFirstOccurrenceOf ("(", false, false));
    // Either spacing of the JSON writer is accepted; only the order of the two keys matters.
    EXPECT_TRUE (first.startsWith ("{\"eventType\": \"echo\", \"data\"") || first.startsWith ("{\"eventType\":\"echo\",\"data\""));
}

//==============================================================================
TEST (ValueTreeMirror, WaitsForThePageThenSendsEverythingInOneEvent)
{
    Bridge bridge;
    auto& mirror = bridge.client.getSynchroniser();

    // Two changes are made before the page has said it is ready.
    bridge.processor.parameters.setHiddenParameterValue (MODEL_ID, 1);
    bridge.processor.parameters.setHiddenParameterValue (MODEL_ID, 2);

    // Timer ticks before init must send nothing, and the pending changes must not be lost.
    for (int i = 0; i < 3; ++i)
        mirror.timerCallback();
    EXPECT_TRUE (bridge.browser.messagesOfType ("valueTreeStateChange").empty());

    // An isReady given as the text "1" counts as ready.
    bridge.fromPage ("init", object ({ { "isReady", "1" } }));
    mirror.timerCallback();

    const auto events = bridge.browser.messagesOfType ("valueTreeStateChange");
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0]["data"]["treeId"].toString(), "PARAMETERS");
    const auto* changes = events[0]["data"]["changes"].getArray();
    ASSERT_NE (changes, nullptr);
    ASSERT_EQ (changes->size(), 3);   // the two deltas, then the full state

    // Each text is JUCE's own change encoding. The deltas name children an empty copy does not
    // have yet; the full state that closes the batch rebuilds the tree.
    juce::ValueTree copy ("AurivoxValueTree");
    for (const auto& change : *changes)
    {
        juce::MemoryOutputStream bytes;
        ASSERT_TRUE (juce::Base64::convertFromBase64 (bytes, change.toString()));
        const auto applied = juce::ValueTreeSynchroniser::applyChange (copy, bytes.getData(), bytes.getDataSize(), nullptr);
        // The deltas fail on the empty copy because the children they name are missing, so
        // applyChange should return true only for the last entry, the full state.
        EXPECT_EQ (applied, &change == &changes->getReference (changes->size() - 1));
    }
    EXPECT_TRUE (copy.isEquivalentTo (bridge.processor.parameters.state))
        << copy.toXmlString() << "\n"
        << bridge.processor.parameters.state.toXmlString();

    // Sending clears the pending batch, so a tick with no new change sends no event.
    mirror.timerCallback();   // nothing pending: nothing sent
    EXPECT_EQ (bridge.browser.messagesOfType ("valueTreeStateChange").size(), 1u);

    bridge.processor.parameters.setHiddenParameterValue (MODEL_ID, 3);
    bridge.processor.parameters.setHiddenParameterValue (PRESET_ID, 4);
    // Changes made after the first send arrive as plain deltas, two in one event, with no full
    // state appended.
    mirror.timerCallback();
    const auto batched = bridge.browser.messagesOfType ("valueTreeStateChange");
    ASSERT_EQ (batched.size(), 2u);
    EXPECT_EQ (batched[1]["data"]["changes"].getArray()->size(), 2);
}

TEST (ValueTreeMirror, ChangesFromAnotherThreadAreNotLost)
{
    // Hidden values written off the message thread (as the engine-update job does) reach the
    // tree on the message thread, in order, while the mirror keeps ticking.
    Bridge bridge;
    bridge.fromPage ("init", object ({ { "isReady", 1 } }));

    // 200 writes of the texts "0" to "199" from another thread, racing the ticks and message
    // pumping below.
    std::thread writer ([&] {
        for (int i = 0; i < 200; ++i)
            bridge.processor.parameters.setHiddenParameterValue (MODEL_METADATA, juce::String (i));
    });
    for (int i = 0; i < 50; ++i)
    {
        bridge.client.getSynchroniser().timerCallback();
        pumpMessages (1);
    }
    writer.join();
    // After the writer is done, the pump delivers what it queued, and the final tick sends the
    // remaining changes.
    pumpMessages (50);
    bridge.client.getSynchroniser().timerCallback();
    EXPECT_EQ (bridge.processor.parameters.getHiddenParameterValue (MODEL_METADATA).toString(), "199");

    size_t total = 0;
    for (const auto& event : bridge.browser.messagesOfType ("valueTreeStateChange"))
        total += (size_t) event["data"]["changes"].getArray()->size();
    // One full state plus one change per write: none was merged, dropped or sent twice.
    EXPECT_EQ (total, 1u + 200u);   // the full state and every change
}

//==============================================================================
TEST (NativeFunctions, InitSendsTheDescriptionBeforeTheState)
{
    Bridge bridge;
    // isReady false leaves the page not ready, but the parameter description is still sent once.
    bridge.fromPage ("init", object ({ { "isReady", false } }));
    bridge.client.getSynchroniser().timerCallback();

    EXPECT_FALSE (bridge.dispatcher.pageReady);
    EXPECT_TRUE (bridge.browser.messagesOfType ("valueTreeStateChange").empty());

    const auto descriptions = bridge.browser.messagesOfType ("Plugin::parameterMetadata");
    ASSERT_EQ (descriptions.size(), 1u);
    const auto* entries = descriptions[0]["data"].getArray();
    // 17 entries: the first 8 are the float parameters in the order listed below, which is
    // alphabetical.
    ASSERT_EQ (entries->size(), 17);

    const char* floats[] { "dry_gain", "input_gain", "output_gain", "p1", "p2", "p3", "p4", "wet_gain" };
    for (int i = 0; i < 8; ++i)
    {
        const auto& entry = (*entries)[i];
        EXPECT_EQ (entry["id"].toString(), floats[i]);
        EXPECT_EQ (entry["type"].toString(), "float");
        EXPECT_EQ (entry["label"].toString(), "");
        // The step is compared with 0.01f widened to double, not with 0.01, because it carries a
        // float's precision.
        EXPECT_DOUBLE_EQ ((double) entry["step"], (double) 0.01f);
    }
    // Entry 1 is input_gain, with a range of -30 to 30.
    EXPECT_DOUBLE_EQ ((double) (*entries)[1]["min"], -30.0);
    EXPECT_DOUBLE_EQ ((double) (*entries)[1]["max"], 30.0);
    // The other nine entries carry a single property, their id.
    for (int i = 8; i < 17; ++i)
        EXPECT_EQ ((*entries)[i].getDynamicObject()->getProperties().size(), 1) << (*entries)[i]["id"].toString();

    // A hidden value written by the page moves to the end, and a second init describes it there.
    bridge.fromPage ("setHiddenParameter", object ({ { "id", "model_id" }, { "value", 3 } }));
    bridge.fromPage ("init", object ({ { "isReady", "1" } }));
    const auto again = bridge.browser.messagesOfType ("Plugin::parameterMetadata");
    ASSERT_EQ (again.size(), 2u);
    EXPECT_EQ (again[1]["data"].getArray()->getLast()["id"].toString(), "model_id");
    EXPECT_TRUE (bridge.dispatcher.pageReady);
}

TEST (NativeFunctions, HiddenValuesAreStoredAsTextAndMoveToTheEnd)
{
    Bridge bridge;
    auto& state = bridge.processor.parameters.state;

    // The number 3 is stored as the text "3" in the child moved to the end.
    bridge.fromPage ("setHiddenParameter", object ({ { "id", "preset_id" }, { "value", 3 } }));
    EXPECT_EQ (state.getChild (state.getNumChildren() - 1)["id"].toString(), "preset_id");
    EXPECT_TRUE (state.getChild (state.getNumChildren() - 1)["value"].isString());
    EXPECT_EQ (state.getChild (state.getNumChildren() - 1)["value"].toString(), "3");

    // The loudness switch takes "1" and "0" and nothing else, and reaches the engine.
    bridge.fromPage ("setHiddenParameter", object ({ { "id", "normalise_loudness" }, { "value", "0" } }));
    EXPECT_EQ (bridge.processor.parameters.getHiddenParameterValue (NORMALISE_LOUDNESS).toString(), "0");
    EXPECT_FALSE (bridge.processor.getEngine().isNormalisingLoudness());

    const auto before = state.createCopy();
    // "yes", "01", the empty text and the number 2 are refused, and so is an unknown id below; the
    // state stays equivalent to the copy taken before.
    for (const auto& refused : { juce::var ("yes"), juce::var ("01"), juce::var (""), juce::var (2) })
        bridge.fromPage ("setHiddenParameter", object ({ { "id", "normalise_loudness" }, { "value", refused } }));
    bridge.fromPage ("setHiddenParameter", object ({ { "id", "no_such_value" }, { "value", 1 } }));
    EXPECT_TRUE (state.isEquivalentTo (before));
    EXPECT_FALSE (bridge.processor.getEngine().isNormalisingLoudness());
}

TEST (NativeFunctions, SetParameterMovesTheParameterInItsOwnUnits)
{
    Bridge bridge;
    // -6.5 is a value in the parameter's own range, and getRawParameterValue reads it back in the
    // same units; the unknown id is ignored.
    bridge.fromPage ("setParameter", object ({ { "id", "output_gain" }, { "value", -6.5 } }));
    bridge.fromPage ("setParameter", object ({ { "id", "not_a_parameter" }, { "value", 1 } }));

    EXPECT_NEAR (bridge.processor.parameters.getRawParameterValue (OUTPUT_GAIN)->load(), -6.5f, 1e-4f);
}

TEST (NativeFunctions, ModelPathSetsTheValueAndAsksForAReload)
{
    Bridge bridge;
    auto& state = bridge.processor.parameters.state;
    // Counts only the writes of HOST_SETSTATE_REQUEST to the state.
    struct Announcements : juce::ValueTree::Listener
    {
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& p) override
        {
            if (p == HOST_SETSTATE_REQUEST) ++count;
        }
        int count = 0;
    } announcements;
    state.addListener (&announcements);

    // The reply goes to uid m1. A new path changes the value, which by itself asks for the reload,
    // so no request is written.
    bridge.fromPage ("model_path", object ({ { "path", "tube.pt" }, { "uid", "m1" } }));
    EXPECT_EQ (bridge.lastReply ("m1"), "set model_path parameter");
    EXPECT_EQ (bridge.processor.parameters.getHiddenParameterValue (MODEL_PATH).toString(), "tube.pt");
    EXPECT_EQ (state.getChild (state.getNumChildren() - 1)["id"].toString(), "model_path");
    EXPECT_EQ (announcements.count, 0);   // the changed value itself asks for the reload

    // The same path changes nothing, so the reload is asked for once through
    // HOST_SETSTATE_REQUEST.
    bridge.fromPage ("model_path", object ({ { "path", "tube.pt" }, { "uid", "m1" } }));
    EXPECT_EQ (announcements.count, 1);   // the same file again: reloaded through the request

    // Parent steps, absolute paths, embedded ".." and the empty path reply "failed" and leave both
    // the value and the count alone.
    for (const auto* refused : { "../presets/x.pt", "/etc/passwd", "sub/../../x.pt", "" })
    {
        bridge.fromPage ("model_path", object ({ { "path", refused }, { "uid", "m2" } }));
        EXPECT_EQ (bridge.lastReply ("m2"), "failed") << refused;
    }
    EXPECT_EQ (bridge.processor.parameters.getHiddenParameterValue (MODEL_PATH).toString(), "tube.pt");
    EXPECT_EQ (announcements.count, 1);
    state.removeListener (&announcements);
}

TEST (NativeFunctions, FileFunctionsAndTheirReplies)
{
    Bridge bridge;
    const auto presets = bridge.dataFolder.getChildFile ("presets");
    presets.getChildFile ("deep/inner.json").create();
    presets.getChildFile ("a.json").replaceWithText ("hello");
    // A dot-name file that the listing below must not return.
    presets.getChildFile (".hidden").replaceWithText ("x");

    const auto data = [] (std::initializer_list<std::pair<const char*, juce::var>> members) { return object (members); };

    bridge.fromPage ("readFileHandler", data ({ { "directory", "presets" }, { "filename", "a.json" }, { "uid", "r1" } }));
    // A read replies with the file's bytes in Base64; a missing name and a folder both reply with
    // the empty text.
    EXPECT_EQ (bridge.lastReply ("r1"), juce::Base64::toBase64 ("hello"));
    bridge.fromPage ("readFileHandler", data ({ { "directory", "presets" }, { "filename", "missing.json" }, { "uid", "r2" } }));
    EXPECT_EQ (bridge.lastReply ("r2"), "");
    bridge.fromPage ("readFileHandler", data ({ { "directory", "presets" }, { "filename", "deep" }, { "uid", "r3" } }));
    EXPECT_EQ (bridge.lastReply ("r3"), "");

    // The text after the first comma is decoded from Base64, and the missing "new" folder is
    // created for the file.
    bridge.fromPage ("saveFileHandler", data ({ { "directory", "presets" }, { "filename", "new/b.json" }, { "uid", "s1" }, { "data", "data:application/json;base64," + juce::Base64::toBase64 ("{\"x\":1}") } }));
    EXPECT_EQ (bridge.lastReply ("s1"), "success");
    EXPECT_EQ (presets.getChildFile ("new/b.json").loadFileAsString(), "{\"x\":1}");
    // With no comma, the save still replies "success" and writes an empty file.
    bridge.fromPage ("saveFileHandler", data ({ { "directory", "presets" }, { "filename", "c.json" }, { "uid", "s2" }, { "data", "no comma" } }));
    EXPECT_EQ (bridge.lastReply ("s2"), "success");
    EXPECT_EQ (presets.getChildFile ("c.json").getSize(), 0);
    // Text after the comma that is not Base64 replies "failed" and writes nothing, so d.json is
    // missing from the listing.
    bridge.fromPage ("saveFileHandler", data ({ { "directory", "presets" }, { "filename", "d.json" }, { "uid", "s3" }, { "data", "x,!!!notbase64" } }));
    EXPECT_EQ (bridge.lastReply ("s3"), "failed");

    bridge.fromPage ("fileListHandler", data ({ { "directory", "presets" }, { "uid", "l1" } }));
    // The reply is the names joined with ","; they are sorted because the listing order is not
    // fixed. Files in subfolders appear by bare name, and the dot-name file is left out.
    auto names = juce::StringArray::fromTokens (bridge.lastReply ("l1"), ",", {});
    names.sort (false);
    EXPECT_EQ (names.joinIntoString (","), "a.json,b.json,c.json,inner.json");   // d.json: not base64, nothing written
    bridge.fromPage ("fileListHandler", data ({ { "directory", "nowhere" }, { "uid", "l2" } }));
    EXPECT_EQ (bridge.lastReply ("l2"), "not a valid directory");

    // Deleting a folder through the file call fails and leaves the folder in place.
    bridge.fromPage ("deleteFileHandler", data ({ { "directory", "presets" }, { "filename", "deep" }, { "uid", "d1" } }));
    EXPECT_EQ (bridge.lastReply ("d1"), "failed");
    EXPECT_TRUE (presets.getChildFile ("deep").isDirectory());
    bridge.fromPage ("deleteFileHandler", data ({ { "directory", "presets" }, { "filename", "a.json" }, { "uid", "d2" } }));
    EXPECT_EQ (bridge.lastReply ("d2"), "success");
    EXPECT_FALSE (presets.getChildFile ("a.json").exists());

    bridge.fromPage ("purgeDirectory", data ({ { "directory", "presets/deep" }, { "uid", "p1" } }));
    EXPECT_EQ (bridge.lastReply ("p1"), "success");
    EXPECT_FALSE (presets.getChildFile ("deep").exists());
    // Neither "" nor "." may purge the data folder itself.
    bridge.fromPage ("purgeDirectory", data ({ { "directory", "" }, { "uid", "p2" } }));
    EXPECT_EQ (bridge.lastReply ("p2"), "failed");
    bridge.fromPage ("purgeDirectory", data ({ { "directory", "." }, { "uid", "p4" } }));
    EXPECT_EQ (bridge.lastReply ("p4"), "failed");
    EXPECT_TRUE (bridge.dataFolder.isDirectory());

    bridge.fromPage ("readFileHandler", data ({ { "directory", "presets" }, { "filename", "x" } }));   // no uid
    // A request with no uid still gets a reply, recorded under the empty uid.
    EXPECT_EQ (bridge.replies ("").size(), 1u);
}

TEST (NativeFunctions, PathsOutsideTheDataFolderAreRefused)
{
    Bridge bridge;
    const auto outside = bridge.dataFolder.getParentDirectory().getChildFile ("outside");
    outside.getChildFile ("secret.txt").create();
    outside.getChildFile ("secret.txt").replaceWithText ("secret");
    bridge.dataFolder.getChildFile ("presets").createDirectory();
    // presets/link points at the folder outside, so some cases below start inside and end outside.
    std::filesystem::create_directory_symlink (outside.getFullPathName().toStdString(),
                                               bridge.dataFolder.getChildFile ("presets/link").getFullPathName().toStdString());
    ASSERT_TRUE (bridge.dataFolder.getChildFile ("presets/link").isSymbolicLink());

    struct Case
    {
        const char* directory;
        const char* filename;
    };
    const Case cases[] {
        { "../outside", "" },
        { "presets/link", "" },
        { "../outside", "secret.txt" },
        { "presets/../../outside", "secret.txt" },
        { "presets", "../../outside/secret.txt" },
        { "/tmp", "x" },
        { "presets/link", "secret.txt" },
        { "presets", "link/secret.txt" },
        { "C:\\Windows", "x" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.directory) + " | " + c.filename);
        // The data has a valid Base64 part, so a save that got through would really overwrite the
        // file.
        const auto d = [&] (const char* uid) { return object ({ { "directory", c.directory }, { "filename", c.filename }, { "uid", uid }, { "data", "x," + juce::Base64::toBase64 ("overwritten") } }); };
        bridge.fromPage ("readFileHandler", d ("r"));
        EXPECT_EQ (bridge.lastReply ("r"), "");
        bridge.fromPage ("saveFileHandler", d ("s"));
        EXPECT_EQ (bridge.lastReply ("s"), "failed");
        bridge.fromPage ("deleteFileHandler", d ("d"));
        EXPECT_EQ (bridge.lastReply ("d"), "failed");

        // In these cases the directory is sometimes just "presets", which is inside, so listing or
        // purging it would succeed.
        if (juce::String (c.filename).contains ("secret"))
            continue;   // listing and purging take the directory alone

        bridge.fromPage ("fileListHandler", d ("l"));
        EXPECT_EQ (bridge.lastReply ("l"), "not a valid directory");
        bridge.fromPage ("purgeDirectory", d ("p"));
        EXPECT_EQ (bridge.lastReply ("p"), "failed");
    }

    // The file outside keeps its text after every case.
    EXPECT_EQ (outside.getChildFile ("secret.txt").loadFileAsString(), "secret");
    outside.deleteRecursively();
}

TEST (NativeFunctions, OnlyWebAddressesAreOpened)
{
    Bridge bridge;
    // file, javascript and ftp addresses, a bare program path and the empty text all fail with the
    // same reply.
    for (const auto* url : { "file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "/usr/bin/xterm", "" })
    {
        bridge.fromPage ("openBrowser", object ({ { "url", url }, { "uid", "o" } }));
        EXPECT_EQ (bridge.lastReply ("o"), "Failed to open system browser") << url;
    }
}

//==============================================================================
namespace
{
    struct EditorFixture : testing::Test
    {
        void SetUp() override
        {
            // The factory is set before the editor is built, so the editor's browser is a
            // RecordingBrowser. The editor owns it, and recording only points at it.
            AurivoxAudioProcessorEditor::setBrowserFactoryForTesting ([this] (const juce::WebBrowserComponent::Options& options) {
                auto browser = std::make_unique<RecordingBrowser> (options);
                recording = browser.get();
                return browser;
            });
            editor = std::make_unique<AurivoxAudioProcessorEditor> (processor, processor.parameters);
        }

        void TearDown() override
        {
            // The editor goes first, so that recording is never left pointing at a destroyed
            // browser. The factory is cleared afterwards so that later editors get the normal
            // browser.
            editor.reset();
            AurivoxAudioProcessorEditor::setBrowserFactoryForTesting (nullptr);
        }

        // Keeps only the loading and metadata events, written as "type=data", for comparison.
        std::vector<juce::String> editorEvents() const
        {
            std::vector<juce::String> events;
            for (const auto& m : recording->messages())
                if (m["eventType"] == IS_MODEL_LOADING || m["eventType"] == MODEL_METADATA)
                    events.push_back (m["eventType"].toString() + "=" + m["data"].toString());
            return events;
        }

        // processor is declared before editor, so it is destroyed after the editor that refers to
        // it.
        AurivoxAudioProcessor processor;
        RecordingBrowser* recording = nullptr;
        std::unique_ptr<AurivoxAudioProcessorEditor> editor;
    };
}

TEST_F (EditorFixture, OpensAtItsSizeAndKeepsItsAspectRatio)
{
    // 690 by 750 gives the fixed ratio 690 / 750 = 0.92; the minimum 345 by 375 is half of each
    // side.
    EXPECT_EQ (editor->getWidth(), 690);
    EXPECT_EQ (editor->getHeight(), 750);
    EXPECT_EQ (recording->getBounds(), editor->getLocalBounds());
    // The first URL the browser gets is the page file.
    EXPECT_TRUE (recording->urls.front().startsWith ("file://"));
    EXPECT_TRUE (recording->urls.front().endsWith ("/Resources/public/index.html"));

    auto* constrainer = editor->getConstrainer();
    EXPECT_EQ (constrainer->getMinimumWidth(), 345);
    EXPECT_EQ (constrainer->getMinimumHeight(), 375);
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 0.92);
    EXPECT_TRUE (editor->isResizable());
}

TEST_F (EditorFixture, ForwardsLoadingEventsOnlyOnceThePageIsReady)
{
    auto& parameters = processor.parameters;
    // These writes come before init, so even after pumping nothing is forwarded.
    parameters.setHiddenParameterValue (IS_MODEL_LOADING, true);
    parameters.setHiddenParameterValue (IS_MODEL_LOADING, false);
    pumpMessages (50);
    EXPECT_TRUE (editorEvents().empty());

    recording->postFromPage (call ("init", object ({ { "isReady", "1" } })));

    // As a model load does it, from the update thread.
    std::thread job ([&] {
        parameters.setHiddenParameterValue (IS_MODEL_LOADING, true);
        parameters.setHiddenParameterValue (MODEL_METADATA, "{\"name\":\"x\"}");
        parameters.setHiddenParameterValue (IS_MODEL_LOADING, false);
        parameters.setHiddenParameterValue (IS_MODEL_LOADING, false);    // unchanged: no event
        parameters.setHiddenParameterValue (IS_MODEL_LOADING, "true");   // not a boolean: no event
    });
    job.join();
    // Each write reaches the page in two posted steps (to the message thread, then to the page).
    EXPECT_TRUE (waitUntil ([&] { return editorEvents().size() >= 3; }));
    // Two more deliveries flush anything still queued, so an extra event from the repeated or
    // text-valued write would show up in the comparison below.
    deliverPostedMessages();
    deliverPostedMessages();

    // The boolean values arrive as "1" and "0", in the order they were written.
    EXPECT_EQ (editorEvents(), (std::vector<juce::String> { "is_model_loading=1", "model_metadata={\"name\":\"x\"}", "is_model_loading=0" }));
}

TEST_F (EditorFixture, ARestoreSilencesThePageUntilItCallsInitAgain)
{
    recording->postFromPage (call ("init", object ({ { "isReady", "1" } })));
    ASSERT_TRUE (waitUntil ([&] { return ! recording->messagesOfType ("valueTreeStateChange").empty(); }));
    pumpMessages (40);   // the synchroniser's timer sends the rest of the tree
    const auto mirroredBefore = recording->messagesOfType ("valueTreeStateChange").size();

    juce::MemoryBlock state;
    processor.getStateInformation (state);
    // Restores the processor's own saved state, which should send the page a single "reinitialise"
    // event.
    processor.setStateInformation (state.getData(), (int) state.getSize());

    // A write after the restore must reach neither the page events nor the mirror until the page
    // calls init again.
    processor.parameters.setHiddenParameterValue (IS_MODEL_LOADING, true);
    EXPECT_TRUE (waitUntil ([&] { return ! recording->messagesOfType ("reinitialise").empty(); }));
    pumpMessages (60);   // time for the synchroniser's timer, which must stay silent
    EXPECT_EQ (recording->messagesOfType ("valueTreeStateChange").size(), mirroredBefore);
    EXPECT_TRUE (editorEvents().empty());
    EXPECT_EQ (recording->messagesOfType ("reinitialise").size(), 1u);

    // A new init resumes mirroring.
    recording->postFromPage (call ("init", object ({ { "isReady", "1" } })));
    EXPECT_TRUE (waitUntil ([&] { return recording->messagesOfType ("valueTreeStateChange").size() > mirroredBefore; }));
}

TEST_F (EditorFixture, PostedEventsNeverReachAClosedEditor)
{
    recording->postFromPage (call ("init", object ({ { "isReady", "1" } })));
    processor.parameters.setHiddenParameterValue (IS_MODEL_LOADING, true);
    // The test passes if delivering the queued call after the editor is gone does not crash.
    editor.reset();   // the posted call is still queued
    pumpMessages (50);
    SUCCEED();
}
