#pragma once

#include "ModelRequestQueue.h"

#include <AurivoxSharedLimits.h>

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

class AurivoxAudioProcessor;

/**
    Brings a new model file into service while audio keeps running: fades the output out,
    has the model replaced and prepared (ModelConfigurator::replaceModel), optionally applies
    its default parameter values and publishes its metadata, then fades back in. Runs on the
    processor's one-thread update pool; the audio thread never waits for it, the two meet only
    through the flags.

    A job carries the model requests that no job has finished yet, newest last: a request whose
    job was replaced before it loaded is not lost. The newest that loads is brought into
    service; when none does (a missing file, a file that is no model, an empty path), the model
    that plays stays as it is.
*/
class UpdateEngineJob : public juce::ThreadPoolJob
{
public:
    using Request = ModelRequest;

    /** Loads the newest request of `requests` that loads (newest last). Files are reached through
        a ConfinedFolder: no link or ".." leads out of a request's folder. */
    UpdateEngineJob (AurivoxAudioProcessor* processor, std::vector<Request> requests);
    ~UpdateEngineJob() override;

    JobStatus runJob() override;

    /** The newest request's full path, for messages and tests. */
    juce::String getModelPath() const { return pathOf (requests.back()); }
    bool appliesModelDefaults() const noexcept { return requests.back().applyModelDefaults; }

    /** Largest model file loaded; far beyond any model that runs in real time. */
    static constexpr juce::int64 maxModelFileBytes = (juce::int64) aurivox::shared::maxModelBytes;

private:
    static juce::String pathOf (const Request& request) { return request.folder.getFullPathName() + "/" + request.relativePath; }
    void waitForFadeOut();
    bool readModelFile (const Request& request);
    bool loadAndPrepare (const Request& request, bool applyDefaults);
    void applyDefaultsAndPublishMetadata();
    /** Records a loaded TorchScript model's metadata in the model library's cache. */
    void rememberInLibrary (const juce::String& metadataJson);

    AurivoxAudioProcessor* processor;
    std::vector<Request> requests;
    juce::MemoryBlock modelBytes;    // the file as read, before the fade-out begins
    juce::String lastFailure;        // why the last model tried did not load, while none has
    std::string loadedContentHash;   // the content hash of the .pt file that loaded last; empty for others

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateEngineJob)
};
