// The two backends side by side on the same networks, each as the plug-in calls it: a .nam file
// through the native engine and its TorchScript import through LibTorch, one ModelEngine::forward
// per block on the calling thread. The input is a mono track's (both channels equal), so each
// backend does one channel's work.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "ModelEngine.h"
#include "NamTestModels.h"
#include "ProcessorHarness.h"

#include <string>

using namespace bench_support;

namespace
{
    void forwardCpu (benchmark::State& state, const char* fileName)
    {
        const auto blockSize = (int) state.range (0);
        const auto file = juce::File (AURIVOX_BACKEND_MODELS_DIR).getChildFile (fileName);

        ModelEngine engine;
        std::string error;
        if (! testing_support::loadModelFile (engine, file, error))
        {
            state.SkipWithError (error.c_str());
            return;
        }
        (void) engine.setDawSampleRateAndBufferSize ((int) sampleRate, blockSize);
        (void) engine.reset();

        const auto noise = nam_test_models::noise (blockSize, 5, 0.5f);
        auto audio = at::empty ({ 2, blockSize });
        for (int c = 0; c < 2; ++c)
            std::copy (noise.begin(), noise.end(), audio[c].data_ptr<float>());
        const std::vector<c10::IValue> inputs { audio, at::zeros ({ 4, blockSize }) };

        c10::InferenceMode guard;
        for (int i = 0; i < 20; ++i)
            benchmark::DoNotOptimize (engine.forward (inputs));

        double cpu = 0.0;
        for (auto _ : state)
        {
            const auto start = threadCpuSeconds();
            benchmark::DoNotOptimize (engine.forward (inputs));
            cpu += threadCpuSeconds() - start;
        }

        const auto perBlock = cpu / (double) std::max<benchmark::IterationCount> (1, state.iterations());
        state.counters["cpu_us_per_block"] = perBlock * 1.0e6;
        state.counters["share_of_block"] = perBlock / (blockSize / sampleRate);
        state.SetLabel (engine.getBackendName().toStdString());
    }
}

BENCHMARK_CAPTURE (forwardCpu, StandardWaveNet_Native, "standard_wavenet.nam")->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (forwardCpu, StandardWaveNet_TorchScript, "standard_wavenet.pt")->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (forwardCpu, Lstm24_Native, "lstm_1x24.nam")->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (forwardCpu, Lstm24_TorchScript, "lstm_1x24.pt")->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
