#pragma once

#include "StateValidator.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

/**
    The saved state as the host stores it: the parameter tree as XML in JUCE's binary wrapper
    ("VC2!", the text's length, the UTF-8 text). Writing is JUCE's own; reading is where outside
    input comes in, so nothing of a block is parsed before it has been checked: its text must
    be valid UTF-8 (JUCE's decoding reads past its buffers otherwise) and flat (JUCE's XML
    reader recurses once per nested element), and the parsed tree must hold exactly the
    children of the current one, each value then meeting the same rules as a write from the page.

    Stateless apart from the validator; the message thread calls it (or a host's restoring thread).
*/
class StateCodec
{
public:
    explicit StateCodec (const StateValidator& stateValidator) noexcept : validator (stateValidator) {}

    static juce::MemoryBlock encode (const juce::ValueTree& state);

    /** The tree a saved block restores, with the type of `current`; nothing for a block that
        is damaged, hostile or of another shape. */
    std::optional<juce::ValueTree> decode (const void* data, int sizeInBytes, const juce::ValueTree& current) const;

private:
    const StateValidator& validator;
};
