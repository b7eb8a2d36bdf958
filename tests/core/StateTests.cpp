/*
 * Tests the processor's saved state end to end. getStateInformation writes a block of magic,
 * little-endian length, single-line XML and a trailing zero, and setStateInformation either
 * restores it or leaves the tree untouched. The cases cover round trips, many malformed, oversized
 * or reshaped blocks, how the flat-shape check reads tags, non-finite and oversized values, a
 * missing loudness child, and how restores and model_path changes schedule engine updates.
 * Scheduled updates are held in the pool behind a blocking job so they can be counted.
 */
#include "ModelEngine.h"
#include "ProcessorHarness.h"
#include "SanitizerSlowdown.h"

#include <thread>

using namespace testing_support;

namespace
{
    // Returns the block exactly as a host would receive it, header and trailing zero included.
    juce::MemoryBlock saveState (AurivoxAudioProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    /** The XML text of a new processor's saved state. */
    juce::String defaultStateXml()
    {
        AurivoxAudioProcessor processor;
        const auto block = saveState (processor);
        // Skips the 8-byte header and leaves out the trailing zero, 9 bytes fewer than the block
        // in all; the same slicing recurs throughout this file.
        return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
    }

    /** Blocks the update pool so that scheduled engine updates wait and can be inspected. */
    struct HeldUpdatePool
    {
        // Adds the blocker and waits up to 5 s for it to start, so the pool is already busy before
        // the test schedules anything.
        explicit HeldUpdatePool (AurivoxAudioProcessor& p) : processor (p)
        {
            processor.getUpdatePool().addJob (blocker, false);
            blocker->started.wait (5000);
        }

        // Release, then wait up to 10 s, then delete: the job must be finished before it is freed.
        ~HeldUpdatePool()
        {
            blocker->release();
            processor.getUpdatePool().waitForJobToFinish (blocker, 10000);
            delete blocker;
        }

        // Keeps only UpdateEngineJob entries, so the blocker and any other job kind are never
        // counted.
        std::vector<UpdateEngineJob*> waitingJobs() const
        {
            std::vector<UpdateEngineJob*> jobs;
            for (int i = 0; i < processor.getUpdatePool().getNumJobs(); ++i)
                if (auto* job = dynamic_cast<UpdateEngineJob*> (processor.getUpdatePool().getJob (i)))
                    jobs.push_back (job);
            return jobs;
        }

        AurivoxAudioProcessor& processor;
        // Allocated here and deleted in the destructor; the pool is not asked to delete it.
        BlockingJob* blocker = new BlockingJob();
    };
}

TEST (SavedState, BlockIsBinaryXmlWithMagicLengthAndTrailingZero)
{
    AurivoxAudioProcessor processor;
    const auto block = saveState (processor);
    const auto* bytes = static_cast<const char*> (block.getData());

    // The 8-byte header plus the trailing zero make 9, so anything larger holds some text.
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::String (bytes, 4), "VC2!");
    // The length field counts the text alone: the block size less the header and the trailing
    // zero.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const auto xml = juce::String::fromUTF8 (bytes + 8, (int) block.getSize() - 9);
    EXPECT_TRUE (xml.startsWith ("<?xml"));
    // The single-line form has no line breaks anywhere.
    EXPECT_FALSE (xml.containsChar ('\n'));
    const auto parsed = juce::parseXML (xml);
    ASSERT_NE (parsed, nullptr);
    EXPECT_EQ (parsed->getTagName(), "AurivoxValueTree");
    // The default state has 17 children, the count several tests below also expect.
    EXPECT_EQ (parsed->getNumChildElements(), 17);
    EXPECT_EQ (parsed->getChildByAttribute ("id", "is_model_loading")->getStringAttribute ("value"), "0");
}

