#pragma once

namespace velmarin::BrowserIntegration
{
    /** A callable taking one message value: every dispatcher listener and native function. */
    using NativeFunction = std::function<void (const juce::var&)>;

    /**
        The embedded browser showing the page from the resources folder. It turns what the page
        sends (a "juce://" navigation holding URL-escaped JSON, or a message posted on a back end
        that has a message channel) into parsed values for onMessage, and delivers native
        messages to the page as a call of its global receiveMessageFromJuce.

        Message thread only.
    */
    class BrowserComponent : public juce::WebBrowserComponent
    {
    public:
        explicit BrowserComponent (const juce::WebBrowserComponent::Options& options);
        ~BrowserComponent() override;

        /** Navigates to the page: Resources/public/index.html beside the program (see pageFile). */
        void loadPage();

        /** Sends one message to the page as receiveMessageFromJuce(message). */
        void sendMessage (const juce::var& message);

        bool pageAboutToLoad (const juce::String& newURL) override;

        /** Entry point for a back end with a web-message channel: the message the page posted, parsed. */
        virtual void handleWebMessage (const juce::var& message);

        /** The script URL that delivers `message`; every text in it arrives byte for byte. */
        juce::String scriptUrlFor (const juce::var& message) const;

        /** Where the page lies for a program or plug-in library at `module`. */
        static juce::File pageFile (const juce::File& module, bool isStandalone);

        NativeFunction onMessage;
        const juce::String messageScheme { "juce://" };
        const juce::String receiveFunctionName { "receiveMessageFromJuce" };

    protected:
        /** Hands a URL to the browser; tests replace it to record what would be sent. */
        virtual void navigate (const juce::String& url);

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrowserComponent)
    };
}
