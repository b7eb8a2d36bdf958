namespace velmarin::BrowserIntegration
{
#if JUCE_LINUX || JUCE_BSD
    namespace
    {
        /** The opener's full path from PATH, found before forking: the child may only make async-signal-safe calls. */
        std::string findOpener()
        {
            const auto* path = std::getenv ("PATH");
            for (const auto& folder : juce::StringArray::fromTokens (path != nullptr ? path : "/usr/bin:/bin", ":", {}))
            {
                const auto candidate = juce::File::isAbsolutePath (folder) ? juce::File (folder).getChildFile ("xdg-open") : juce::File();
                if (candidate.existsAsFile() && candidate.hasReadAccess() && ::access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
                    return candidate.getFullPathName().toStdString();
            }
            return {};
        }
    }

    bool SystemOpener::open (const juce::String& addressOrPath)
    {
        const auto opener = findOpener();
        const auto argument = addressOrPath.toStdString();

        if (opener.empty() || argument.empty() || argument[0] == '-')
            return false;

        // The opener's child is orphaned at once (double fork), so no zombie waits for the host
        // to reap it. A close-on-exec pipe tells whether its exec succeeded: it closes unread.
        int status[2];
        if (::pipe2 (status, O_CLOEXEC) != 0)
            return false;

        const char* const arguments[] { opener.c_str(), argument.c_str(), nullptr };
        const auto child = ::fork();

        if (child == 0)
        {
            if (::fork() == 0)
            {
                ::setsid();
                ::execv (arguments[0], const_cast<char* const*> (arguments));
                const int error = errno;
                (void) ! ::write (status[1], &error, sizeof (error));
            }
            ::_exit (0);
        }

        ::close (status[1]);

        if (child < 0)
        {
            ::close (status[0]);
            return false;
        }

        int childStatus = 0;
        while (::waitpid (child, &childStatus, 0) < 0 && errno == EINTR) {}

        int error = 0;
        ssize_t got;
        while ((got = ::read (status[0], &error, sizeof (error))) < 0 && errno == EINTR) {}
        ::close (status[0]);

        return got == 0;
    }
#else
    bool SystemOpener::open (const juce::String& addressOrPath)
    {
        if (juce::File::isAbsolutePath (addressOrPath))
            return juce::File (addressOrPath).startAsProcess();

        return juce::URL (addressOrPath).launchInDefaultBrowser();
    }
#endif
}
