#pragma once

#include <juce_core/juce_core.h>
#include <string>

class AurivoxAudioProcessor;

/**
    Brings a new model file into service while audio keeps running: fades the output out,
    loads and prepares the model, optionally applies its default parameter values and
    publishes its metadata, then fades back in. Runs on the processor's one-thread
    updatePool; the audio thread never waits for it, the two meet only through atomics.
*/
class UpdateEngineJob : public juce::ThreadPoolJob
{
public:
    UpdateEngineJob (AurivoxAudioProcessor* processor, std::string modelPath, bool applyModelDefaults);
    ~UpdateEngineJob() override;

    JobStatus runJob() override;

    const std::string& getModelPath() const noexcept { return modelPath; }
    bool appliesModelDefaults() const noexcept        { return applyModelDefaults; }

private:
    void waitForFadeOut();
    void loadAndPrepare();
    void applyDefaultsAndPublishMetadata();

    AurivoxAudioProcessor* processor;
    std::string modelPath;
    bool applyModelDefaults;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateEngineJob)
};
