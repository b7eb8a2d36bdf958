#include "Sandbox.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace testing_support
{
    // The folder must exist before anything reads the user folders: the data-folder constant
    // is built during static initialisation, so the environment changes through re-execution.
    // CTest's launcher (sandboxed.sh) sets it up before the process starts, which saves that
    // second start; a binary run by hand makes its own.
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
