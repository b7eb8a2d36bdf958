/*
 * Checks the processor's parameter tree. A fresh tree holds seventeen typed children in a fixed
 * order, and each processor draws its own instance id. Hidden writes notify listeners only on a
 * real change. Reading a missing id creates it empty, and adding an existing id keeps the old
 * child. The tests then check the eight float parameters the host sees, with their ranges and
 * defaults.
 */
#include "ProcessorHarness.h"

using namespace testing_support;

namespace
{
    // One expected child: its type name, its id property and its value; a void value means the
    // value is not compared.
    struct ChildExpectation
    {
        const char* type;
        const char* id;
        juce::var value;
    };

    // Counts changes to the value property only, so writes to other properties do not add to
    // calls.
    struct PropertyCounter : juce::ValueTree::Listener
    {
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property) override
        {
            if (property == juce::Identifier ("value"))
                ++calls;
        }
        int calls = 0;
    };
}

TEST (ParameterManager, FreshTreeHoldsSeventeenChildrenInOrder)
{
    AurivoxAudioProcessor processor;
    const auto& state = processor.parameters.state;

    EXPECT_EQ (state.getType().toString(), "AurivoxValueTree");
    // The root holds no properties; all state is in its children.
    EXPECT_EQ (state.getNumProperties(), 0);
    ASSERT_EQ (state.getNumChildren(), 17);

    // The match is positional: entry i is compared with child i, so a reordering fails the test
    // even if every child exists.
    const ChildExpectation expected[] {
        { "PARAM", "dry_gain", 0.5 },
        { "PARAM", "input_gain", 0.0 },
        { "PARAM", "output_gain", 0.0 },
        { "PARAM", "p1", 0.5 },
        { "PARAM", "p2", 0.5 },
        { "PARAM", "p3", 0.5 },
        { "PARAM", "p4", 0.5 },
        { "PARAM", "wet_gain", 1.0 },
        { "PARAMP", "plugin_version", "1.6.1" },
        { "PARAMP", "sdk_version", "0.2.3" },
        { "PARAMX", "instance_id", {} },   // random, checked below
        { "PARAMX", "model_id", 0 },
        { "PARAMX", "preset_id", 0 },
        { "PARAMX", "model_path", "" },
        { "PARAMP", "is_model_loading", false },
        { "PARAMP", "model_metadata", "" },
        { "PARAMX", "normalise_loudness", "1" },
    };

    for (int i = 0; i < 17; ++i)
    {
        const auto child = state.getChild (i);
        SCOPED_TRACE (expected[i].id);
        EXPECT_EQ (child.getType().toString(), expected[i].type);
        EXPECT_EQ (child["id"].toString(), expected[i].id);

        // Kinds are compared as well, because juce::var equality can convert between kinds and
        // would let a string "1" match an int 1.
        if (! expected[i].value.isVoid())
        {
            EXPECT_TRUE (child["value"] == expected[i].value) << child["value"].toString();
            EXPECT_EQ (child["value"].isString(), expected[i].value.isString());
            EXPECT_EQ (child["value"].isBool(), expected[i].value.isBool());
        }
    }

    // Child 10 is instance_id; its value is random, so only its kind and sign are checked.
    const auto instanceId = state.getChild (10)["value"];
    EXPECT_TRUE (instanceId.isInt());
    EXPECT_GE ((int) instanceId, 0);
}

TEST (ParameterManager, EachInstanceDrawsItsOwnId)
{
    std::set<int> ids;
    for (int i = 0; i < 3; ++i)
    {
        AurivoxAudioProcessor processor;
        ids.insert ((int) processor.parameters.getHiddenParameterValue (INSTANCE_ID));
    }
    // A repeated id would leave fewer than three entries in the set.
    EXPECT_EQ (ids.size(), 3u);
}

