// Live audio under load, paced like a device and watched by a stall probe: a model whose cost
// is set to a share of the block, and many instances of the demo model in one process, as a
// DAW runs them, with their CPU time and memory.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "PluginProcessor.h"
#include "ProcessorHarness.h"
#include "SharedConstants.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

using namespace bench_support;

namespace
{
    /** Median wall time of the cost model's forward_bt at a p1 value, on this thread. */
    double medianModelSeconds (ModelEngine& engine, int blockSize, float p1)
    {
        const std::vector<c10::IValue> inputs { at::zeros ({ 2, blockSize }), at::full ({ 4, blockSize }, p1) };
        std::vector<double> times;

        for (int i = 0; i < 31; ++i)
        {
            const auto start = Clock::now();
            {
                c10::InferenceMode guard;
                benchmark::DoNotOptimize (engine.forward (inputs));
            }
            times.push_back (std::chrono::duration<double> (Clock::now() - start).count());
        }

        std::sort (times.begin(), times.end());
        return times[times.size() / 2];
    }

    /** The p1 at which the cost model takes `share` of a block, from a straight line through two
        measured points (its cost is a fixed part plus a part in proportion to p1). */
    float p1ForCost (int blockSize, double share)
    {
        ModelEngine engine;
        std::string error;
        testing_support::loadModelFile (engine, testModel ("cost_by_p1.pt"), error);

        const auto low = medianModelSeconds (engine, blockSize, 0.02f);
        const auto high = medianModelSeconds (engine, blockSize, 0.2f);
        const auto perUnit = (high - low) / 0.18;
        const auto fixed = low - 0.02 * perUnit;
        return (float) juce::jlimit (0.0, 1.0, (share * blockSize / sampleRate - fixed) / perUnit);
    }
}

//==============================================================================
/** A minute (AURIVOX_BENCH_LIVE_SECONDS) of live audio through a model whose forward_bt costs
    the given percentage of the block: late blocks beside the stall probe (and those that neither
    a stall of the machine nor a model call longer than the wait explains), and the model's cost
    as measured on the inference thread while it played, on average and in its worst second. */
static void SyntheticLoad_Live (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    const auto share = (double) state.range (1) / 100.0;
    const auto seconds = liveSeconds ("AURIVOX_BENCH_LIVE_SECONDS", 60);
    const auto blocks = (int) (seconds * sampleRate / blockSize);

    installModel (testModel ("cost_by_p1.pt"), "cost_by_p1.pt");
    auto p1 = p1ForCost (blockSize, share);
    auto processor = makeProcessor (blockSize, "cost_by_p1.pt", true);
    auto& parameter = *processor->parameters.getParameter (P1);
    parameter.setValueNotifyingHost (p1);
    const auto input = noise (blockSize);
    const auto blockSeconds = blockSize / sampleRate;

    for (auto _ : state)
    {
        PacedPlayer player (*processor, input);

        // p1 scaled by the share asked for over the share measured, the factor kept within limits.
        const auto correctP1 = [&] (double measuredShare, double lowest, double highest) {
            const auto factor = juce::jlimit (lowest, highest, share / juce::jmax (1.0e-6, measuredShare));
            p1 = juce::jlimit (0.0f, 1.0f, (float) (p1 * factor));
            parameter.setValueNotifyingHost (p1);
        };

        // A call every block costs more than the same call in a tight loop (caches and the
        // processor's state go cold in between): p1 is corrected in place, over a few seconds of
        // playing, until the cost measured on the inference thread is the share asked for.
        for (int round = 0; round < 4; ++round)
        {
            double measured = 0.0;
            const auto count = (int) (sampleRate / blockSize);

            for (int i = 0; i < count; ++i)
            {
                player.playNext();
                measured += ticksToSeconds (processor->getDiagnostics().lastModelCallTicks.load());
            }

            measured /= count * blockSeconds;
            if (round > 0 && measured > 0.0)   // the first second holds p1's glide and the fade-in
                correctP1 (measured, 0.0, std::numeric_limits<double>::max());
        }

        // The machine's own pace drifts over a minute (it is shared): p1 keeps being corrected
        // once a second, by at most a fifth, so that the cost stays the share asked for.
        StallProbe probe (blockSize / sampleRate);
        const StolenTime stolen;
        LateBlockLog late (*processor, blockSeconds);
        double modelSeconds = 0.0, secondSeconds = 0.0, worstSecondShare = 0.0, lastSecondShare = 0.0;
        int secondsOverBlock = 0, lateBeforeThisSecond = 0, lateWhileModelKeptUp = 0;
        const auto blocksPerSecond = (int) (sampleRate / blockSize);

        for (int i = 0; i < blocks; ++i)
        {
            player.playNext();
            const auto call = ticksToSeconds (processor->getDiagnostics().lastModelCallTicks.load());
            late.check();
            modelSeconds += call;
            secondSeconds += call;

            if ((i + 1) % blocksPerSecond == 0 || i + 1 == blocks)   // each second, and the last part of one
            {
                const auto blocksThisSecond = i % blocksPerSecond + 1;
                // The same work at the same p1 takes much longer in some seconds than in others
                // on a shared machine, and a model slower than real time leaves a backlog that
                // late blocks take up. Late blocks in a second whose calls, and the previous
                // second's, stayed within the block are the ones the model cannot explain.
                const auto secondShare = secondSeconds / (blocksThisSecond * blockSeconds);
                worstSecondShare = std::max (worstSecondShare, secondShare);
                secondsOverBlock += secondShare > 1.0 ? 1 : 0;
                if (secondShare <= 1.0 && lastSecondShare <= 1.0)
                    lateWhileModelKeptUp += late.count() - lateBeforeThisSecond;
                lateBeforeThisSecond = late.count();
                lastSecondShare = secondShare;
                correctP1 (secondShare, 0.8, 1.2);
                secondSeconds = 0.0;
            }
        }

        probe.stop();
        state.counters["late_blocks"] = late.count();
        state.counters["late_blocks_without_stall"] = late.withoutStall (probe);
        state.counters["late_blocks_unexplained"] = late.unexplained (probe);
        state.counters["late_blocks_slow_call_off_core"] = late.slowCalls (probe, true);
        state.counters["late_blocks_slow_call_on_core"] = late.slowCalls (probe, false);
        state.counters["model_off_core_percent"] = late.offCorePercent();
        state.counters["steal_percent"] = stolen.percent();
        state.counters["blocks"] = blocks;
        state.counters["model_cost_percent"] = 100.0 * modelSeconds / blocks / (blockSize / sampleRate);
        state.counters["model_cost_worst_second_percent"] = 100.0 * worstSecondShare;
        state.counters["seconds_model_over_block"] = secondsOverBlock;
        state.counters["late_blocks_while_model_kept_up"] = lateWhileModelKeptUp;
        probe.report (state);
    }
}
BENCHMARK (SyntheticLoad_Live)->Args ({ 128, 50 })->Args ({ 128, 80 })->Args ({ 512, 50 })->Args ({ 512, 80 })->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

