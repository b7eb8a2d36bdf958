#include "RenderPath.h"
#include "ModelEngine.h"
#include "ModelFailureLog.h"
#include "ModelRunner.h"

#include <thread>

RenderPath::RenderPath (Parts p) : parts (p) {}

RenderPath::~RenderPath() = default;

void RenderPath::prepare (int largestBlock)
{
    runner = std::make_unique<ModelRunner> (parts.engine, parts.failureLog, largestBlock);
}

void RenderPath::process (juce::AudioBuffer<float>& buffer) AURIVOX_AUDIO_THREAD_OFFLINE
{
    // The host waits for us. The model's preparation for the latest prepareToPlay comes first
    // (bounded, for a model that does not return); only the preparation, not a model load's
    // defaults, which call back into the host. Then a model that a restored state asked for is
    // loaded, so that an export started right after a session opens holds the effect from its
    // first sample; then a stream reset still pending (after a prepare, a model load or a change
    // of mode) is left to finish. Neither while the update job reconfigures for a request of
    // another kind, which may take seconds and calls back into the host.
    (void) parts.configurator.waitForPreparation (maxRestoreWaitMs, false);
    waitForRestoredModel();
    waitForPendingReset();

    auto& flags = parts.flags;

    // The model refused the size of an earlier block: from here the render runs on blocks of
    // the promised maximum, in a new stream.
    if (! flags.resetPending && ! parts.configurator.settings.renderingInIrregularBlocks && blockSizeRefused)
    {
        parts.configurator.switchToIrregularRenderBlocks();
        waitForPendingReset();
    }

    if (! flags.resetPending)
        processBlock (buffer);
    // Still pending: the input passes through untouched.
}

void RenderPath::waitForPendingReset() const AURIVOX_AUDIO_THREAD_OFFLINE
{
    // The inference job renews the streams at once (the reset request posts to it). Not while
    // the model is being reconfigured, which may take seconds.
    for (int waited = 0; parts.flags.resetPending && ! parts.flags.preparing && waited < 2000; ++waited)
        std::this_thread::sleep_for (std::chrono::microseconds (500));
}

void RenderPath::waitForRestoredModel() const AURIVOX_AUDIO_THREAD_OFFLINE
{
    // A restore's load calls nothing of the host's (no defaults are applied; its hidden values
    // reach the page through the message thread), so waiting for it cannot wait for a host that
    // waits for us. Bounded, for a model that takes unusually long.
    (void) parts.requests.waitWhileRestoreAwaited (maxRestoreWaitMs);
}

void RenderPath::processBlock (juce::AudioBuffer<float>& buffer) AURIVOX_AUDIO_THREAD_OFFLINE
{
    const auto numSamples = buffer.getNumSamples();
    auto& settings = parts.configurator.settings;

    juce::ScopedNoDenormals noDenormals;

    if (numSamples > settings.preparedBlockSize.load())
    {
        buffer.clear();   // larger than prepared: the host broke its promise
        return;
    }

    const BlockInProgress block (parts.flags);
    SignalChain::Channels channels;

    if (! parts.signalChain.beginBlock (buffer, parts.host.getTotalNumInputChannels(), parts.flags, true, channels))
        return;

    // Each block runs the model once on exactly its own samples, the model prepared for the
    // block's size whenever that changes (a host splitting a cycle, the short end of a range).
    // Only a model that refuses a size falls back (prepareModelFor). Irregular renders run on
    // blocks of the promised maximum behind that many samples instead.
    const auto irregular = settings.renderingInIrregularBlocks.load();
    const auto modelBlock = irregular ? settings.modelBlockSize.load() : numSamples;
    const auto padTo = irregular ? modelBlock : prepareModelFor (numSamples);

    if (runner == nullptr || runner->getBlockSize() != padTo)
        runner = std::make_unique<ModelRunner> (parts.engine, parts.failureLog, padTo);

    auto& queues = parts.buffers.offline;

    // Irregular render blocks: a new stream starts one model block behind, wet and dry alike, so
    // every later block finds its output ready whatever its size.
    if (irregular && ! parts.flags.streamStarted)
        for (auto* group : { &queues.output, &queues.dry })
            for (auto& queue : *group)
                queue->produce (modelBlock, [] (float* destination, int count) { std::fill_n (destination, count, 0.0f); });

    parts.signalChain.queueBlock (channels, numSamples, queues, parts.buffers.dryDelays, settings.modelDelaySamples.load(), parts.flags);

    // Irregular: whole model blocks, as they fill. Otherwise all that is queued (this block), in
    // one run, or in runs of the size the model takes when it refused this block's.
    const auto runFrom = irregular ? modelBlock : 1;

    while ((int) queues.input[0]->size_approx() >= runFrom)
    {
        const auto take = juce::jmin ((int) queues.input[0]->size_approx(), padTo);

        if (! runModelBlock (take, padTo))
            return;   // the model returned None: the block keeps its input and nothing is queued
    }

    // Tested after the model ran, so a bounce outputs this block's result and lines up with the
    // latency the host compensates for.
    const auto available = queues.outputHolds (numSamples);

    if (const auto nonFinite = parts.signalChain.finishBlock (channels, numSamples, available, queues, parts.flags))
        parts.failureLog.nonFiniteSamples (nonFinite);
}

