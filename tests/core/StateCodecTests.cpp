/*
 * Tests StateCodec's encode and decode against a ParameterManager on a stub processor, with a
 * StateValidator between the two. decode takes raw bytes and the current tree and returns an
 * optional tree, which is empty when the block is refused. The cases cover a round trip, refusal
 * of damaged, deeply nested, re-rooted or incomplete blocks, and a model path leading out of the
 * models folder coming back as empty text.
 */
#include "ParameterManager.h"
#include "StateCodec.h"
#include "StubProcessor.h"

#include <gtest/gtest.h>

using testing_support::StubProcessor;

namespace
{
    struct Codec
    {
        Codec()
        {
            // Registers the two hidden text values the other tests read and write; the refusal
            // case with id p9 relies on the tree's children being known by id.
            parameters.addHiddenParameter ("model_path", juce::String(), 0);
            parameters.addHiddenParameter ("model_metadata", juce::String(), 1);
        }

        /** A block as the host stores it, around any text. */
        static juce::MemoryBlock block (const juce::String& text)
        {
            // Layout: a 4-byte magic, a 4-byte length counting the trailing zero, the UTF-8 text,
            // then the zero. For "ab" that is length 3 in an 11-byte block.
            juce::MemoryBlock b;
            // With false, the stream writes the block from its start instead of appending to what
            // it already holds.
            juce::MemoryOutputStream out (b, false);
            out.writeInt (0x21324356);   // "VC2!"
            out.writeInt ((int) text.getNumBytesAsUTF8() + 1);
            out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
            out.writeByte (0);
            return b;
        }

        // Each member is built from the one declared above it, so this order must be kept.
        StubProcessor processor;
        ParameterManager parameters { processor, nullptr };
        StateValidator validator { parameters };
        StateCodec codec { validator };
    };
}

TEST (StateCodec, WhatItWritesItReadsBack)
{
    Codec c;
    // Set in normalised units, so the round trip has a value other than the default to carry.
    c.parameters.getParameter ("p2")->setValueNotifyingHost (0.25f);
    c.parameters.setHiddenParameterValue ("model_path", "amps/Box.pt");

    const auto saved = StateCodec::encode (c.parameters.copyState());
    // Decoded against the same tree that produced it, so every child it expects is present.
    const auto restored = c.codec.decode (saved.getData(), (int) saved.getSize(), c.parameters.state);

    ASSERT_TRUE (restored.has_value());
    EXPECT_TRUE (restored->isEquivalentTo (c.parameters.copyState()));
}

TEST (StateCodec, RefusesBlocksThatAreDamagedHostileOrOfAnotherShape)
{
    Codec c;
    const auto good = c.parameters.copyState().toXmlString (juce::XmlElement::TextFormat().singleLine());

    struct Case
    {
        const char* name;
        juce::MemoryBlock block;
    };
    juce::MemoryBlock damaged = Codec::block (good);
    // Offset 12 is the fifth byte of the text after the 8-byte header; 0xff never occurs in valid
    // UTF-8.
    static_cast<char*> (damaged.getData())[12] = (char) 0xff;   // inside the text: not UTF-8 any more

    juce::String nested;
    // Ten thousand opening tags with no closing ones, far past the nesting a flat state has.
    for (int i = 0; i < 10000; ++i)
        nested << "<a>";

    const Case cases[] {
        { "empty", juce::MemoryBlock() },
        { "not a state block", juce::MemoryBlock ("hello", 5) },
        { "invalid UTF-8", damaged },
        { "nested ten thousand deep", Codec::block (nested) },
        { "another root", Codec::block (good.replace ("AurivoxValueTree", "Other")) },
        { "a child missing", Codec::block (good.replace ("id=\"p1\"", "id=\"p9\"")) },
    };

    for (const auto& k : cases)
        EXPECT_FALSE (c.codec.decode (k.block.getData(), (int) k.block.getSize(), c.parameters.state).has_value()) << k.name;
}

TEST (StateCodec, ValuesComeBackAsTheRulesAllow)
{
    Codec c;
    auto text = c.parameters.copyState().toXmlString (juce::XmlElement::TextFormat().singleLine());
    // The block stays well formed and is accepted; the test checks only that this value is
    // cleared.
    text = text.replace ("id=\"model_path\" value=\"\"", "id=\"model_path\" value=\"../../etc/passwd\"");

    const auto block = Codec::block (text);
    const auto restored = c.codec.decode (block.getData(), (int) block.getSize(), c.parameters.state);

    ASSERT_TRUE (restored.has_value());
    EXPECT_EQ (restored->getChildWithProperty ("id", "model_path").getProperty ("value").toString(), "")
        << "a path out of the models folder names no model";
}
