// Cost of the audio path per block, of the hand-over to the inference job, and of the
// sample queues, at the block sizes hosts use.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "HighPassFilter.h"
#include "ProcessorHarness.h"
#include "PluginProcessor.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace bench_support;

namespace
{
    void processBlocks (benchmark::State& state, const char* model, bool realtime)
    {
        const auto blockSize = (int) state.range (0);
        if (model != nullptr)
            installModel (testModel (model), model);
        auto processor = makeProcessor (blockSize, model != nullptr ? model : "", realtime);
        auto input = noise (blockSize);
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (int i = 0; i < 40; ++i)   // through the fade-in
        {
            buffer.makeCopyOf (input, true);
            processor->processBlock (buffer, midi);
        }
        const auto lateBefore = processor->getDiagnostics().lateBlockCount.load();

        for (auto _ : state)
        {
            buffer.makeCopyOf (input, true);
            processor->processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }

        const auto seconds = (double) blockSize / sampleRate;
        state.counters["block_ms"] = seconds * 1000.0;
        state.counters["late_blocks"] = processor->getDiagnostics().lateBlockCount.load() - lateBefore;
        state.SetItemsProcessed (state.iterations() * blockSize);
    }
}

//==============================================================================
static void ProcessBlock_Live_NoModel (benchmark::State& state) { processBlocks (state, nullptr, true); }
static void ProcessBlock_Live_Passthrough (benchmark::State& state) { processBlocks (state, "passthrough.pt", true); }
static void ProcessBlock_Offline_Passthrough (benchmark::State& state) { processBlocks (state, "passthrough.pt", false); }

BENCHMARK (ProcessBlock_Live_NoModel)->Arg (64)->Arg (128)->Arg (512)->Arg (2048)->Unit (benchmark::kMicrosecond)->UseRealTime();
BENCHMARK (ProcessBlock_Live_Passthrough)->Arg (64)->Arg (128)->Arg (512)->Arg (2048)->Unit (benchmark::kMicrosecond)->UseRealTime();
BENCHMARK (ProcessBlock_Offline_Passthrough)->Arg (64)->Arg (128)->Arg (512)->Arg (2048)->Unit (benchmark::kMicrosecond)->UseRealTime();

