// Cost of the audio path per block, of the hand-over to the inference job, and of the
// sample queues, at the block sizes hosts use.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "PluginProcessor.h"

#include <thread>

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
        const auto lateBefore = processor->lateBlockCount.load();

        for (auto _ : state)
        {
            buffer.makeCopyOf (input, true);
            processor->processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }

        const auto seconds = (double) blockSize / sampleRate;
        state.counters["block_ms"] = seconds * 1000.0;
        state.counters["late_blocks"] = processor->lateBlockCount.load() - lateBefore;
        state.SetItemsProcessed (state.iterations() * blockSize);
    }
}

//==============================================================================
static void ProcessBlock_Live_NoModel (benchmark::State& state)      { processBlocks (state, nullptr, true); }
static void ProcessBlock_Live_Passthrough (benchmark::State& state)  { processBlocks (state, "passthrough.pt", true); }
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
    engine.load (testModel ("passthrough.pt").getFullPathName().toStdString(), error);
    const std::vector<c10::IValue> inputs { at::rand ({ 2, blockSize }), at::rand ({ 4, blockSize }) };

    for (auto _ : state)
    {
        c10::InferenceMode guard;
        benchmark::DoNotOptimize (engine.forward (inputs));
    }
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (ForwardBt_Direct_Passthrough)->Arg (64)->Arg (128)->Arg (512)->Arg (2048)->Unit (benchmark::kMicrosecond);

/** From the last sample of a block entering the queues to the job's output being there. */
static void HandOver_QueueToOutput (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    installModel (testModel ("passthrough.pt"), "passthrough.pt");
    auto processor = makeProcessor (blockSize, "passthrough.pt", true);

    for (auto _ : state)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            for (auto& queue : processor->paramQueues)
                queue->enqueue (0.5f);
            for (auto& queue : processor->inputQueues)
                queue->enqueue (0.1f);
        }

        const auto start = std::chrono::steady_clock::now();
        while (processor->outputQueues[0]->size_approx() < (size_t) blockSize
               || processor->outputQueues[1]->size_approx() < (size_t) blockSize)
            ;
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());

        float sample;
        for (auto& queue : processor->outputQueues)
            while (queue->try_dequeue (sample))
                ;
    }
}
BENCHMARK (HandOver_QueueToOutput)->Arg (64)->Arg (128)->Arg (512)->Arg (2048)->UseManualTime()->Unit (benchmark::kMicrosecond);

//==============================================================================
/** Our queue against the library queue it wraps: one block in, one block out. */
template <typename Queue>
static void blockRoundTrip (benchmark::State& state, Queue& queue)
{
    float sample = 0.0f;
    for (auto _ : state)
    {
        for (int i = 0; i < 512; ++i)
            queue.enqueue ((float) i);
        for (int i = 0; i < 512; ++i)
            queue.try_dequeue (sample);
        benchmark::DoNotOptimize (sample);
    }
    state.SetItemsProcessed (state.iterations() * 512);
}

static void SampleQueue_BlockRoundTrip (benchmark::State& state)
{
    SampleQueue queue (105600);
    blockRoundTrip (state, queue);
}
BENCHMARK (SampleQueue_BlockRoundTrip);

static void RawReaderWriterQueue_BlockRoundTrip (benchmark::State& state)
{
    moodycamel::ReaderWriterQueue<float, 512> queue (105600);
    blockRoundTrip (state, queue);
}
BENCHMARK (RawReaderWriterQueue_BlockRoundTrip);
