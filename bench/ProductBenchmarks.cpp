// The product as a user meets it, with the demo model: its cost against real time at the
// block sizes hosts use, late blocks over a minute of live audio, what the audio thread's
// wait for the inference job costs, and how long a model swap takes until the sound is back.

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include "BenchSupport.h"
#include "PluginProcessor.h"
#include "SharedConstants.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <time.h>

using namespace bench_support;

namespace
{
    const juce::String demoName { "tube-drive.pt" };

    std::unique_ptr<AurivoxAudioProcessor> makeDemoProcessor (int blockSize, bool realtime)
    {
        installModel (demoModel(), demoName);
        auto processor = makeProcessor (blockSize, demoName, realtime);

        if (! processor->getEngine().loaded)
            throw std::runtime_error ("the demo model did not load: " + processor->getEngine().lastLoadError);

        return processor;
    }

}

//==============================================================================
/** Processing time over audio time for the demo model, through the processor's offline path
    (the model runs inside processBlock, so the whole cost is measured in one thread). */
static void DemoModel_RealTimeFactor (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    auto processor = makeDemoProcessor (blockSize, false);
    const auto input = noise (blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int i = 0; i < 40; ++i)
    {
        buffer.makeCopyOf (input, true);
        processor->processBlock (buffer, midi);
    }

    const auto start = Clock::now();
    for (auto _ : state)
    {
        buffer.makeCopyOf (input, true);
        processor->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    const auto elapsed = std::chrono::duration<double> (Clock::now() - start).count();

    const auto audioSeconds = (double) state.iterations() * blockSize / sampleRate;
    state.counters["real_time_factor"] = elapsed / audioSeconds;
    state.counters["block_ms"] = 1000.0 * blockSize / sampleRate;
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (DemoModel_RealTimeFactor)->RangeMultiplier (2)->Range (64, 2048)->Unit (benchmark::kMicrosecond)->UseRealTime();

//==============================================================================
/** A minute (AURIVOX_BENCH_LIVE_SECONDS) of live audio through the demo model, paced like a
    device: blocks whose output came too late beside what a stall probe saw, the audio thread's
    CPU time and the part of it spent waiting for the inference job, and the whole process's
    CPU time against the model's own in a bare loop over as many blocks, back to back, paced like
    the live calls, and paced but spinning in between; and back to back with LibTorch allocating
    through malloc by itself, which tells what the tensor cache saves. The live audio and the bare loops take
    turns in two-second segments, so that a spell of a busy or slow machine weighs on both sides
    of the comparison alike. */
static void DemoModel_LiveMinute (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    const auto blockSeconds = blockSize / sampleRate;
    const auto blocksPerSegment = (int) (2.0 / blockSeconds);
    const auto segments = std::max (1, (int) (liveSeconds ("AURIVOX_BENCH_LIVE_SECONDS", 60) / 2.0));
    const auto blocks = segments * blocksPerSegment;
    const auto seconds = blocks * blockSeconds;
    auto processor = makeDemoProcessor (blockSize, true);
    const auto input = noise (blockSize);
    BareModelLoop bare (demoModel(), blockSize);

    for (auto _ : state)
    {
        StallProbe probe (blockSeconds);
        const StolenTime stolen;
        LateBlockLog lateLog (*processor, blockSeconds);
        const auto waitBefore = processor->getDiagnostics().waitTicks.load();
        Clock::duration slowest {};
        double cpu = 0.0, processCpu = 0.0;
        long pageFaults = 0;
        BareModelLoop::Totals backToBack, paced, spinning, backToBackThroughMalloc;

        for (int segment = 0; segment < segments; ++segment)
        {
            PacedPlayer player (*processor, input);
            const auto cpuBefore = threadCpuSeconds();
            const auto processCpuBefore = processCpuSeconds();
            const auto pageFaultsBefore = processMinorPageFaults();

            for (int i = 0; i < blocksPerSegment; ++i)
            {
                slowest = std::max (slowest, player.playNext());
                lateLog.check();
            }

            cpu += threadCpuSeconds() - cpuBefore;

            // The last block's call may still run on the inference thread: it belongs to this
            // segment, not to the bare loop after it.
            std::this_thread::sleep_for (std::chrono::duration<double> (2.0 * blockSeconds));
            processCpu += processCpuSeconds() - processCpuBefore;
            pageFaults += processMinorPageFaults() - pageFaultsBefore;

            // Back to back with the tensor cache and through malloc, one right after the other,
            // which first taking turns: neither side gets the warmer core every time.
            for (const auto throughMalloc : { segment % 2 == 1, segment % 2 == 0 })
            {
                std::optional<LibTorchOwnAllocator> mallocOnly;
                if (throughMalloc)
                    mallocOnly.emplace();
                bare.run (blocksPerSegment, Pacing::backToBack, throughMalloc ? backToBackThroughMalloc : backToBack);
            }

            bare.run (blocksPerSegment, Pacing::sleeping, paced);
            bare.run (blocksPerSegment, Pacing::spinning, spinning);
        }

        const auto wait = ticksToSeconds (processor->getDiagnostics().waitTicks.load() - waitBefore);
        probe.stop();
        const auto late = lateLog.count();

        state.counters["blocks"] = blocks;
        state.counters["late_blocks"] = late;
        state.counters["late_percent"] = 100.0 * late / blocks;
        state.counters["late_blocks_without_stall"] = lateLog.withoutStall (probe);
        state.counters["late_blocks_unexplained"] = lateLog.unexplained (probe);
        state.counters["late_blocks_slow_call_off_core"] = lateLog.slowCalls (probe, true);
        state.counters["late_blocks_slow_call_on_core"] = lateLog.slowCalls (probe, false);
        state.counters["model_off_core_percent"] = lateLog.offCorePercent();
        state.counters["steal_percent"] = stolen.percent();
        probe.report (state);
        state.counters["audio_thread_cpu_percent"] = 100.0 * cpu / seconds;
        state.counters["wait_us_per_block"] = 1.0e6 * wait / blocks;
        state.counters["process_cpu_percent"] = 100.0 * processCpu / seconds;
        state.counters["bare_model_cpu_percent"] = 100.0 * backToBack.processCpuSeconds / seconds;
        state.counters["cpu_over_bare_model"] = processCpu / std::max (1.0e-9, backToBack.processCpuSeconds);
        state.counters["model_call_us_live"] = 1.0e6 * lateLog.callSeconds() / blocks;
        state.counters["model_call_us_bare"] = 1.0e6 * backToBack.secondsPerCall();
        state.counters["paced_model_cpu_percent"] = 100.0 * paced.processCpuSeconds / seconds;
        state.counters["cpu_over_paced_model"] = processCpu / std::max (1.0e-9, paced.processCpuSeconds);
        state.counters["model_call_us_paced"] = 1.0e6 * paced.secondsPerCall();
        state.counters["model_call_us_paced_spinning"] = 1.0e6 * spinning.secondsPerCall();
        state.counters["page_faults_per_block_live"] = (double) pageFaults / blocks;
        state.counters["page_faults_per_call_bare"] = (double) backToBack.pageFaults / std::max (1, backToBack.calls);
        state.counters["model_call_us_bare_through_malloc"] = 1.0e6 * backToBackThroughMalloc.secondsPerCall();
        state.counters["page_faults_per_call_bare_through_malloc"] = (double) backToBackThroughMalloc.pageFaults / std::max (1, backToBackThroughMalloc.calls);
        state.counters["slowest_block_ms"] = std::chrono::duration<double, std::milli> (slowest).count();
        state.counters["block_ms"] = 1000.0 * blockSeconds;
    }
}
BENCHMARK (DemoModel_LiveMinute)->Arg (128)->Arg (512)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

//==============================================================================
/** The demo model's own CPU time for one call, by how long its thread was away from the model
    before it: right after the last call, after sleeping a while, and after spinning for a
    block. The gaps take turns, round after round, so that a slow spell of the machine weighs on
    each of them alike. Nothing of the plug-in runs here: where the figures rise with the gap, a
    model called once a block costs more CPU than the same model called back to back, whatever
    runs around it, and the live benchmark's ratio to the back-to-back loop rises with them. */
static void DemoModel_CallAfterIdle (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    const auto block = std::chrono::duration<double> (blockSize / sampleRate);
    BareModelLoop bare (demoModel(), blockSize);

    struct Gap
    {
        const char* counter;
        std::chrono::duration<double> length;
        bool spinning;
        std::vector<double> cpuSeconds;
    };

    std::vector<Gap> gaps { { "back_to_back", {}, false, {} },
                            { "after_sleeping_250us", std::chrono::microseconds (250), false, {} },
                            { "after_sleeping_1ms", std::chrono::milliseconds (1), false, {} },
                            { "after_sleeping_3ms", std::chrono::milliseconds (3), false, {} },
                            { "after_sleeping_a_block", block, false, {} },
                            { "after_spinning_a_block", block, true, {} } };

    constexpr int rounds = 20, callsPerGap = 25;

    for (auto _ : state)
    {
        for (int round = 0; round < rounds; ++round)
        {
            for (auto& gap : gaps)
            {
                for (int call = 0; call < callsPerGap; ++call)
                {
                    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration> (gap.length);

                    if (gap.spinning)
                        while (Clock::now() < due)
                            continue;
                    else
                        std::this_thread::sleep_until (due);

                    gap.cpuSeconds.push_back (bare.callCpuSeconds());
                }
            }
        }

        const auto median = [] (std::vector<double> values) {
            std::nth_element (values.begin(), values.begin() + (long) values.size() / 2, values.end());
            return values[values.size() / 2];
        };

        const auto backToBack = median (gaps.front().cpuSeconds);

        for (const auto& gap : gaps)
        {
            const auto name = std::string (gap.counter);
            state.counters["call_cpu_us_" + name] = 1.0e6 * median (gap.cpuSeconds);

            if (&gap != &gaps.front())
                state.counters["over_back_to_back_" + name] = median (gap.cpuSeconds) / backToBack;
        }

        state.counters["block_ms"] = 1000.0 * block.count();
    }
}
BENCHMARK (DemoModel_CallAfterIdle)->Arg (128)->Arg (512)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

//==============================================================================
/** From asking for another model (as the page does, through model_path on the message
    thread) until the output is back at its level before the swap, with audio playing live. */
static void DemoModel_SwapToFullVolume (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    const juce::String otherName { "tube-drive-copy.pt" };
    installModel (demoModel(), otherName);
    auto processor = makeDemoProcessor (blockSize, true);
    const auto input = sine (blockSize, 220.0, 0.3f);   // whole cycles per block do not matter: RMS over a block is steady

    // The audio thread writes one record per block and publishes the count; the message
    // thread reads only records below the published count.
    struct BlockRecord
    {
        Clock::time_point end;
        double rms;
    };
    std::vector<BlockRecord> records ((size_t) (600.0 * sampleRate / blockSize));
    std::atomic<size_t> recorded { 0 };
    std::atomic<bool> stop { false };

    std::thread audio ([&] {
        PacedPlayer player (*processor, input);
        for (size_t i = 0; i < records.size() && ! stop; ++i)
        {
            player.playNext();
            records[i] = { Clock::now(), blockRms (player.output()) };
            recorded.store (i + 1, std::memory_order_release);
        }
    });

    auto recordsAfter = [&] (size_t from) { return recorded.load (std::memory_order_acquire) > from; };

    // Level before any swap: the mean over half a second once the first fade-in is over.
    const auto settleBlocks = (size_t) (0.5 * sampleRate / blockSize);
    waitUntil ([&] { return recordsAfter (3 * settleBlocks); });
    double fullLevel = 0.0;
    for (auto i = 2 * settleBlocks; i < 3 * settleBlocks; ++i)
        fullLevel += records[i].rms / (double) settleBlocks;

    auto useOther = true;
    std::vector<double> swapSeconds;

    for (auto _ : state)
    {
        const auto firstRecord = recorded.load (std::memory_order_acquire);
        const auto requested = Clock::now();
        processor->parameters.setHiddenParameterValue (MODEL_PATH, useOther ? otherName : demoName);
        useOther = ! useOther;

        // Full volume: the first block at 97 % of the level after the output has dipped.
        auto dipped = false;
        std::optional<Clock::time_point> back;
        auto next = firstRecord;
        const auto ok = waitUntil ([&] {
            for (; recordsAfter (next); ++next)
            {
                dipped = dipped || records[next].rms < 0.5 * fullLevel;
                if (dipped && records[next].rms >= 0.97 * fullLevel)
                {
                    back = records[next].end;
                    return true;
                }
            }
            return false;
        },
                                   20000);

        if (! ok || ! back.has_value())
        {
            state.SkipWithError ("the output did not come back to full volume after a swap");
            break;
        }

        const auto took = std::chrono::duration<double> (*back - requested).count();
        state.SetIterationTime (took);
        swapSeconds.push_back (took);

        // Let the level settle before the next request, as a user would audition a model.
        const auto settled = recorded.load() + settleBlocks;
        waitUntil ([&] { return recordsAfter (settled); });
    }

    stop = true;
    audio.join();

    if (! swapSeconds.empty())
    {
        state.counters["swap_ms_max"] = 1000.0 * *std::max_element (swapSeconds.begin(), swapSeconds.end());
        state.counters["swap_ms_min"] = 1000.0 * *std::min_element (swapSeconds.begin(), swapSeconds.end());
    }
    state.counters["late_blocks"] = processor->getDiagnostics().lateBlockCount.load();
}
BENCHMARK (DemoModel_SwapToFullVolume)->Arg (512)->Iterations (10)->UseManualTime()->Unit (benchmark::kMillisecond);
