// The native .nam engine's cost per block: a model's process() on the calling thread, with no
// plug-in around it, at the block sizes hosts use; and beside each model its floor: the same
// multiply-adds as plain Eigen matrix products of the shapes its layers need (NamFloorProducts),
// at the same block sizes, so that the two figures show how far the engine is from the machine.

#include <benchmark/benchmark.h>

#include "NamFile.h"
#include "NamFloorProducts.h"
#include "NamKernels.h"
#include "NamModel.h"
#include "NamTestModels.h"

#include <memory>
#include <vector>

namespace nam_floor
{
    bool supported() noexcept
    {
#if defined(__x86_64__)
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
#else
        return true;
#endif
    }
}

namespace
{
    /** With the kernels this process gives new models (the widest the processor runs), or with
        `kernels` when given. */
    void processBlocks (benchmark::State& state, const std::string& text, const NamKernels* kernels = nullptr)
    {
        const auto blockSize = (int) state.range (0);
        const auto outcome = NamFile::parse (text, "bench.nam");
        if (! outcome)
        {
            state.SkipWithError (outcome.error.c_str());
            return;
        }

        const auto& chosen = kernels != nullptr ? *kernels : namKernelsForNewModels();
        std::unique_ptr<NamModel> model;
        {
            NamKernelChoice choice (chosen);
            model = NamModel::create (*outcome.file, blockSize);
        }
        const auto input = nam_test_models::noise (blockSize, 1);
        std::vector<float> output ((std::size_t) blockSize);

        for (auto _ : state)
        {
            model->process (input.data(), output.data(), blockSize);
            benchmark::DoNotOptimize (output.data());
            benchmark::ClobberMemory();
        }

        state.SetLabel (chosen.name);
        state.counters["block_ms"] = (double) blockSize / 48.0;
        state.SetItemsProcessed (state.iterations() * blockSize);
    }

    void runFloor (benchmark::State& state, nam_floor::Products& products)
    {
        for (auto _ : state)
        {
            products.run();
            benchmark::ClobberMemory();
        }

        state.counters["block_ms"] = (double) state.range (0) / 48.0;
        state.counters["madd_per_block"] = products.multiplyAdds();
        state.SetItemsProcessed (state.iterations() * state.range (0));
    }

    std::string standardWaveNetText()
    {
        const auto arrays = nam_test_models::standardWaveNet();
        return nam_test_models::waveNetText (arrays, nam_test_models::randomWeights (nam_test_models::waveNetWeightCount (arrays), 1, 0.2f));
    }

    std::string lstm24Text()
    {
        return nam_test_models::lstmText (1, 24, nam_test_models::randomWeights (nam_test_models::lstmWeightCount (1, 24), 2, 0.3f));
    }
}

/** The trainer's standard WaveNet (16 and 8 channels, dilations 1 to 512 twice, kernel 3, Tanh). */
static void NamProcess_StandardWaveNet (benchmark::State& state)
{
    processBlocks (state, standardWaveNetText());
}
BENCHMARK (NamProcess_StandardWaveNet)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);

/** One LSTM layer of 24 units. */
static void NamProcess_Lstm24 (benchmark::State& state)
{
    processBlocks (state, lstm24Text());
}
BENCHMARK (NamProcess_Lstm24)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);

/** The same two models with the baseline kernels (SSE2 on x86-64), which a processor without
    AVX2 and FMA runs. */
static void NamProcess_StandardWaveNet_Baseline (benchmark::State& state)
{
    processBlocks (state, standardWaveNetText(), &namBaselineKernels());
}
BENCHMARK (NamProcess_StandardWaveNet_Baseline)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);

static void NamProcess_Lstm24_Baseline (benchmark::State& state)
{
    processBlocks (state, lstm24Text(), &namBaselineKernels());
}
BENCHMARK (NamProcess_Lstm24_Baseline)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);

/** The standard WaveNet's products alone, as Eigen does them. */
static void NamFloor_StandardWaveNet (benchmark::State& state)
{
    if (! nam_floor::supported())
    {
        state.SkipWithError ("the floor is measured with AVX2 and FMA, which this processor lacks");
        return;
    }

    // The shapes the engine's layers need, array by array.
    std::vector<nam_floor::Shape> shapes;
    for (const auto& array : nam_test_models::standardWaveNet())
    {
        const auto c = array.channels, m = array.gated ? 2 * c : c;
        shapes.push_back ({ c, array.inputSize });   // rechannel
        for (std::size_t l = 0; l < array.dilations.size(); ++l)
        {
            shapes.push_back ({ m, array.kernelSize * c + array.conditionSize });   // dilated convolution and input mixin
            shapes.push_back ({ c, c });                                            // 1x1
        }
        shapes.push_back ({ array.headSize, c });   // head
    }

    auto products = nam_floor::batched (shapes.data(), (int) shapes.size(), (int) state.range (0));
    runFloor (state, *products);
}
BENCHMARK (NamFloor_StandardWaveNet)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);

/** The LSTM's gate products alone, one sample after another. */
static void NamFloor_Lstm24 (benchmark::State& state)
{
    if (! nam_floor::supported())
    {
        state.SkipWithError ("the floor is measured with AVX2 and FMA, which this processor lacks");
        return;
    }

    auto products = nam_floor::recurrent (1, 24, (int) state.range (0));
    runFloor (state, *products);
}
BENCHMARK (NamFloor_Lstm24)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