int RenderPath::prepareModelFor (int numSamples) AURIVOX_AUDIO_THREAD_OFFLINE
{
    // Inside the block (processingBlock set): the inference job's stream reset, the only other
    // thread that prepares the model here, waits for the block.
    auto& engine = parts.engine;

    if (! engine.loaded || engine.getPreparedBlockSize() == numSamples)
        return numSamples;

    const auto entry = parts.gate.enter();

    if (! entry)
        return numSamples;   // being reconfigured: beginBlock has silenced this block already

    // Only the size changes: the model keeps its memory, as between any two of its blocks.
    auto& settings = parts.configurator.settings;
    const auto error = engine.setDawSampleRateAndBufferSize ((int) settings.preparedSampleRate.load(), numSamples);

    if (error.isEmpty())
        return numSamples;

    // This block is padded to the size the model runs with live; the next one starts the render
    // afresh on blocks the model takes (see process).
    parts.logger.logMessage ("the model refused blocks of " + juce::String (numSamples) + " samples while rendering; the render goes on in blocks of "
                             + juce::String (settings.preparedBlockSize.load()) + " samples, one block later\n" + error.trim());
    const auto runsWith = settings.modelBlockSize.load();
    (void) engine.setDawSampleRateAndBufferSize ((int) settings.preparedSampleRate.load(), runsWith);
    blockSizeRefused = true;
    return runsWith;
}

bool RenderPath::runModelBlock (int numSamples, int modelBlock) AURIVOX_AUDIO_THREAD_OFFLINE
{
    auto& queues = parts.buffers.offline;

    // numSamples from the queues; the rest of a padded block is zeros.
    for (int c = 0; c < 2; ++c)
    {
        auto* row = runner->audioRow (c);
        const auto got = queues.input[(size_t) c]->read (row, numSamples);
        std::fill (row + got, row + modelBlock, 0.0f);
    }

    for (int r = 0; r < 4; ++r)
    {
        auto* row = runner->parameterRow (r);
        const auto got = queues.params[(size_t) r]->read (row, numSamples);
        std::fill (row + got, row + modelBlock, 0.0f);
    }

    if (! parts.engine.loaded)
    {
        runner->useSilenceWithoutModel();
    }
    else if (const auto entry = parts.gate.enter())
    {
        if (! runner->runModel())
            return false;
    }

    // Not more than the queue holds: a model returning far more samples than it is given would
    // otherwise grow the queue, and the delay through it, for as long as it stays loaded. Only
    // the samples that answer real input: the padding's answer would push later output back.
    const auto room = queues.output[0]->getCapacity() - (int) queues.output[0]->size_approx();
    const auto toQueue = juce::jlimit (0, juce::jmax (0, room), runner->outputLength() - (modelBlock - numSamples));

    for (int c = 0; c < 2; ++c)
        queues.output[(size_t) c]->write (runner->outputRow (c), toQueue);

    return true;
}
