#include "ModelEngine.h"
#include "NativeBackend.h"
#include "ResamplingBackend.h"
#include "TensorMemoryCache.h"
#include "TorchScriptBackend.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <velmarin_browser_integration/velmarin_browser_integration.h>

#include <ATen/Parallel.h>

#include <cmath>
#include <mutex>

namespace
{
    std::atomic<bool> alertsEnabled { true };

    std::optional<float> finiteFloat (const juce::var& value)
    {
        const auto number = (double) value;
        // A double beyond float's range would turn into infinity (or worse) as a float.
        if (! std::isfinite (number) || std::abs (number) > (double) std::numeric_limits<float>::max())
            return std::nullopt;
        return (float) number;
    }

    /** The model's JSON text, parsed only within a page message's limits (size and nesting):
        JUCE's parser is recursive. Anything else is no object. */
    juce::var parseWithinLimits (const juce::String& json)
    {
        const auto utf8 = json.toStdString();
        if (! velmarin::BrowserIntegration::MessageLimits::allows (utf8.data(), utf8.size()))
            return {};

        return juce::JSON::parse (json);
    }
}

//==============================================================================
ModelEngine::ModelEngine()
{
    applyProcessWideSettings();
}

ModelEngine::~ModelEngine()
{
    // A call left behind holds its own reference to the module; the rest is freed here.
    callThread.reset();
    std::atomic_store (&current, std::shared_ptr<ResamplingBackend>());
    releaseCachedTensorMemory();
}

void ModelEngine::releaseCachedTensorMemory()
{
    // A model's weights go to the tensor cache when its module is freed; sizes that will hardly
    // come again, so they go back to the system (the other instances' calls refill theirs once).
    if (auto* cache = TensorMemoryCache::getInstalled())
        cache->releaseCachedBlocks();
}

int ModelEngine::torchThreadsFor (const juce::String& setting)
{
    // One thread for each model call by default: a host runs many instances, each calling its
    // model on its own thread, so the cores are shared out between instances, not split inside
    // one call (whose small tensors rarely gain from it, while every extra thread competes with
    // the host's audio threads). AURIVOX_TORCH_THREADS asks for more, up to the cores there are.
    const auto requested = setting.trim().getIntValue();
    return requested >= 1 ? juce::jmin (requested, juce::SystemStats::getNumCpus()) : 1;
}

void ModelEngine::applyProcessWideSettings()
{
    static std::once_flag threadsSet;
    std::call_once (threadsSet, [] {
        const auto threads = torchThreadsFor (juce::SystemStats::getEnvironmentVariable ("AURIVOX_TORCH_THREADS", {}));
        at::set_num_threads (threads);

        // Model calls reuse the memory their tensors freed, instead of faulting fresh pages in.
        TensorMemoryCache::installForThisProcess();

        // Only possible before any inter-op work started in this process (a host may have
        // another user of LibTorch that got there first): then its setting stays.
        try
        {
            at::set_num_interop_threads (threads);
        }
        catch (const std::exception&)
        {}
    });

    c10::InferenceMode guard;
    torch::jit::getProfilingMode() = false;
    torch::jit::setGraphExecutorOptimize (true);
}

void ModelEngine::setAlertsEnabled (bool shouldShowAlerts) noexcept
{
    alertsEnabled = shouldShowAlerts;
}

//==============================================================================
bool ModelEngine::isNamFile (const juce::String& fileName)
{
    return fileName.endsWithIgnoreCase (".nam");
}

juce::String ModelEngine::getBackendName() const
{
    const auto backend = std::atomic_load (&current);
    return backend != nullptr ? juce::String (backend->getName()) : juce::String();
}

torch::jit::Module& ModelEngine::getModule()
{
    auto* torchScript = current != nullptr ? dynamic_cast<TorchScriptBackend*> (&current->getModel()) : nullptr;

    if (torchScript == nullptr)
        throw std::logic_error ("the loaded model is not a TorchScript model");

    return torchScript->getModule();
}

