#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class AurivoxAudioProcessor;
class ParameterManager;

/**
    The plug-in window: a black backdrop at a fixed 0.92 aspect ratio. Message thread only.
*/
class AurivoxAudioProcessorEditor : public juce::AudioProcessorEditor,
                                    public juce::ValueTree::Listener
{
public:
    AurivoxAudioProcessorEditor (AurivoxAudioProcessor&, ParameterManager&);
    ~AurivoxAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeRedirected (juce::ValueTree& tree) override;

    static constexpr int initialWidth = 690, initialHeight = 750;
    static constexpr int minimumWidth = 345, minimumHeight = 375;
    static constexpr double aspectRatio = 0.92;

private:
    ParameterManager& parameterManager;
    AurivoxAudioProcessor& audioProcessor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AurivoxAudioProcessorEditor)
};
