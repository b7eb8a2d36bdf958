#pragma once

namespace velmarin::BrowserIntegration
{
    /** A callable taking one message value: every dispatcher listener and native function. */
    using NativeFunction = std::function<void (const juce::var&)>;

    /**
        Splits the byte stream from the page's helper process into frames: a type byte, the
        payload's length as a 32-bit number in native byte order, then the payload.

        The length comes from the page's side, so a frame longer than maxPayloadBytes is passed
        over as its bytes arrive and never held: what is buffered is at most one frame within
        the limit. The limit is the largest message MessageLimits lets through; the helper's
        other frames are a few bytes.
    */
    class HelperFrameReader
    {
    public:
        static constexpr size_t maxPayloadBytes = MessageLimits::maxMessageBytes;

        using FrameCallback = std::function<void (char type, std::string&& payload)>;

        /** Takes the next bytes read from the helper; calls `onFrame` for each frame completed within the limit. */
        void append (const char* data, size_t size, const FrameCallback& onFrame);

        /** The bytes of the frame in progress held so far. */
        size_t getBufferedBytes() const noexcept { return headerBytes + payload.size(); }

        /** How many frames were passed over for their length. */
        int getSkippedFrames() const noexcept { return skippedFrames; }

    private:
        char header[5] {};
        size_t headerBytes = 0, remaining = 0;
        bool skipping = false;
        int skippedFrames = 0;
        std::string payload;
    };

    /**
        The embedded browser showing the page from the resources folder. It turns what the page
        sends into parsed values for onMessage, and delivers native messages to the page as a
        call of its global receiveMessageFromJuce.

        On Linux the page runs in aurivox-webview, a WebKitGTK program of ours beside the page
        folder, embedded through XEmbed: the page posts on a script message handler and messages
        reach it by script evaluation, never by navigations or "javascript:" URLs (WebKitGTK's
        web process crashes when those two meet). A web process that ends anyway is reported
        through onPageProcessEnded; a helper that ends is started again.

        Elsewhere it is JUCE's WebBrowserComponent with the options given (WebView2 on Windows):
        the page sends a "juce://" navigation holding URL-escaped JSON (or a message posted on a
        back end that has a message channel), and messages reach it as "javascript:" URLs.

        Message thread only.
    */
    class BrowserComponent : public juce::Component
    {
    public:
        explicit BrowserComponent (const juce::WebBrowserComponent::Options& options);
        ~BrowserComponent() override;

        /** Navigates to the page: Resources/public/index.html beside the program (see pageFile). */
        void loadPage();

        /** Sends one message to the page as receiveMessageFromJuce(message). */
        void sendMessage (const juce::var& message);

        /** A navigation of the page: "juce://" ones are messages and never load. */
        virtual bool pageAboutToLoad (const juce::String& newURL);

        /** Entry point for a back end with a web-message channel: the message the page posted, parsed. */
        virtual void handleWebMessage (const juce::var& message);

        /** Entry point for a back end that hands over the JSON text the page posted. */
        void handlePageMessageText (const juce::String& text);

        /** The script URL that delivers `message`; every text in it arrives byte for byte. */
        juce::String scriptUrlFor (const juce::var& message) const;

        /** The script a "javascript:" URL made by scriptUrlFor runs (its percent-decoded text). */
        static juce::String scriptOf (const juce::String& scriptUrl);

        /** Where the page lies for a program or plug-in library at `module`. */
        static juce::File pageFile (const juce::File& module, bool isStandalone);

        /** The Linux browser program for a page at `page`: aurivox-webview beside its folder. */
        static juce::File webViewProgramFor (const juce::File& page);

        void resized() override;
        void paint (juce::Graphics&) override;

        NativeFunction onMessage;

        /** Called when the page's web process has ended (crashed, or killed); the page is gone. */
        std::function<void (const juce::String& reason)> onPageProcessEnded;

        const juce::String messageScheme { "juce://" };
        const juce::String receiveFunctionName { "receiveMessageFromJuce" };

    protected:
        /** Hands a URL to the browser; tests replace it to record what would be sent. */
        virtual void navigate (const juce::String& url);

    private:
        class Backend;
        class JuceBackend;
        class WebViewProcess;
        friend class WebViewProcess;

        void startBackend();
        void handleHelperFrame (char type, const std::string& payload);
        void helperExited();

        const juce::WebBrowserComponent::Options browserOptions;
        std::unique_ptr<juce::Component> embedded;
        std::unique_ptr<Backend> backend;
        int backendGeneration = 0, quickExits = 0;
        juce::uint32 startedAt = 0;
        juce::String lastPageUrl, unavailableReason;

        JUCE_DECLARE_WEAK_REFERENCEABLE (BrowserComponent)
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrowserComponent)
    };
}