bool ModelEngine::load (const juce::MemoryBlock& bytes, const std::string& path, std::string& error)
{
    loaded = false;
    preparedBlockSize = 0;

    const auto failure = [&] (const std::string& details) {
        error = "error loading the model\n" + path + "\n" + details;
        lastLoadError = error;
        showLoadFailureAlert (error);
        return false;
    };

    if (bytes.isEmpty())
        return failure ("the file cannot be opened");

    std::string refusal;
    std::shared_ptr<ModelBackend> candidate;

    if (isNamFile (juce::String::fromUTF8 (path.c_str())))
        candidate = NativeBackend::load (bytes, juce::File::createFileWithoutCheckingPath (juce::String::fromUTF8 (path.c_str())).getFileName().toStdString(),
                                         normaliseLoudness, refusal);
    else
        candidate = TorchScriptBackend::load (bytes, refusal);

    if (candidate == nullptr)
        return failure (refusal);

    // Through std::atomic_store and atomic_load, not the model gate alone: a forward_bt left
    // behind took its reference without handing the gate back, so only these order it against
    // this replacement.
    std::atomic_store (&current, std::make_shared<ResamplingBackend> (std::move (candidate)));
    releaseCachedTensorMemory();   // the replaced module's weights
    lastLoadError.clear();
    loaded = true;

    // The rate the model was made for, which its first prepare needs: from its metadata, read
    // here whether or not its defaults will be applied (a restored state keeps its own values).
    using Text = std::optional<std::string>;
    const auto metadata = callBounded ("get_metadata_json", Text(), [] (ModelBackend& backend) { return backend.getMetadataJson(); });

    if (! loaded)   // the call never returned: the model was left behind
    {
        error = lastLoadError;
        return false;
    }

    const auto ownRate = metadata ? parseModelSampleRate (textFromModel (*metadata)) : RateDeclaration {};
    if (! ownRate.problem.isEmpty())
        juce::Logger::writeToLog (juce::String::fromUTF8 (path.c_str()) + ": " + ownRate.problem + "; the model plays at the session's rate");
    std::atomic_load (&current)->setModelSampleRate (ownRate.rate);

    ++loadGeneration;
    return true;
}

ModelEngine::RateDeclaration ModelEngine::parseModelSampleRate (const juce::String& json)
{
    const auto parsed = parseWithinLimits (json);
    const auto* object = parsed.getDynamicObject();

    if (object == nullptr || ! object->hasProperty ("sample_rate"))
        return {};

    const auto value = object->getProperty ("sample_rate");

    // An integer, as the kit writes it: "48000.0" or "48 kHz" is a mistake to point out, not
    // a rate to guess at.
    if (! (value.isInt() || value.isInt64()))
        return { 0, "its metadata's sample_rate is not an integer number of Hz" };

    const auto rate = (juce::int64) value;
    if (rate < minModelSampleRate || rate > maxModelSampleRate)
        return { 0, "its metadata's sample_rate " + juce::String (rate) + " is outside " + juce::String (minModelSampleRate)
                        + ".." + juce::String (maxModelSampleRate) + " Hz" };

    return { (int) rate, {} };
}

juce::String ModelEngine::withSessionRate (const juce::String& json, int sessionRate, bool resampled)
{
    auto parsed = parseWithinLimits (json);
    auto* object = parsed.getDynamicObject();

    if (object == nullptr)
        return json;

    object->setProperty ("aurivox_session_sample_rate", sessionRate);
    object->setProperty ("aurivox_resampled", resampled);
    return juce::JSON::toString (parsed, true);
}

bool ModelEngine::refreshSessionRateInMetadata()
{
    const auto backend = std::atomic_load (&current);

    if (! loaded || backend == nullptr || backend->getModelSampleRate() <= 0 || backend->getSessionSampleRate() <= 0
        || metadataJson.isEmpty())
        return false;

    const auto updated = withSessionRate (metadataJson, backend->getSessionSampleRate(), backend->isResampling());

    if (updated == metadataJson)
        return false;

    metadataJson = updated;
    return true;
}

int ModelEngine::getModelSampleRate() const
{
    const auto backend = std::atomic_load (&current);
    return backend != nullptr ? backend->getModelSampleRate() : 0;
}

bool ModelEngine::isResampling() const
{
    const auto backend = std::atomic_load (&current);
    return backend != nullptr && backend->isResampling();
}

void ModelEngine::showLoadFailureAlert (const std::string& message)
{
    // Headless tools and tests have no message loop or display to show a window on.
    if (! alertsEnabled || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    juce::MessageManager::callAsync ([text = juce::String (message)] {
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            return;

        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon,
                                                "Error: Model Loading Failed", text, "ok");
    });
}

//==============================================================================
namespace
{
    std::atomic<int> callTimeoutMs { 15000 };
}

void ModelEngine::setCallTimeout (std::chrono::milliseconds timeout) noexcept
{
    callTimeoutMs = (int) timeout.count();
}

std::chrono::milliseconds ModelEngine::getCallTimeout() noexcept
{
    return std::chrono::milliseconds (callTimeoutMs.load());
}