TEST (SavedState, RoundTripRestoresEverythingButTheVersions)
{
    AurivoxAudioProcessor source;
    // Set in normalised units; the restored raw value is read back in plain units.
    source.parameters.getParameter (P3)->setValueNotifyingHost (0.25f);
    // Normalised 0.75, checked below as the plain value 15 the parameter's range maps it to.
    source.parameters.getParameter (OUTPUT_GAIN)->setValueNotifyingHost (0.75f);
    source.parameters.setHiddenParameterValue (MODEL_PATH, "tube.pt");
    // A saved version unlike the processor's own; the restored PLUGIN_VERSION and SDK_VERSION show
    // the target's values instead.
    source.parameters.setHiddenParameterValue (PLUGIN_VERSION, "0.0.1");
    source.parameters.setHiddenParameterValue (PRESET_ID, 42);
    const auto block = saveState (source);

    AurivoxAudioProcessor target;
    target.setStateInformation (block.getData(), (int) block.getSize());

    auto& p = target.parameters;
    EXPECT_NEAR (p.getRawParameterValue (P3)->load(), 0.25f, 1e-6f);
    EXPECT_NEAR (p.getRawParameterValue (OUTPUT_GAIN)->load(), 15.0f, 1e-4f);
    EXPECT_EQ (p.getHiddenParameterValue (MODEL_PATH).toString(), "tube.pt");
    EXPECT_EQ (p.getHiddenParameterValue (PRESET_ID).toString(), "42");
    // The instance id travels with the state, so the target takes the source's.
    EXPECT_EQ (p.getHiddenParameterValue (INSTANCE_ID).toString(),
               source.parameters.getHiddenParameterValue (INSTANCE_ID).toString());
    EXPECT_EQ (p.getHiddenParameterValue (PLUGIN_VERSION).toString(), "1.6.1");
    EXPECT_EQ (p.getHiddenParameterValue (SDK_VERSION).toString(), "0.2.3");
    EXPECT_EQ (p.state.getType().toString(), "AurivoxValueTree");
    // After restore, the value property must hold a double again, not the text the XML carried.
    EXPECT_TRUE (p.state.getChildWithProperty ("id", P3)["value"].isDouble());   // numbers again, not XML text
}

TEST (SavedState, RefusedBlocksChangeNothing)
{
    AurivoxAudioProcessor reference;
    const auto good = saveState (reference);
    const auto goodXml = juce::String::fromUTF8 (static_cast<const char*> (good.getData()) + 8, (int) good.getSize() - 9);

    // Removes the first child or appends an extra PARAMX, so the child count is one off either
    // way.
    auto withChildren = [&] (int delta) {
        auto xml = juce::parseXML (goodXml);
        if (delta < 0)
            xml->removeChildElement (xml->getChildElement (0), true);
        else
            xml->addChildElement (new juce::XmlElement ("PARAMX"));
        // Written back on a single line, as a real saved state is.
        return stateBlockFromXml (xml->toString (juce::XmlElement::TextFormat().singleLine()));
    };

    // Applies any edit to a fresh parse of the default state.
    auto edited = [&] (std::function<void (juce::XmlElement&)> edit) {
        auto xml = juce::parseXML (goodXml);
        edit (*xml);
        return stateBlockFromXml (xml->toString (juce::XmlElement::TextFormat().singleLine()));
    };

    // 16 children, but not the right ones: the value-tree state finds children by id alone.
    const auto doubledId = edited ([] (juce::XmlElement& xml) { xml.getChildElement (1)->setAttribute ("id", xml.getChildElement (0)->getStringAttribute ("id")); });
    const auto retyped = edited ([] (juce::XmlElement& xml) { xml.getChildByAttribute ("id", "p1")->setTagName ("PARAMS"); });

    // An attribute written twice: JUCE's reader keeps both copies, so the tree would read one
    // value and save the other (found by the state fuzzer: the state did not restore to itself).
    const auto withText = [&] (const char* from, const char* to) {
        // If the default text ever stops holding the fragment, replace would change nothing and
        // the case would test an accepted block; this check makes that visible.
        EXPECT_TRUE (goodXml.contains (from)) << "the default state no longer holds " << from;
        return stateBlockFromXml (goodXml.replace (from, to));
    };
    const auto valueTwice = withText ("id=\"model_metadata\" value=\"\"", "id=\"model_metadata\" value=\"\" value=\"{}\"");
    const auto parameterValueTwice = withText ("id=\"p2\" value=\"0.5\"", "id=\"p2\" value=\"0.5\" value=\"1.0\"");
    const auto idTwice = withText ("<PARAM id=\"dry_gain\"", "<PARAM id=\"dry_gain\" id=\"wet_gain\"");
    const auto nested = withText ("<PARAM id=\"p3\" value=\"0.5\"/>", "<PARAM id=\"p3\" value=\"0.5\"><PARAM id=\"p3\"/></PARAM>");

    // Whatever attribute a restore takes into the tree is written into every later save.
    const auto rootAttribute = withText ("<AurivoxValueTree>", "<AurivoxValueTree version=\"2\">");
    const auto childAttribute = withText ("id=\"p2\" value=\"0.5\"", "id=\"p2\" value=\"0.5\" label=\"Drive\"");

    auto invalidUtf8 = stateBlockFromXml (goodXml.replace ("AurivoxValueTree", "AurivoxValueTree x=\"ab\""));
    // The 8-byte header plus the root tag's 16 characters plus the 4 of ` x="` lands on the "a" of
    // "ab". A 0xC3 lead byte followed by "b", which is no continuation byte, is invalid UTF-8.
    static_cast<char*> (invalidUtf8.getData())[8 + goodXml.indexOf ("AurivoxValueTree") + 20] = (char) 0xC3;   // a lead byte without its follower

    auto badMagic = good;
    // Only the first byte of the magic changes.
    static_cast<char*> (badMagic.getData())[0] = 'X';
    auto zeroLength = good;
    // A length field of zero over an otherwise good block.
    std::memset (static_cast<char*> (zeroLength.getData()) + 4, 0, 4);

    struct Case
    {
        const char* name;
        juce::MemoryBlock block;
    };
    const Case cases[] {
        { "8 bytes", juce::MemoryBlock (good.getData(), 8) },
        { "bad magic", badMagic },
        { "zero length", zeroLength },
        { "not xml", stateBlockFromXml ("this is not xml") },
        { "wrong root", stateBlockFromXml (goodXml.replace ("AurivoxValueTree", "OtherTree")) },
        { "15 children", withChildren (-1) },
        { "17 children", withChildren (+1) },
        { "an id twice", doubledId },
        { "a parameter with another type", retyped },
        { "invalid UTF-8", invalidUtf8 },
        { "a hidden value's value twice", valueTwice },
        { "a parameter's value twice", parameterValueTwice },
        { "an id attribute twice", idTwice },
        { "a child inside a child", nested },
        { "an attribute on the root", rootAttribute },
        { "an attribute no child carries", childAttribute },
    };

    for (const auto& c : cases)
    {
        AurivoxAudioProcessor processor;
        // P1 is moved off its default first, so a partial restore would show up as a change here.
        processor.parameters.getParameter (P1)->setValueNotifyingHost (0.9f);
        const auto before = processor.parameters.copyState();

        processor.setStateInformation (c.block.getData(), (int) c.block.getSize());

        // A refused block must leave the whole tree, not only P1, as it was.
        EXPECT_TRUE (processor.parameters.copyState().isEquivalentTo (before)) << c.name;
        EXPECT_NEAR (processor.parameters.getRawParameterValue (P1)->load(), 0.9f, 1e-6f) << c.name;
    }
}

