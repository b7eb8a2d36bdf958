#pragma once

#include <juce_core/juce_core.h>

class AurivoxAudioProcessor;

/**
    What the page's status line shows, a few times a second: the engine that runs the model, the
    model's own rate beside the session's, what the model's calls cost as a share of the time a
    block lasts, the latency the host compensates and the late blocks since the stream started.

    Message thread (the editor's bridge asks for it on its timer). Reads only the processor's
    atomics and its published metadata: the audio thread and the inference job are never waited for.
*/
class EngineStatusReport
{
public:
    explicit EngineStatusReport (AurivoxAudioProcessor& processor);

    /** The status as JSON text; the cost is the mean of the model calls since the last report,
        or -1 when there were none (nothing plays). */
    juce::String next();

    /** The share of a block's time that calls taking `ticks` high-resolution ticks all together
        cost, `calls` calls of blocks of `blockSize` samples at `sampleRate`; -1 when unknown. */
    static double costShare (juce::int64 ticks, juce::int64 calls, int blockSize, double sampleRate);

private:
    void readMetadata();

    AurivoxAudioProcessor& processor;
    juce::int64 callsBefore = 0, ticksBefore = 0;
    juce::String metadataText;
    juce::String backend;
    int modelSampleRate = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EngineStatusReport)
};
