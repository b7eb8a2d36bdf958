/*
 * Builds the JSON for the page's status line from the processor's atomic diagnostics and its
 * published model metadata. The constructor snapshots the model-call count and tick total, so the
 * first next() covers only calls made after construction. Each next() then reports the difference
 * since the previous snapshot and keeps the new totals. The metadata is parsed again only when its
 * text changes.
 */
#include "EngineStatusReport.h"
#include "PluginProcessor.h"
#include "SharedConstants.h"

EngineStatusReport::EngineStatusReport (AurivoxAudioProcessor& p) : processor (p)
{
    const auto& diagnostics = processor.getDiagnostics();
    callsBefore = diagnostics.modelCallCount.load (std::memory_order_relaxed);
    ticksBefore = diagnostics.modelCallTicksTotal.load (std::memory_order_relaxed);
}

double EngineStatusReport::costShare (juce::int64 ticks, juce::int64 calls, int blockSize, double sampleRate)
{
    // No calls since the last report, or a rate or block size not yet known, gives -1. next()
    // passes -1 on as it is.
    if (calls <= 0 || ticks < 0 || blockSize <= 0 || sampleRate <= 0.0)
        return -1.0;

    const auto secondsPerCall = juce::Time::highResolutionTicksToSeconds (ticks) / (double) calls;
    // Mean call time over the time a block lasts: 512 samples at 48000 Hz last about 10.67 ms, so
    // calls averaging 5.33 ms give 0.5.
    return secondsPerCall / ((double) blockSize / sampleRate);
}

void EngineStatusReport::readMetadata()
{
    // Parsed again only when the engine has published other metadata (a load, a new session rate).
    const auto text = processor.getParameterManager().getHiddenParameterValue (MODEL_METADATA).toString();
    if (text == metadataText)
        return;

    metadataText = text;
    const auto metadata = juce::JSON::parse (text);
    const auto failed = metadata.getProperty ("load_error", {}).toString().isNotEmpty();

    // A load error or non-object metadata leaves the backend empty. Metadata without the key
    // reports libtorch.
    backend = ! metadata.isObject() || failed ? juce::String() : metadata.getProperty ("aurivox_backend", "libtorch").toString();
    const auto rate = metadata.getProperty ("sample_rate", {});
    modelSampleRate = backend.isNotEmpty() && rate.isInt() ? (int) rate : 0;
}

juce::String EngineStatusReport::next()
{
    readMetadata();

    const auto& diagnostics = processor.getDiagnostics();
    const auto& settings = processor.getModelSettings();
    const auto calls = diagnostics.modelCallCount.load (std::memory_order_relaxed);
    const auto ticks = diagnostics.modelCallTicksTotal.load (std::memory_order_relaxed);
    const auto sampleRate = settings.preparedSampleRate.load();
    const auto blockSize = settings.modelBlockSize.load();
    const auto cost = costShare (ticks - ticksBefore, calls - callsBefore, blockSize, sampleRate);
    // Stored even when the cost is -1, so the next report counts only newer calls.
    callsBefore = calls;
    ticksBefore = ticks;

    const auto latency = processor.getModelConfigurator().pathLatencySamples()
                       + processor.getLatencyTracker().extraLatencySamples.load (std::memory_order_relaxed);
    const auto lateBlocks = diagnostics.lateBlockCount.load (std::memory_order_relaxed)
                          - diagnostics.lateBlocksAtStreamStart.load (std::memory_order_relaxed);

    auto status = std::make_unique<juce::DynamicObject>();
    status->setProperty ("backend", backend);
    status->setProperty ("model_sample_rate", modelSampleRate);
    status->setProperty ("session_sample_rate", sampleRate > 0.0 ? sampleRate : 0.0);
    status->setProperty ("block_size", juce::jmax (0, settings.preparedBlockSize.load()));
    status->setProperty ("model_cost", cost >= 0.0 ? std::round (cost * 1000.0) / 1000.0 : -1.0);
    status->setProperty ("latency_samples", latency);
    // Tenths of a millisecond, rounded: 480 samples at 48000 Hz give 100, shown as 10.0 ms.
    status->setProperty ("latency_ms", sampleRate > 0.0 ? std::round (latency * 10000.0 / sampleRate) / 10.0 : 0.0);
    status->setProperty ("late_blocks", juce::jmax (0, lateBlocks));
    return juce::JSON::toString (juce::var (status.release()), true);
}
