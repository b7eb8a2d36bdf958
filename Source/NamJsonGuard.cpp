#include "NamJsonGuard.h"

#include <juce_core/juce_core.h>

#include <cstring>

namespace
{
    bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }
    bool isLetter (char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    bool isBlank (char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }

    std::string lineOf (const char* text, std::size_t offset)
    {
        std::size_t line = 1;
        for (std::size_t i = 0; i < offset; ++i)
            if (text[i] == '\n')
                ++line;
        return "line " + std::to_string (line);
    }

    bool startsWith (const char* text, std::size_t size, std::size_t i, const char* word) noexcept
    {
        const auto length = std::strlen (word);
        return size - i >= length && std::memcmp (text + i, word, length) == 0;
    }
}

std::string NamJsonGuard::check (const char* text, std::size_t size, std::size_t maxValues)
{
    // JUCE reads the text as NUL-terminated UTF-8: a NUL would cut it short, and invalid UTF-8
    // makes its decoder read past the end.
    if (std::memchr (text, 0, size) != nullptr)
        return "the file holds a NUL byte: it is not a JSON text";

    if (size > (std::size_t) std::numeric_limits<int>::max()
        || ! juce::CharPointer_UTF8::isValidString (text, (int) size))
        return "the file is not valid UTF-8 text";

    // Per open bracket: whether it is an object, and the members seen in it.
    bool isObject[maxNestingDepth + 1] {};
    int members[maxNestingDepth + 1] {};
    auto depth = 0;
    std::size_t values = 0;

    for (std::size_t i = 0; i < size;)
    {
        const auto c = text[i];

        if (c == '"' || c == '\'')
        {
            // Whatever follows a backslash is taken as escaped; the string ends at its quote
            // (or the text's end, where the parser reports it unterminated).
            for (++i; i < size && text[i] != c; ++i)
                if (text[i] == '\\')
                    ++i;
            ++i;
            continue;
        }

        if (c == '-' || isDigit (c))
        {
            auto j = i;
            if (c == '-')
            {
                // The parser skips blanks after a minus, then reads a digit whatever comes.
                for (++j; j < size && isBlank (text[j]); ++j) {}
                if (j < size && (startsWith (text, size, j, "Infinity") || startsWith (text, size, j, "inf")))
                    return "the JSON holds a NaN or Infinity (" + lineOf (text, i) + "), which is not a number";
                if (j >= size || ! isDigit (text[j]))
                    return "the JSON has a minus sign with no number after it (" + lineOf (text, i) + ")";
            }

            auto digits = 0;
            for (; j < size && isDigit (text[j]); ++j)
                ++digits;
            if (digits > maxIntegerDigits)
                return "the JSON holds a number with more than " + std::to_string (maxIntegerDigits)
                     + " digits before its point (" + lineOf (text, i) + ")";

            if (j < size && text[j] == '.')
                for (++j; j < size && isDigit (text[j]); ++j) {}

            if (j < size && (text[j] == 'e' || text[j] == 'E'))
            {
                ++j;
                if (j < size && (text[j] == '+' || text[j] == '-'))
                    ++j;
                for (; j < size && text[j] == '0'; ++j) {}   // leading zeros do not count
                auto exponentDigits = 0;
                for (; j < size && isDigit (text[j]); ++j)
                    ++exponentDigits;
                if (exponentDigits > maxExponentDigits)
                    return "the JSON holds a number with an exponent of more than " + std::to_string (maxExponentDigits)
                         + " digits (" + lineOf (text, i) + ")";
            }

            i = j;
            continue;
        }

        if (isLetter (c))
        {
            if (startsWith (text, size, i, "NaN") || startsWith (text, size, i, "Infinity"))
                return "the JSON holds a NaN or Infinity (" + lineOf (text, i) + "), which is not a number";

            // Anything else (true, false, null, or a syntax error the parser reports) is letters.
            while (i < size && isLetter (text[i]))
                ++i;
            continue;
        }

        if (c == '[' || c == '{')
        {
            if (depth == maxNestingDepth)
                return "the JSON nests deeper than " + std::to_string (maxNestingDepth) + " levels";
            ++depth;
            isObject[depth] = c == '{';
            members[depth] = 1;
            if (++values > maxValues)
                return "the JSON holds more than " + std::to_string (maxValues) + " values";
        }
        else if (c == ']' || c == '}')
        {
            if (depth > 0)
                --depth;
        }
        else if (c == ',')
        {
            if (++values > maxValues)
                return "the JSON holds more than " + std::to_string (maxValues) + " values";
            if (depth > 0 && isObject[depth] && ++members[depth] > maxMembersPerObject)
                return "a JSON object has more than " + std::to_string (maxMembersPerObject) + " members";
        }

        ++i;
    }

    return {};
}