void ModelEngine::setStuckCallHandler (std::function<void (const juce::String&)> handler)
{
    onStuckCall = std::move (handler);
}

void ModelEngine::stopWaitingForCalls() noexcept
{
    givingUp = true;
}

template <typename Result, typename Body>
Result ModelEngine::callBounded (const char* method, Result fallback, Body&& body)
{
    if (! loaded)
        return fallback;

    if (callThread == nullptr)
        callThread = std::make_unique<ModelCallThread>();

    // The closure holds the backend and the result itself: when this thread stops waiting, the
    // call may go on, and nothing of this engine is touched when (if ever) it returns.
    auto result = std::make_shared<Result> (fallback);
    const auto outcome = callThread->run (
        [backend = std::atomic_load (&current), result, call = std::forward<Body> (body)] {
            c10::InferenceMode guard;
            *result = call (*backend);
        },
        getCallTimeout(),
        [this] { return givingUp.load(); });

    if (outcome == ModelCallThread::Outcome::returned)
        return *result;

    abandonStuckModel (method, outcome == ModelCallThread::Outcome::timedOut);
    return fallback;
}

void ModelEngine::abandonStuckModel (const char* method, bool timedOut)
{
    // The thread inside the call is left to it, with the backend it holds; the next model gets a
    // fresh thread. This engine's own backend stays as it is until the next load replaces it:
    // nothing calls it while `loaded` is false.
    callThread.reset();
    loaded = false;
    preparedBlockSize = 0;

    lastLoadError = describeStuckCall (method, timedOut).toStdString();

    if (onStuckCall != nullptr)
        onStuckCall (juce::String (lastLoadError));
}

void ModelEngine::leaveStuckModelBehind (const char* method)
{
    // Another thread's call (the inference job's forward_bt): that thread is lost, this engine's
    // own call thread is not, and may be in use by whoever prepares the model.
    loaded = false;

    if (onStuckCall != nullptr)
        onStuckCall (describeStuckCall (method, ! givingUp.load()));
}

juce::String ModelEngine::describeStuckCall (const char* method, bool timedOut) const
{
    const auto seconds = juce::String ((double) getCallTimeout().count() / 1000.0, 1);
    return timedOut ? "this model did not return from " + juce::String (method) + " within " + seconds + " s; it was stopped and left behind"
                    : "this model was still inside " + juce::String (method) + " when the plug-in closed; it was left behind";
}

c10::IValue ModelEngine::forward (const std::vector<c10::IValue>& inputs)
{
    // The caller's own reference to the backend: a model left behind inside this call keeps its
    // backend alive however the engine changes meanwhile.
    const auto backend = std::atomic_load (&current);

    if (backend == nullptr)
        throw std::logic_error ("no model is loaded");

    return backend->forward (inputs);
}

juce::String ModelEngine::reset()
{
    return callBounded ("reset", juce::String(), [] (ModelBackend& backend) { return backend.reset(); });
}

juce::String ModelEngine::setDawSampleRateAndBufferSize (int sampleRate, int blockSize)
{
    if (! loaded)
        return {};

    const auto stuckText = juce::String ("error setting sr and buffer size of the model\nthe model did not return");
    const auto error = callBounded ("set_daw_sample_rate_and_buffer_size", stuckText, [sampleRate, blockSize] (ModelBackend& backend) {
        return backend.setDawSampleRateAndBufferSize (sampleRate, blockSize);
    });

    preparedBlockSize = error.isEmpty() ? blockSize : 0;
    return error;
}

int ModelEngine::calcBufferingDelaySamples()
{
    return callBounded ("calc_buffering_delay_samples", 0, [] (ModelBackend& backend) { return backend.calcBufferingDelaySamples(); });
}

int ModelEngine::calcModelDelaySamples()
{
    return callBounded ("calc_model_delay_samples", 0, [] (ModelBackend& backend) { return backend.calcModelDelaySamples(); });
}

juce::String ModelEngine::warmUp (int count, int blockSize)
{
    if (! loaded)
        return {};

    return callBounded ("forward_bt", juce::String ("error running the model warmup: \nthe model did not return"), [count, blockSize] (ModelBackend& backend) {
        return backend.warmUp (count, blockSize);
    });
}

