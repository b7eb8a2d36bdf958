#pragma once

#include "PluginProcessor.h"
#include "SharedConstants.h"
#include "UpdateEngineJob.h"

#include <gtest/gtest.h>
#include <functional>

namespace testing_support
{
    /** Folder of the generated test models. */
    juce::File testModel (const juce::String& name);

    /** Copies a generated test model into the sandboxed models folder; returns its name there. */
    juce::String installModel (const juce::String& name);

    /** Reads a model file and loads it into `engine` as the engine-update job does (an unreadable
        file loads as empty bytes, which the engine refuses). */
    bool loadModelFile (ModelEngine& engine, const juce::File& file, std::string& error);

    /** Polls `condition` (pumping the message loop) until it holds or `timeoutMs` passes. */
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 10000);

    /** Runs the message loop for a while so posted calls and timers fire. */
    void pumpMessages (int milliseconds);

    /** Runs the message loop until every call posted to it before this one has run (the queue
        is first in, first out), however slow the machine; timers are not waited for. */
    void deliverPostedMessages();

    /** A pool job that blocks its thread until released; queued work waits behind it. */
    class BlockingJob : public juce::ThreadPoolJob
    {
    public:
        BlockingJob() : juce::ThreadPoolJob ("BlockingJob") {}
        JobStatus runJob() override;
        void release() { released.signal(); }
        juce::WaitableEvent started, released;
    };

    /** Drives a processor the way a host does: prepare, then blocks on one thread. */
    struct ProcessorHarness
    {
        ProcessorHarness();
        ~ProcessorHarness();

        void prepare (double sampleRate, int blockSize, bool realtime = true, int channels = 2);

        /** Sets model_path (as the page does) and waits until the engine-update job is done. */
        bool loadModel (const juce::String& fileName, int timeoutMs = 20000);

        /** Waits until the update pool is idle and the inference job has renewed the streams. */
        bool waitUntilSettled (int timeoutMs = 20000);

        /** Processes one block of the given input (channels x samples) and returns the output. */
        juce::AudioBuffer<float> process (const juce::AudioBuffer<float>& input);

        /** Sets a parameter in its own units, as the host does. */
        void setParameter (const juce::String& id, float plainValue);

        /** Feeds `count` blocks of silence. */
        void processSilence (int count);

        std::unique_ptr<AurivoxAudioProcessor> processor;
        double sampleRate = 0.0;
        int blockSize = 0;
        int numChannels = 2;
        juce::MidiBuffer midi;
    };

    /** A saved-state block as getStateInformation writes it ("VC2!", length, UTF-8 text, NUL) around any text. */
    juce::MemoryBlock stateBlockFromXml (const juce::String& xml);

    /** A deterministic test signal in -0.5..0.5, different on each channel. */
    float testSignal (int channel, int index);

    juce::AudioBuffer<float> makeBuffer (int channels, int samples, const std::function<float (int channel, int index)>& value);
}
