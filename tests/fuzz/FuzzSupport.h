#pragma once

#include "PluginProcessor.h"

#include <cstddef>
#include <cstdint>

/**
    What the fuzz targets share: a throw-away HOME, JUCE's message thread on the fuzzing
    thread, an orderly shutdown when libFuzzer exits, and the checks that every target makes
    on the processor's state tree after an input.
*/
namespace fuzzing
{
    /** Call first in LLVMFuzzerInitialize: moves the process into a temporary HOME and
        XDG_CONFIG_HOME (re-executing it once), then starts JUCE with this thread as the
        message thread. */
    void initialise (int* argc, char*** argv);

    /** Call last in LLVMFuzzerInitialize, once the target's objects exist: at libFuzzer's exit,
        `shutdown` destroys them (stopping their threads) and the sandbox is removed.

        Registered after the objects' own statics, so it runs before those are destroyed. JUCE
        itself is left running: its shutdown walks a static list that exit has already taken down. */
    void shutDownAtExit (void (*shutdown)());

    /** Waits until the processor's engine-update job is done and runs what it posted to the message thread. */
    void settle (AurivoxAudioProcessor& processor);

    /** Reports a broken invariant the way libFuzzer reports a crash, keeping the input. */
    [[noreturn]] void fail (const juce::String& what);

    /** The tree keeps its 17 children: the 8 parameters as "PARAM" and the 9 hidden values, each id once;
        every text in it is valid UTF-8; every parameter's value is finite and inside its range. */
    void checkStateTree (AurivoxAudioProcessor& processor);

    /** Nothing was created outside the data folder since initialise (the sandbox's HOME and the folders above the data folder). */
    void checkNothingOutsideDataFolder();

    /** The input as text, read up to its first NUL as the browser and JUCE's parsers would get it;
        empty when it is not valid UTF-8, which no browser delivers. */
    juce::String textFrom (const uint8_t* data, size_t size);
}
