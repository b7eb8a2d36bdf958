/*
 * Hosts the web page and carries JSON messages both ways between it and native code, through a
 * Backend chosen per platform. On Linux, WebViewProcess spawns the helper program on a socket
 * pair. Its own I/O thread writes queued frames, splits incoming bytes with HelperFrameReader and
 * posts each frame to the message thread, where handleHelperFrame acts on the type byte.
 * Elsewhere, JuceBackend wraps JUCE's browser, whose pageAboutToLoad turns message-scheme
 * navigations into messages. Outgoing messages are built as "javascript:" URLs by scriptUrlFor,
 * and WebViewProcess turns them back into script with scriptOf. backendGeneration, bumped at each
 * start, lets posts from an older helper be dropped.
 */
#if JUCE_LINUX
 #include <cerrno>
 #include <fcntl.h>
 #include <poll.h>
 #include <signal.h>
 #include <spawn.h>
 #include <sys/socket.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

#include <mutex>
#include <string>

namespace velmarin::BrowserIntegration
{
    namespace
    {
        /** Percent-decodes the text of a message URL as juce::URL::removeEscapeChars does ("+" is a
            space). Empty when the bytes are not UTF-8: JUCE's decoder runs past its buffers on
            those, and any script in the page can navigate to "juce://%FF". */
        juce::String unescapeMessageText (const juce::String& escaped)
        {
            // Works on the raw UTF-8 bytes so that each escape yields one byte; the decoded bytes
            // are checked as a whole afterwards, since one character may span several escapes.
            const auto* text = escaped.toRawUTF8();
            const auto length = escaped.getNumBytesAsUTF8();
            juce::MemoryBlock bytes;
            // Decoding never grows the text, because each output byte consumes at least one input
            // byte, so length bytes always suffice for out.
            bytes.ensureSize (length + 1);
            size_t size = 0;
            auto* out = static_cast<char*> (bytes.getData());

            auto hexDigit = [] (char c) { return juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (juce::uint8) c); };

            for (size_t i = 0; i < length; ++i)
            {
                // A "%" counts as an escape only when two hex digits follow it: "%41" gives "A",
                // while "%zz", or "%4" at the end, is copied as it stands. getHexDigitValue gives
                // -1 for a non-hex character.
                if (text[i] == '%' && i + 2 < length && hexDigit (text[i + 1]) >= 0 && hexDigit (text[i + 2]) >= 0)
                {
                    out[size++] = (char) ((hexDigit (text[i + 1]) << 4) + hexDigit (text[i + 2]));
                    i += 2;
                }
                else
                {
                    // Outside escapes "+" becomes a space, so "a+b" reads "a b"; a literal plus
                    // must arrive as "%2B".
                    out[size++] = text[i] == '+' ? ' ' : text[i];
                }
            }

            // Decoded bytes that are not valid UTF-8 give an empty string rather than reaching
            // String::fromUTF8.
            if (! juce::CharPointer_UTF8::isValidString (out, (int) size))
                return {};

