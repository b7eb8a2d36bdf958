#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

/** What the command line of aurivox-render asks for. */
struct RenderOptions
{
    juce::String model;            // a path, or a name inside the models folder
    juce::File input, output;
    bool live = false;             // false: the non-real-time path, as a DAW's bounce
    int blockSize = 512;
    std::vector<std::pair<juce::String, float>> settings;   // --set ID=VALUE, in each parameter's units
    std::optional<juce::File> stateToRestore, stateToSave;
    bool compensate = false;
    bool json = false;
    bool quiet = false;

    /** Parses argv; on failure returns nullopt and fills `error` with one line. */
    static std::optional<RenderOptions> parse (const juce::StringArray& arguments, juce::String& error);

    static juce::String usage();
};
