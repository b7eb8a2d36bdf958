// Models that never return from a call. A model is a program and may spin for ever; the host
// must keep control all the same: the model is failed and left behind on its thread, the next
// model loads and plays, and prepareToPlay and closing the plug-in return within moments.

#include "ModelEngine.h"
#include "ProcessorHarness.h"
#include "SanitizerSlowdown.h"
#include "Sandbox.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace testing_support;

namespace
{
    // Short, so the tests are quick; far above what the well-behaved models here take (also
    // under a sanitizer, which slows the plug-in's own code).
    constexpr auto callTimeout = std::chrono::milliseconds (600 * sanitizerSlowdown);

    // Generous against callTimeout: a host function that waits for a stuck model would take
    // for ever, not a few seconds.
    constexpr double hostCallLimitMs = 4000.0 * sanitizerSlowdown;

    template <typename Call>
    double millisecondsOf (Call&& call)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        call();
        return juce::Time::getMillisecondCounterHiRes() - start;
    }

    juce::String logText()
    {
        return juce::File (APP_DATA_FOLDER.getFullPathName() + "/aurivox.log").loadFileAsString();
    }

    /** Plays `count` blocks of the test signal in real time order; the largest output sample. */
    float playSignal (ProcessorHarness& harness, int count)
    {
        auto peak = 0.0f;

        for (int b = 0; b < count; ++b)
        {
            const auto input = makeBuffer (2, harness.blockSize, [&] (int c, int i) { return testSignal (c, b * harness.blockSize + i); });
            const auto output = harness.process (input);
            peak = juce::jmax (peak, output.getMagnitude (0, harness.blockSize));
            juce::Thread::sleep ((int) (1000.0 * harness.blockSize / harness.sampleRate));
        }

        return peak;
    }

    /** A thread stuck in a model spins until the process ends; the process ends here, without
        the static destructors that would run under that thread's feet. */
    [[noreturn]] void endProcessWithTheTestsResult()
    {
        std::printf ("%s: the process ends here, with a thread still inside the model\n",
                     testing::Test::HasFailure() ? "FAILED" : "passed");
        std::fflush (stdout);
        leaveSandbox();
        std::_Exit (testing::Test::HasFailure() ? 1 : 0);
    }

    class StuckModel : public testing::TestWithParam<const char*>
    {
    };

    std::string methodName (const testing::TestParamInfo<const char*>& info) { return info.param; }
}

// Each contract method in turn never returns, the first time it is called while the model is
// brought into service (forward_bt after its warm-up, reset at the stream's reset).
TEST_P (StuckModel, IsFailedAndLeftBehindAndTheHostKeepsControl)
{
    ModelEngine::setCallTimeout (callTimeout);
    const juce::String method (GetParam());
    const auto stuckModel = installModel ("never_returns_" + method + ".pt");
    installModel ("passthrough.pt");

    ProcessorHarness harness;
    harness.prepare (48000.0, 256);
    ASSERT_TRUE (harness.loadModel (stuckModel));

    // forward_bt hangs only once audio runs through the model (after 100 calls, the warm-up's
    // among them); the audio thread meanwhile never waits for it beyond its block.
    if (method == "forward_bt")
        playSignal (harness, 150);

    // Reconfiguring waits for a model call under way: bounded, then the call is left behind.
    const auto prepareMs = millisecondsOf ([&] { harness.processor->prepareToPlay (44100.0, 256); });
    EXPECT_LT (prepareMs, hostCallLimitMs);
    harness.sampleRate = 44100.0;

    EXPECT_TRUE (harness.waitUntilSettled (10000));
    EXPECT_FALSE (harness.processor->getEngine().loaded);
    EXPECT_TRUE (logText().contains ("this model did not return from " + method)) << logText();

    // The next model loads on a fresh thread and plays.
    ASSERT_TRUE (harness.loadModel ("passthrough.pt"));
    EXPECT_TRUE (harness.processor->getEngine().loaded);
    EXPECT_GT (playSignal (harness, 100), 0.05f);

    const auto closeMs = millisecondsOf ([&] { harness.processor.reset(); });
    EXPECT_LT (closeMs, hostCallLimitMs);

    endProcessWithTheTestsResult();
}

INSTANTIATE_TEST_SUITE_P (EveryMethod, StuckModel,
                          testing::Values ("set_daw_sample_rate_and_buffer_size", "reset", "calc_buffering_delay_samples",
                                           "calc_model_delay_samples", "get_metadata_json", "forward_bt"),
                          methodName);

// Closing while the model is stuck in a call the update job waits for: the wait ends at once.
TEST (StuckModel, ClosingDoesNotWaitForAStuckPreparation)
{
    ModelEngine::setCallTimeout (std::chrono::minutes (10));
    installModel ("never_returns_calc_model_delay_samples.pt");

    ProcessorHarness harness;
    harness.prepare (48000.0, 256);
    harness.processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, "never_returns_calc_model_delay_samples.pt");
    pumpMessages (1500);   // the job is inside the call by now
    EXPECT_FALSE (harness.processor->isSettled());

    const auto closeMs = millisecondsOf ([&] { harness.processor.reset(); });
    EXPECT_LT (closeMs, hostCallLimitMs);

    endProcessWithTheTestsResult();
}