TEST (SavedState, TheShapeCheckReadsTagsAsJuceReadsThem)
{
    const auto good = defaultStateXml();
    // Reformatted by JUCE with line breaks and indentation, a layout the check must also accept.
    const auto laidOut = juce::parseXML (good)->toString();   // JUCE's default layout: line breaks and indentation

    // Most refused cases hide elements nested three deep from a reader that takes a tag's
    // quotes, comments or entities otherwise than JUCE's does.
    const std::string deep = "<a><a><a></a></a></a>";

    struct Case
    {
        const char* name;
        std::string xml;
        bool accepted;
    };
    const Case cases[] {
        { "a saved state", good.toStdString(), true },
        { "a saved state laid out on lines", laidOut.toStdString(), true },
        { "comments, instructions and CDATA between children", "<?xml version=\"1.0\"?><!-- a -->\n<R><?x y?><a/><!--" + deep + "--><![CDATA[" + deep + "]]></R>\n<!-- b -->", true },
        { "values in either quote with every entity JUCE writes", "<R a='x\"y' b=\"&amp;&lt;&gt;&quot;&apos;&#233;&#x1F600;\" c=\"" + deep + "\"/>", true },
        { "anything after a NUL, where JUCE stops reading", std::string ("<R/>") + '\0' + deep, true },
        { "three levels", "<R><a><b/></a></R>", false },
        { "a quote that follows no '='", "<R><x\">" + deep + "\"></R>", false },
        { "a quote in a comment inside a tag", "<R><x <!-- \" -->>" + deep + "\"></R>", false },
        { "a quote in a closing tag", "<R><x></x \">" + deep + "\"></R>", false },
        { "a character reference without its ';'", "<R><x a=\"&#1\"> <y b=\">" + deep + "\"/></x></R>", false },
        { "an unknown entity", "<R><x a=\"&b\">" + deep + ";\"/></R>", false },
        { "an entity in text", "<R>&" + deep + ";</R>", false },
        { "text between children", "<R><a/>text<a/></R>", false },
        { "a gap after '<'", "<R>< a/></R>", false },
        { "a closing tag naming another element", "<R><a></b></R>", false },
        { "a DTD", "<!DOCTYPE R><R/>", false },
        { "a comment left open", "<R/><!-- ", false },
        { "a second root", "<R/><R/>", false },
        { "a root left open", "<R><a/>", false },
    };

    // The depth JUCE's reader gives what the check lets through: never more than two.
    const auto depthOf = [] (const juce::XmlElement& root) {
        // Counts 1 for a bare root, 2 once it has children, and 3 once any child has children;
        // deeper levels also count as 3.
        auto depth = 1;
        for (auto* child : root.getChildIterator())
            depth = std::max (depth, child->getNumChildElements() > 0 ? 3 : 2);
        return depth;
    };

    for (const auto& c : cases)
    {
        // Given the raw bytes and the full size, so in the NUL case the check also sees what
        // follows the NUL.
        EXPECT_EQ (StateValidator::hasFlatShape (c.xml.data(), c.xml.size()), c.accepted) << c.name;

        if (c.accepted)
        {
            // Built from c_str(), so JUCE stops at the first NUL just as the NUL case describes.
            const auto parsed = juce::parseXML (juce::String::fromUTF8 (c.xml.c_str()));
            ASSERT_NE (parsed, nullptr) << c.name;
            // Every shape the check accepts must also parse flat under JUCE's reader.
            EXPECT_LE (depthOf (*parsed), 2) << c.name;
        }
    }
}

