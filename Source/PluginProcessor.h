#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "InferenceJobControl.h"
#include "LatencyTracker.h"
#include "ModelConfigurator.h"
#include "ModelFailureLog.h"
#include "ModelGate.h"
#include "ModelRequestQueue.h"
#include "ParameterManager.h"
#include "RealtimePath.h"
#include "RenderPath.h"
#include "SignalChain.h"
#include "StateCodec.h"
#include "StateValidator.h"
#include "StreamBuffers.h"
#include "StreamDiagnostics.h"
#include "StreamFlags.h"
#include "ThreadRules.h"
#include "WakeUpSignal.h"

#include <memory>

class ModelEngine;

/**
    The plug-in's processor: the JUCE shell that owns the parts and routes the host's calls to
    them. processBlock hands a block to the real-time path (RealtimePath) while the host plays and
    to the render path (RenderPath) while it renders offline.

    Threads that meet here, and what each runs:
    - the host's message thread: construction, saved state, the tree's listeners (model requests);
    - the host's preparing thread: prepareToPlay (ModelConfigurator::takeHostSettings; the model
      itself is prepared on the update pool);
    - the audio thread: processBlock (RealtimePath, lock-free; or RenderPath, which may wait);
    - the inference job (BackgroundProcess, on InferenceJobControl's pool): the model's calls for
      the live path, and resetStreams;
    - the engine-update job (UpdateEngineJob, on the update pool): model swaps, and the model's
      preparations for new settings (ModelConfigurator).
    They hand over through the flags (StreamFlags), the model gate (ModelGate) and the lock-free
    sample queues (StreamBuffers).
*/
class AurivoxAudioProcessor : public juce::AudioProcessor,
                              public juce::AudioProcessorValueTreeState::Listener,
                              public juce::ValueTree::Listener
{
public:
    AurivoxAudioProcessor();
    ~AurivoxAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) AURIVOX_AUDIO_THREAD override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Called by the LV2 and VST3 wrappers before every block, on the audio thread. A change of
        mode starts a new stream and reports the new path's latency before its first block. */
    void setNonRealtime (bool isNonRealtime) noexcept AURIVOX_AUDIO_THREAD override;

    //==============================================================================
    /** May run on the audio thread (host automation). */
    void parameterChanged (const juce::String& parameterID, float newValue) AURIVOX_AUDIO_THREAD override;
    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeRedirected (juce::ValueTree& tree) override;

    //==============================================================================
    // The operations the jobs use.

    /** The parameter state, for the engine-update job. Waits out a replacement of the update job
        under way first (it passes jobLock as a barrier), so a job being replaced sees that it
        should exit before it writes anything more. */
    ParameterManager& getParameterManager();

    /** Replaces any waiting engine-update job by one that loads `relativePath` below `folder`
        (an empty path loads nothing), carrying the requests no job has finished. Message thread
        (or the restoring thread). */
    void scheduleEngineUpdate (const juce::File& folder, const juce::String& relativePath, bool applyModelDefaults);

    /** Tells the model the rate and block size, resets and warms it up. Callers hold the model closed. */
    void prepareModel (double sampleRate, int samplesPerBlock) { configurator.prepareModel (sampleRate, samplesPerBlock); }

    /** Empties every queue and delay line and resets the model and the latency tracker. Inference
        job only, under the stream-reset hand-shake (resetPending seen set, processingBlock clear). */
    void resetStreams();

    /** Queues ModelConfigurator::adaptToHostBlockSize on the update pool. Inference job (it may
        allocate; the audio thread may not). */
    void scheduleModelBlockSizeChange();

    /** Publishes, as the model's metadata, one line saying why no model plays: {"load_error": line}. Any thread. */
    void publishModelFailure (const juce::String& line);

    /** model_path as stored, when it keeps the rule for model paths; empty otherwise. */
    juce::String modelPathFromState();

    /** The folder model_path is relative to. */
    static juce::File modelsFolder();

    //==============================================================================
    // The parts, for the jobs, the editor, tests, benchmarks and tools.

    /** The parameter state: the host's parameters and the hidden ones (ParameterManager). */
    ParameterManager parameters;

    ModelEngine& getEngine() noexcept { return *engine; }
    juce::FileLogger& getLogger() noexcept { return *logger; }
    StreamFlags& getStreamFlags() noexcept { return flags; }
    ModelGate& getModelGate() noexcept { return gate; }
    StreamBuffers& getStreamBuffers() noexcept { return buffers; }
    LatencyTracker& getLatencyTracker() noexcept { return latencyTracker; }
    ModelConfigurator& getModelConfigurator() noexcept { return configurator; }
    const ModelSettings& getModelSettings() const noexcept { return configurator.settings; }
    StreamDiagnostics& getDiagnostics() noexcept { return diagnostics; }
    ModelFailureLog& getModelFailureLog() noexcept { return modelFailureLog; }
    ModelRequestQueue& getModelRequests() noexcept { return modelRequests; }
    juce::ThreadPool& getUpdatePool() noexcept { return *updatePool; }
    const StateValidator& getStateValidator() const noexcept { return stateValidator; }

    /** Audio thread to inference job: a block is queued, or a stream reset is asked for. */
    WakeUpSignal& getInputReady() noexcept { return inputReady; }
    /** Inference job to audio thread: a block of output is queued. */
    WakeUpSignal& getOutputReady() noexcept { return outputReady; }

    /** Nothing left to settle: no engine update queued or running, no model being prepared, no
        stream reset pending. Tests, benchmarks and the render tool wait for it before they
        measure or keep output. Any thread. */
    bool isSettled() const noexcept;

    /** Whether output is at full level: nothing pending and the fade-in complete. For the thread
        that calls processBlock (the render tool waits on it before the first sample it keeps). */
    bool isAtFullLevel() const noexcept;

