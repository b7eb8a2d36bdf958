#include "UpdateEngineJob.h"
#include "PluginProcessor.h"
#include "SharedConstants.h"

#include <velmarin_browser_integration/velmarin_browser_integration.h>

UpdateEngineJob::UpdateEngineJob (AurivoxAudioProcessor* p, juce::File modelFolder, juce::String path, bool applyDefaults)
    : juce::ThreadPoolJob ("UpdateEngineJob"),
      processor (p),
      folder (std::move (modelFolder)),
      relativePath (std::move (path)),
      applyModelDefaults (applyDefaults)
{
}

UpdateEngineJob::~UpdateEngineJob() = default;

juce::ThreadPoolJob::JobStatus UpdateEngineJob::runJob()
{
    if (shouldExit())
        return jobNeedsRunningAgain;

    // Read before the fade: a file that cannot be loaded leaves the sound as it is.
    const auto loadable = readModelFile();

    if (loadable)
    {
        processor->getParameterManager().setHiddenParameterValue (IS_MODEL_LOADING, true);
        processor->fadeRequest = AurivoxAudioProcessor::fadeOutRequest;
        waitForFadeOut();
    }

    // prepareToPlay reconfigures the model too; the two take turns. Holding the mutex also
    // keeps prepareToPlay from seeing `preparing` cleared under its feet by the last step.
    const std::lock_guard<std::mutex> reconfiguration (processor->getReconfigurationMutex());

    // Once the processor is being destroyed, a load that has not begun is skipped.
    if (loadable && ! shouldExit())
        loadAndPrepare();

    processor->getParameterManager().setHiddenParameterValue (IS_MODEL_LOADING, false);
    processor->reopenModel();
    processor->fadeRequest = AurivoxAudioProcessor::fadeInRequest;
    return jobHasFinished;
}

bool UpdateEngineJob::readModelFile()
{
    using Outcome = velmarin::BrowserIntegration::ConfinedFolder::Outcome;

    if (relativePath.isEmpty())
        return false;

    const velmarin::BrowserIntegration::ConfinedFolder confined (folder);
    const auto outcome = confined.read (relativePath, maxModelFileBytes, modelBytes);

    // A missing file is an ordinary case (a state from another machine); the others are told.
    if (outcome == Outcome::refused || outcome == Outcome::notRegular)
        processor->logger->logMessage ("the model " + getModelPath() + " is not a regular file inside its folder (links are not followed); nothing was loaded");
    else if (outcome == Outcome::tooLarge)
        processor->logger->logMessage ("the model " + getModelPath() + " is larger than 1 GB; nothing was loaded");

    return outcome == Outcome::done;
}

void UpdateEngineJob::waitForFadeOut()
{
    // The fade itself takes 0.2 s of audio. Wait for that plus two blocks, so that block
    // scheduling jitter cannot cut the fade short and swap the model at an audible level;
    // with the audio stopped the job goes on after that time anyway.
    const auto sampleRate = processor->preparedSampleRate.load();
    const auto blockSize = processor->preparedBlockSize.load();
    const auto blockMs = sampleRate > 0.0 && blockSize > 0 ? 1000.0 * blockSize / sampleRate : 0.0;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 200.0 + 2.0 * blockMs;

    while (! processor->fadedOut && juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::Thread::sleep (1);
}

void UpdateEngineJob::loadAndPrepare()
{
    // Silences the audio path and waits until no forward_bt is running on the old module.
    processor->closeModelForReconfiguration();

    std::string error;
    const auto loaded = processor->engine->load (modelBytes, getModelPath().toStdString(), error);
    modelBytes.reset();
    processor->logger->logMessage (juce::String::fromUTF8 (error.c_str()));

    if (! loaded)
        return;

    // Before the first prepareToPlay there is no rate or block size to prepare for;
    // prepareToPlay prepares the model then.
    const auto sampleRate = processor->preparedSampleRate.load();
    const auto blockSize = processor->preparedBlockSize.load();

    if (sampleRate > 0.0 && blockSize > 0)
        processor->prepareModel (sampleRate, blockSize);

    processor->finishModelPreparation();

    // A newer request (another model, or a restored state with its own parameter values) has
    // superseded this one while it loaded: this model's defaults and metadata are no longer
    // wanted, and the newer job will not undo them.
    if (applyModelDefaults && ! shouldExit())
        applyDefaultsAndPublishMetadata();
}

void UpdateEngineJob::applyDefaultsAndPublishMetadata()
{
    auto& engine = *processor->engine;

    if (engine.readMetadata())
    {
        auto& parameters = processor->getParameterManager();

        const std::pair<const juce::String&, float> defaults[] {
            { P1, engine.p1Default },
            { P2, engine.p2Default },
            { P3, engine.p3Default },
            { P4, engine.p4Default },
            { DRY_GAIN, engine.dryDefault },
            { WET_GAIN, engine.wetDefault },
            { INPUT_GAIN, engine.inputGainDefault },
            { OUTPUT_GAIN, engine.outputGainDefault },
        };

        for (const auto& [id, value] : defaults)
            if (auto* parameter = parameters.getParameter (id))
                parameter->setValueNotifyingHost (value);
    }

    processor->getParameterManager().setHiddenParameterValue (MODEL_METADATA, engine.metadataJson);
}