TEST (SavedState, HostileStatesAreRefusedQuicklyAndChangeNothing)
{
    const auto good = defaultStateXml();

    const auto repeated = [] (const char* text, int count) { return juce::String::repeatedString (text, count); };
    // Builds attributes named a0, a1 and so on, each with an empty value; no two names repeat.
    const auto attributes = [] (int count) {
        juce::MemoryOutputStream out;
        for (int i = 0; i < count; ++i)
            out << " a" << i << "=\"\"";
        return out.toString();
    };
    // Places the given text just before the root's closing tag, inside an otherwise good state.
    const auto inRoot = [&] (const juce::String& inner) { return good.replace ("</AurivoxValueTree>", inner + "</AurivoxValueTree>"); };

    // JUCE's reader would recurse 200,000 deep (past any thread's stack) if the check took the
    // quote for a value's; 40,000 attributes took 10 s of the message thread when each was
    // compared with every other, and take milliseconds when counted first (the bound leaves
    // room for a sanitizer's build).
    struct Case
    {
        const char* name;
        juce::String xml;
    };
    const Case cases[] {
        { "200,000 elements behind a quote that follows no '='", inRoot ("<x\">" + repeated ("<a>", 200000) + "\">") },
        { "200,000 elements behind a quote in a comment in a tag", inRoot ("<x <!-- \" -->>" + repeated ("<a>", 200000) + "\">") },
        { "40,000 attributes on the root", good.replace ("<AurivoxValueTree>", "<AurivoxValueTree" + attributes (40000) + ">") },
        { "40,000 attributes on a child", good.replace ("<PARAM id=\"p1\"", "<PARAM id=\"p1\"" + attributes (40000)) },
    };

    for (const auto& c : cases)
    {
        // Guards against a replace that found nothing and left the default state unchanged.
        ASSERT_NE (c.xml, good) << c.name;
        AurivoxAudioProcessor processor;
        const auto before = processor.parameters.copyState();
        const auto block = stateBlockFromXml (c.xml);

        // Times only the restore call, not the building of the block.
        const auto start = juce::Time::getMillisecondCounterHiRes();
        processor.setStateInformation (block.getData(), (int) block.getSize());
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

        EXPECT_TRUE (processor.parameters.copyState().isEquivalentTo (before)) << c.name;
        // Linear work against quadratic, which is hundreds of times slower at these sizes.
        EXPECT_LT (elapsed, 3000.0 * sanitizerSlowdown) << c.name;
    }
}

