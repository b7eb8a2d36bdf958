#pragma once

#include "LatencyTracker.h"
#include "ModelConfigurator.h"
#include "SignalChain.h"
#include "StreamBuffers.h"
#include "StreamDiagnostics.h"
#include "StreamFlags.h"
#include "ThreadRules.h"
#include "WakeUpSignal.h"

#include <juce_audio_processors/juce_audio_processors.h>

class ModelFailureLog;

/**
    The live path: the host's real-time audio thread, one block at a time. It queues the block for
    the inference job, waits for the job's output at most a share of the block's own duration,
    and plays it, or silence when it is late. It never allocates, locks or waits longer.

    Its parts are the processor's: the flags, the live queues, the signal chain, the latency
    tracker (whose changes it reports to the host), and the model's settings (it notes the host's
    block size there for the update pool to adapt the model to).
*/
class RealtimePath
{
public:
    struct Parts
    {
        juce::AudioProcessor& host;
        StreamFlags& flags;
        StreamBuffers& buffers;
        SignalChain& signalChain;
        LatencyTracker& latencyTracker;
        ModelSettings& settings;
        ModelFailureLog& failureLog;
        StreamDiagnostics& diagnostics;
        WakeUpSignal& inputReady;    // audio thread to inference job: a block is queued
        WakeUpSignal& outputReady;   // inference job to audio thread: a block of output is queued
    };

    explicit RealtimePath (Parts processorParts) noexcept : parts (processorParts) {}

    void process (juce::AudioBuffer<float>& buffer) noexcept AURIVOX_AUDIO_THREAD;

    /** How long, as a share of its own duration, a block waits for the model's output before it
        plays silence and counts as late. */
    static constexpr double outputWaitShareOfBlock = 0.9;

private:
    void noteHostBlockSize (int numSamples) noexcept AURIVOX_AUDIO_THREAD;

    Parts parts;
};
