/*
 * Builds the plug-in's value-tree state: one float parameter per automatableParameters entry, plus
 * hidden "PARAMX"/"PARAMP" children that each hold an "id" and a "value". A hidden write made off
 * the message thread is posted there. The posted write is dropped if the manager is gone, or if
 * restoreState ran after it was posted, which it detects by comparing restoreCount snapshots.
 * writeHiddenValue and getHiddenParameterValue share hiddenParameterLock.
 */
#include "ParameterManager.h"
#include "AutomatableParameters.h"
#include "SharedConstants.h"

const juce::Identifier HIDDEN_PARAMETER_TYPES[2] { "PARAMX", "PARAMP" };

namespace
{
    const juce::Identifier idProperty { "id" };
    const juce::Identifier valueProperty { "value" };

    std::unique_ptr<juce::AudioParameterFloat> makeParameter (const juce::String& id, float min, float max, float defaultValue)
    {
        // Each parameter's display name is its id; values move in steps of 0.01 within the range.
        return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, id,
                                                            juce::NormalisableRange<float> (min, max, 0.01f), defaultValue,
                                                            juce::AudioParameterFloatAttributes {});
    }
}

ParameterManager::ParameterManager (juce::AudioProcessor& processorToConnectTo, juce::UndoManager* undoManagerToUse)
    : juce::AudioProcessorValueTreeState (processorToConnectTo, undoManagerToUse, "AurivoxValueTree", createParameterLayout())
{
}

ParameterManager::~ParameterManager() = default;

juce::AudioProcessorValueTreeState::ParameterLayout ParameterManager::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& parameter : automatableParameters)
        layout.add (makeParameter (parameter.id, parameter.minimum, parameter.maximum, parameter.defaultValue));
    return layout;
}

void ParameterManager::addHiddenParameter (const juce::String& id, const juce::var& defaultValue, int typeIndex)
{
    // The first child with this id keeps its value: a second call neither resets it nor adds a
    // duplicate.
    if (state.getChildWithProperty (idProperty, id).isValid())
        return;

    // Out-of-range indices are clamped, e.g. 5 gives "PARAMP" and -3 gives "PARAMX".
    juce::ValueTree child (HIDDEN_PARAMETER_TYPES[juce::jlimit (0, 1, typeIndex)]);
    child.setProperty (idProperty, id, nullptr);
    child.setProperty (valueProperty, defaultValue, nullptr);
    state.appendChild (child, nullptr);
}

void ParameterManager::setHiddenParameterValue (const juce::String& id, const juce::var& value)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    // With no message manager, or already on the message thread, the write is made at once.
    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
    {
        writeHiddenValue (id, value);
        return;
    }

    // Hand-over to the message thread: the weak handle is checked there, where this object
    // is also destroyed, so a write posted just before destruction is dropped safely; so is
    // one that a state restore has overtaken meanwhile.
    juce::MessageManager::callAsync ([weakSelf = std::weak_ptr<ParameterManager*> (self), id, value,
                                      postedAfterRestore = restoreCount.load()] {
        // The count taken at posting must still match: posted at 2, then a restore makes it 3, so
        // the write is skipped.
        if (auto strongSelf = weakSelf.lock())
            if ((*strongSelf)->restoreCount.load() == postedAfterRestore)
                (*strongSelf)->writeHiddenValue (id, value);
    });
}

void ParameterManager::restoreState (const juce::ValueTree& restored)
{
    // The count rises before the replace, so writes already posted see the restore once they run.
    ++restoreCount;
    replaceState (restored);
}

void ParameterManager::writeHiddenValue (const juce::String& id, const juce::var& value)
{
    const juce::ScopedLock lock (hiddenParameterLock);

    if (! state.isValid())
        return;

    auto child = state.getChildWithProperty (idProperty, id);

    if (child.isValid())
        child.setProperty (valueProperty, value, nullptr);
}

juce::var ParameterManager::getHiddenParameterValue (const juce::String& id)
{
    const juce::ScopedLock lock (hiddenParameterLock);

    auto child = state.getChildWithProperty (idProperty, id);

    if (! child.isValid())
    {
        // An unknown id gets a "PARAMX" child with an empty value, so the read returns an empty
        // var and later writes find the child.
        addHiddenParameter (id, {}, 0);
        child = state.getChildWithProperty (idProperty, id);
    }

    return child.getProperty (valueProperty);
}