TEST (SavedState, ADamagedStateFromTheFuzzerLeavesATreeThatRestoresToItself)
{
    // A saved state whose model_metadata carries "value" twice, the first copy cut off in the
    // middle of its JSON: JUCE's reader keeps both copies, the tree read one and a save wrote
    // the other, so the state saved after restoring it restored to something else.
    juce::MemoryBlock damaged;
    // Read from the fixtures folder the build supplies; the test stops here if the file is
    // missing.
    ASSERT_TRUE (juce::File (AURIVOX_STATE_FIXTURES_DIR).getChildFile ("state-does-not-restore-to-itself.bin").loadFileAsData (damaged));

    AurivoxAudioProcessor processor;
    processor.setStateInformation (damaged.getData(), (int) damaged.getSize());
    const auto restored = processor.parameters.copyState();

    juce::StringArray ids;
    // Distinct ids only: 17 means no child was lost or duplicated in the restore.
    for (const auto& child : restored)
        ids.addIfNotAlreadyThere (child["id"].toString());
    EXPECT_EQ (ids.size(), 17);

    // Every child must keep just two properties, so the second copy of value is not carried into
    // the tree.
    for (const auto& child : restored)
        EXPECT_EQ (child.getNumProperties(), 2) << child["id"].toString();

    const auto saved = saveState (processor);
    AurivoxAudioProcessor again;
    again.setStateInformation (saved.getData(), (int) saved.getSize());
    // Saving the restored tree and restoring that save must give back the same tree.
    EXPECT_TRUE (again.parameters.copyState().isEquivalentTo (restored));
}

TEST (SavedState, RestoredMetadataPastThePageLimitsRestoresEmpty)
{
    const auto good = defaultStateXml();

    // The page parses model_metadata as it parses the text a model gives.
    const std::pair<juce::String, juce::String> cases[] {
        { "{\"name\": \"tube\", \"aurivox_parameters\": {}}", "{\"name\": \"tube\", \"aurivox_parameters\": {}}" },
        { juce::String::repeatedString ("[", 100000), "" },
    };

    for (const auto& [text, expected] : cases)
    {
        auto xml = juce::parseXML (good);
        xml->getChildByAttribute ("id", MODEL_METADATA)->setAttribute ("value", text);
        // PRESET_ID set to 7 marks a block that was restored, so an empty metadata value cannot be
        // mistaken for a refusal.
        xml->getChildByAttribute ("id", PRESET_ID)->setAttribute ("value", "7");
        const auto block = stateBlockFromXml (xml->toString (juce::XmlElement::TextFormat().singleLine()));

        AurivoxAudioProcessor processor;
        processor.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (processor.parameters.getHiddenParameterValue (MODEL_METADATA).toString(), expected) << text.length() << " characters";
        EXPECT_EQ (processor.parameters.getHiddenParameterValue (PRESET_ID).toString(), "7");   // the state was restored, not refused
    }
}

TEST (SavedState, ValuesThatAreNoFiniteNumberRestoreAsTheDefault)
{
    AurivoxAudioProcessor reference;
    const auto good = saveState (reference);
    auto xml = juce::parseXML (juce::String::fromUTF8 (static_cast<const char*> (good.getData()) + 8, (int) good.getSize() - 9));
    // Neither "nan" nor "inf" is a finite number, so both parameters fall back to their defaults.
    xml->getChildByAttribute ("id", OUTPUT_GAIN)->setAttribute ("value", "nan");
    xml->getChildByAttribute ("id", WET_GAIN)->setAttribute ("value", "inf");
    xml->getChildByAttribute ("id", P2)->setAttribute ("value", "0.25");
    const auto block = stateBlockFromXml (xml->toString (juce::XmlElement::TextFormat().singleLine()));

    AurivoxAudioProcessor processor;
    // OUTPUT_GAIN is moved off its default first, so the default seen afterwards comes from the
    // restore.
    processor.parameters.getParameter (OUTPUT_GAIN)->setValueNotifyingHost (0.9f);
    processor.setStateInformation (block.getData(), (int) block.getSize());

    // The parameter's default, converted from its normalised form into plain units.
    auto defaultOf = [&] (const juce::String& id) {
        auto* parameter = processor.parameters.getParameter (id);
        return parameter->convertFrom0to1 (parameter->getDefaultValue());
    };

    EXPECT_FLOAT_EQ (processor.parameters.getRawParameterValue (OUTPUT_GAIN)->load(), defaultOf (OUTPUT_GAIN));
    EXPECT_FLOAT_EQ (processor.parameters.getRawParameterValue (WET_GAIN)->load(), defaultOf (WET_GAIN));
    // A finite value in the same block restores as written, showing the block was not refused.
    EXPECT_FLOAT_EQ (processor.parameters.getRawParameterValue (P2)->load(), 0.25f);
}

