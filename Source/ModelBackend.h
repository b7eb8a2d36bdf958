#pragma once

#include <juce_core/juce_core.h>
#include <torch/script.h>

#include "ThreadRules.h"

#include <optional>
#include <string>
#include <vector>

/**
    What runs a loaded model: the methods of the plug-in's model contract, whatever computes
    them. The engine holds one backend at a time and calls it; the queues, the inference job,
    swaps, latency, saved state and the page only see the engine.

    Threads: forward runs on the inference job, or on the audio thread while the host renders
    offline; every other method runs on the engine's call thread, which the engine bounds in
    time (ModelEngine). One caller at a time for each: the processor's model gate keeps
    forward apart from the others.

    The calls report failures as text (empty on success), except forward, which throws, as a
    TorchScript model's forward_bt does; ModelRunner turns that into a failed block.
*/
class ModelBackend
{
public:
    virtual ~ModelBackend() = default;

    /** The name tools and the page show for the code that runs the model. */
    virtual const char* getName() const noexcept = 0;

    /** forward_bt: audio [2, N] and the four controls [4, N] in; a float tensor [2, M] out, or
        None for no output this block. The result may share memory with the backend until its
        next forward. */
    virtual c10::IValue forward (const std::vector<c10::IValue>& inputs) = 0;

    virtual juce::String reset() = 0;
    virtual juce::String setDawSampleRateAndBufferSize (int sampleRate, int blockSize) = 0;

    /** Delays in samples; 0 when unknown or failed. */
    virtual int calcBufferingDelaySamples() = 0;
    virtual int calcModelDelaySamples() = 0;

    /** The metadata text (JSON); nothing when the call failed. */
    virtual std::optional<std::string> getMetadataJson() = 0;

    /** Runs `count` blocks of silence of `blockSize`, so that the first real block does not
        pay for first-call work. The first failure ends it. */
    virtual juce::String warmUp (int count, int blockSize) = 0;
};