/** The same model's forward_bt called directly: the floor under the processor's cost. */
static void ForwardBt_Direct_Passthrough (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    ModelEngine engine;
    std::string error;
    testing_support::loadModelFile (engine, testModel ("passthrough.pt"), error);
    const std::vector<c10::IValue> inputs { at::rand ({ 2, blockSize }), at::rand ({ 4, blockSize }) };

    for (auto _ : state)
    {
        c10::InferenceMode guard;
        benchmark::DoNotOptimize (engine.forward (inputs));
    }
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (ForwardBt_Direct_Passthrough)->Arg (64)->Arg (128)->Arg (512)->Arg (2048)->Unit (benchmark::kMicrosecond);

namespace
{
    double percentile (std::vector<double> values, double fraction)
    {
        if (values.empty())
            return 0.0;
        std::sort (values.begin(), values.end());
        return values[(size_t) std::min ((double) values.size() - 1.0, fraction * (double) values.size())];
    }
}

/** The hand-over's reaction: from a block's post to the inference job to its output being
    queued, less the model's own forward_bt time, in blocks. The job sleeps while starved, so
    this is its wake-up plus its reads and writes of the queues. */
static void HandOver_Reaction (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    installModel (testModel ("passthrough.pt"), "passthrough.pt");
    auto processor = makeProcessor (blockSize, "passthrough.pt", true);
    auto& p = *processor;
    const std::vector<float> input ((size_t) blockSize, 0.1f), parameter ((size_t) blockSize, 0.5f);
    std::vector<float> output ((size_t) blockSize);
    std::vector<double> reactions;
    const auto blockSeconds = blockSize / sampleRate;
    const auto ticksPerSecond = (double) juce::Time::getHighResolutionTicksPerSecond();

    for (auto _ : state)
    {
        // Paced a little apart, so that the job is asleep when each block arrives, as it is live.
        std::this_thread::sleep_for (std::chrono::microseconds (300));

        for (auto& queue : p.getStreamBuffers().live.params)
            queue->write (parameter.data(), blockSize);
        for (auto& queue : p.getStreamBuffers().live.input)
            queue->write (input.data(), blockSize);

        const auto start = juce::Time::getHighResolutionTicks();
        p.getInputReady().post();

        // Yielding, not spinning: live, the audio thread sleeps while the job works, so the job
        // never waits for this thread to give up a core (with two cores and a third thread busy,
        // a bare spin here would hold back the job's wake-up by a whole time slice).
        while (p.getStreamBuffers().live.output[0]->size_approx() < (size_t) blockSize || p.getStreamBuffers().live.output[1]->size_approx() < (size_t) blockSize)
            std::this_thread::yield();
        const auto elapsed = (double) (juce::Time::getHighResolutionTicks() - start) / ticksPerSecond;
        const auto model = (double) p.getDiagnostics().lastModelCallTicks.load() / ticksPerSecond;

        state.SetIterationTime (elapsed);
        reactions.push_back ((elapsed - model) / blockSeconds);

        for (auto& queue : p.getStreamBuffers().live.output)
            queue->read (output.data(), blockSize);
    }

    state.counters["reaction_median_blocks"] = percentile (reactions, 0.5);
    state.counters["reaction_p99_blocks"] = percentile (reactions, 0.99);
    state.counters["reaction_median_us"] = percentile (reactions, 0.5) * blockSeconds * 1.0e6;
}
BENCHMARK (HandOver_Reaction)->Arg (64)->Arg (128)->Arg (512)->Arg (2048)->UseManualTime()->Unit (benchmark::kMicrosecond);

/** The audio path's own cost: a block through the offline path with a pass-through model, less
    the same model's forward_bt called directly on a block of the same shape, per channel sample.
    Beside it, measured in the same loop, a plain copy of the same samples through as many
    buffers as the path moves them through: host to queue to tensor and tensor to queue to host
    for the two audio channels, host to delay line to queue to host for the two dry channels,
    and queue to tensor for the four parameter rows (22 copies of a block in all). */
static void AudioPath_OwnCost (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    installModel (testModel ("passthrough.pt"), "passthrough.pt");
    auto processor = makeProcessor (blockSize, "passthrough.pt", false);
    const auto input = noise (blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int i = 0; i < 40; ++i)   // through the fade-in
    {
        buffer.makeCopyOf (input, true);
        processor->processBlock (buffer, midi);
    }

    const std::vector<c10::IValue> inputs { at::rand ({ 2, blockSize }), at::rand ({ 4, blockSize }) };
    std::vector<std::vector<float>> copyBuffers (23, std::vector<float> ((size_t) blockSize, 0.25f));

    using Clock = std::chrono::steady_clock;
    Clock::duration path {}, model {}, copy {};

    for (auto _ : state)
    {
        buffer.makeCopyOf (input, true);
        auto start = Clock::now();
        processor->processBlock (buffer, midi);
        path += Clock::now() - start;

        start = Clock::now();
        {
            c10::InferenceMode guard;
            benchmark::DoNotOptimize (processor->getEngine().forward (inputs));
        }
        model += Clock::now() - start;

        start = Clock::now();
        for (size_t i = 0; i + 1 < copyBuffers.size(); ++i)
            std::copy (copyBuffers[i].begin(), copyBuffers[i].end(), copyBuffers[i + 1].begin());
        benchmark::DoNotOptimize (copyBuffers.back().data());
        benchmark::ClobberMemory();
        copy += Clock::now() - start;
    }

    const auto samples = (double) state.iterations() * 2.0 * blockSize;
    const auto nanos = [] (Clock::duration d) { return (double) std::chrono::duration_cast<std::chrono::nanoseconds> (d).count(); };
    const auto own = std::max (0.0, nanos (path) - nanos (model));

    state.counters["path_ns_per_sample"] = nanos (path) / samples;
    state.counters["model_ns_per_sample"] = nanos (model) / samples;
    state.counters["own_ns_per_sample"] = own / samples;
    state.counters["copy_ns_per_sample"] = nanos (copy) / samples;
    state.counters["own_over_copy"] = own / std::max (1.0, nanos (copy));
}
BENCHMARK (AudioPath_OwnCost)->Arg (64)->Arg (128)->Arg (512)->Arg (2048)->Unit (benchmark::kMicrosecond);

/** The second baseline for the path's own cost: the same 22 copies of a block, but into and
    out of buffers of the path's own sizes, each ring advancing by a block per call as the path's
    queues and dry delay lines do (10 queues and 2 delay lines of the queues' capacity, and the
    model's input, parameter and output tensors). It tells the cost of moving the samples
    through the memory the path has to use, which the caches do not hold between blocks, from
    the work the path does on top. A benchmark of its own: run in AudioPath_OwnCost's loop, its
    rings would push the path's own data out of the caches and raise the figure it is set beside. */
static void PlainCopy_ThroughThePathsBuffers (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    const auto capacity = StreamBuffers::queueCapacity + 1;   // a queue's ring keeps a slot free

    struct Ring
    {
        std::vector<float> samples;
        int position = 0;

        void write (const float* source, int count)
        {
            const auto first = std::min (count, (int) samples.size() - position);
            std::copy_n (source, first, samples.data() + position);
            std::copy_n (source + first, count - first, samples.data());
        }

        void read (float* destination, int count)
        {
            const auto first = std::min (count, (int) samples.size() - position);
            std::copy_n (samples.data() + position, first, destination);
            std::copy_n (samples.data(), count - first, destination + first);
            position = (position + count) % (int) samples.size();
        }
    };

    const auto makeRings = [&] (size_t count, int size) { return std::vector<Ring> (count, Ring { std::vector<float> ((size_t) size, 0.0f) }); };
    auto inputQueues = makeRings (2, capacity), outputQueues = makeRings (2, capacity), dryQueues = makeRings (2, capacity);
    auto paramQueues = makeRings (4, capacity), dryDelays = makeRings (2, StreamBuffers::queueCapacity);

    const auto input = noise (blockSize);
    const std::vector<float> parameterBlock ((size_t) blockSize, 0.5f);
    std::vector<float> inputTensor (2 * (size_t) blockSize), paramTensor (4 * (size_t) blockSize), outputTensor (2 * (size_t) blockSize, 0.25f);
    juce::AudioBuffer<float> dry (2, blockSize), output (2, blockSize);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();

    for (auto _ : state)
    {
        for (size_t row = 0; row < 4; ++row)
        {
            paramQueues[row].write (parameterBlock.data(), blockSize);
            paramQueues[row].read (paramTensor.data() + row * (size_t) blockSize, blockSize);
        }

        for (int c = 0; c < 2; ++c)
        {
            const auto ch = (size_t) c;
            dryDelays[ch].write (input.getReadPointer (c), blockSize);
            dryDelays[ch].read (dry.getWritePointer (c), blockSize);
            dryQueues[ch].write (dry.getReadPointer (c), blockSize);

            inputQueues[ch].write (input.getReadPointer (c), blockSize);
            inputQueues[ch].read (inputTensor.data() + ch * (size_t) blockSize, blockSize);

            outputQueues[ch].write (outputTensor.data() + ch * (size_t) blockSize, blockSize);
            outputQueues[ch].read (output.getWritePointer (c), blockSize);
            dryQueues[ch].read (dry.getWritePointer (c), blockSize);
        }

        benchmark::DoNotOptimize (inputTensor.data());
        benchmark::DoNotOptimize (paramTensor.data());
        benchmark::DoNotOptimize (output.getReadPointer (0));
        benchmark::DoNotOptimize (dry.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    const auto nanos = (double) std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count();
    state.counters["copy_ns_per_sample"] = nanos / ((double) state.iterations() * 2.0 * blockSize);
}
BENCHMARK (PlainCopy_ThroughThePathsBuffers)->Arg (64)->Arg (128)->Arg (512)->Arg (2048)->Unit (benchmark::kMicrosecond);

//==============================================================================
/** The sample queue: one block in, one block out, as the audio path moves them. */
static void SampleQueue_BlockRoundTrip (benchmark::State& state)
{
    SampleQueue queue (105600);
    std::vector<float> in (512, 0.5f), out (512);

    for (auto _ : state)
    {
        queue.write (in.data(), 512);
        queue.read (out.data(), 512);
        benchmark::DoNotOptimize (out.data());
    }
    state.SetItemsProcessed (state.iterations() * 512);
}
BENCHMARK (SampleQueue_BlockRoundTrip);

/** The wet signal's high-pass on one channel's block, as the output stage runs it (with the copy
    of the block in, which the loop needs to filter the same samples each time), in the widest
    registers this CPU has (wide:1, as the plug-in runs it) and in the portable two-lane ones. */
static void HighPassFilter_Block (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    HighPassFilter filter (state.range (1) != 0 ? HighPassFilter::Registers::widest : HighPassFilter::Registers::portable);
    filter.setCoefficients (*juce::dsp::IIR::Coefficients<double>::makeHighPass (48000.0, 10.0, 10.0));
    const auto input = noise (blockSize);
    std::vector<float> samples ((size_t) blockSize);

    for (auto _ : state)
    {
        std::copy_n (input.getReadPointer (0), blockSize, samples.data());
        filter.process (samples.data(), blockSize);
        benchmark::DoNotOptimize (samples.data());
    }
    state.SetItemsProcessed (state.iterations() * blockSize);
    state.counters["four_lanes"] = filter.usesWideRegisters() ? 1 : 0;
}
BENCHMARK (HighPassFilter_Block)->ArgNames ({ "", "wide" })->ArgsProduct ({ { 64, 512 }, { 0, 1 } });
