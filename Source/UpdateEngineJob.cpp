#include "UpdateEngineJob.h"
#include "PluginProcessor.h"
#include "SharedConstants.h"

UpdateEngineJob::UpdateEngineJob (AurivoxAudioProcessor* p, std::string path, bool applyDefaults)
    : juce::ThreadPoolJob ("UpdateEngineJob"),
      processor (p),
      modelPath (std::move (path)),
      applyModelDefaults (applyDefaults)
{
}

UpdateEngineJob::~UpdateEngineJob() = default;

juce::ThreadPoolJob::JobStatus UpdateEngineJob::runJob()
{
    if (shouldExit())
        return jobNeedsRunningAgain;

    const auto file = juce::File (juce::String::fromUTF8 (modelPath.c_str()));
    const auto loadable = file.getFullPathName().isNotEmpty() && file.existsAsFile();

    if (loadable)
    {
        processor->getParameterManager().setHiddenParameterValue (IS_MODEL_LOADING, true);
        processor->fadeRequest = 1;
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
    processor->fadeRequest = 2;
    return jobHasFinished;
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
    const auto loaded = processor->engine->load (juce::File (juce::String::fromUTF8 (modelPath.c_str())).getFullPathName().toStdString(), error);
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
