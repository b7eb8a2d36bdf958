#pragma once

#include <AurivoxSharedLimits.h>

namespace velmarin::BrowserIntegration
{
    /**
        Limits on a JSON text, checked before JUCE's JSON parser sees it.

        That parser recurses once per nested array or object, so a few hundred kB of brackets
        would exhaust the message thread's stack; it adds each member to its object by a linear
        search, so tens of thousands of members cost seconds; and it reads an integer into an
        int64 (an exponent into an int) without checking for overflow. No message the page
        sends comes near any limit: the largest is a saved preset of a few kB, nested three deep,
        with a handful of values.

        The text is read as the parser reads it: characters decoded as JUCE decodes UTF-8,
        strings in double or single quotes with backslash escapes, numbers as the parser
        accumulates them.
    */
    struct MessageLimits
    {
        /** Shared with the model kit, which refuses metadata the plug-in would drop here. */
        static constexpr size_t maxMessageBytes = aurivox::shared::maxJsonBytes;
        static constexpr int maxNestingDepth = aurivox::shared::maxJsonNestingDepth;

        /** Arrays and objects opened plus commas between entries: an upper bound on the members
            and elements the parser would create. */
        static constexpr int maxValues = 10000;

        /** Whether the text is at most maxMessageBytes long, nests arrays and objects at most
            maxNestingDepth deep, holds at most maxValues values, and has no number the parser
            would overflow on (an integer part above the int64 range, an exponent above the int
            range) or read past (a minus sign with no digit after it). What lies inside strings
            does not count. Linear, no recursion, no allocation. */
        static bool allows (const char* utf8, size_t size) noexcept;
    };
}
