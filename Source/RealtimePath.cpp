#include "RealtimePath.h"
#include "ModelFailureLog.h"

void RealtimePath::noteHostBlockSize (int numSamples) noexcept AURIVOX_AUDIO_THREAD
{
    // The model takes blocks of one size: it should be the size the host uses. A larger block
    // than the model's (up to the promised maximum) always asks for a change; a smaller one only
    // at the start of a stream, before any sample has reached the model. A smaller block later
    // (a host splitting a cycle) goes through the queues as it is. The inference job passes the
    // request on to the update pool (this thread may not allocate).
    auto& settings = parts.settings;
    const auto current = settings.modelBlockSize.load();

    if (numSamples == current || numSamples <= 0 || numSamples > settings.preparedBlockSize.load())
        return;

    if (numSamples > current)
        settings.requestedModelBlockSize = juce::jmax (numSamples, settings.requestedModelBlockSize.load());
    else if (! parts.flags.streamStarted.load() && settings.requestedModelBlockSize.load() <= current)
        settings.requestedModelBlockSize = numSamples;
}

void RealtimePath::process (juce::AudioBuffer<float>& buffer) noexcept AURIVOX_AUDIO_THREAD
{
    const auto startTicks = juce::Time::getHighResolutionTicks();
    const auto numSamples = buffer.getNumSamples();
    const auto budgetTicks = (juce::int64) (outputWaitShareOfBlock * numSamples / parts.host.getSampleRate()
                                            * (double) juce::Time::getHighResolutionTicksPerSecond());

    noteHostBlockSize (numSamples);

    juce::ScopedNoDenormals noDenormals;
    const BlockInProgress block (parts.flags);
    SignalChain::Channels channels;

    if (! parts.signalChain.beginBlock (buffer, parts.host.getTotalNumInputChannels(), parts.flags, false, channels))
        return;

    auto& queues = parts.buffers.live;
    auto& tracker = parts.latencyTracker;
    const auto buffering = parts.settings.bufferingDelaySamples.load();
    const auto total = buffering + parts.settings.modelDelaySamples.load();

    auto available = queues.outputHolds (numSamples);

    // A model slower than real time, or one that gives no output, leaves input and dry samples
    // waiting. Once a queue's capacity is reached the block is not queued at all, as the latency
    // tracker drops blocks: otherwise this thread would allocate on every block, and memory and
    // the delay heard would grow for as long as such a model stays loaded.
    // While the stream settles, a block whose output is ready but behind which late blocks left
    // samples waiting is not queued: its input is skipped, wet and dry alike, and the output
    // comes back to the model's latency instead of the host being told a larger one.
    if (! queues.backlogFull (numSamples) && ! (available && tracker.skipInputWhileSettling (numSamples)))
    {
        tracker.samplesInFlight += numSamples;
        const auto decision = tracker.onInputBlock (buffer, available, buffering, total);

        if (decision.latency)
            parts.host.setLatencySamples (*decision.latency);   // JUCE's listener lock: see ThreadRules.h

        if (decision.queue)
        {
            // Posts from blocks whose output was ready without a wait are stale: dropped before
            // this block's input is handed over, so the wait below sleeps until its own post.
            parts.outputReady.clear();
            parts.signalChain.queueBlock (channels, numSamples, queues, parts.buffers.dryDelays,
                                          parts.settings.modelDelaySamples.load(), parts.flags);
            parts.inputReady.post();   // hand-over: the queues' stores published the block; this wakes the job
        }
    }

    // Wait for the inference job's output, asleep: the job posts outputReady as it queues a
    // block, and the wait never outlasts the budget. Real-time safe: no lock is shared with
    // another thread, the job's post never blocks, and the sleep is bounded by this block's
    // deadline; a stale post only makes the loop look again.
    const auto waitStartTicks = juce::Time::getHighResolutionTicks();
    for (;;)
    {
        if (queues.outputHolds (numSamples))
            break;

        const auto remaining = budgetTicks - (juce::Time::getHighResolutionTicks() - startTicks);
        if (remaining <= 0)
            break;

        AURIVOX_UNCHECKED ((void) parts.outputReady.waitFor ((double) remaining / (double) juce::Time::getHighResolutionTicksPerSecond()));
    }
    parts.diagnostics.waitTicks.fetch_add (juce::Time::getHighResolutionTicks() - waitStartTicks, std::memory_order_relaxed);

    available = queues.outputHolds (numSamples);

    if (const auto latency = tracker.onOutputCheck (numSamples, available, buffering, total))
        parts.host.setLatencySamples (*latency);

    if (! available)
        parts.diagnostics.lateBlockCount.fetch_add (1, std::memory_order_relaxed);

    if (const auto nonFinite = parts.signalChain.finishBlock (channels, numSamples, available, queues, parts.flags))
        parts.failureLog.nonFiniteSamples (nonFinite);
}
