#pragma once

namespace velmarin::BrowserIntegration
{
    /**
        Limits on a page message, checked on its text before JUCE's JSON parser sees it: that
        parser recurses once per nested array or object, so a message of a few hundred kB of
        brackets would exhaust the message thread's stack. No message the page sends comes
        near either limit: the largest is a saved preset of a few kB, nested three deep.
    */
    struct MessageLimits
    {
        static constexpr size_t maxMessageBytes = 1024 * 1024;
        static constexpr int maxNestingDepth = 64;

        /** Whether the JSON text is at most maxMessageBytes long and nests arrays and objects at
            most maxNestingDepth deep. Brackets inside strings do not count. Linear, no recursion. */
        static bool allows (const char* utf8, size_t size) noexcept;
    };
}
