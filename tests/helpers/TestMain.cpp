#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "ModelEngine.h"
#include "Sandbox.h"

int main (int argc, char** argv)
{
    // Every test process runs with HOME and XDG_CONFIG_HOME in a fresh temporary folder.
    testing_support::enterSandbox (argv);
    testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        ModelEngine::setAlertsEnabled (false);
        result = RUN_ALL_TESTS();
    }

    testing_support::leaveSandbox();
    return result;
}
