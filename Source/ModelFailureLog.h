#pragma once

#include "ThreadRules.h"

#include <juce_core/juce_core.h>

#include <atomic>

/**
    What went wrong with the loaded model while audio ran, for the people and tools that
    need to know: counts of failed blocks and of output samples that were no finite number,
    the first failure's text, and a failure while preparing the model.

    Written by the threads that run the model (the inference job, the host's thread when
    rendering offline, the preparing threads); read by anyone. Counts are relaxed atomics;
    each text is written once, before a release flag, and read only after that flag.
*/
class ModelFailureLog
{
public:
    /** A block whose forward_bt raised or returned an unusable result. */
    void blockFailed (const juce::String& details);

    /** Output samples that were NaN or infinite and were silenced. Safe on the audio thread. */
    void nonFiniteSamples (int count) noexcept AURIVOX_AUDIO_THREAD { nonFinite.fetch_add (count, std::memory_order_relaxed); }

    /** The model refused its settings or failed its warm-up. */
    void preparationFailed (const juce::String& details);

    int getFailedBlocks() const noexcept { return failedBlocks.load (std::memory_order_relaxed); }
    int getNonFiniteSamples() const noexcept { return nonFinite.load (std::memory_order_relaxed); }

    /** The first failed block's text, or empty. */
    juce::String getFirstBlockFailure() const;

    /** The first preparation failure's text, or empty: its first line names the setting. */
    juce::String getFirstPreparationFailure() const;

    /** Whether failures are also written to stderr (rate-limited); the render tool reports them itself. */
    void setPrintsToStandardError (bool shouldPrint) noexcept { printing = shouldPrint; }
    bool printsToStandardError() const noexcept { return printing.load(); }

private:
    /** A text written once by whichever thread gets there first, then read-only. */
    struct FirstText
    {
        void offer (const juce::String& text);
        juce::String get() const;

        std::atomic<int> state { 0 };   // 0 empty, 1 being written, 2 written
        juce::String text;
    };

    std::atomic<int> failedBlocks { 0 }, nonFinite { 0 };
    std::atomic<bool> printing { true };
    FirstText firstBlockFailure, firstPreparationFailure;
};
