#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>
#include <torch/script.h>

#include "DelayLine.h"
#include "HighPassFilter.h"
#include "InferenceJobFence.h"
#include "LatencyTracker.h"
#include "ModelEngine.h"
#include "ModelFailureLog.h"
#include "ParameterManager.h"
#include "SampleQueue.h"
#include "StateValidator.h"
#include "ThreadRules.h"
#include "UpdateEngineJob.h"
#include "WakeUpSignal.h"

#include <atomic>
#include <mutex>

class ModelRunner;

/**
    The plug-in's processor: owns the parameter state, the model engine, the streaming
    buffers of the audio path and the two one-thread pools that run inference and model swaps.

    Threads that meet here: the host's message thread (construction, state, listeners), the
    preparing thread (prepareToPlay), the audio thread (processBlock, lock-free only), the
    inference job (BackgroundProcess) and the engine-update job (UpdateEngineJob). They hand
    over through the sequentially consistent flags (private, reached through the accessors
    below) and the lock-free sample queues. Functions the audio thread runs carry a marker
    (ThreadRules.h).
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
    /** Enters and leaves jobLock first, so a caller on the update thread waits out a job replacement. */
    ParameterManager& getParameterManager();

    /** Replaces any waiting engine-update job by one that loads `relativePath` below `folder`
        (an empty path loads nothing). Message thread (or the restoring thread). */
    void scheduleEngineUpdate (const juce::File& folder, const juce::String& relativePath, bool applyModelDefaults);

    /** An engine-update job has finished with the requests up to `serial`: the next job need not carry them. */
    void settleModelRequests (int serial);

    /** Tells the model the rate and block size, resets and warms it up. Callers hold the engine closed. */
    void prepareModel (double sampleRate, int blockSize);

    /** What prepareToPlay and a successful model load do after prepareModel: request a stream
        reset, reset the latency tracker, take the model's delays and report the latency. */
    void finishModelPreparation();

    /** Renews every queue and delay line, resets the model and the latency tracker. Inference
        job only, under the reset hand-shake. */
    void resetStreams();

    /** Prepares the model for the block size the host has been seen to use (requestedModelBlockSize),
        when it differs from the one the model runs with, for the live path. The update pool runs
        it, never a real-time audio thread. (A render prepares the model for each block's size
        itself: prepareOfflineModelFor.) */
    void adaptModelBlockSize();

    /** After a reconfiguration that prepareToPlay did not wait for: prepares the model again if the
        host's settings changed meanwhile. Update pool thread. */
    void prepareModelIfSettingsChanged();

    /** Replaces the inference job by one for the given rate and model block size. Callers hold
        the model closed (a reconfiguration, or the engine-update job's load). */
    void restartInferenceJob (double rate, int modelBlock);
    /** Whether the host's blocks have asked for another model block size than the one in use. */
    bool isModelBlockSizeChangeWanted() const noexcept;

    /** Queues adaptModelBlockSize on the update pool. Inference job (it may allocate; the audio thread may not). */
    void scheduleModelBlockSizeChange();

    //==============================================================================
    /** Gate around every call into the model from the streaming side (inference job, offline audio path).
        Lock-free: a user announces itself, then checks `preparing`; a reconfiguring thread sets
        `preparing`, then waits until no user is inside. Sequential consistency makes one of the two see the other. */
    bool tryEnterModel() noexcept;
    void leaveModel() noexcept;

    /** Sets `preparing` and returns once nothing streams through the model and no block is in
        progress any more. Not for the audio thread. */
    void closeModelForReconfiguration();
    void reopenModel();

    /** Serialises the two reconfiguring threads (prepareToPlay and the engine-update job). Never taken by the audio thread. */
    std::mutex& getReconfigurationMutex() noexcept { return reconfigurationMutex; }

    /** model_path as stored, when it keeps the rule for model paths; empty otherwise. */
    juce::String modelPathFromState();

    /** Publishes, as the model's metadata, one line saying why no model plays: {"load_error": line}. Any thread. */
    void publishModelFailure (const juce::String& line);
    /** The folder model_path is relative to. */
    static juce::File modelsFolder();

    /** The rules for every value of the state; the editor hands it to the page's bridge. */
    const StateValidator& getStateValidator() const noexcept { return stateValidator; }

    //==============================================================================
    /** The parameter state: the host's parameters and the hidden ones (ParameterManager). */
    ParameterManager parameters;

    //==============================================================================
    /** Inline accessors to the state the inference job and the engine-update job share with
        the audio thread. The atomics are handed out as they are: each hand-over names the
        flag it goes through where it happens, and the caller loads, stores or exchanges it. */
    ModelEngine& getEngine() noexcept { return *engine; }
    juce::FileLogger& getLogger() noexcept { return *logger; }
    LatencyTracker& getLatencyTracker() noexcept { return *latencyTracker; }
    juce::ThreadPool& getUpdatePool() noexcept { return *updatePool; }

    using Queues = std::vector<std::unique_ptr<SampleQueue>>;
    Queues& getInputQueues() noexcept { return inputQueues; }
    Queues& getOutputQueues() noexcept { return outputQueues; }
    Queues& getParamQueues() noexcept { return paramQueues; }
    Queues& getDryQueues() noexcept { return dryQueues; }
    Queues& getOfflineOutputQueues() noexcept { return offlineOutputQueues; }
    Queues& getOfflineParamQueues() noexcept { return offlineParamQueues; }
    std::vector<std::unique_ptr<DelayLine>>& getDryDelays() noexcept { return dryDelays; }

    std::atomic<bool>& getFadedOut() noexcept { return fadedOut; }
    std::atomic<bool>& getPreparing() noexcept { return preparing; }
    std::atomic<bool>& getResetPending() noexcept { return resetPending; }
    std::atomic<bool>& getProcessingBlock() noexcept { return processingBlock; }
    std::atomic<bool>& getParametersChanged() noexcept { return parametersChanged; }
    std::atomic<int>& getFadeRequest() noexcept { return fadeRequest; }
    std::atomic<int>& getBufferingDelaySamples() noexcept { return bufferingDelaySamples; }
    std::atomic<int>& getModelDelaySamples() noexcept { return modelDelaySamples; }

    std::atomic<double>& getPreparedSampleRate() noexcept { return preparedSampleRate; }
    std::atomic<int>& getPreparedBlockSize() noexcept { return preparedBlockSize; }
    std::atomic<int>& getModelBlockSize() noexcept { return modelBlockSize; }
    std::atomic<int>& getRequestedModelBlockSize() noexcept { return requestedModelBlockSize; }
    std::atomic<int>& getSettingsGeneration() noexcept { return settingsGeneration; }
    /** Written only under the reconfiguration mutex; read by prepareToPlay's wait. */
    std::atomic<int>& getModelSettingsGeneration() noexcept { return modelSettingsGeneration; }
    bool isRenderingInIrregularBlocks() const noexcept { return offlineBlocksIrregular; }

    /** Audio thread to inference job: a block is queued, or a stream reset is asked for. */
    WakeUpSignal& getInputReady() noexcept { return inputReady; }
    /** Inference job to audio thread: a block of output is queued. */
    WakeUpSignal& getOutputReady() noexcept { return outputReady; }

    /** Diagnostics: real-time blocks whose model output was not ready in time (audio thread
        writes), the ticks it spent waiting for the inference job's output, and how long the
        job's last forward_bt took, in wall time and in the inference thread's own CPU time
        (both stored before the block's output is queued, so a reader that sees the output sees
        them). */
    std::atomic<int>& getLateBlockCount() noexcept { return lateBlockCount; }
    std::atomic<juce::int64>& getWaitTicks() noexcept { return waitTicks; }
    std::atomic<juce::int64>& getLastModelCallTicks() noexcept { return lastModelCallTicks; }
    std::atomic<juce::int64>& getLastModelCallCpuNanos() noexcept { return lastModelCallCpuNanos; }

    /** Nothing left to settle: no engine update queued or running, no model being prepared, no
        stream reset pending. Tests, benchmarks and the render tool wait for it before they
        measure or keep output. Any thread. */
    bool isSettled() const noexcept;

    /** The latency of the path that runs: the model's delays, plus the irregular render's delay. */
    int pathLatencySamples() const noexcept AURIVOX_AUDIO_THREAD;

    static constexpr int fadeOutRequest = 1;
    static constexpr int fadeInRequest = 2;

    /** Whether output is at full level: nothing pending and the fade-in complete. For the thread
        that calls processBlock (the render tool waits on it before the first sample it keeps). */
    bool isAtFullLevel() const noexcept;

    /** Failed blocks, non-finite output and preparation failures of the loaded model. */
    ModelFailureLog& getModelFailureLog() noexcept { return modelFailureLog; }

    static constexpr int queueCapacity = 105600;
    /** The queues' capacity for a prepared block size: 105600, or more when the host's largest
        block is so large that a render's queues could need more (three blocks). */
    static int queueCapacityFor (int preparedBlock) noexcept { return juce::jmax (queueCapacity, 3 * preparedBlock); }
    static constexpr int maxModelDelaySamples = queueCapacity - 2;
    /** How long, as a share of its own duration, a real-time block waits for the model's output
        before it plays silence and counts as late. */
    static constexpr double outputWaitShareOfBlock = 0.9;

