#pragma once

#include <cstddef>
#include <string>

/**
    Checks a .nam file's text before JUCE's JSON parser sees it, the way MessageLimits checks the
    page's messages, with limits sized for model files (a few hundred thousand numbers in one
    array, at most a few levels of nesting).

    That parser recurses once per nested array or object (a text of brackets would exhaust the
    loading thread's stack), adds each member to its object by a linear search (many members
    cost quadratic time), makes a 16-byte value of every number (the count of values bounds the
    memory), sums an integer's digits in an int64 and an exponent's in an int without checking
    for overflow, and after a minus sign takes the next character as a digit whatever it is,
    reading on past the text's end. Python writes NaN and Infinity as bare words, which JSON
    does not have: they are named here rather than left to a generic syntax error.

    Strings are read as the parser reads them (double or single quotes, backslash escapes).
    Linear, no recursion, no allocation but the error text.
*/
struct NamJsonGuard
{
    static constexpr int maxNestingDepth = 32;
    static constexpr int maxMembersPerObject = 1024;
    static constexpr int maxIntegerDigits = 18;   // below the int64 range
    static constexpr int maxExponentDigits = 8;   // below the int range
    static constexpr std::size_t defaultMaxValues = (std::size_t) 1 << 23;

    /** An empty string when the text may be parsed, else why not (one line, no file name). */
    static std::string check (const char* utf8, std::size_t size, std::size_t maxValues = defaultMaxValues);
};
