#pragma once

namespace velmarin::BrowserIntegration
{
    /**
        What the plug-in lets the page write into its state. The bridge asks before every write
        of a parameter or hidden value and stores only what comes back, so the plug-in keeps one
        rule per value for every way in (the page, a saved state, a preset).
    */
    class ValueGuard
    {
    public:
        virtual ~ValueGuard() = default;

        /** The value to give parameter `id` for the page's `value`, or nothing to refuse it. */
        virtual std::optional<double> acceptParameterFromPage (const juce::String& id, const juce::var& value) const = 0;

        /** The text to store in hidden value `id` for the page's `value`, or nothing to refuse it. */
        virtual std::optional<juce::String> acceptHiddenValueFromPage (const juce::String& id, const juce::var& value) const = 0;
    };
}
