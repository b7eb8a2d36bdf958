#pragma once

#include "ModelEngine.h"
#include "PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

/** What the benchmarks share: a prepared processor with a model, test signals, and waiting
    on the message thread for the engine-update job. */
namespace bench_support
{
    constexpr double sampleRate = 48000.0;

    /** The tests' waitUntil with a longer default: it runs the message loop until the condition
        holds; false after the timeout. Message thread only. */
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 30000);

    /** Copies a model file into the sandboxed models folder under the given name. */
    void installModel (const juce::File& source, const juce::String& name);

    /** A processor prepared for the block size, with the model named by `modelName`
        (already in the models folder) loaded and ready, or none when it is empty. */
    std::unique_ptr<AurivoxAudioProcessor> makeProcessor (int blockSize, const juce::String& modelName, bool realtime);

    juce::AudioBuffer<float> noise (int numSamples);
    juce::AudioBuffer<float> sine (int numSamples, double frequency, float amplitude);

    juce::File testModel (const char* name);
    juce::File demoModel();

    //==============================================================================
    using Clock = std::chrono::steady_clock;

    /** Seconds of a live benchmark: the environment variable's value, else the default. */
    int liveSeconds (const char* variable, int defaultSeconds);

    double threadCpuSeconds();
    double processCpuSeconds();
    /** Page faults the process has taken so far that needed no disk (fresh or returned pages). */
    long processMinorPageFaults();
    double ticksToSeconds (juce::int64 ticks);
    /** The process's resident memory now. */
    double residentBytes();
    double blockRms (const juce::AudioBuffer<float>& buffer);

    /** While it lives, LibTorch allocates through malloc, as it does by itself, instead of the
        plug-in's tensor cache: the comparison the cache is measured by. Only while no model runs
        elsewhere in the process. Tensors keep the allocator that made them when freed. */
    class LibTorchOwnAllocator
    {
    public:
        LibTorchOwnAllocator();
        ~LibTorchOwnAllocator();
    };

    /** How a bare model loop spaces its calls. */
    enum class Pacing
    {
        backToBack,   ///< each call right after the last: caches and the core stay warm
        sleeping,     ///< each call at its block's time, sleeping in between, as live calls are
        spinning      ///< each call at its block's time, spinning in between: paced, but the core never idles
    };

    /** A model's forward_bt over blocks of noise in a plain loop on the calling thread, as the
        processor would prepare it, with none of the plug-in around it: the model's own cost.
        Paced and sleeping, caches and the core's clock cool between calls as they do live: the
        model's own cost when called once a block. Paced and spinning, the calls come at the same
        times but the core never idles, which tells the cost of idling apart from the rest of the
        cost of the pace (its CPU time is a whole core's and says nothing). */
    class BareModelLoop
    {
    public:
        /** Loads the model and warms it up. */
        BareModelLoop (const juce::File& model, int blockSize);

        struct Totals
        {
            double processCpuSeconds = 0.0;   ///< the whole process's, while the loop ran
            double callSeconds = 0.0;         ///< wall time inside forward_bt
            long pageFaults = 0;              ///< the whole process's minor ones, while the loop ran
            int calls = 0;

            double secondsPerCall() const noexcept { return calls > 0 ? callSeconds / calls : 0.0; }
        };

        /** Calls the model once for each of `blocks` blocks, adding to `totals`. */
        void run (int blocks, Pacing pacing, Totals& totals);

        /** Calls the model once, now; returns the call's CPU time on this thread (LibTorch runs
            the call on the calling thread alone). */
        double callCpuSeconds();

    private:
        ModelEngine engine;
        const double blockSeconds;
        const std::vector<c10::IValue> inputs;
    };

    /** Plays blocks like an audio device: each one is due one block after the previous, and
        processBlock is called when it is due (at once when behind, as a device catches up). */
    class PacedPlayer
    {
    public:
        PacedPlayer (AurivoxAudioProcessor& processor, const juce::AudioBuffer<float>& source);

        /** Plays one block when it is due; returns the time processBlock took. */
        Clock::duration playNext();

        const juce::AudioBuffer<float>& output() const { return buffer; }

    private:
        AurivoxAudioProcessor& processor;
        const juce::AudioBuffer<float>& input;
        const int blockSize;
        const Clock::duration blockDuration;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;
        Clock::time_point firstDue;
        int blocksPlayed = 0;
    };

    /** A plain thread that wakes at the block rate and notes how late each wake-up was: what
        the machine alone does to a thread on time, told apart from a late block of ours. */
    class StallProbe
    {
    public:
        explicit StallProbe (double blockSeconds);
        ~StallProbe();

        void stop();

        /** Wake-ups later than half a block and than a whole block, and the latest, in blocks. */
        void report (benchmark::State& state) const;

        int stallsLongerThanABlock() const noexcept { return overBlock.load(); }

        /** After stop(): whether a wake-up later than half a block overlapped the `blocks` blocks
            before `when`, so that a late block then can be put down to the machine. */
        bool stalledBefore (Clock::time_point when, double blocks) const;

    private:
        struct Stall
        {
            Clock::time_point due, woke;
        };

        const double blockSeconds;
        std::atomic<bool> stopping { false };
        std::atomic<int> overHalfBlock { 0 }, overBlock { 0 };
        std::atomic<double> worstSeconds { 0.0 };
        std::vector<Stall> stalls;   // the probe thread's until stop()
        std::thread thread;
    };

    /** The CPU time the machine's host took from this virtual machine (steal, in /proc/stat)
        since construction, as a share of all its CPU time: zero on real hardware. */
    class StolenTime
    {
    public:
        StolenTime();
        double percent() const;

    private:
        struct Jiffies
        {
            double stolen = 0.0, total = 0.0;
        };

        static Jiffies read();
        const Jiffies start;
    };

    /** Notes when the player's blocks came out late, to be set against the stall probe and the
        model's own time: a late block is the machine's when a thread stalled just before it, or
        when the model's call alone took longer than the audio thread may wait for it. Such a
        call is told apart further by the inference thread's own CPU time in it: within the wait,
        the thread was off its core for the rest (preempted, or its virtual CPU taken by the
        host); over it, the work itself ran slower than the wait. */
    class LateBlockLog
    {
    public:
        LateBlockLog (AurivoxAudioProcessor& processor, double blockSeconds);

        /** After each block, with the processor's last model call (that block's call, or the one
            before when it is still running). */
        void check();

        int count() const noexcept { return (int) late.size(); }

        /** Late blocks with no stall of the machine in the two blocks before them. */
        int withoutStall (const StallProbe& probe) const;

        /** Late blocks with no stall before them and no model call over the wait around them. */
        int unexplained (const StallProbe& probe) const;

        /** Late blocks with no stall before them whose model call took longer than the wait,
            with the call's own CPU time within the wait (offCore) or over it. */
        int slowCalls (const StallProbe& probe, bool offCore) const;

        /** The share of the model calls' wall time their thread spent off its core; -1 where
            the platform does not tell a thread's CPU time. */
        double offCorePercent() const;

        /** The model calls' wall time, as noted after each block. */
        double callSeconds() const;

    private:
        struct Call
        {
            double wall, cpu;   // seconds; cpu < 0: not known
        };

        struct Late
        {
            size_t block;
            Clock::time_point when;
        };

        /** The late block's own call ends after the audio thread has given up on it: it is the
            one noted after that block or after the next one, whichever took longer. */
        const Call& callOf (size_t lateBlock) const;
        bool isSlow (const Call& call) const;

        AurivoxAudioProcessor& processor;
        const double blockSeconds;
        int lateSoFar;
        std::vector<Call> calls;
        std::vector<Late> late;
    };
}