const char* ModelEngine::describeUnusableOutput (const at::Tensor& output)
{
    if (! output.defined())
        return "forward_bt returned an undefined tensor";
    if (output.dim() != 2)
        return "forward_bt returned a tensor that is not two-dimensional [2, M]";
    if (output.size (0) < 2)
        return "forward_bt returned fewer than two rows";
    if (output.scalar_type() != at::kFloat)
        return "forward_bt returned a tensor that is not float32";
    if (! output.device().is_cpu())
        return "forward_bt returned a tensor that is not on the CPU";
    // Each row is read through its own pointer: the rows must be contiguous, the whole need not
    // be (a column slice of a wider buffer, as after a padded convolution, is fine).
    if (output.size (1) > 1 && output.stride (1) != 1)
        return "forward_bt returned a tensor whose rows are not contiguous";
    return nullptr;
}

//==============================================================================
bool ModelEngine::readMetadata()
{
    metadataJson = {};

    // The model's text, or nothing when the call failed (raised, or never returned).
    using Text = std::optional<std::string>;
    const auto result = callBounded ("get_metadata_json", Text(), [] (ModelBackend& backend) { return backend.getMetadataJson(); });

    if (! result)
        return false;

    const auto& text = *result;

    // JUCE's JSON parser recurses once per nested array or object, on this thread and on
    // those of everyone the text is handed to (the page, the render tool): text beyond a
    // page message's limits is dropped before anyone parses it, as invalid UTF-8 is.
    if (velmarin::BrowserIntegration::MessageLimits::allows (text.data(), text.size()))
        metadataJson = textFromModel (text);
    else
        juce::Logger::writeToLog ("the model's metadata is too large or nests too deeply to be read (get_metadata_json returned "
                                  + juce::String ((juce::int64) text.size()) + " bytes); it is ignored and the defaults apply");

    MetadataDefaults defaults;
    for (size_t i = 0; i < defaults.size(); ++i)
        defaults[i] = parameterDefaults[i].load();

    defaults = parseMetadata (metadataJson, defaults);

    // A model made for a rate of its own: the page shows the session's beside it, and whether
    // the model's audio is converted.
    if (const auto backend = std::atomic_load (&current);
        backend != nullptr && backend->getModelSampleRate() > 0 && backend->getSessionSampleRate() > 0)
        metadataJson = withSessionRate (metadataJson, backend->getSessionSampleRate(), backend->isResampling());

    for (size_t i = 0; i < defaults.size(); ++i)
        parameterDefaults[i].store (defaults[i]);

    return true;
}

void ModelEngine::setStartingDefaults (const MetadataDefaults& defaults)
{
    for (size_t i = 0; i < defaults.size(); ++i)
        parameterDefaults[i].store (defaults[i]);
}

juce::String ModelEngine::textFromModel (const std::string& bytes)
{
    // JUCE's UTF-8 decoding runs past its buffers on invalid text, and a model file can hold any bytes.
    const auto size = (int) std::min (bytes.size(), (size_t) std::numeric_limits<int>::max());

    if (! juce::CharPointer_UTF8::isValidString (bytes.c_str(), size))
        return {};

    return juce::String::fromUTF8 (bytes.c_str(), size);
}

ModelEngine::MetadataDefaults ModelEngine::parseMetadata (const juce::String& json, MetadataDefaults defaults)
{
    // Any text may come here; text JUCE's recursive parser must not see reads as no metadata.
    const auto root = velmarin::BrowserIntegration::MessageLimits::allows (json.toRawUTF8(), json.getNumBytesAsUTF8())
                        ? juce::JSON::parse (json)
                        : juce::var();
    const auto parameters = root["aurivox_parameters"];

    for (size_t k = 0; k < automatableParameters.size(); ++k)
    {
        if (const auto* key = automatableParameters[k].metadataDefaultKey)
        {
            const auto value = root[key];

            // Only numbers written with a decimal point count; an integer spelling leaves the default.
            if (value.isDouble())
                if (auto number = finiteFloat (value))
                    defaults[k] = *number;

            continue;
        }

        const auto description = parameters[juce::Identifier (automatableParameters[k].id)];
        const auto defaultValue = description["default_value"];
        const auto numValues = description["n_values"];

        if (defaultValue.isVoid())
        {
            defaults[k] = 0.0f;
            continue;
        }

        auto value = finiteFloat (defaultValue);
        if (! value)
            continue;

        if (numValues.isInt() || numValues.isInt64())
        {
            const auto n = (double) (juce::int64) numValues;

            // Fewer than two values cannot be an index range: read the default as a 0..1 value.
            value = n >= 2.0 ? juce::jlimit (0.0f, 1.0f, (float) (*value / (n - 1.0)))
                             : juce::jlimit (0.0f, 1.0f, *value);
        }

        defaults[k] = *value;
    }

    return defaults;
}
