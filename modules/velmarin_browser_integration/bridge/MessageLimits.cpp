namespace velmarin::BrowserIntegration
{
    namespace
    {
        /** The next character as CharPointer_UTF8::getAndAdvance decodes it: a lead byte takes at
            most three following bytes, and only those of the form 10xxxxxx, so an ASCII byte is
            never swallowed. Overlong forms decode to the character they spell, as there. Stops
            at `size`, where the parser would meet the text's terminating NUL. */
        juce::juce_wchar nextCharacter (const char* utf8, size_t size, size_t& i) noexcept
        {
            auto n = (juce::uint32) (juce::uint8) utf8[i++];

            if (n < 0x80)
                return (juce::juce_wchar) n;

            juce::uint32 mask = 0x7f, bit = 0x40;
            auto extraBytes = 0;

            while ((n & bit) != 0 && bit > 0x8)
            {
                mask >>= 1;
                ++extraBytes;
                bit >>= 1;
            }

            n &= mask;

            for (; extraBytes > 0 && i < size; --extraBytes)
            {
                const auto next = (juce::uint32) (juce::uint8) utf8[i];
                if ((next & 0xc0) != 0x80)
                    break;

                ++i;
                n = (n << 6) | (next & 0x3f);
            }

            return (juce::juce_wchar) n;
        }

        bool isDigit (juce::juce_wchar c) noexcept
        {
            return c >= '0' && c <= '9';
        }

        /** Appends a decimal digit as the parser does (value * 10 + digit); false if the result would pass `limit`. */
        bool appendDigit (juce::uint64& value, juce::juce_wchar digit, juce::uint64 limit) noexcept
        {
            const auto d = (juce::uint64) (digit - '0');
            if (value > (limit - d) / 10)
                return false;

            value = value * 10 + d;
            return true;
        }

        // The parser sums an integer's digits in an int64, also for the integer part of a
        // number that turns out to have a fraction or exponent.
        constexpr auto maxInteger = (juce::uint64) std::numeric_limits<juce::int64>::max();

        // CharacterFunctions::readDoubleValue sums the exponent's digits in an int, then adds
        // one for a 19th significant digit of the integer part (at most one, given maxInteger).
        constexpr auto maxExponent = (juce::uint64) std::numeric_limits<int>::max() - 1;

        enum class Token
        {
            none,
            string,
            afterMinus,
            integer,
            fraction,
            exponentStart,
            exponent
        };
    }

    bool MessageLimits::allows (const char* utf8, size_t size) noexcept
    {
        if (size > maxMessageBytes)
            return false;

        auto depth = 0, values = 0;
        auto token = Token::none;
        juce::juce_wchar quote = 0;
        juce::uint64 number = 0;

        for (size_t i = 0; i < size;)
        {
            const auto c = nextCharacter (utf8, size, i);

            if (token == Token::string)
            {
                if (c == '\\')
                {
                    // Whatever follows cannot end the string: the parser takes it as escaped.
                    if (i < size)
                        (void) nextCharacter (utf8, size, i);
                }
                else if (c == quote)
                {
                    token = Token::none;
                }

                continue;
            }

            if (token == Token::afterMinus)
            {
                // The parser skips blanks after a minus, then takes the next character as a
                // digit whatever it is, even the text's terminating NUL, and reads on past it.
                if (c == ' ' || (c >= 9 && c <= 13))
                    continue;
                if (! isDigit (c))
                    return false;

                token = Token::integer;
                number = (juce::uint64) (c - '0');
                continue;
            }

            if (token == Token::integer || token == Token::fraction)
            {
                if (isDigit (c))
                {
                    if (token == Token::integer && ! appendDigit (number, c, maxInteger))
                        return false;
                    continue;
                }

                if (c == '.' && token == Token::integer)
                {
                    token = Token::fraction;
                    continue;
                }

                if (c == 'e' || c == 'E')
                {
                    token = Token::exponentStart;
                    number = 0;
                    continue;
                }
            }

            if (token == Token::exponentStart)
            {
                token = Token::exponent;
                if (c == '+' || c == '-')
                    continue;
            }

            if (token == Token::exponent && isDigit (c))
            {
                if (! appendDigit (number, c, maxExponent))
                    return false;
                continue;
            }

            // Between tokens (or just after a number, which this character ends).
            token = Token::none;

            if (c == '"' || c == '\'')
            {
                token = Token::string;
                quote = c;
            }
            else if (c == '-')
            {
                token = Token::afterMinus;
            }
            else if (isDigit (c))
            {
                token = Token::integer;
                number = (juce::uint64) (c - '0');
            }
            else if (c == '[' || c == '{')
            {
                if (++depth > maxNestingDepth || ++values > maxValues)
                    return false;
            }
            else if (c == ']' || c == '}')
            {
                depth = juce::jmax (0, depth - 1);
            }
            else if (c == ',')
            {
                if (++values > maxValues)
                    return false;
            }
        }

        return token != Token::afterMinus;
    }
}
