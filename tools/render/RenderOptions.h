#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

/** What the command line of aurivox-render asks for. */
struct RenderOptions
{
    juce::String model;   // a path, or a name inside the models folder
    juce::File input, output;
    bool live = false;   // false: the non-real-time path, as a DAW's bounce
    int blockSize = 512;
    /** --set ID=VALUE as given: ID is a parameter id or one of the model's control names, VALUE a
        number in the parameter's units or one of a discrete control's labels; resolved once the
        model is loaded (Settings). */
    std::vector<std::pair<juce::String, juce::String>> settings;
    std::optional<juce::File> stateToRestore, stateToSave;
    bool compensate = false;
    bool applyModelDefaults = false;   // --defaults: with --state and --model, the model's defaults win
    bool install = false;              // --install: copy a model from elsewhere into the models folder
    bool json = false;
    bool quiet = false;

    /** Parses argv; on failure returns nullopt and fills `error` with one line. */
    static std::optional<RenderOptions> parse (const juce::StringArray& arguments, juce::String& error);

    static juce::String usage();

    /** Exit statuses, as the usage text documents them. */
    static constexpr int rendered = 0, failed = 1, usageError = 2, renderedButModelFailed = 3;
};