private:
    /** Passes normalise_loudness, as the state holds it, to the engine. Message thread (or the restoring thread). */
    void applyLoudnessNormalisation();

    /** Makes the data folder's models and presets folders and starts the log afresh. */
    static std::unique_ptr<juce::FileLogger> setUpFoldersAndLog();
    /** A model left behind inside a call: one line in the log and the failure log. */
    void reportStuckModel (const juce::String& line);
    /** The host's thread, after a restore or a prepare: waits a little for a restored state's model. */
    void waitForRestoredModel();

    /** How long prepareToPlay waits for the model's preparation before it lets the host go on
        (the audio path stays silent until the preparation is done). */
    static constexpr double maxPrepareWaitMs = 1500.0;
    /** How long closing waits for a forward_bt under way before it leaves it behind. */
    static constexpr int closingWaitMs = 1000;

    // Declared in the order they depend on each other: each part is made after, and destroyed
    // before, the parts it holds references to.
    StateValidator stateValidator { parameters };
    StateCodec stateCodec { stateValidator };
    std::unique_ptr<juce::FileLogger> logger;
    ModelFailureLog modelFailureLog;
    StreamFlags flags;
    ModelGate gate { flags };
    StreamBuffers buffers;
    WakeUpSignal inputReady, outputReady;
    StreamDiagnostics diagnostics;
    std::unique_ptr<ModelEngine> engine;
    LatencyTracker latencyTracker { 0.02, 0.1, 5.0 };
    SignalChain signalChain { parameters };
    ModelRequestQueue modelRequests;
    InferenceJobControl inferenceJobs;
    ModelConfigurator configurator;
    RealtimePath realtimePath;
    RenderPath renderPath;
    std::unique_ptr<juce::ThreadPool> updatePool;
    /** Held while the update pool's job is replaced (scheduleEngineUpdate); never on the audio thread. */
    juce::CriticalSection jobLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AurivoxAudioProcessor)
};
