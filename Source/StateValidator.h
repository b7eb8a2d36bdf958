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

    /** Checked on a saved state's XML text before it is parsed: one root with one level of
        children, read as JUCE's XML reader reads tags (comments, CDATA sections and processing
        instructions skipped, a quote opening a value only after '='), and nothing a saved state never holds
        (text between elements, a DTD, entities other than the five named ones and character
        references). JUCE's reader recurses once per nested element, so a deeply nested state
        would exhaust the stack. Linear, no recursion. */
    static bool hasFlatShape (const char* utf8, size_t size);

    /** Whether a parsed state holds exactly the children of `current`: each id once, a parameter
        as "PARAM" and a hidden value as one of the hidden types, no attribute on the root and only
        "id" and "value" (each once, valid text) on a child; a value added in a later version
        (isAddedLater) may be missing. Linear in the number of attributes. */
    static bool hasTheChildrenOf (const juce::XmlElement& xml, const juce::ValueTree& current);

    /** Hidden values that states saved by earlier versions do not hold: normalise_loudness. */
    static bool isAddedLater (const juce::String& id);

    /** Puts every value of a restored tree right: parameters as numbers inside their range (a
        value that is no finite number restores as the parameter's default), a model_path that
        breaks its rule as empty (no model), model_metadata beyond the limits of a page message
        as empty (no metadata). */
    void normaliseRestoredState (juce::ValueTree& restored) const;

private:
    juce::AudioProcessorValueTreeState& parameters;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StateValidator)
};
