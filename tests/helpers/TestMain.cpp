#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <unistd.h>

#include "ModelEngine.h"

// Every test process runs with HOME and XDG_CONFIG_HOME in a fresh temporary folder, so the
// processor's data folder (models, presets, log) is never the real user's. The folder is
// made before anything touches it: the process re-executes itself with the new environment.
namespace
{
    void enterSandbox (char** argv)
    {
        if (const char* sandbox = std::getenv ("AURIVOX_TEST_SANDBOX"); sandbox != nullptr && *sandbox != 0)
            return;

        char folder[] = "/tmp/aurivox-test-XXXXXX";
        if (mkdtemp (folder) == nullptr)
        {
            perror ("mkdtemp");
            std::exit (2);
        }

        const std::string home (folder);
        setenv ("HOME", home.c_str(), 1);
        setenv ("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv ("AURIVOX_TEST_SANDBOX", home.c_str(), 1);

        execv ("/proc/self/exe", argv);
        perror ("execv");
        std::exit (2);
    }

    void leaveSandbox()
    {
        if (const char* sandbox = std::getenv ("AURIVOX_TEST_SANDBOX"))
            juce::File (sandbox).deleteRecursively();
    }
}

int main (int argc, char** argv)
{
    enterSandbox (argv);

    testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        ModelEngine::setAlertsEnabled (false);
        result = RUN_ALL_TESTS();
    }

    leaveSandbox();
    return result;
}
