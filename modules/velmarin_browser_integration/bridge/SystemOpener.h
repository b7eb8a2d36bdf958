#pragma once

namespace velmarin::BrowserIntegration
{
    /**
        Hands one address or path to the desktop's opener (xdg-open on Linux), as a single
        argument of its own: no shell reads it, so nothing in it can run as a command. JUCE's
        URL::launchInDefaultBrowser and File::startAsProcess go through /bin/sh -c on Linux
        with a quoting that escapes nothing.
    */
    struct SystemOpener
    {
        /** Starts the opener detached and returns once it has started (true) or could not be (false). */
        static bool open (const juce::String& addressOrPath);
    };
}