private:
    void processRealtime (juce::AudioBuffer<float>& buffer) AURIVOX_AUDIO_THREAD;
    void noteHostBlockSize (int numSamples) noexcept AURIVOX_AUDIO_THREAD;

    /** The non-real-time path: the audio thread while the host renders offline and waits. */
    void renderBlock (juce::AudioBuffer<float>& buffer) AURIVOX_AUDIO_THREAD_OFFLINE;
    void processOffline (juce::AudioBuffer<float>& buffer) AURIVOX_AUDIO_THREAD_OFFLINE;
    /** Runs the model on `numSamples` queued samples, padded with zeros to `modelBlock`. */
    bool runOfflineModelBlock (int numSamples, int modelBlock) AURIVOX_AUDIO_THREAD_OFFLINE;
    /** Prepares the model for a render block's size; returns the size it runs with. */
    int prepareOfflineModelFor (int numSamples) AURIVOX_AUDIO_THREAD_OFFLINE;
    void waitForPendingReset() const AURIVOX_AUDIO_THREAD_OFFLINE;
    void waitForRestoredModel() const AURIVOX_AUDIO_THREAD_OFFLINE;
    void switchToIrregularRenderBlocks() AURIVOX_AUDIO_THREAD_OFFLINE;

    /** Prepares the model for a rate and model block size and starts a new stream and inference
        job with them; `generation` is the settings count it is prepared for. Caller holds the
        reconfiguration mutex. */
    void reconfigureModel (double rate, int modelBlock, int generation);

    /** Under jobLock: stops the inference job, waiting at most `waitMs`; a job that does not stop
        is inside a forward_bt that does not return and is left behind. */
    void stopInferenceJob (int waitMs);
    /** Under jobLock: leaves the inference job and its pool to a forward_bt that does not return
        (InferenceJobFence); the model is failed, and later jobs run on a new pool. */
    void leaveInferenceJobBehind();
    static bool isInsideModel (InferenceJobFence& fence);
    /** A model left behind inside a call: one line in the log and the failure log. */
    void reportStuckModel (const juce::String& line);
    /** Waits until the model is prepared for the latest settings (and, `untilReopened`, the
        audio path let through again), at most `timeoutMs`. */
    bool waitForModelPreparation (double timeoutMs, bool untilReopened) const;

    struct Channels
    {
        float* left;
        float* right;
        int numChannels;
    };
    bool prologue (juce::AudioBuffer<float>& buffer, Channels& channels) AURIVOX_AUDIO_THREAD;
    void queueBlock (const Channels& channels, int numSamples, Queues& params, Queues& dry, Queues& input) AURIVOX_AUDIO_THREAD;
    void outputStage (const Channels& channels, int numSamples, bool available, Queues& output, Queues& dry) AURIVOX_AUDIO_THREAD;
    /** High-passes a channel's wet block in place; returns how many non-finite samples it silenced. */
    int filterWet (int channel, float* samples, int numSamples) noexcept AURIVOX_AUDIO_THREAD;
    void setDcFilterRate (double sampleRate);

    void setUpFoldersAndLog();
    static float decibelsToGain (float decibels) noexcept AURIVOX_AUDIO_THREAD;

    juce::CriticalSection jobLock;
    StateValidator stateValidator { parameters };

    std::vector<std::unique_ptr<SampleQueue>> inputQueues, outputQueues, paramQueues, dryQueues;
    std::vector<std::unique_ptr<SampleQueue>> offlineInputQueues, offlineOutputQueues, offlineParamQueues, offlineDryQueues;
    std::vector<std::unique_ptr<DelayLine>> dryDelays;

    std::unique_ptr<juce::ThreadPool> updatePool;
    std::unique_ptr<juce::FileLogger> logger;
    std::unique_ptr<ModelEngine> engine;
    std::unique_ptr<LatencyTracker> latencyTracker;
    ModelFailureLog modelFailureLog;

    std::atomic<bool> fadedOut { true };
    std::atomic<bool> preparing { false };
    std::atomic<bool> resetPending { false };
    std::atomic<bool> processingBlock { false };
    std::atomic<bool> parametersChanged { true };

    std::atomic<int> bufferingDelaySamples { 0 };
    std::atomic<int> modelDelaySamples { 0 };
    std::atomic<double> preparedSampleRate { -1.0 };
    /** The largest block the host promised in prepareToPlay. */
    std::atomic<int> preparedBlockSize { -1 };
    /** The block size the model is prepared for and forward_bt always gets: the size the host
        actually uses, which is often below the promised maximum (hosts promise 8,192 and run
        1,024). Written only under the reconfiguration mutex while the model is closed. */
    std::atomic<int> modelBlockSize { -1 };
    /** A block size the audio thread saw and the model should run with; 0 for none. */
    std::atomic<int> requestedModelBlockSize { 0 };
    /** Whether any block has been queued since the last stream reset (audio thread writes). */
    std::atomic<bool> streamStarted { false };
    /** Set when a render's blocks changed size mid-stream: from then on (until the next prepare)
        renders run the model on blocks of the promised maximum behind a delay of that many
        samples, which any mix of block sizes up to it fills exactly. Host's thread writes. */
    std::atomic<bool> offlineBlocksIrregular { false };
    /** The model refused a render block's size, so that block was padded: the render switches
        to irregular blocks (and a new stream) before the next one, so the padding never sits in
        the model's memory before real signal. Host's thread writes. */
    std::atomic<bool> offlineBlockSizeRefused { false };

    /** The newest model request when it is a restore (0 when it is not), and the newest request
        an update job has finished: a render waits for the first to reach the second. */
    std::atomic<int> awaitedModelRequest { 0 }, settledModelRequest { 0 };
    /** How long a render waits for a restored state's model before it goes on without. */
    static constexpr double maxRestoreWaitMs = 20000.0;

    /** What the audio thread's fade should do: fadeOutRequest before a model swap, fadeInRequest after. */
    std::atomic<int> fadeRequest { fadeOutRequest };

    /** Real-time blocks whose model output was not ready in time (diagnostics; audio thread writes). */
    std::atomic<int> lateBlockCount { 0 };
    /** High-resolution ticks the audio thread has spent waiting for the inference job's output (diagnostics). */
    std::atomic<juce::int64> waitTicks { 0 };
    /** How long the inference job's last forward_bt took, in high-resolution ticks (diagnostics;
        stored before the block's output is queued, so a reader that sees the output sees it). */
    std::atomic<juce::int64> lastModelCallTicks { 0 };
    /** The inference thread's own CPU time in that call, in nanoseconds; -1 where the platform
        does not tell a thread's CPU time. Less than the wall time by the time the thread spent
        off its core: preempted, or its virtual CPU taken by the machine's host. */
    std::atomic<juce::int64> lastModelCallCpuNanos { -1 };

    WakeUpSignal inputReady, outputReady;

    /** Counts prepareToPlay's new settings; the reconfiguring threads compare it with the count
        the model was last prepared for. */
    std::atomic<int> settingsGeneration { 0 };
    std::atomic<int> modelSettingsGeneration { -1 };   // written under the reconfiguration mutex

    /** The offline path's model runner, made for the prepared block size. Host's thread only. */
    std::unique_ptr<ModelRunner> offlineRunner;
    std::array<HighPassFilter, 2> dcFilters;

    std::atomic<float>* wetGainValue = nullptr;
    std::atomic<float>* dryGainValue = nullptr;
    std::atomic<float>* inputGainValue = nullptr;
    std::atomic<float>* outputGainValue = nullptr;
    std::atomic<float>* p1Value = nullptr;
    std::atomic<float>* p2Value = nullptr;
    std::atomic<float>* p3Value = nullptr;
    std::atomic<float>* p4Value = nullptr;

    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> smoothedFade, smoothedWet, smoothedDry,
        smoothedInputGain, smoothedOutputGain, smoothedP1, smoothedP2, smoothedP3, smoothedP4;

    std::mutex reconfigurationMutex;
    std::atomic<int> modelUsers { 0 };

    std::unique_ptr<juce::ThreadPool> backgroundPool;
    /** The running inference job's fence (under jobLock). */
    std::shared_ptr<InferenceJobFence> inferenceFence;
    /** How long prepareToPlay waits for the model's preparation before it lets the host go on
        (the audio path stays silent until the preparation is done). */
    static constexpr double maxPrepareWaitMs = 1500.0;
    /** How long closing waits for a forward_bt under way before it leaves it behind. */
    static constexpr int closingWaitMs = 1000;

    /** Model requests no engine-update job has finished yet, newest last (under jobLock). */
    std::vector<UpdateEngineJob::Request> unfinishedModelRequests;
    int modelRequestCount = 0;
    static constexpr size_t maxUnfinishedModelRequests = 8;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AurivoxAudioProcessor)
};
