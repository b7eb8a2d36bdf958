#include "UpdateEngineJob.h"
#include "ModelEngine.h"
#include "PluginProcessor.h"
#include "SharedConstants.h"

#include <velmarin_browser_integration/velmarin_browser_integration.h>

UpdateEngineJob::UpdateEngineJob (AurivoxAudioProcessor* p, std::vector<Request> modelRequests)
    : juce::ThreadPoolJob ("UpdateEngineJob"),
      processor (p),
      requests (std::move (modelRequests))
{
    jassert (! requests.empty());
}

UpdateEngineJob::~UpdateEngineJob() = default;

juce::ThreadPoolJob::JobStatus UpdateEngineJob::runJob()
{
    if (shouldExit())
        return jobNeedsRunningAgain;

    auto fadedOut = false;
    auto settled = true;

    // An older request's model brings its defaults only if no newer request was a restore,
    // whose parameter values must stay.
    auto newerKeepValues = false;

    // Newest first: the first request that loads wins; older ones are what a replaced job left.
    for (auto request = requests.rbegin(); request != requests.rend(); ++request)
    {
        const auto applyDefaults = request->applyModelDefaults && ! newerKeepValues;
        newerKeepValues = newerKeepValues || ! request->applyModelDefaults;

        // Read before the fade: a file that cannot be loaded leaves the sound as it is.
        if (! readModelFile (*request))
            continue;

        // A TorchScript model tells its metadata only once loaded: the library remembers it by
        // the file's content, so that it shows for this file (and any copy) from then on. Hashed
        // here, while the old model still plays, not during the silence of the swap.
        loadedContentHash = request->relativePath.endsWithIgnoreCase (".pt")
                              ? velmarin::BrowserIntegration::ModelMetadataCache::contentHash (modelBytes.getData(), modelBytes.getSize())
                              : std::string();

        if (! fadedOut)
        {
            processor->getParameterManager().setHiddenParameterValue (IS_MODEL_LOADING, true);
            processor->getStreamFlags().fadeRequest = FadeRequest::fadeOut;
            waitForFadeOut();
            fadedOut = true;
        }

        // Once the processor is being destroyed, or a newer job replaces this one, a load that
        // has not begun is skipped; the newer job carries these requests on.
        if (shouldExit())
        {
            settled = false;
            break;
        }

        if (loadAndPrepare (*request, applyDefaults))
        {
            lastFailure.clear();
            break;
        }
    }

    // Nothing plays now: the page says why instead of showing the last model's details.
    if (lastFailure.isNotEmpty())
        processor->publishModelFailure (lastFailure);

    if (settled)
        processor->getModelRequests().settle (requests.back().serial);

    // prepareToPlay may have come while this job held the model: it left the preparation to us.
    processor->getModelConfigurator().prepareIfSettingsChanged();

    if (fadedOut)
    {
        processor->getParameterManager().setHiddenParameterValue (IS_MODEL_LOADING, false);
        processor->getStreamFlags().fadeRequest = FadeRequest::fadeIn;
    }

    return jobHasFinished;
}

bool UpdateEngineJob::readModelFile (const Request& request)
{
    using Outcome = velmarin::BrowserIntegration::ConfinedFolder::Outcome;

    if (request.relativePath.isEmpty())
        return false;

    const velmarin::BrowserIntegration::ConfinedFolder confined (request.folder);
    const auto outcome = confined.read (request.relativePath, maxModelFileBytes, modelBytes);

    // A missing file is an ordinary case (a state from another machine); the others are told.
    if (outcome == Outcome::refused || outcome == Outcome::notRegular)
        processor->getLogger().logMessage ("the model " + pathOf (request) + " is not a regular file inside its folder (links are not followed); nothing was loaded");
    else if (outcome == Outcome::tooLarge)
        processor->getLogger().logMessage ("the model " + pathOf (request) + " is larger than 1 GB; nothing was loaded");

    return outcome == Outcome::done;
}

void UpdateEngineJob::waitForFadeOut()
{
    // The fade itself takes 0.2 s of audio. Wait for that plus two blocks, so that block
    // scheduling jitter cannot cut the fade short and swap the model at an audible level;
    // with the audio stopped the job goes on after that time anyway.
    const auto& settings = processor->getModelSettings();
    const auto sampleRate = settings.preparedSampleRate.load();
    const auto blockSize = settings.modelBlockSize.load();
    const auto blockMs = sampleRate > 0.0 && blockSize > 0 ? 1000.0 * blockSize / sampleRate : 0.0;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 200.0 + 2.0 * blockMs;

    while (! processor->getStreamFlags().fadedOut && juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::Thread::sleep (1);
}

bool UpdateEngineJob::loadAndPrepare (const Request& request, bool applyDefaults)
{
    const auto load = [&] {
        std::string error;
        const auto loaded = processor->getEngine().load (modelBytes, pathOf (request).toStdString(), error);

        if (! loaded)
            loadedContentHash.clear();

        modelBytes.reset();
        processor->getLogger().logMessage (juce::String::fromUTF8 (error.c_str()));

        if (! loaded)
            lastFailure = juce::String::fromUTF8 (error.c_str()).fromLastOccurrenceOf ("\n", false, false);

        return loaded;
    };

    // A newer request (another model, or a restored state with its own parameter values) that
    // has superseded this one while it loaded wants neither this model's defaults nor its
    // metadata, and the newer job will not undo them.
    const auto afterPrepare = [&] {
        if (applyDefaults && ! shouldExit())
            applyDefaultsAndPublishMetadata();
    };

    return processor->getModelConfigurator().replaceModel (load, afterPrepare);
}

void UpdateEngineJob::applyDefaultsAndPublishMetadata()
{
    auto& engine = processor->getEngine();

    if (engine.readMetadata())
    {
        auto& parameters = processor->getParameterManager();

        for (size_t i = 0; i < automatableParameters.size(); ++i)
            if (auto* parameter = parameters.getParameter (automatableParameters[i].id))
                parameter->setValueNotifyingHost (engine.parameterDefaults[i].load());
    }

    // A model left behind inside a call has published why already.
    if (engine.loaded)
    {
        processor->getParameterManager().setHiddenParameterValue (MODEL_METADATA, engine.metadataJson);
        rememberInLibrary (engine.metadataJson);
    }
}

void UpdateEngineJob::rememberInLibrary (const juce::String& metadataJson)
{
    using velmarin::BrowserIntegration::ModelMetadataCache;
    using velmarin::BrowserIntegration::ModelSummary;

    if (loadedContentHash.empty())
        return;

    // The engine has checked the text against the page's limits before keeping it.
    const auto metadata = juce::JSON::parse (metadataJson);
    if (! metadata.isObject())
        return;

    const juce::ScopedLock lock (ModelMetadataCache::lock());
    ModelMetadataCache cache (ModelMetadataCache::fileInDataFolder (APP_DATA_FOLDER));
    cache.load();
    cache.rememberContent (loadedContentHash, ModelSummary::fromEngineMetadata (metadata));

    if (! cache.saveIfChanged())
        processor->getLogger().logMessage ("the model library's cache could not be written in " + APP_DATA_FOLDER.getFullPathName());
}