TEST (SavedState, ALengthFieldPastTheDataReadsWhatIsThere)
{
    AurivoxAudioProcessor source;
    source.parameters.setHiddenParameterValue (MODEL_ID, 5);
    auto block = saveState (source);
    // A length far past the data, stored little-endian as the header expects whatever the host's
    // byte order.
    const auto huge = juce::ByteOrder::swapIfBigEndian ((juce::uint32) 0x7fffffff);
    std::memcpy (static_cast<char*> (block.getData()) + 4, &huge, 4);

    AurivoxAudioProcessor target;
    target.setStateInformation (block.getData(), (int) block.getSize());
    // The restore still reads the XML that is actually there.
    EXPECT_EQ (target.parameters.getHiddenParameterValue (MODEL_ID).toString(), "5");
}

TEST (SavedState, LowerCaseRootTagIsAccepted)
{
    AurivoxAudioProcessor source;
    source.parameters.setHiddenParameterValue (MODEL_ID, 9);
    const auto good = saveState (source);
    const auto xml = juce::String::fromUTF8 (static_cast<const char*> (good.getData()) + 8, (int) good.getSize() - 9)
                         .replace ("AurivoxValueTree", "aurivoxvaluetree");

    AurivoxAudioProcessor target;
    const auto block = stateBlockFromXml (xml);
    target.setStateInformation (block.getData(), (int) block.getSize());

    EXPECT_EQ (target.parameters.getHiddenParameterValue (MODEL_ID).toString(), "9");
    // However the saved root is spelled, the restored tree takes the usual type name.
    EXPECT_EQ (target.parameters.state.getType().toString(), "AurivoxValueTree");
}

TEST (SavedState, TheLoudnessSwitchTravelsWithTheStateAndStatesFromBeforeItTurnItOn)
{
    AurivoxAudioProcessor source;
    source.parameters.setHiddenParameterValue (MODEL_ID, 9);
    // Switched on in a new processor.
    ASSERT_TRUE (source.getEngine().isNormalisingLoudness());
    // Setting the hidden value to "0" switches the engine off straight away.
    source.parameters.setHiddenParameterValue (NORMALISE_LOUDNESS, "0");
    EXPECT_FALSE (source.getEngine().isNormalisingLoudness());

    const auto switchedOff = saveState (source);
    {
        AurivoxAudioProcessor target;
        target.setStateInformation (switchedOff.getData(), (int) switchedOff.getSize());
        EXPECT_EQ (target.parameters.getHiddenParameterValue (NORMALISE_LOUDNESS).toString(), "0");
        EXPECT_FALSE (target.getEngine().isNormalisingLoudness());
    }

    // A state saved before the switch existed has no child for it: it restores whole, switched on.
    auto xml = juce::parseXML (juce::String::fromUTF8 (static_cast<const char*> (switchedOff.getData()) + 8, (int) switchedOff.getSize() - 9));
    // Removes the child entirely, as in a state saved before the switch existed.
    xml->removeChildElement (xml->getChildByAttribute ("id", NORMALISE_LOUDNESS), true);
    const auto older = stateBlockFromXml (xml->toString (juce::XmlElement::TextFormat().singleLine()));

    AurivoxAudioProcessor target;
    // Switched off first, so only the restore itself can turn it back on.
    target.parameters.setHiddenParameterValue (NORMALISE_LOUDNESS, "0");
    target.setStateInformation (older.getData(), (int) older.getSize());
    EXPECT_EQ (target.parameters.getHiddenParameterValue (MODEL_ID).toString(), "9");
    EXPECT_TRUE (target.getEngine().isNormalisingLoudness());
    // The missing child is added back, bringing the tree to its usual 17.
    EXPECT_EQ (target.parameters.state.getNumChildren(), 17);

    // The page may set it again afterwards, so the child is back in the tree.
    EXPECT_TRUE (target.parameters.state.getChildWithProperty ("id", NORMALISE_LOUDNESS).isValid());
}

