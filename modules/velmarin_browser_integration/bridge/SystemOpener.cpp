#if JUCE_LINUX
 #include <poll.h>
 #include <sys/syscall.h>
#endif

#include <mutex>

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

        bool readAll (int fd, void* data, size_t size) noexcept
        {
            auto* bytes = static_cast<char*> (data);

            while (size > 0)
            {
                const auto got = ::read (fd, bytes, size);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return false;
                bytes += got;
                size -= (size_t) got;
            }

            return true;
        }

        /** A descriptor that becomes readable when the process ends; -1 where the kernel has none. */
        int watchProcess (pid_t pid) noexcept
        {
 #if defined(SYS_pidfd_open)
            return (int) ::syscall (SYS_pidfd_open, pid, 0);
 #else
            juce::ignoreUnused (pid);
            return -1;
 #endif
        }

        /**
            The opener started last. Every page call could otherwise start one (a fork of the
            whole host, then a desktop program), so a new one starts only once it has ended.
            One that keeps running (xdg-open without a desktop runs the browser itself, until it
            is closed) stops counting after maxRunningMs; where the kernel cannot watch a
            process, that time is all that counts. Message thread, but locked all the same.
        */
        struct RunningOpener
        {
            static constexpr juce::uint32 maxRunningMs = 10000;

            ~RunningOpener() { forget(); }

            bool isRunning()
            {
                if (startedAt == 0)
                    return false;

                const auto ran = juce::Time::getMillisecondCounter() - startedAt;
                pollfd ended { watch, POLLIN, 0 };

                if (ran < maxRunningMs && (watch < 0 || ::poll (&ended, 1, 0) == 0))
                    return true;

                forget();
                return false;
            }

            void started (int watchToUse)
            {
                forget();
                watch = watchToUse;
                startedAt = juce::jmax ((juce::uint32) 1, juce::Time::getMillisecondCounter());
            }

            void forget()
            {
                if (watch >= 0)
                    ::close (watch);
                watch = -1;
                startedAt = 0;
            }

            std::mutex lock;
            int watch = -1;
            juce::uint32 startedAt = 0;
        };

        RunningOpener runningOpener;
    }

    bool SystemOpener::open (const juce::String& addressOrPath)
    {
        const std::lock_guard<std::mutex> lock (runningOpener.lock);

        if (runningOpener.isRunning())
            return false;

        const auto opener = findOpener();
        const auto argument = addressOrPath.toStdString();

        if (opener.empty() || argument.empty() || argument[0] == '-')
            return false;

        // The opener's child is orphaned once we know its process id (double fork), so no
        // zombie waits for the host to reap it. A close-on-exec pipe tells whether its exec
        // succeeded: it closes unread. The middle child waits on `release` until we have a
        // watch on the opener: until then the opener's id cannot be reused, even if it ended.
        int status[2], childId[2], release[2];
        if (::pipe2 (status, O_CLOEXEC) != 0)
            return false;
        if (::pipe2 (childId, O_CLOEXEC) != 0)
        {
            ::close (status[0]);
            ::close (status[1]);
            return false;
        }
        if (::pipe2 (release, O_CLOEXEC) != 0)
        {
            for (auto fd : { status[0], status[1], childId[0], childId[1] })
                ::close (fd);
            return false;
        }

        const char* const arguments[] { opener.c_str(), argument.c_str(), nullptr };
        const auto child = ::fork();

        if (child == 0)
        {
            const auto grandchild = ::fork();
            if (grandchild == 0)
            {
                ::setsid();
                ::execv (arguments[0], const_cast<char* const*> (arguments));
                const int error = errno;
                (void) ! ::write (status[1], &error, sizeof (error));
                ::_exit (0);
            }

            (void) ! ::write (childId[1], &grandchild, sizeof (grandchild));
            char ignored;
            ::close (release[1]);
            while (::read (release[0], &ignored, 1) < 0 && errno == EINTR) {}
            ::_exit (0);
        }

        ::close (status[1]);
        ::close (childId[1]);
        ::close (release[0]);

        if (child < 0)
        {
            for (auto fd : { status[0], childId[0], release[1] })
                ::close (fd);
            return false;
        }

        pid_t grandchild = -1;
        const auto watch = readAll (childId[0], &grandchild, sizeof (grandchild)) && grandchild > 0 ? watchProcess (grandchild) : -1;
        ::close (childId[0]);
        ::close (release[1]);

        int childStatus = 0;
        while (::waitpid (child, &childStatus, 0) < 0 && errno == EINTR) {}

        int error = 0;
        ssize_t got;
        while ((got = ::read (status[0], &error, sizeof (error))) < 0 && errno == EINTR) {}
        ::close (status[0]);

        if (got != 0 || grandchild <= 0)
        {
            if (watch >= 0)
                ::close (watch);
            return false;
        }

        runningOpener.started (watch);
        return true;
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
