#include "TorchScriptBackend.h"
#include "ModelArchive.h"
#include "ModelCodeInspector.h"

#include <limits>
#include <mutex>
#include <sstream>

namespace
{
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

    c10::IValue callMethodOf (torch::jit::Module& module, const char* name, std::vector<c10::IValue> arguments)
    {
        return module.get_method (name) (std::move (arguments), {});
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
}

//==============================================================================
std::unique_ptr<TorchScriptBackend> TorchScriptBackend::load (const juce::MemoryBlock& bytes, std::string& error)
{
    // A model is a program: nothing of it runs before its archive and its code are looked at.
    if (const auto refusal = ModelArchive::findRefusal (bytes.getData(), bytes.getSize(), ModelArchive::maxUnpackedBytes); ! refusal.empty())
    {
        error = "this model " + refusal + "; it was not loaded";
        return nullptr;
    }

    try
    {
        std::istringstream stream (std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()),
                                   std::ios::in | std::ios::binary);
        const std::lock_guard<std::mutex> importing (modelImportMutex());
        auto candidate = torch::jit::load (stream, c10::nullopt);

        if (const auto refusal = ModelCodeInspector::findRefusal (candidate); ! refusal.empty())
        {
            error = "this model " + refusal + "; it was not loaded";
            return nullptr;
        }

        (void) candidate.get_methods();
        candidate.eval();
        return std::unique_ptr<TorchScriptBackend> (new TorchScriptBackend (std::move (candidate)));
    }
    catch (const c10::Error& e)
    {
        error = std::string (e.what()) + "\n" + e.msg();
    }
    catch (const std::exception& e)
    {
        // A corrupt archive can surface as a plain std::exception rather than a c10::Error.
        error = e.what();
    }

    return nullptr;
}

TorchScriptBackend::TorchScriptBackend (torch::jit::Module loaded)
    : module (std::move (loaded))
{
}

c10::IValue TorchScriptBackend::forward (const std::vector<c10::IValue>& inputs)
{
    // A copy of the list shares the tensors' storage, not their data.
    return callMethodOf (module, "forward_bt", inputs);
}

juce::String TorchScriptBackend::reset()
{
    return describeFailure ("error resetting the model\n", [&] { callMethodOf (module, "reset", {}); });
}

juce::String TorchScriptBackend::setDawSampleRateAndBufferSize (int sampleRate, int blockSize)
{
    return describeFailure ("error setting sr and buffer size of the model\n", [&] {
        (void) callMethodOf (module, "set_daw_sample_rate_and_buffer_size", { c10::IValue (sampleRate), c10::IValue (blockSize) }).toInt();
    });
}

int TorchScriptBackend::calcBufferingDelaySamples()
{
    return delayOrZero ([&] { return callMethodOf (module, "calc_buffering_delay_samples", {}); });
}

int TorchScriptBackend::calcModelDelaySamples()
{
    return delayOrZero ([&] { return callMethodOf (module, "calc_model_delay_samples", {}); });
}

std::optional<std::string> TorchScriptBackend::getMetadataJson()
{
    try
    {
        auto value = callMethodOf (module, "get_metadata_json", {});
        return value.isString() ? value.toStringRef() : std::string();
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

juce::String TorchScriptBackend::warmUp (int count, int blockSize)
{
    const std::vector<c10::IValue> inputs { at::zeros ({ 2, blockSize }), at::zeros ({ 4, blockSize }) };

    // The first failure ends the warm-up.
    return describeFailure ("error running the model warmup: \n", [&] {
        for (int i = 0; i < count; ++i)
        {
            auto result = callMethodOf (module, "forward_bt", inputs);
            if (! result.isNone())
                (void) result.toTensor();
        }
    });
}