TEST (ParameterManager, HiddenWritesNotifyOnlyOnChange)
{
    AurivoxAudioProcessor processor;
    auto& parameters = processor.parameters;
    PropertyCounter counter;
    parameters.state.addListener (&counter);

    // model_id starts at 0, so this write holds the same value and must not notify.
    parameters.setHiddenParameterValue (MODEL_ID, 0);   // same value
    EXPECT_EQ (counter.calls, 0);

    parameters.setHiddenParameterValue (MODEL_ID, 7);
    EXPECT_EQ (counter.calls, 1);
    EXPECT_EQ ((int) parameters.getHiddenParameterValue (MODEL_ID), 7);

    const auto before = parameters.state.createCopy();
    // An unknown id neither adds a child nor notifies, unlike reading one, as the next test shows.
    parameters.setHiddenParameterValue ("no_such_id", 3);   // ignored, nothing created
    EXPECT_TRUE (parameters.state.isEquivalentTo (before));
    EXPECT_EQ (counter.calls, 1);

    // The counter is destroyed before the processor that owns the tree, so it must be removed
    // first.
    parameters.state.removeListener (&counter);
}

TEST (ParameterManager, ReadingAMissingValueCreatesAnEmptyChild)
{
    AurivoxAudioProcessor processor;
    auto& parameters = processor.parameters;

    parameters.state.removeChild (parameters.state.getChildWithProperty ("id", MODEL_PATH), nullptr);
    // Removing model_path leaves 16 children, so the read below has to recreate it.
    ASSERT_EQ (parameters.state.getNumChildren(), 16);

    EXPECT_EQ (parameters.getHiddenParameterValue (MODEL_PATH).toString(), "");

    const auto child = parameters.state.getChildWithProperty ("id", MODEL_PATH);
    ASSERT_TRUE (child.isValid());
    EXPECT_EQ (child.getType().toString(), "PARAMX");
    // The recreated child is typed PARAMX but has no value property, which is why the read gives
    // an empty string.
    EXPECT_TRUE (child["value"].isVoid());
}

TEST (ParameterManager, AddingAnExistingIdKeepsTheChild)
{
    AurivoxAudioProcessor processor;
    // The second add for sdk_version has a different value, yet the first child's type and value
    // stay.
    processor.parameters.addHiddenParameter (SDK_VERSION, "9.9.9", 0);

    const auto child = processor.parameters.state.getChildWithProperty ("id", SDK_VERSION);
    EXPECT_EQ (child.getType().toString(), "PARAMP");
    EXPECT_EQ (child["value"].toString(), "0.2.3");
}

TEST (ParameterManager, HostSeesEightParametersWithTheirRanges)
{
    AurivoxAudioProcessor processor;
    const auto& hostParameters = processor.getParameters();
    ASSERT_EQ (hostParameters.size(), 8);

    struct Expected
    {
        const char* id;
        float min, max, defaultValue;
    };
    const Expected expected[] {
        { "p1", 0, 1, 0.5f },
        { "p2", 0, 1, 0.5f },
        { "p3", 0, 1, 0.5f },
        { "p4", 0, 1, 0.5f },
        { "wet_gain", 0, 1, 1.0f },
        { "dry_gain", 0, 1, 0.5f },
        { "output_gain", -30, 30, 0.0f },
        { "input_gain", -30, 30, 0.0f },
    };

    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE (expected[i].id);
        // The cast returns null for any other type, and the assertion then fails.
        auto* parameter = dynamic_cast<juce::AudioParameterFloat*> (hostParameters[i]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterID(), expected[i].id);
        // The display name is the id itself, asked for at up to 100 characters.
        EXPECT_EQ (parameter->getName (100), expected[i].id);
        EXPECT_EQ (parameter->getLabel(), "");
        EXPECT_FLOAT_EQ (parameter->range.start, expected[i].min);
        EXPECT_FLOAT_EQ (parameter->range.end, expected[i].max);
        // Interval 0.01 with skew 1 gives linear steps of a hundredth across each range.
        EXPECT_FLOAT_EQ (parameter->range.interval, 0.01f);
        EXPECT_FLOAT_EQ (parameter->range.skew, 1.0f);
        EXPECT_FLOAT_EQ (parameter->get(), expected[i].defaultValue);
        EXPECT_TRUE (parameter->isAutomatable());
    }
}
