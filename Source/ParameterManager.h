#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

/**
    The one store of all settings: JUCE's value-tree state with the eight automatable
    parameters, plus hidden values ("PARAMX"/"PARAMP" children with "id" and "value") that
    the host never sees but that are saved, mirrored to the page and watched by the processor.

    Hidden values are asked for from the message thread and from the engine-update job's
    thread; a write asked for on another thread than the message thread is posted to it and
    made there, in order (setHiddenParameterValue). The accessors serialise through
    hiddenParameterLock. The audio thread never touches the tree.
*/
class ParameterManager : public juce::AudioProcessorValueTreeState
{
public:
    ParameterManager (juce::AudioProcessor& processorToConnectTo, juce::UndoManager* undoManagerToUse);
    ~ParameterManager() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    /** Appends a hidden child unless one with this id exists; typeIndex picks "PARAMX" (0) or "PARAMP" (1). */
    void addHiddenParameter (const juce::String& id, const juce::var& defaultValue, int typeIndex);

    /** Sets an existing hidden child's value; an unknown id is ignored.

        The tree belongs to the message thread (the page, the mirror, the editor and state
        restores all use it there). Called on another thread (the engine-update job), the write
        is carried over to the message thread, in order, and its listeners run there; with no
        message loop at all it is made at once on the calling thread. */
    void setHiddenParameterValue (const juce::String& id, const juce::var& value);

    /** Replaces the whole state with a restored one. Hidden-value writes posted from other
        threads before this call and not yet made are dropped: they describe the state that the
        restore has just replaced, and would otherwise land on top of the restored values. */
    void restoreState (const juce::ValueTree& restored);

    /** A hidden child's value; reading an unknown id creates it as an empty "PARAMX" child. */
    juce::var getHiddenParameterValue (const juce::String& id);

private:
    void writeHiddenValue (const juce::String& id, const juce::var& value);

    juce::CriticalSection hiddenParameterLock;

    /** Counts restores, so a write posted before one can tell that it came too late. */
    std::atomic<int> restoreCount { 0 };

    /** Lets writes posted to the message thread find out that this object is gone. */
    std::shared_ptr<ParameterManager*> self = std::make_shared<ParameterManager*> (this);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ParameterManager)
};

/** Node types of hidden children, indexed by addHiddenParameter's typeIndex. */
extern const juce::Identifier HIDDEN_PARAMETER_TYPES[2];
