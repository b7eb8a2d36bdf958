// Runs every benchmark inside a throw-away HOME, with a JUCE message thread (this one) for
// the processor's listeners and the engine-update job's hand-backs.

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include "ModelEngine.h"
#include "Sandbox.h"

int main (int argc, char** argv)
{
    testing_support::enterSandbox (argv);
    benchmark::Initialize (&argc, argv);

    {
        juce::ScopedJuceInitialiser_GUI juce;
        ModelEngine::setAlertsEnabled (false);
        benchmark::RunSpecifiedBenchmarks();
    }

    benchmark::Shutdown();
    testing_support::leaveSandbox();
    return 0;
}