TEST (SavedState, RestoreSchedulesOneLoadWithoutDefaults)
{
    AurivoxAudioProcessor source;
    const auto block = saveState (source);

    AurivoxAudioProcessor target;
    // The pool is held before the restore, so any job it schedules stays waiting to be counted.
    HeldUpdatePool held (target);

    target.setStateInformation (block.getData(), (int) block.getSize());

    const auto jobs = held.waitingJobs();
    ASSERT_EQ (jobs.size(), 1u);
    // A restore loads the saved model without applying the model's defaults over the restored
    // values.
    EXPECT_FALSE (jobs[0]->appliesModelDefaults());
}

TEST (EngineScheduling, WhichTreeChangesScheduleAModelLoad)
{
    struct Case
    {
        const char* name;
        std::function<void (ParameterManager&)> change;
        int jobs;
        bool applyDefaults;
    };

    // Only a change to model_path, its value or any other property, or a HOST_SETSTATE_REQUEST
    // message on the root or a child schedules a job, always with defaults applied.
    const Case cases[] {
        { "another hidden value", [] (auto& p) { p.setHiddenParameterValue (PRESET_ID, 3); }, 0, false },
        { "a parameter", [] (auto& p) { p.state.getChildWithProperty ("id", P1).setProperty ("value", 0.1f, nullptr); }, 0, false },
        { "model_path value", [] (auto& p) { p.setHiddenParameterValue (MODEL_PATH, "a.pt"); }, 1, true },
        { "other property of model_path", [] (auto& p) { p.state.getChildWithProperty ("id", MODEL_PATH).setProperty ("extra", 1, nullptr); }, 1, true },
        { "request on the root", [] (auto& p) { p.state.sendPropertyChangeMessage (HOST_SETSTATE_REQUEST); }, 1, true },
        { "request on a child", [] (auto& p) { p.state.getChild (3).sendPropertyChangeMessage (HOST_SETSTATE_REQUEST); }, 1, true },
    };

    for (const auto& c : cases)
    {
        AurivoxAudioProcessor processor;
        HeldUpdatePool held (processor);
        // The change runs on this thread while the pool is held, so each job it schedules can be
        // counted.
        c.change (processor.parameters);

        const auto jobs = held.waitingJobs();
        ASSERT_EQ ((int) jobs.size(), c.jobs) << c.name;
        if (c.jobs > 0)
        {
            EXPECT_EQ (jobs[0]->appliesModelDefaults(), c.applyDefaults) << c.name;
        }
    }
}

TEST (EngineScheduling, ThreeQuickChangesLeaveOnlyTheLastWaiting)
{
    AurivoxAudioProcessor processor;
    HeldUpdatePool held (processor);

    // Three paths set while the pool is held.
    for (auto* name : { "first.pt", "second.pt", "third.pt" })
        processor.parameters.setHiddenParameterValue (MODEL_PATH, name);

    const auto jobs = held.waitingJobs();
    ASSERT_EQ (jobs.size(), 1u);
    // Only the last change is left waiting, with its path resolved under the models folder.
    EXPECT_TRUE (juce::String (jobs[0]->getModelPath()).endsWith ("/models/third.pt"));
    EXPECT_TRUE (jobs[0]->appliesModelDefaults());
}

TEST (SavedState, AHiddenWritePostedBeforeARestoreDoesNotLandOnIt)
{
    AurivoxAudioProcessor source;
    source.parameters.setHiddenParameterValue (MODEL_METADATA, "restored");
    const auto block = saveState (source);

    // The engine-update job's writes are carried over to the message thread; one posted just
    // before a restore must not overwrite what the restore brought.
    AurivoxAudioProcessor processor;
    auto writeFromAnotherThread = [&] (const char* text) {
        // Joined at once, so the write has been posted before the next line runs.
        std::thread ([&] { processor.parameters.setHiddenParameterValue (MODEL_METADATA, text); }).join();
    };

    // A write posted before the restore has not yet been delivered to the tree.
    writeFromAnotherThread ("stale");
    processor.setStateInformation (block.getData(), (int) block.getSize());
    // Delivers the stale write only after the restore; the restore's value must stand.
    deliverPostedMessages();
    EXPECT_EQ (processor.parameters.getHiddenParameterValue (MODEL_METADATA).toString(), "restored");

    // A write posted after the restore arrives as usual.
    writeFromAnotherThread ("after the restore");
    deliverPostedMessages();
    EXPECT_EQ (processor.parameters.getHiddenParameterValue (MODEL_METADATA).toString(), "after the restore");
}
