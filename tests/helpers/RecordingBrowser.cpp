#include "RecordingBrowser.h"

namespace testing_support
{
    std::vector<juce::var> RecordingBrowser::messages() const
    {
        std::vector<juce::var> result;
        const juce::String prefix = "javascript:" + receiveFunctionName + "(";

        for (const auto& url : urls)
        {
            // Other recorded navigations are skipped.
            if (! url.startsWith (prefix))
                continue;

            // What the browser does before running the script: percent-decode the URL (bytes, then UTF-8).
            const auto escaped = url.substring (prefix.length(), url.length() - 1);
            juce::MemoryOutputStream bytes;
            for (int i = 0; i < escaped.length(); ++i)
            {
                if (escaped[i] == '%' && i + 2 < escaped.length())
                {
                    // For example, "%41" reads "41" as 0x41, writes 'A', and moves i past both hex
                    // digits.
                    bytes.writeByte ((char) escaped.substring (i + 1, i + 3).getHexValue32());
                    i += 2;
                }
                else
                {
                    bytes.writeByte ((char) escaped[i]);
                }
            }

            result.push_back (juce::JSON::parse (bytes.toUTF8()));
        }

        return result;
    }

    std::vector<juce::var> RecordingBrowser::messagesOfType (const juce::String& eventType) const
    {
        std::vector<juce::var> result;
        // Each call decodes every recorded URL again.
        for (const auto& message : messages())
            if (message["eventType"].toString() == eventType)
                result.push_back (message);
        return result;
    }

    void RecordingBrowser::postFromPage (const juce::var& message)
    {
        // The JSON text is escaped with its spaces too.
        pageAboutToLoad ("juce://" + juce::URL::addEscapeChars (juce::JSON::toString (message, true), true));
    }
}
