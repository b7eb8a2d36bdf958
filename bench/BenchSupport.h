#pragma once

#include "PluginProcessor.h"

#include <functional>
#include <memory>

/** What the benchmarks share: a prepared processor with a model, test signals, and waiting
    on the message thread for the engine-update job. */
namespace bench_support
{
    constexpr double sampleRate = 48000.0;

    /** Runs the message loop until the condition holds; false after the timeout. Message thread only. */
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 30000);

    /** Copies a model file into the sandboxed models folder under the given name. */
    void installModel (const juce::File& source, const juce::String& name);

    /** A processor prepared for the block size, with the model named by `modelName`
        (already in the models folder) loaded and ready, or none when it is empty. */
    std::unique_ptr<AurivoxAudioProcessor> makeProcessor (int blockSize, const juce::String& modelName, bool realtime);

    /** True once no engine update waits or runs and the stream is open. */
    bool isSettled (AurivoxAudioProcessor& processor);

    juce::AudioBuffer<float> noise (int numSamples);
    juce::AudioBuffer<float> sine (int numSamples, double frequency, float amplitude);

    juce::File testModel (const char* name);
    juce::File demoModel();
}
