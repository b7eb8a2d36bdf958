#pragma once

#include <juce_core/juce_core.h>
#include <torch/script.h>

#include "AutomatableParameters.h"
#include "ModelBackend.h"
#include "ModelCallThread.h"
#include "ResamplingBackend.h"

#include <AurivoxSharedLimits.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

/**
    Holds the current effect model and wraps its methods. A model runs through one of two
    backends (ModelBackend): a TorchScript file through LibTorch (TorchScriptBackend), a .nam
    file through the plug-in's own engine (NativeBackend); load picks by the file's extension.
    Nothing outside the engine needs to know which.

    Loading, preparing and reading metadata are asked for by the engine-update job's thread (or
    the inference job, for a stream reset) while the processor keeps the others away from the
    model; forward_bt runs on the inference job or, when rendering offline, on the audio
    thread. Every call other than forward_bt runs on a ModelCallThread of the engine's own, and
    the caller waits for it at most getCallTimeout(): a model that does not return in time is
    left behind on that thread with its backend (marked not loaded, reported through the
    stuck-call handler), and the next model gets a fresh thread. Those calls run under
    c10::InferenceMode and never let an exception escape: failures come back as text (empty on
    success) or as 0. forward() is the exception: it throws whatever the model throws, and its
    caller (ModelRunner) turns that into a failed block.
*/
class ModelEngine
{
public:
    ModelEngine();

    /** Frees the module, and the memory its weights leave in the tensor cache. */
    ~ModelEngine();

    /** Loads a model from the bytes of its file, read beforehand. `name` (the file's path or
        name, UTF-8) is for messages and picks the backend: a name ending in .nam is a .nam file,
        any other a TorchScript file. On failure returns false and fills `error`, whose last line
        says why; the old model stays, idle. A TorchScript model whose archive or code is refused
        (ModelArchive, ModelCodeInspector) fails so before any of its code runs. */
    bool load (const juce::MemoryBlock& bytes, const std::string& name, std::string& error);

    /** Whether a file of this name is a .nam file, which the native engine plays. */
    static bool isNamFile (const juce::String& fileName);

    /** Which backend runs the loaded model ("native" or "torchscript"); "" before the first load. */
    juce::String getBackendName() const;

    /** The rate the loaded model was made for (its metadata's "sample_rate"); 0 when it declares
        none and plays at whatever rate the session runs. */
    int getModelSampleRate() const;

    /** Whether the last prepare found the session at another rate than the model's own: the
        model's audio is then converted to its rate and back (ResamplingBackend). */
    bool isResampling() const;

    /** The rates a model may declare, in Hz (shared with the model kit). */
    static constexpr int minModelSampleRate = aurivox::shared::minModelSampleRate;
    static constexpr int maxModelSampleRate = aurivox::shared::maxModelSampleRate;

    /** A model's own rate read from its metadata text: 0 for none, with the reason when the
        text gives one that cannot be used. Pure. */
    struct RateDeclaration
    {
        int rate = 0;
        juce::String problem;
    };
    static RateDeclaration parseModelSampleRate (const juce::String& json);

    /** Update thread, after a prepare: brings the session's rate in metadataJson up to date
        for a model made for a rate of its own. True when the text changed. */
    bool refreshSessionRateInMetadata();

    /** The metadata text with the session's rate and whether the model's audio is converted
        ("aurivox_session_sample_rate", "aurivox_resampled"); as it was when it is no object. */
    static juce::String withSessionRate (const juce::String& json, int sessionRate, bool resampled);

    /** Whether a .nam capture's output is brought to the common loudness its file allows (on by
        default). Any thread; the model's thread picks it up at its next block. */
    void setLoudnessNormalisation (bool shouldNormalise) noexcept { normaliseLoudness->store (shouldNormalise); }
    bool isNormalisingLoudness() const noexcept { return normaliseLoudness->load(); }

    /** Calls get_metadata_json, keeps its text and the eight defaults it gives. False only if the call failed. */
    bool readMetadata();

    /** The defaults a model's metadata gives, normalised, one per automatable parameter in the
        table's order (AutomatableParameters.h). */
    using MetadataDefaults = std::array<float, automatableParameters.size()>;

    /** The values the eight defaults hold until a model's metadata gives others: the processor
        passes its parameters' own defaults, so that a model whose metadata names no gains (or
        spells them as integers, which do not count) plays at unity, not muted. */
    void setStartingDefaults (const MetadataDefaults& defaults);

