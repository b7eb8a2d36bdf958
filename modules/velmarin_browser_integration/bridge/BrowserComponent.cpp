namespace velmarin::BrowserIntegration
{
    namespace
    {
        /** Percent-decodes the text of a message URL as juce::URL::removeEscapeChars does ("+" is a
            space). Empty when the bytes are not UTF-8: JUCE's decoder runs past its buffers on
            those, and any script in the page can navigate to "juce://%FF". */
        juce::String unescapeMessageText (const juce::String& escaped)
        {
            const auto* text = escaped.toRawUTF8();
            const auto length = escaped.getNumBytesAsUTF8();
            juce::MemoryBlock bytes;
            bytes.ensureSize (length + 1);
            size_t size = 0;
            auto* out = static_cast<char*> (bytes.getData());

            auto hexDigit = [] (char c) { return juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (juce::uint8) c); };

            for (size_t i = 0; i < length; ++i)
            {
                if (text[i] == '%' && i + 2 < length && hexDigit (text[i + 1]) >= 0 && hexDigit (text[i + 2]) >= 0)
                {
                    out[size++] = (char) ((hexDigit (text[i + 1]) << 4) + hexDigit (text[i + 2]));
                    i += 2;
                }
                else
                {
                    out[size++] = text[i] == '+' ? ' ' : text[i];
                }
            }

            if (! juce::CharPointer_UTF8::isValidString (out, (int) size))
                return {};

            return juce::String::fromUTF8 (out, (int) size);
        }
    }

    BrowserComponent::BrowserComponent (const juce::WebBrowserComponent::Options& options)
        : juce::WebBrowserComponent (options.withKeepPageLoadedWhenBrowserIsHidden())
    {
    }

    BrowserComponent::~BrowserComponent() = default;

    juce::File BrowserComponent::pageFile (const juce::File& module, bool isStandalone)
    {
        const auto folder = module.getParentDirectory();
        auto resources = (isStandalone ? folder : folder.getParentDirectory()).getChildFile ("Resources");

        // An LV2 bundle keeps its library at the bundle's top level: its resources sit beside it.
        if (! resources.isDirectory() && folder.getChildFile ("Resources").isDirectory())
            resources = folder.getChildFile ("Resources");

        return resources.getChildFile ("public").getChildFile ("index.html");
    }

    void BrowserComponent::loadPage()
    {
        const auto module = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        const auto page = pageFile (module, juce::JUCEApplicationBase::isStandaloneApp());
        navigate ("file://" + page.getFullPathName());
    }

    void BrowserComponent::navigate (const juce::String& url)
    {
       #if JUCE_LINUX
        // On Linux the page runs in a child process fed through a pipe. If that child could not
        // start (no display) or has died, writing to it raises SIGPIPE, which would kill the
        // host. The signal is held back for this thread during the write and then discarded.
        sigset_t pipeSignal, previousMask;
        sigemptyset (&pipeSignal);
        sigaddset (&pipeSignal, SIGPIPE);
        pthread_sigmask (SIG_BLOCK, &pipeSignal, &previousMask);

        goToURL (url);

        sigset_t pending;
        sigpending (&pending);
        if (sigismember (&pending, SIGPIPE) && ! sigismember (&previousMask, SIGPIPE))
        {
            const timespec noWait {};
            (void) sigtimedwait (&pipeSignal, nullptr, &noWait);
        }

        pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
       #else
        goToURL (url);
       #endif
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
            if (juce::CharacterFunctions::isLetterOrDigit ((char) c) && c < 128)
                escaped.writeByte ((char) c);
            else
                escaped << "%" << juce::String::toHexString ((int) c).paddedLeft ('0', 2).toUpperCase();
        }

        return "javascript:" + receiveFunctionName + "(" + escaped.toString() + ")";
    }

    void BrowserComponent::sendMessage (const juce::var& message)
    {
        navigate (scriptUrlFor (message));
    }

    bool BrowserComponent::pageAboutToLoad (const juce::String& newURL)
    {
        if (! newURL.startsWith (messageScheme))
            return true;

        // A message from the page: never a real navigation.
        if (onMessage == nullptr)
            return false;

        const auto text = unescapeMessageText (newURL.substring (messageScheme.length()));

        // Dropped before JUCE's recursive parser could meet it; no real page message comes near.
        if (! MessageLimits::allows (text.toRawUTF8(), text.getNumBytesAsUTF8()))
            return false;

        onMessage (juce::JSON::parse (text));
        return false;
    }

    void BrowserComponent::handleWebMessage (const juce::var& message)
    {
        if (onMessage != nullptr)
            onMessage (message);
    }
}