            return juce::String::fromUTF8 (out, (int) size);
        }
    }

    //==============================================================================
    void HelperFrameReader::append (const char* data, size_t size, const FrameCallback& onFrame)
    {
        // Each pass either fills the 5-byte header or takes payload bytes, so a chunk may end
        // mid-header or mid-payload, or hold several frames. Example: a frame of type 'M' with
        // length 3 arrives as 2 bytes, then 6. After the first call headerBytes is 2. The second
        // call completes the header with 3 bytes and the payload with 3, then calls onFrame once.
        while (size > 0)
        {
            if (headerBytes < sizeof (header))
            {
                const auto taken = std::min (sizeof (header) - headerBytes, size);
                std::memcpy (header + headerBytes, data, taken);
                headerBytes += taken;
                data += taken;
                size -= taken;

                // Header still incomplete: the bytes seen so far stay in header for the next call.
                if (headerBytes < sizeof (header))
                    return;

                uint32_t length = 0;
                // Bytes 1 to 4 hold the length in native byte order; memcpy reads them without an
                // aligned access.
                std::memcpy (&length, header + 1, sizeof (length));
                remaining = length;
                // A length above maxPayloadBytes turns on skipping. Its bytes are counted down in
                // remaining but never stored, so held memory stays within the limit whatever
                // length the helper claims.
                skipping = remaining > maxPayloadBytes;
                skippedFrames += skipping ? 1 : 0;
                if (! skipping)
                    payload.reserve (remaining);
            }
            else
            {
                // Never takes past the current frame's end; the rest of the chunk goes round the
                // loop as the next header.
                const auto taken = std::min (remaining, size);
                if (! skipping)
                    payload.append (data, taken);
                remaining -= taken;
                data += taken;
                size -= taken;
            }

            // Also reached straight after a header whose length is 0, which delivers an empty
            // payload at once.
            if (remaining == 0)
            {
                if (! skipping)
                    onFrame (header[0], std::move (payload));

                // Puts the moved-from string back into a known empty state and clears the header
                // count, ready for the next frame; skipping ends with the frame it covered.
                payload = {};
                headerBytes = 0;
                skipping = false;
            }
        }
    }

    //==============================================================================
    /** Where the page runs: navigate() hands it page addresses and "javascript:" URLs. */
    class BrowserComponent::Backend
    {
    public:
        virtual ~Backend() = default;
        virtual void navigate (const juce::String& url) = 0;
    };

    /** JUCE's own browser (WebView2 on Windows, WKWebView on macOS), a child of ours. */
    class BrowserComponent::JuceBackend : public Backend
    {
    public:
        JuceBackend (BrowserComponent& owner, const juce::WebBrowserComponent::Options& options)
            : view (owner, options)
        {
            // The view is a child filling the owner; BrowserComponent::resized keeps it that size
            // afterwards.
            owner.addAndMakeVisible (view);
            view.setBounds (owner.getLocalBounds());
        }

        void navigate (const juce::String& url) override { view.goToURL (url); }

    private:
        struct View : public juce::WebBrowserComponent
        {
            View (BrowserComponent& ownerToUse, const juce::WebBrowserComponent::Options& options)
                : juce::WebBrowserComponent (options), owner (ownerToUse) {}

            // Every navigation goes through the owner, which cancels message-scheme URLs by
            // returning false.
            bool pageAboutToLoad (const juce::String& url) override { return owner.pageAboutToLoad (url); }

            BrowserComponent& owner;
        };

        View view;
    };

