/*
 * Each block failure adds to the count; block and preparation failures offer their text to a
 * FirstText, which keeps only the first. A FirstText claims its slot by moving state from 0 to 1,
 * writes the text, then publishes 2; readers see the text only at 2.
 */
#include "ModelFailureLog.h"

void ModelFailureLog::FirstText::offer (const juce::String& newText)
{
    auto expected = 0;
    // A thread that loses this race drops its text, so a later failure never replaces the first.
    if (state.compare_exchange_strong (expected, 1, std::memory_order_acquire))
    {
        text = newText;
        state.store (2, std::memory_order_release);
    }
}

juce::String ModelFailureLog::FirstText::get() const
{
    // At state 1 the text is still being written, so empty is returned.
    return state.load (std::memory_order_acquire) == 2 ? text : juce::String();
}

void ModelFailureLog::blockFailed (const juce::String& details)
{
    failedBlocks.fetch_add (1, std::memory_order_relaxed);
    firstBlockFailure.offer (details);
}

void ModelFailureLog::preparationFailed (const juce::String& details)
{
    firstPreparationFailure.offer (details);
}

juce::String ModelFailureLog::getFirstBlockFailure() const
{
    return firstBlockFailure.get();
}

juce::String ModelFailureLog::getFirstPreparationFailure() const
{
    return firstPreparationFailure.get();
}
