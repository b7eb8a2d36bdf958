// The native .nam engine's cost per block: a model's process() on the calling thread, with no
// plug-in around it, at the block sizes hosts use.

#include <benchmark/benchmark.h>

#include "NamFile.h"
#include "NamModel.h"
#include "NamTestModels.h"

#include <vector>

namespace
{
    void processBlocks (benchmark::State& state, const std::string& text)
    {
        const auto blockSize = (int) state.range (0);
        const auto outcome = NamFile::parse (text, "bench.nam");
        if (! outcome)
        {
            state.SkipWithError (outcome.error.c_str());
            return;
        }

        auto model = NamModel::create (*outcome.file, blockSize);
        const auto input = nam_test_models::noise (blockSize, 1);
        std::vector<float> output ((std::size_t) blockSize);

        for (auto _ : state)
        {
            model->process (input.data(), output.data(), blockSize);
            benchmark::DoNotOptimize (output.data());
            benchmark::ClobberMemory();
        }

        state.counters["block_ms"] = (double) blockSize / 48.0;
        state.SetItemsProcessed (state.iterations() * blockSize);
    }
}

/** The trainer's standard WaveNet (16 and 8 channels, dilations 1 to 512 twice, kernel 3, Tanh). */
static void NamProcess_StandardWaveNet (benchmark::State& state)
{
    const auto arrays = nam_test_models::standardWaveNet();
    processBlocks (state, nam_test_models::waveNetText (arrays, nam_test_models::randomWeights (nam_test_models::waveNetWeightCount (arrays), 1, 0.2f)));
}
BENCHMARK (NamProcess_StandardWaveNet)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);

/** One LSTM layer of 24 units. */
static void NamProcess_Lstm24 (benchmark::State& state)
{
    processBlocks (state, nam_test_models::lstmText (1, 24, nam_test_models::randomWeights (nam_test_models::lstmWeightCount (1, 24), 2, 0.3f)));
}
BENCHMARK (NamProcess_Lstm24)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
