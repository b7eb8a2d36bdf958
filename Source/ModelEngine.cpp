#include "ModelEngine.h"
#include "TensorMemoryCache.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <ATen/Parallel.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

namespace
{
    std::atomic<bool> alertsEnabled { true };

    /** LibTorch 1.13's importer keeps process-wide state that it fills without a lock: with two
        instances loading at once, as a host opening a session does, ThreadSanitizer sees one
        load read (through std::string::compare) a string that the other load had just made
        inside libtorch_cpu. Loads take turns through this lock. Only the engine-update jobs and
        the tools load models; the audio thread and the inference job never take it. */
    std::mutex& modelImportMutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    /** Runs a model call; a LibTorch error or any other exception becomes `failureText` + details. */
    template <typename Call>
    juce::String describeFailure (const char* failureText, Call&& call)
    {
        try
        {
            call();
            return {};
        }
        catch (const c10::Error& e)
        {
            return juce::String (failureText) + e.what() + "\n" + e.msg();
        }
        catch (const std::exception& e)
        {
            return juce::String (failureText) + e.what();
        }
        catch (...)
        {
            return juce::String (failureText) + "unknown exception";
        }
    }

    /** A delay method's result; a failure or a non-integer result counts as no delay. */
    template <typename Call>
    int delayOrZero (Call&& call)
    {
        try
        {
            return (int) std::clamp<int64_t> (call().toInt(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        }
        catch (...)
        {
            return 0;
        }
    }

    std::optional<float> finiteFloat (const juce::var& value)
    {
        const auto number = (double) value;
        // A double beyond float's range would turn into infinity (or worse) as a float.
        if (! std::isfinite (number) || std::abs (number) > (double) std::numeric_limits<float>::max())
            return std::nullopt;
        return (float) number;
    }
}

//==============================================================================
ModelEngine::ModelEngine()
{
    applyProcessWideSettings();
}

ModelEngine::~ModelEngine()
{
    {
        const auto released = std::move (module);
    }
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
bool ModelEngine::load (const std::string& path, std::string& error)
{
    std::ifstream stream (std::filesystem::u8path (path), std::ios::in | std::ios::binary);
    return load (stream, path, error);
}

bool ModelEngine::load (const juce::MemoryBlock& bytes, const std::string& name, std::string& error)
{
    std::istringstream stream (std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()),
                               std::ios::in | std::ios::binary);
    return load (stream, name, error);
}

bool ModelEngine::load (std::istream& stream, const std::string& path, std::string& error)
{
    loaded = false;
    preparedBlockSize = 0;

    const auto failure = [&] (const std::string& details) {
        error = "error loading the model\n" + path + "\n" + details;
        lastLoadError = error;
        showLoadFailureAlert (error);
        return false;
    };

    try
    {
        if (! stream.good())
            throw std::runtime_error ("the file cannot be opened");

        const std::lock_guard<std::mutex> importing (modelImportMutex());
        module = torch::jit::load (stream, c10::nullopt);
        releaseCachedTensorMemory();   // the replaced module's weights
        module.eval();
        lastLoadError.clear();
        loaded = true;
        ++loadGeneration;
    }
    catch (const c10::Error& e)
    {
        return failure (std::string (e.what()) + "\n" + e.msg());
    }
    catch (const std::exception& e)
    {
        // A corrupt archive can surface as a plain std::exception rather than a c10::Error.
        return failure (e.what());
    }

    try
    {
        c10::InferenceMode guard;
        (void) module.get_methods();
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << "\n"
                  << "error getting methods of the model\n";
        return false;
    }

    return true;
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
c10::IValue ModelEngine::callMethod (const char* name, std::vector<c10::IValue> arguments)
{
    return module.get_method (name) (std::move (arguments), {});
}

c10::IValue ModelEngine::forward (const std::vector<c10::IValue>& inputs)
{
    // A copy of the list shares the tensors' storage, not their data.
    return callMethod ("forward_bt", inputs);
}

juce::String ModelEngine::reset()
{
    c10::InferenceMode guard;

    if (! loaded)
        return {};

    return describeFailure ("error resetting the model\n", [this] { callMethod ("reset", {}); });
}

juce::String ModelEngine::setDawSampleRateAndBufferSize (int sampleRate, int blockSize)
{
    c10::InferenceMode guard;

    if (! loaded)
        return {};

    const auto error = describeFailure ("error setting sr and buffer size of the model\n", [&] {
        (void) callMethod ("set_daw_sample_rate_and_buffer_size", { c10::IValue (sampleRate), c10::IValue (blockSize) }).toInt();
    });

    preparedBlockSize = error.isEmpty() ? blockSize : 0;
    return error;
}

int ModelEngine::calcBufferingDelaySamples()
{
    c10::InferenceMode guard;

    if (! loaded)
        return 0;

    return delayOrZero ([this] { return callMethod ("calc_buffering_delay_samples", {}); });
}

int ModelEngine::calcModelDelaySamples()
{
    c10::InferenceMode guard;

    if (! loaded)
        return 0;

    return delayOrZero ([this] { return callMethod ("calc_model_delay_samples", {}); });
}

juce::String ModelEngine::warmUp (int count, int blockSize)
{
    c10::InferenceMode guard;

    if (! loaded)
        return {};

    const std::vector<c10::IValue> inputs { at::zeros ({ 2, blockSize }), at::zeros ({ 4, blockSize }) };

    // The first failure ends the warm-up.
    return describeFailure ("error running the model warmup: \n", [&] {
        for (int i = 0; i < count; ++i)
        {
            auto result = forward (inputs);
            if (! result.isNone())
                (void) result.toTensor();
        }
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
    c10::InferenceMode guard;
    metadataJson = {};

    try
    {
        auto result = callMethod ("get_metadata_json", {});

        if (result.isString())
            metadataJson = textFromModel (result.toStringRef());
    }
    catch (const std::exception&)
    {
        return false;
    }

    std::atomic<float>* const targets[] { &p1Default, &p2Default, &p3Default, &p4Default,
                                          &dryDefault, &wetDefault, &inputGainDefault, &outputGainDefault };

    MetadataDefaults current;
    float* const fields[] { &current.p[0], &current.p[1], &current.p[2], &current.p[3],
                            &current.dry, &current.wet, &current.inputGain, &current.outputGain };

    for (size_t i = 0; i < std::size (targets); ++i)
        *fields[i] = targets[i]->load();

    current = parseMetadata (metadataJson, current);

    for (size_t i = 0; i < std::size (targets); ++i)
        targets[i]->exchange (*fields[i]);

    return true;
}

void ModelEngine::setStartingDefaults (const MetadataDefaults& defaults)
{
    p1Default = defaults.p[0];
    p2Default = defaults.p[1];
    p3Default = defaults.p[2];
    p4Default = defaults.p[3];
    dryDefault = defaults.dry;
    wetDefault = defaults.wet;
    inputGainDefault = defaults.inputGain;
    outputGainDefault = defaults.outputGain;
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
    const auto root = juce::JSON::parse (json);
    const auto parameters = root["aurivox_parameters"];

    for (int k = 0; k < 4; ++k)
    {
        const auto description = parameters[juce::Identifier ("p" + juce::String (k + 1))];
        const auto defaultValue = description["default_value"];
        const auto numValues = description["n_values"];

        if (defaultValue.isVoid())
        {
            defaults.p[k] = 0.0f;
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

        defaults.p[k] = *value;
    }

    const std::pair<const char*, float*> gainDefaults[] {
        { "dry_default_value", &defaults.dry },
        { "wet_default_value", &defaults.wet },
        { "input_gain_default_value", &defaults.inputGain },
        { "output_gain_default_value", &defaults.outputGain },
    };

    for (const auto& [key, target] : gainDefaults)
    {
        const auto value = root[key];

        // Only numbers written with a decimal point count; an integer spelling leaves the default.
        if (value.isDouble())
            if (auto number = finiteFloat (value))
                *target = *number;
    }

    return defaults;
}
