#pragma once

#include <juce_core/juce_core.h>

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
    /** Loads `relativePath` below `folder` (an empty path loads nothing). The file is reached
        through a ConfinedFolder: no link or ".." leads out of `folder`. */
    UpdateEngineJob (AurivoxAudioProcessor* processor, juce::File folder, juce::String relativePath, bool applyModelDefaults);
    ~UpdateEngineJob() override;

    JobStatus runJob() override;

    /** The model's full path, for messages and tests. */
    juce::String getModelPath() const { return folder.getFullPathName() + "/" + relativePath; }

    /** Largest model file loaded; far beyond any model that runs in real time. */
    static constexpr juce::int64 maxModelFileBytes = (juce::int64) 1 << 30;
    bool appliesModelDefaults() const noexcept        { return applyModelDefaults; }

private:
    void waitForFadeOut();
    bool readModelFile();
    void loadAndPrepare();
    void applyDefaultsAndPublishMetadata();

    AurivoxAudioProcessor* processor;
    juce::File folder;
    juce::String relativePath;
    bool applyModelDefaults;
    juce::MemoryBlock modelBytes;   // the file as read, before the fade-out begins

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateEngineJob)
};
