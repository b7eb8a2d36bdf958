#pragma once

#include <velmarin_browser_integration/velmarin_browser_integration.h>

namespace testing_support
{
    /** A browser component that records what it would hand to the page instead of navigating. */
    class RecordingBrowser : public velmarin::BrowserIntegration::BrowserComponent
    {
    public:
        RecordingBrowser() : BrowserComponent (juce::WebBrowserComponent::Options {}) {}
        explicit RecordingBrowser (const juce::WebBrowserComponent::Options& options) : BrowserComponent (options) {}

        /** The messages delivered to the page so far, decoded as the page would receive them. */
        std::vector<juce::var> messages() const;

        /** Those with this eventType. */
        std::vector<juce::var> messagesOfType (const juce::String& eventType) const;

        /** Sends a page message the way the page does without a message channel. */
        void postFromPage (const juce::var& message);

        std::vector<juce::String> urls;

    protected:
        void navigate (const juce::String& url) override { urls.push_back (url); }
    };
}