//==============================================================================
/** N instances of the demo model in one process, each played by its own paced audio thread for
    AURIVOX_BENCH_INSTANCE_SECONDS (20 by default): late blocks, the audio threads' CPU, the
    process's CPU, and the resident memory the last instance added (with its model loaded). */
static void DemoModel_Instances (benchmark::State& state)
{
    const auto count = (int) state.range (0);
    const auto blockSize = (int) state.range (1);
    const auto seconds = liveSeconds ("AURIVOX_BENCH_INSTANCE_SECONDS", 20);
    const auto blocks = (int) (seconds * sampleRate / blockSize);
    const auto input = noise (blockSize);

    const juce::String name { "tube-drive.pt" };
    installModel (demoModel(), name);

    std::vector<std::unique_ptr<AurivoxAudioProcessor>> processors;
    double residentBeforeLast = 0.0, residentAfterLast = 0.0;

    for (int i = 0; i < count; ++i)
    {
        residentBeforeLast = residentBytes();
        processors.push_back (makeProcessor (blockSize, name, true));

        // A few blocks, so that the instance's streams and the model's buffers are in use.
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < 20; ++b)
        {
            buffer.makeCopyOf (input, true);
            processors.back()->processBlock (buffer, midi);
        }
        residentAfterLast = residentBytes();
    }

    for (auto _ : state)
    {
        std::vector<int> late ((size_t) count);
        std::vector<double> cpu ((size_t) count);
        std::vector<std::thread> threads;
        StallProbe probe (blockSize / sampleRate);
        const auto processCpuBefore = processCpuSeconds();

        for (int i = 0; i < count; ++i)
        {
            threads.emplace_back ([&, i] {
                auto& processor = *processors[(size_t) i];
                PacedPlayer player (processor, input);
                const auto lateBefore = processor.getDiagnostics().lateBlockCount.load();
                const auto cpuBefore = threadCpuSeconds();

                for (int b = 0; b < blocks; ++b)
                    player.playNext();

                cpu[(size_t) i] = threadCpuSeconds() - cpuBefore;
                late[(size_t) i] = processor.getDiagnostics().lateBlockCount.load() - lateBefore;
            });
        }

        for (auto& thread : threads)
            thread.join();

        const auto processCpu = processCpuSeconds() - processCpuBefore;
        probe.stop();

        state.counters["instances"] = count;
        state.counters["late_blocks_total"] = std::accumulate (late.begin(), late.end(), 0);
        state.counters["late_blocks_worst_instance"] = *std::max_element (late.begin(), late.end());
        state.counters["blocks_per_instance"] = blocks;
        state.counters["audio_thread_cpu_percent_mean"] = 100.0 * std::accumulate (cpu.begin(), cpu.end(), 0.0) / count / seconds;
        state.counters["process_cpu_percent"] = 100.0 * processCpu / seconds;
        state.counters["process_cpu_percent_per_instance"] = 100.0 * processCpu / seconds / count;
        probe.report (state);
    }

    const auto modelBytes = (double) demoModel().getSize();
    state.counters["model_file_mb"] = modelBytes / 1.0e6;
    state.counters["rss_last_instance_mb"] = (residentAfterLast - residentBeforeLast) / 1.0e6;
    state.counters["rss_last_instance_beyond_model_mb"] = (residentAfterLast - residentBeforeLast - modelBytes) / 1.0e6;
    state.counters["rss_total_mb"] = residentAfterLast / 1.0e6;
}
BENCHMARK (DemoModel_Instances)
    ->ArgsProduct ({ { 1, 2, 4, 8 }, { 128, 512 } })
    ->Iterations (1)
    ->Unit (benchmark::kSecond)
    ->UseRealTime();
