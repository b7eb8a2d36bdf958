#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <velmarin_browser_integration/velmarin_browser_integration.h>

#include <optional>

/**
    The rules every value of the plug-in's state meets, whoever writes it: the page (through
    the bridge, which asks before each write), a saved state being restored, and a preset
    (which the page applies through the same functions). Parameters are finite and inside
    their range; model_path names a file below the models folder (the load then reaches it
    through a ConfinedFolder, so links cannot lead out either); texts are valid Unicode.

    Stateless apart from the parameters it reads ranges from: any thread may call it.
*/
class StateValidator : public velmarin::BrowserIntegration::ValueGuard
{
public:
    explicit StateValidator (juce::AudioProcessorValueTreeState& parameters);

    std::optional<double> acceptParameterFromPage (const juce::String& id, const juce::var& value) const override;

    /** The page may write model_id, preset_id and model_path; the other hidden values belong to the processor. */
    std::optional<juce::String> acceptHiddenValueFromPage (const juce::String& id, const juce::var& value) const override;

    /** A parameter's value from any writer, clamped into its range; nothing for an unknown id or
        a value that is no finite number (a text counts when it reads wholly as a number). */
    std::optional<double> acceptParameter (const juce::String& id, const juce::var& value) const;

    /** Whether `text` may be stored as model_path: empty (no model) or a relative path below the
        models folder with no ".." component, backslash or NUL. */
    static bool isModelPathText (const juce::String& text);

    /** Whether every character of `text` is a Unicode scalar value (no surrogate, nothing past U+10FFFF, no NUL). */
    static bool isValidText (const juce::String& text);

    /** Checked on a saved state's XML text before it is parsed: a root and one level of children,
        nothing deeper, and no DTD. JUCE's XML reader recurses once per nested element, so a
        deeply nested state would exhaust the stack. Linear, no recursion. */
    static bool hasFlatShape (const char* utf8, size_t size);

    /** Whether a parsed state holds exactly the children of `current`: each id once, a parameter
        as "PARAM" and a hidden value as one of the hidden types, each attribute once, valid text. */
    static bool hasTheChildrenOf (const juce::XmlElement& xml, const juce::ValueTree& current);

    /** Puts every value of a restored tree right: parameters as numbers inside their range (a
        value that is no finite number restores as the parameter's default), a model_path that
        breaks its rule as empty (no model). */
    void normaliseRestoredState (juce::ValueTree& restored) const;

private:
    juce::AudioProcessorValueTreeState& parameters;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StateValidator)
};
