#pragma once

#include "ModelConfigurator.h"
#include "ModelGate.h"
#include "ModelRequestQueue.h"
#include "SignalChain.h"
#include "StreamBuffers.h"
#include "StreamFlags.h"
#include "ThreadRules.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

class ModelEngine;
class ModelFailureLog;
class ModelRunner;

/**
    The offline path: the host's audio thread while it renders and waits for us. Each block runs
    the model on the spot, on the host's thread, with the model prepared for the block's own size:
    every sample reaches the model once, in order, at the model's own latency. It may allocate and
    wait: for the model's preparation, for a restored state's model, for a stream reset.
*/
class RenderPath
{
public:
    struct Parts
    {
        juce::AudioProcessor& host;
        StreamFlags& flags;
        ModelGate& gate;
        StreamBuffers& buffers;
        SignalChain& signalChain;
        ModelConfigurator& configurator;
        ModelRequestQueue& requests;
        ModelEngine& engine;
        ModelFailureLog& failureLog;
        juce::FileLogger& logger;
    };

    explicit RenderPath (Parts parts);
    ~RenderPath();

    /** The host's thread, in prepareToPlay: the runner for the host's largest block. */
    void prepare (int largestBlock);

    void process (juce::AudioBuffer<float>& buffer) AURIVOX_AUDIO_THREAD_OFFLINE;

    /** Inference job, in a stream reset: a refused block size belongs to the old stream. */
    void onStreamReset() noexcept { blockSizeRefused = false; }

    /** How long a render waits for a restored state's model, or a preparation, before it goes on. */
    static constexpr double maxRestoreWaitMs = 20000.0;

private:
    void processBlock (juce::AudioBuffer<float>& buffer) AURIVOX_AUDIO_THREAD_OFFLINE;
    /** Runs the model on `numSamples` queued samples, padded with zeros to `modelBlock`. */
    bool runModelBlock (int numSamples, int modelBlock) AURIVOX_AUDIO_THREAD_OFFLINE;
    /** Prepares the model for a block's size; returns the size it runs with. */
    int prepareModelFor (int numSamples) AURIVOX_AUDIO_THREAD_OFFLINE;
    void waitForPendingReset() const AURIVOX_AUDIO_THREAD_OFFLINE;
    void waitForRestoredModel() const AURIVOX_AUDIO_THREAD_OFFLINE;

    Parts parts;

    /** The model runner, made for the size the model runs with. Host's thread only. */
    std::unique_ptr<ModelRunner> runner;

    /** The model refused a block's size, so that block was padded: the render switches to
        irregular blocks (and a new stream) before the next one, so the padding never sits in
        the model's memory before real signal. */
    std::atomic<bool> blockSizeRefused { false };
};