    /** Reads the defaults out of get_metadata_json's text. Pure, so it can take any text (a model's
        own, or a fuzzer's): entries that are missing or unusable leave `current`'s value, except an
        absent parameter default, which is 0. Every value it takes from the text is finite. */
    static MetadataDefaults parseMetadata (const juce::String& json, MetadataDefaults current);

    /** A text a model returned, as a String; empty when it is not valid UTF-8. */
    static juce::String textFromModel (const std::string& bytes);

    juce::String reset();
    juce::String setDawSampleRateAndBufferSize (int sampleRate, int blockSize);

    /** The block size the loaded model was last prepared for without an error; 0 before that
        (and after a load). Written by whoever prepares the model, which the processor's model
        gate keeps to one thread at a time. */
    int getPreparedBlockSize() const noexcept { return preparedBlockSize.load(); }
    int calcBufferingDelaySamples();
    int calcModelDelaySamples();
    juce::String warmUp (int count, int blockSize);

    /** Runs forward_bt with a fresh copy of the input list. Throws whatever the model throws. */
    c10::IValue forward (const std::vector<c10::IValue>& inputs);

    /** Null when a forward_bt result can be streamed as stereo output; otherwise what is wrong with it. */
    static const char* describeUnusableOutput (const at::Tensor& output);

    /** Sets the process-wide LibTorch options the runtime relies on (idempotent), among them
        LibTorch's intra-op and inter-op threads: see torchThreadsFor. */
    static void applyProcessWideSettings();

    /** The threads LibTorch may use per model call, from AURIVOX_TORCH_THREADS's value (empty:
        not set): 1 unless it asks for more, never more than the machine's cores. */
    static int torchThreadsFor (const juce::String& setting);

    /** Whether a failed load may pop up an alert window (off for headless tools and tests). */
    static void setAlertsEnabled (bool shouldShowAlerts) noexcept;

    /** The loaded TorchScript module, for tests and tools that call a model's own extra
        methods. Only while nothing else calls the model, and only for a TorchScript model. */
    torch::jit::Module& getModule();

    /** How long a caller waits for a model call other than forward_bt (default 15 s). */
    static void setCallTimeout (std::chrono::milliseconds timeout) noexcept;
    static std::chrono::milliseconds getCallTimeout() noexcept;

    /** Called (on the calling thread) with one line when a model call is left behind. */
    void setStuckCallHandler (std::function<void (const juce::String&)> handler);

    /** Ends any wait for a model call now and every later one at once, as if each had not
        returned: for a processor that is closing. Any thread. */
    void stopWaitingForCalls() noexcept;

    /** Another thread's call (forward_bt on the inference job) has not returned and that thread
        is left behind: the model is marked not loaded and the handler told. */
    void leaveStuckModelBehind (const char* method);

    /** What readMetadata last found, in the table's order: written by the update job, read
        when it applies them. */
    std::array<std::atomic<float>, automatableParameters.size()> parameterDefaults {};

    /** parameterDefaults' value for a parameter id of the table. */
    float parameterDefault (std::string_view id) const noexcept { return parameterDefaults[parameterIndex (id)].load(); }
    std::atomic<bool> loaded { false };

    /** Counts successful loads, so per-model reports (a bad result shape, say) are made once per model. */
    std::atomic<int> loadGeneration { 0 };

    juce::String metadataJson;

    /** The error text of the last failed load, empty after a successful one. Update thread writes;
        others read it only after the update job has finished. */
    std::string lastLoadError;

private:
    std::atomic<int> preparedBlockSize { 0 };

    /** Replaced by each load (the model closed); each call takes its own reference. Null before
        the first load. */
    std::shared_ptr<ResamplingBackend> current;

    /** Shared with the native backends, which read it per block (and may outlive the engine in a
        call left behind). */
    std::shared_ptr<std::atomic<bool>> normaliseLoudness = std::make_shared<std::atomic<bool>> (true);

    /** Runs `body (backend)` on callThread and waits, bounded; `fallback` when the model is not
        loaded or the call was left behind. */
    template <typename Result, typename Body>
    Result callBounded (const char* method, Result fallback, Body&& body);
    void abandonStuckModel (const char* method, bool timedOut);
    juce::String describeStuckCall (const char* method, bool timedOut) const;

    std::unique_ptr<ModelCallThread> callThread;
    std::atomic<bool> givingUp { false };
    std::function<void (const juce::String&)> onStuckCall;

    static void showLoadFailureAlert (const std::string& message);
    static void releaseCachedTensorMemory();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModelEngine)
};
