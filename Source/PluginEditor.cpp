#include "PluginEditor.h"
#include "PluginProcessor.h"

AurivoxAudioProcessorEditor::AurivoxAudioProcessorEditor (AurivoxAudioProcessor& owner, ParameterManager& manager)
    : AudioProcessorEditor (owner),
      parameterManager (manager),
      audioProcessor (owner)
{
    parameterManager.state.addListener (this);

    getConstrainer()->setMinimumSize (minimumWidth, minimumHeight);
    getConstrainer()->setFixedAspectRatio (aspectRatio);
    setSize (initialWidth, initialHeight);
    setResizable (true, true);
}

AurivoxAudioProcessorEditor::~AurivoxAudioProcessorEditor()
{
    parameterManager.state.removeListener (this);
}

void AurivoxAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff000000));
}

void AurivoxAudioProcessorEditor::resized()
{
}

void AurivoxAudioProcessorEditor::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&)
{
}

void AurivoxAudioProcessorEditor::valueTreeRedirected (juce::ValueTree&)
{
}