#if JUCE_LINUX
    /**
        aurivox-webview, started by us and fed through one socket. An I/O thread of its own
        blocks in poll() on the socket and a wake-up pipe, writes what the message thread queued
        and reads whole frames (an oversized one is passed over, never held), which it posts to
        the message thread. So the message thread never waits on the helper, and nothing spins
        while the page is idle.
    */
    class BrowserComponent::WebViewProcess : public Backend,
                                             private juce::Thread
    {
    public:
        // generation is the owner's backendGeneration at creation; post compares the two to drop
        // frames that arrive after a newer back end has started.
        WebViewProcess (BrowserComponent& ownerToUse, int generationToUse)
            : juce::Thread ("Page helper I/O"), owner (&ownerToUse), generation (generationToUse)
        {
        }

        ~WebViewProcess() override
        {
            // Order matters. 'Q' is queued before the exit request, and run keeps looping while
            // anything remains to send, so the quit frame goes out before the thread ends. wake
            // breaks the indefinite poll.
            queue ('Q', {});
            signalThreadShouldExit();
            wake();
            // The thread only sends what is queued and reads; it ends at once when asked.
            stopThread (2000);

            // Descriptors are closed only after the thread has stopped, since run polls them.
            if (socket >= 0)
                ::close (socket);
            for (auto fd : wakePipe)
                if (fd >= 0)
                    ::close (fd);

            // Waits for the helper last, after it has been told to quit and the parent's end of
            // the socket is closed.
            reap();
        }

        /** Starts the helper; false (with the reason) when it could not be started. */
        bool start (const juce::File& program, juce::String& failure)
        {
            int ends[2];
            // Both socket ends close on exec, so other programs the host starts do not inherit
            // them. The wake pipe is non-blocking, so neither wake nor run's drain ever blocks on
            // it.
            if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0
                || ::pipe2 (wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
            {
                failure = "no socket for the page's browser";
                return false;
            }

            // The parent keeps ends[0]; the other end is handed to the child below.
            socket = ends[0];

            // The child's end becomes fd 3 there; from a number above 3 so that dup2 always
            // makes a copy without close-on-exec.
            const auto childEnd = ::fcntl (ends[1], F_DUPFD_CLOEXEC, 10);
            ::close (ends[1]);

            const auto path = program.getFullPathName().toStdString();
            const auto parent = std::to_string (::getpid());
            // The helper receives the descriptor number 3 and this process's id as its arguments.
            const char* const arguments[] { path.c_str(), "3", parent.c_str(), nullptr };

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_adddup2 (&actions, childEnd, 3);

            // posix_spawn, not fork: in a host full of threads the child must exec at once.
            const auto result = ::posix_spawn (&child, path.c_str(), &actions, nullptr,
                                               const_cast<char* const*> (arguments), environ);
            // The action list and the parent's copy of the child's end are released whatever the
            // spawn result.
            posix_spawn_file_actions_destroy (&actions);
            ::close (childEnd);

            if (result != 0)
            {
                // child goes back to 0 so that reap, run from the destructor, has no process to
                // wait for.
                child = 0;
                failure = "could not start " + program.getFullPathName() + ": " + juce::String (std::strerror (result));
                return false;
            }

            startThread();
            return true;
        }

        void navigate (const juce::String& url) override
        {
            // A script URL travels as an 'E' frame holding the decoded script, so the helper
            // evaluates script instead of loading a "javascript:" URL; other URLs go as 'L'
            // frames.
            if (url.startsWith ("javascript:"))
                queue ('E', scriptOf (url));
            else
                queue ('L', url);
        }

    private:
        void queue (char type, const juce::String& text)
        {
            // The frame layout matches what HelperFrameReader parses: type byte, 32-bit length in
            // native byte order, then the UTF-8 bytes.
            const auto* data = text.toRawUTF8();
            const auto size = (uint32_t) text.getNumBytesAsUTF8();
            {
                const std::lock_guard<std::mutex> lock (outgoingLock);
                outgoing.push_back (type);
                outgoing.append (reinterpret_cast<const char*> (&size), sizeof (size));
                outgoing.append (data, size);
            }
            // The wake-up happens after the lock is released, so the I/O thread can take outgoing
            // without waiting on this caller.
            wake();
        }

        void wake()
        {
            if (wakePipe[1] >= 0)
            {
                // One byte is enough to make poll return. If the non-blocking pipe is full, a byte
                // is already pending and the failed write changes nothing.
                const char byte = 0;
                (void) ! ::write (wakePipe[1], &byte, 1);
            }
        }

        void reap()
        {
            if (child <= 0)
                return;

            // A helper told to quit (or whose socket closed) exits within moments; one that
            // does not is killed rather than waited for.
            for (int i = 0; i < 50; ++i)
            {
                // A non-blocking wait: nonzero means the child was reaped or cannot be waited for.
                // Fifty checks 20 ms apart give it about one second.
                if (::waitpid (child, nullptr, WNOHANG) != 0)
                    return;
                juce::Thread::sleep (20);
            }

            ::kill (child, SIGKILL);
            // After SIGKILL a blocking wait collects the child, retried only when a signal
            // interrupts it.
            while (::waitpid (child, nullptr, 0) < 0 && errno == EINTR) {}
        }

        void run() override
        {
            // sending belongs to this thread alone; only outgoing is shared, under outgoingLock.
            std::string sending;
            HelperFrameReader frames;
            char buffer[65536];

            // After exit is requested the loop goes on until sending is empty, so queued frames
            // such as the destructor's 'Q' still go out.
            while (! threadShouldExit() || ! sending.empty())
            {
                // New bytes are taken only once the previous batch has gone, so frames are never
                // reordered or interleaved.
                if (sending.empty())
                {
                    const std::lock_guard<std::mutex> lock (outgoingLock);
                    sending.swap (outgoing);
                }

                // POLLOUT is asked for only when bytes are waiting; otherwise an idle, writable
                // socket would make poll return at once over and over.
                pollfd fds[2] { { socket, (short) (POLLIN | (sending.empty() ? 0 : POLLOUT)), 0 },
                                { wakePipe[0], POLLIN, 0 } };

                // While running, poll blocks indefinitely and relies on wake; once exit is
                // requested, each wait is bounded at 200 ms.
                if (::poll (fds, 2, threadShouldExit() ? 200 : -1) < 0)
                {
                    if (errno == EINTR)
                        continue;
                    break;
                }

                // Drains every wake byte, since the read end is non-blocking, so the pipe does not
                // stay readable.
                if (fds[1].revents & POLLIN)
                    while (::read (wakePipe[0], buffer, sizeof (buffer)) > 0) {}

                // When exiting, a poll with no socket event (a timeout, or only a wake) ends the
                // loop.
                if (threadShouldExit() && fds[0].revents == 0)
                    break;

                if ((fds[0].revents & POLLOUT) != 0 && ! sending.empty())
                {
                    // A non-blocking send may take only part of the batch: the sent prefix is
                    // erased and the rest waits for the next POLLOUT. MSG_NOSIGNAL keeps a closed
                    // peer from raising SIGPIPE.
                    const auto sent = ::send (socket, sending.data(), sending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent > 0)
                        sending.erase (0, (size_t) sent);
                    else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        break;
                }

                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                {
                    // POLLHUP and POLLERR lead here too, so a closed or failing socket shows up as
                    // recv returning 0 or an error, and that ends the loop.
                    const auto got = ::recv (socket, buffer, sizeof (buffer), MSG_DONTWAIT);
                    if (got > 0)
                        frames.append (buffer, (size_t) got, [this] (char type, std::string&& payload) { post (type, std::move (payload)); });
                    else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                        break;
                }
            }

            if (! threadShouldExit())
                post ('X', {});   // the helper closed its end: it has exited
        }

        void post (char type, std::string payload)
        {
            // The weak reference and the generation are captured by value, because the lambda may
            // run after this object or its owner is gone; then it does nothing.
            juce::MessageManager::callAsync ([owner = owner, generation = generation, type, payload = std::move (payload)] {
                if (owner != nullptr && owner->backendGeneration == generation)
                    owner->handleHelperFrame (type, payload);
            });
        }

        juce::WeakReference<BrowserComponent> owner;
        const int generation;
        // -1 marks a descriptor not opened, which the destructor's checks rely on.
        int socket = -1, wakePipe[2] { -1, -1 };
        pid_t child = 0;
        std::mutex outgoingLock;
        std::string outgoing;
    };
#endif

    //==============================================================================
    BrowserComponent::BrowserComponent (const juce::WebBrowserComponent::Options& optionsToUse)
        : browserOptions (optionsToUse.withKeepPageLoadedWhenBrowserIsHidden())
    {
        // paint fills every pixel, so JUCE need not draw what lies behind this component.
        setOpaque (true);
    }

    BrowserComponent::~BrowserComponent()
    {
        // The embedded window goes first; destroying the back end then tells the helper to quit
        // and waits for it.
        embedded.reset();
        backend.reset();
    }

    juce::File BrowserComponent::pageFile (const juce::File& module, bool isStandalone)
    {
        const auto folder = module.getParentDirectory();
        // A standalone program looks for Resources beside itself, a plug-in library one folder up:
        // for a module at A/B/m, that is A/B/Resources or A/Resources.
        auto resources = (isStandalone ? folder : folder.getParentDirectory()).getChildFile ("Resources");

        // An LV2 bundle keeps its library at the bundle's top level: its resources sit beside it.
        if (! resources.isDirectory() && folder.getChildFile ("Resources").isDirectory())
            resources = folder.getChildFile ("Resources");

        return resources.getChildFile ("public").getChildFile ("index.html");
    }

    juce::File BrowserComponent::webViewProgramFor (const juce::File& page)
    {
        // Two folders up from the page: for R/public/index.html, the program file in R.
        return page.getParentDirectory().getParentDirectory().getChildFile ("aurivox-webview");
    }

    void BrowserComponent::loadPage()
    {
        const auto module = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        const auto page = pageFile (module, juce::JUCEApplicationBase::isStandaloneApp());
        // Kept so that a restarted helper or web process can be sent back to the same page.
        lastPageUrl = "file://" + page.getFullPathName();
        navigate (lastPageUrl);
    }

    void BrowserComponent::navigate (const juce::String& url)
    {
        // The back end starts lazily on the first navigation. Once unavailableReason is set, no
        // start is tried again and navigations are dropped.
        if (backend == nullptr && unavailableReason.isEmpty())
            startBackend();

        if (backend != nullptr)
            backend->navigate (url);
    }

    void BrowserComponent::startBackend()
    {
        // Bumped before the new back end exists, so frames already posted by an earlier helper no
        // longer match.
        ++backendGeneration;
        startedAt = juce::Time::getMillisecondCounter();

#if JUCE_LINUX
        const auto module = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        const auto program = webViewProgramFor (pageFile (module, juce::JUCEApplicationBase::isStandaloneApp()));
        juce::String failure;

        // Either failure leaves backend null with failure filled in, and both are handled together
        // below.
        if (! program.existsAsFile())
        {
            failure = "the page's browser program is missing: " + program.getFullPathName();
        }
        else
        {
            auto process = std::make_unique<WebViewProcess> (*this, backendGeneration);
            if (process->start (program, failure))
                backend = std::move (process);
        }

        if (backend == nullptr)
        {
            // Recording the reason stops navigate from retrying, and paint shows it.
            unavailableReason = failure;
            repaint();
            if (onPageProcessEnded != nullptr)
                onPageProcessEnded (failure);
        }
#else
        backend = std::make_unique<JuceBackend> (*this, browserOptions);
#endif
    }

    void BrowserComponent::handleHelperFrame (char type, const std::string& payload)
    {
        switch (type)
        {
            case 'W':
            {
#if JUCE_LINUX
                uint64_t windowId = 0;
                // 'W' carries the helper's X window id as exactly 8 bytes; a payload of any other
                // size is ignored.
                if (payload.size() == sizeof (windowId))
                {
                    std::memcpy (&windowId, payload.data(), sizeof (windowId));
                    // A later 'W' replaces the previous embedding with a new child filling this
                    // component.
                    embedded = std::make_unique<juce::XEmbedComponent> ((unsigned long) windowId, true, false);
                    addAndMakeVisible (*embedded);
                    embedded->setBounds (getLocalBounds());
                }
#endif
                break;
            }

            case 'M':
                // Text from the helper goes through the same size check and parser as message URLs
                // from other back ends.
                handlePageMessageText (juce::String::fromUTF8 (payload.data(), (int) payload.size()));
                break;

            case 'T':
            {
                // Without a handler, the last page is simply loaded again into the running helper.
                const auto reason = "the page's web process " + juce::String::fromUTF8 (payload.data(), (int) payload.size());
                if (onPageProcessEnded != nullptr)
                    onPageProcessEnded (reason);
                else if (lastPageUrl.isNotEmpty())
                    navigate (lastPageUrl);
                break;
            }

            case 'X':
                helperExited();
                break;

            // Unknown frame types are ignored.
            default:
                break;
        }
    }

    void BrowserComponent::helperExited()
    {
        embedded.reset();
        // Destroying the back end stops its I/O thread and reaps the helper, which can hold the
        // message thread for up to about a second.
        backend.reset();

        // A helper that keeps dying right after its start is not started for ever.
        const auto livedMs = juce::Time::getMillisecondCounter() - startedAt;
        // Example: exits after 1 s, 2 s and 3 s of life count 1, 2, 3 and stop restarts, while one
        // helper living 6 s resets the count to 0. Unsigned subtraction stays right across a wrap
        // of the millisecond counter.
        quickExits = livedMs < 5000 ? quickExits + 1 : 0;

        if (quickExits >= 3)
            unavailableReason = "the page's browser program keeps exiting";

        if (onPageProcessEnded != nullptr)
            onPageProcessEnded ("the page's browser program exited");
        else if (unavailableReason.isEmpty() && lastPageUrl.isNotEmpty())
            navigate (lastPageUrl);

        repaint();
    }

    void BrowserComponent::resized()
    {
        // The embedded page fills us (JUCE's browser, on other systems, is our one child too).
        for (auto* child : getChildren())
            child->setBounds (getLocalBounds());
    }

    void BrowserComponent::paint (juce::Graphics& g)
    {
        // The page's own background, so that the moments before it is drawn are not white.
        g.fillAll (juce::Colour (0xff0e1014));

        if (unavailableReason.isNotEmpty())
        {
            g.setColour (juce::Colours::white);
            g.drawFittedText ("The interface cannot be shown: " + unavailableReason, getLocalBounds().reduced (20), juce::Justification::centred, 6);
        }
    }

    juce::String BrowserComponent::scriptUrlFor (const juce::var& message) const
    {
        // The browser percent-decodes a "javascript:" URL before running it, so JSON inserted as
        // it is would lose "%2B" and the like. Escaping every byte outside the unreserved set
        // makes the decoded script exactly the JSON text, whatever the texts hold.
        const auto json = juce::JSON::toString (message, true, 15);
        const auto* utf8 = json.toRawUTF8();

        juce::MemoryOutputStream escaped;
        for (auto* p = reinterpret_cast<const unsigned char*> (utf8); *p != 0; ++p)
        {
            const auto c = *p;
            // Only ASCII letters and digits pass unescaped; bytes from 128 up are always escaped.
            // Example: {"a":1} becomes %7B%22a%22%3A1%7D, and "é" becomes %C3%A9.
            if (juce::CharacterFunctions::isLetterOrDigit ((char) c) && c < 128)
                escaped.writeByte ((char) c);
            else
                escaped << "%" << juce::String::toHexString ((int) c).paddedLeft ('0', 2).toUpperCase();
        }

        // The page's receive function is called with the JSON as its one argument.
        return "javascript:" + receiveFunctionName + "(" + escaped.toString() + ")";
    }

    juce::String BrowserComponent::scriptOf (const juce::String& scriptUrl)
    {
        // Percent-decoding only, as a browser does with a "javascript:" URL ("+" stays "+").
        const auto escaped = scriptUrl.fromFirstOccurrenceOf ("javascript:", false, false);
        const auto* text = escaped.toRawUTF8();
        const auto length = escaped.getNumBytesAsUTF8();
        auto hexDigit = [] (char c) { return juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (juce::uint8) c); };

        juce::MemoryOutputStream bytes (length + 1);
        for (size_t i = 0; i < length; ++i)
        {
            // Same escape rule as unescapeMessageText, except that "+" is kept as it is. For a URL
            // from scriptUrlFor this yields receiveMessageFromJuce(json).
            if (text[i] == '%' && i + 2 < length && hexDigit (text[i + 1]) >= 0 && hexDigit (text[i + 2]) >= 0)
            {
                bytes.writeByte ((char) ((hexDigit (text[i + 1]) << 4) + hexDigit (text[i + 2])));
                i += 2;
            }
            else
            {
                bytes.writeByte (text[i]);
            }
        }

        return bytes.toUTF8();
    }

    void BrowserComponent::sendMessage (const juce::var& message)
    {
        navigate (scriptUrlFor (message));
    }

    bool BrowserComponent::pageAboutToLoad (const juce::String& newURL)
    {
        // Any other URL loads as normal.
        if (! newURL.startsWith (messageScheme))
            return true;

        // A message from the page: never a real navigation.
        if (onMessage != nullptr)
            handlePageMessageText (unescapeMessageText (newURL.substring (messageScheme.length())));

        // Message-scheme URLs are cancelled whether or not onMessage is set.
        return false;
    }

    void BrowserComponent::handlePageMessageText (const juce::String& text)
    {
        if (onMessage == nullptr)
            return;

        // Dropped before JUCE's recursive parser could meet it; no real page message comes near.
        if (! MessageLimits::allows (text.toRawUTF8(), text.getNumBytesAsUTF8()))
            return;

        // Text that is not JSON parses to a void var, which onMessage receives as it is.
        onMessage (juce::JSON::parse (text));
    }

    void BrowserComponent::handleWebMessage (const juce::var& message)
    {
        // The back end has already parsed the value, so it goes straight to onMessage.
        if (onMessage != nullptr)
            onMessage (message);
    }
}
