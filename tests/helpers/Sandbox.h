#pragma once

namespace testing_support
{
    /** Re-executes the process with HOME and XDG_CONFIG_HOME in a fresh temporary folder (once),
        so the plug-in's data folder is never the real user's. Call first thing in main(). */
    void enterSandbox (char** argv);

    /** Deletes the temporary folder made by enterSandbox. */
    void leaveSandbox();
}
