#include "ModelGate.h"

#include <juce_core/juce_core.h>

#include <thread>

ModelGate::Entry ModelGate::enter() noexcept AURIVOX_AUDIO_THREAD
{
    users.fetch_add (1);

    if (flags.preparing.load())
    {
        users.fetch_sub (1);
        return Entry (nullptr);
    }

    return Entry (this);
}

void ModelGate::close (double overdueMs, const std::function<bool()>& leaveBehind)
{
    flags.preparing = true;

    // A call already under way finishes first; nothing new starts while `preparing` holds. A
    // block already past its check of `preparing` finishes too: it may still move the latency
    // tracker and the reported latency, which the caller is about to reset. The audio thread
    // raises processingBlock before it reads `preparing`, so once the flag is seen clear here
    // every later block sees `preparing` and stays silent.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + overdueMs;
    auto offered = false;

    while (users.load() > 0 || flags.processingBlock.load())
    {
        if (! offered && users.load() > 0 && juce::Time::getMillisecondCounterHiRes() > deadline)
            offered = leaveBehind();

        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
}
