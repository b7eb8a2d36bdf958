/*
 * Shared helpers for the benchmarks: processor setup, test signals, CPU, page-fault and memory
 * readings from the OS, and four measuring tools. BareModelLoop calls a loaded ModelEngine
 * directly with fixed inputs, either back to back or paced to block time. PacedPlayer drives
 * processBlock at a device's pace. StallProbe runs its own thread that wakes once a block and
 * records late wake-ups, and LateBlockLog reads the processor's diagnostics after each block. The
 * probe's stall list is filled by its thread until stop(), so stalledBefore and the LateBlockLog
 * queries built on it belong after stop().
 */
#include "BenchSupport.h"

#include "ProcessorHarness.h"
#include "SharedConstants.h"

#include "ModelEngine.h"
#include "TensorMemoryCache.h"

#include <c10/core/CPUAllocator.h>

#include <juce_events/juce_events.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace bench_support
{
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        return testing_support::waitUntil (condition, timeoutMs);
    }

    void installModel (const juce::File& source, const juce::String& name)
    {
        const auto target = modelFileFor (name);
        // The models folder may not exist yet in a fresh sandbox, so it is created before the
        // copy.
        target.getParentDirectory().createDirectory();
        source.copyFileTo (target);
    }

    std::unique_ptr<AurivoxAudioProcessor> makeProcessor (int blockSize, const juce::String& modelName, bool realtime)
    {
        auto processor = std::make_unique<AurivoxAudioProcessor>();
        // The flag is inverted here: realtime true means setNonRealtime(false).
        processor->setNonRealtime (! realtime);
        processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor->prepareToPlay (sampleRate, blockSize);

        // With an empty name no model path is set, and the processor runs without a model.
        if (modelName.isNotEmpty())
            processor->parameters.setHiddenParameterValue (MODEL_PATH, modelName);

        // Runs the message loop so the engine-update job's hand-backs reach the processor while it
        // settles.
        waitUntil ([&] { return processor->isSettled(); });
        return processor;
    }

    juce::AudioBuffer<float> noise (int numSamples)
    {
        juce::AudioBuffer<float> buffer (2, numSamples);
        // A fixed seed gives identical noise on every call, with samples in [-0.5, 0.5).
        juce::Random random (42);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (c, i, random.nextFloat() - 0.5f);
        return buffer;
    }

    juce::AudioBuffer<float> sine (int numSamples, double frequency, float amplitude)
    {
        juce::AudioBuffer<float> buffer (2, numSamples);
        for (int i = 0; i < numSamples; ++i)
        {
            // Both channels carry the same value; at 48 kHz a 1000 Hz tone has a 48-sample period,
            // so sample 12 is at its peak.
            const auto value = amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate);
            buffer.setSample (0, i, value);
            buffer.setSample (1, i, value);
        }
        return buffer;
    }

    juce::File testModel (const char* name) { return juce::File (AURIVOX_TEST_MODELS_DIR).getChildFile (name); }
    juce::File demoModel() { return juce::File (AURIVOX_DEMO_MODEL); }

    //==============================================================================
    int liveSeconds (const char* variable, int defaultSeconds)
    {
        // The result is clamped to 1..3600 seconds; an unset variable gives the default, and a
        // non-numeric value reads as 0 and becomes 1.
        return juce::jlimit (1, 3600, juce::SystemStats::getEnvironmentVariable (variable, juce::String (defaultSeconds)).getIntValue());
    }

    static double cpuSeconds (clockid_t clock)
    {
        timespec now {};
        clock_gettime (clock, &now);
        return (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
    }

    double threadCpuSeconds() { return cpuSeconds (CLOCK_THREAD_CPUTIME_ID); }
    double processCpuSeconds() { return cpuSeconds (CLOCK_PROCESS_CPUTIME_ID); }

    // The cache is installed at priority 1; an allocator of the same priority replaces it.
    LibTorchOwnAllocator::LibTorchOwnAllocator() { c10::SetCPUAllocator (c10::GetDefaultCPUAllocator(), 1); }
    LibTorchOwnAllocator::~LibTorchOwnAllocator() { c10::SetCPUAllocator (TensorMemoryCache::getInstalled(), 1); }

    long processMinorPageFaults()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        // ru_minflt is cumulative for the process, so callers take the difference of two readings.
        return usage.ru_minflt;
    }

    double ticksToSeconds (juce::int64 ticks)
    {
        return (double) ticks / (double) juce::Time::getHighResolutionTicksPerSecond();
    }

    double residentBytes()
    {
        std::ifstream statm ("/proc/self/statm");
        long long size = 0, resident = 0;
        // The second field of statm is resident pages, scaled by the page size; an unreadable file
        // leaves it 0.
        statm >> size >> resident;
        return (double) resident * (double) sysconf (_SC_PAGESIZE);
    }

    double blockRms (const juce::AudioBuffer<float>& buffer)
    {
        // The mean of the two channels' RMS levels, so the buffer needs at least two channels.
        return 0.5 * (buffer.getRMSLevel (0, 0, buffer.getNumSamples()) + buffer.getRMSLevel (1, 0, buffer.getNumSamples()));
    }

    BareModelLoop::BareModelLoop (const juce::File& model, int blockSize)
        : blockSeconds (blockSize / sampleRate),
          inputs { at::rand ({ 2, blockSize }) - 0.5, at::full ({ 4, blockSize }, 0.5) }
    {
        std::string error;
        if (! testing_support::loadModelFile (engine, model, error))
            throw std::runtime_error ("the bare loop's model did not load: " + error);

        (void) engine.setDawSampleRateAndBufferSize ((int) sampleRate, blockSize);
        (void) engine.reset();

        // Warmed up first, as the processor warms a model up when it prepares it.
        for (int i = 0; i < 20; ++i)
        {
            // The guard is scoped to each warm-up call, as in run and callCpuSeconds.
            c10::InferenceMode guard;
            benchmark::DoNotOptimize (engine.forward (inputs));
        }
    }

    void BareModelLoop::run (int blocks, Pacing pacing, Totals& totals)
    {
        const auto start = processCpuSeconds();
        const auto faultsBefore = processMinorPageFaults();
        // A block of 128 samples becomes about 2.667 ms on the steady clock.
        const auto blockDuration = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSeconds));
        // The first paced call waits one full block, because due is advanced before the wait.
        auto due = Clock::now();
        Clock::duration calling {};

        for (int i = 0; i < blocks; ++i)
        {
            // The schedule depends on the block count and not on call length: after an overrun,
            // later calls run at once until they are back on time.
            if (pacing != Pacing::backToBack)
                due += blockDuration;

            if (pacing == Pacing::sleeping)
                std::this_thread::sleep_until (due);

            while (pacing == Pacing::spinning && Clock::now() < due)
                continue;

            // Only the forward call is timed for callSeconds. Pacing waits are left out, though
            // spinning still burns process CPU.
            const auto callStart = Clock::now();
            {
                c10::InferenceMode guard;
                benchmark::DoNotOptimize (engine.forward (inputs));
            }
            calling += Clock::now() - callStart;
        }

        // Totals are added to, not overwritten, so several runs accumulate into one Totals.
        totals.processCpuSeconds += processCpuSeconds() - start;
        totals.pageFaults += processMinorPageFaults() - faultsBefore;
        totals.callSeconds += std::chrono::duration<double> (calling).count();
        totals.calls += blocks;
    }

    double BareModelLoop::callCpuSeconds()
    {
        // Thread CPU time, since the call runs on this thread alone.
        const auto start = threadCpuSeconds();
        {
            c10::InferenceMode guard;
            benchmark::DoNotOptimize (engine.forward (inputs));
        }
        return threadCpuSeconds() - start;
    }

    //==============================================================================
    PacedPlayer::PacedPlayer (AurivoxAudioProcessor& p, const juce::AudioBuffer<float>& source)
        : processor (p), input (source), blockSize (source.getNumSamples()),
          blockDuration (std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSize / sampleRate))),
          buffer (2, blockSize)
    {
    }

    Clock::duration PacedPlayer::playNext()
    {
        // The first call sets the schedule's origin, so block 0 plays at once.
        if (blocksPlayed == 0)
            firstDue = Clock::now();

        // Each deadline counts from firstDue, not from the last return, so lateness never drifts.
        // At 128 samples, block 10 is due 26.7 ms after the first.
        std::this_thread::sleep_until (firstDue + blocksPlayed * blockDuration);

        // processBlock overwrites the buffer in place, so the source is copied in fresh each time;
        // output() holds the last processed block.
        buffer.makeCopyOf (input, true);
        const auto start = Clock::now();
        processor.processBlock (buffer, midi);
        const auto took = Clock::now() - start;
        ++blocksPlayed;
        return took;
    }

    //==============================================================================
    StallProbe::StallProbe (double block) : blockSeconds (block)
    {
        // The reserve lets the capacity check below avoid reallocation while the benchmark's other
        // threads run.
        stalls.reserve (100000);
        thread = std::thread ([this] {
            const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSeconds));
            auto due = Clock::now() + period;

            // stopping is checked only after each wake-up, so stop() can wait up to one period for
            // the join.
            while (! stopping)
            {
                std::this_thread::sleep_until (due);
                const auto late = std::chrono::duration<double> (Clock::now() - due).count();

                // With a 2.667 ms block, a wake-up 1.5 ms late counts as over half a block but not
                // over a block.
                if (late > 0.5 * blockSeconds)
                {
                    ++overHalfBlock;
                    if (stalls.size() < stalls.capacity())   // never reallocated while the player plays
                        stalls.push_back ({ due, Clock::now() });
                }
                if (late > blockSeconds) ++overBlock;
                // Only the probe thread writes worstSeconds, so a plain compare-then-store is
                // enough.
                if (late > worstSeconds) worstSeconds = late;

                due += period;
                if (Clock::now() > due)
                    due = Clock::now() + period;   // a stall is counted once, not once per missed period
            }
        });
    }

    StallProbe::~StallProbe() { stop(); }

    void StallProbe::stop()
    {
        // After the join the stall list is no longer written and can be read.
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    bool StallProbe::stalledBefore (Clock::time_point when, double blocks) const
    {
        // The window runs from `blocks` block lengths before `when` up to `when`; a stall overlaps
        // it if it woke after the start and was due before the end. Two 128-sample blocks give a
        // 5.33 ms window.
        const auto from = when - std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blocks * blockSeconds));
        return std::any_of (stalls.begin(), stalls.end(), [&] (const Stall& stall) { return stall.woke >= from && stall.due <= when; });
    }

    //==============================================================================
    StolenTime::StolenTime() : start (read()) {}

    StolenTime::Jiffies StolenTime::read()
    {
        // The first line: "cpu  user nice system idle iowait irq softirq steal guest guest_nice";
        // guest time is counted in user time already.
        std::ifstream stat ("/proc/stat");
        std::string label;
        // Only the eight fields up to steal are read; value[7] is steal, and the total sums those
        // eight.
        double value[8] {};
        stat >> label;
        for (auto& v : value)
            stat >> v;

        Jiffies jiffies;
        jiffies.stolen = value[7];
        for (auto v : value)
            jiffies.total += v;
        return jiffies;
    }

    double StolenTime::percent() const
    {
        const auto now = read();
        const auto total = now.total - start.total;
        // If no jiffies passed since construction, the result is 0.
        return total > 0.0 ? 100.0 * (now.stolen - start.stolen) / total : 0.0;
    }

    //==============================================================================
    LateBlockLog::LateBlockLog (AurivoxAudioProcessor& p, double block)
        : processor (p), blockSeconds (block), lateSoFar (p.getDiagnostics().lateBlockCount.load())
    {
        // The reserves let check() add entries without reallocating during playing.
        calls.reserve (1000000);
        late.reserve (100000);
    }

    void LateBlockLog::check()
    {
        const auto lateNow = processor.getDiagnostics().lateBlockCount.load();
        // Each increment of lateBlockCount since the last check adds one entry, tagged with the
        // index the call pushed next will get. Several late blocks found in one check therefore
        // share a block index.
        for (; lateSoFar < lateNow; ++lateSoFar)
            late.push_back ({ calls.size(), Clock::now() });

        const auto cpuNanos = processor.getDiagnostics().lastModelCallCpuNanos.load();
        // A negative CPU reading is stored as -1, meaning unknown.
        calls.push_back ({ ticksToSeconds (processor.getDiagnostics().lastModelCallTicks.load()), cpuNanos < 0 ? -1.0 : 1.0e-9 * (double) cpuNanos });
    }

    const LateBlockLog::Call& LateBlockLog::callOf (size_t block) const
    {
        // Compares the late block's call with the next one, clamped to the last. A late block 7
        // compares calls 7 and 8.
        const auto next = std::min (block + 1, calls.size() - 1);
        return calls[next].wall > calls[block].wall ? calls[next] : calls[block];
    }

    bool LateBlockLog::isSlow (const Call& call) const
    {
        // A call is slow when its wall time exceeds RealtimePath's output-wait share of the block.
        return call.wall > RealtimePath::outputWaitShareOfBlock * blockSeconds;
    }

    int LateBlockLog::withoutStall (const StallProbe& probe) const
    {
        // A late block counts as the machine's when a stall overlapped the two blocks before it.
        return (int) std::count_if (late.begin(), late.end(), [&] (const Late& l) { return ! probe.stalledBefore (l.when, 2.0); });
    }

    int LateBlockLog::unexplained (const StallProbe& probe) const
    {
        return (int) std::count_if (late.begin(), late.end(), [&] (const Late& l) {
            return ! probe.stalledBefore (l.when, 2.0) && ! isSlow (callOf (l.block));
        });
    }

    int LateBlockLog::slowCalls (const StallProbe& probe, bool offCore) const
    {
        const auto wait = RealtimePath::outputWaitShareOfBlock * blockSeconds;
        return (int) std::count_if (late.begin(), late.end(), [&] (const Late& l) {
            const auto& call = callOf (l.block);
            // Calls with unknown CPU time are left out; offCore true selects calls whose CPU time
            // fits within the wait.
            return ! probe.stalledBefore (l.when, 2.0) && isSlow (call) && call.cpu >= 0.0 && (call.cpu <= wait) == offCore;
        });
    }

    double LateBlockLog::offCorePercent() const
    {
        double wall = 0.0, cpu = 0.0;
        for (const auto& call : calls)
        {
            // A single unknown CPU reading makes the whole result -1.
            if (call.cpu < 0.0)
                return -1.0;
            wall += call.wall;
            cpu += call.cpu;
        }
        // Clamped at zero, so CPU time above wall time never gives a negative share; with no wall
        // time the result is 0.
        return wall > 0.0 ? 100.0 * std::max (0.0, wall - cpu) / wall : 0.0;
    }

    double LateBlockLog::callSeconds() const
    {
        double wall = 0.0;
        for (const auto& call : calls)
            wall += call.wall;
        return wall;
    }

    void StallProbe::report (benchmark::State& state) const
    {
        // The counters are atomics, so the report can be read while the probe still runs.
        state.counters["probe_late_over_half_block"] = overHalfBlock.load();
        state.counters["probe_late_over_block"] = overBlock.load();
        state.counters["probe_worst_blocks"] = worstSeconds.load() / blockSeconds;
    }
}
