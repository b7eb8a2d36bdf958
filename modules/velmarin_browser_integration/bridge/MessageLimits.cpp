namespace velmarin::BrowserIntegration
{
    bool MessageLimits::allows (const char* utf8, size_t size) noexcept
    {
        if (size > maxMessageBytes)
            return false;

        auto depth = 0;
        auto inString = false;

        for (size_t i = 0; i < size; ++i)
        {
            const auto c = utf8[i];

            if (inString)
            {
                if (c == '\\')
                    ++i;   // the escaped character cannot end the string
                else if (c == '"')
                    inString = false;
            }
            else if (c == '"')
            {
                inString = true;
            }
            else if (c == '[' || c == '{')
            {
                if (++depth > maxNestingDepth)
                    return false;
            }
            else if (c == ']' || c == '}')
            {
                --depth;
            }
        }

        return true;
    }
}
