#include "StateValidator.h"
#include "ParameterManager.h"
#include "SharedConstants.h"

#include <cmath>

namespace
{
    const juce::Identifier idProperty { "id" };
    const juce::Identifier valueProperty { "value" };

    /** Longest text the page may store in a hidden value: names of presets and models, never documents. */
    constexpr int maxPageTextLength = 1024;

    /** Whether no attribute name appears twice on `element`. JUCE's XML reader keeps every copy
        and the value tree built from it holds both: it reads the first, while a save writes the
        last, so such a state would not restore to itself (and a doubled id would pass the check
        of ids under one name and live in the tree under another). */
    bool hasEachAttributeOnceWithValidText (const juce::XmlElement& element)
    {
        juce::StringArray names;

        for (int i = 0; i < element.getNumAttributes(); ++i)
        {
            const auto name = element.getAttributeName (i);

            if (names.contains (name) || ! StateValidator::isValidText (element.getAttributeValue (i)))
                return false;

            names.add (name);
        }

        return true;
    }

    std::optional<double> finiteNumber (const juce::var& value)
    {
        if (value.isString())
        {
            // A text must read wholly as a number: "0.5x" or "" is not one.
            const auto text = value.toString().trim();
            if (text.isEmpty() || ! text.containsOnly ("0123456789+-.eE"))
                return std::nullopt;
        }
        else if (! (value.isDouble() || value.isInt() || value.isInt64() || value.isBool()))
        {
            return std::nullopt;
        }

        const auto number = value.isString() ? value.toString().getDoubleValue() : (double) value;
        return std::isfinite (number) ? std::optional<double> (number) : std::nullopt;
    }

    /** The text of `value` if it is a text (or a number, as the page may send an id as one). */
    std::optional<juce::String> textOf (const juce::var& value)
    {
        if (! (value.isString() || value.isInt() || value.isInt64() || value.isDouble()))
            return std::nullopt;

        auto text = value.toString();
        return StateValidator::isValidText (text) ? std::optional<juce::String> (std::move (text)) : std::nullopt;
    }
}

StateValidator::StateValidator (juce::AudioProcessorValueTreeState& p) : parameters (p) {}

std::optional<double> StateValidator::acceptParameter (const juce::String& id, const juce::var& value) const
{
    auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters.getParameter (id));
    const auto number = finiteNumber (value);

    if (parameter == nullptr || ! number)
        return std::nullopt;

    const auto& range = parameter->getNormalisableRange();
    return (double) juce::jlimit (range.start, range.end, (float) *number);
}

std::optional<double> StateValidator::acceptParameterFromPage (const juce::String& id, const juce::var& value) const
{
    return acceptParameter (id, value);
}

std::optional<juce::String> StateValidator::acceptHiddenValueFromPage (const juce::String& id, const juce::var& value) const
{
    const auto text = textOf (value);

    if (! text || text->length() > maxPageTextLength)
        return std::nullopt;

    if (id == MODEL_PATH)
        return isModelPathText (*text) ? text : std::nullopt;

    if (id == MODEL_ID || id == PRESET_ID)
        return text;

    return std::nullopt;
}

bool StateValidator::isModelPathText (const juce::String& text)
{
    if (text.isEmpty())
        return true;

    if (! isValidText (text) || text.containsChar ('\\') || text.startsWithChar ('/') || text.length() > 4096)
        return false;

    return velmarin::BrowserIntegration::ConfinedFolder::componentsOf (text).has_value();
}

bool StateValidator::isValidText (const juce::String& text)
{
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = (juce::uint32) *p;
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return false;
    }

    return true;
}

bool StateValidator::hasFlatShape (const char* utf8, size_t size)
{
    const std::string_view text (utf8, size);
    auto depth = 0;

    const auto skipPast = [&] (size_t& i, std::string_view end) {
        const auto found = text.find (end, i);
        if (found == std::string_view::npos)
            return false;
        i = found + end.size();
        return true;
    };

    for (size_t i = 0; i < text.size();)
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }

        const auto rest = text.substr (i);

        if (rest.rfind ("<?", 0) == 0)
        {
            if (! skipPast (i, "?>")) return false;
        }
        else if (rest.rfind ("<!--", 0) == 0)
        {
            if (! skipPast (i, "-->")) return false;
        }
        else if (rest.rfind ("<![CDATA[", 0) == 0)
        {
            if (! skipPast (i, "]]>")) return false;
        }
        else if (rest.rfind ("<!", 0) == 0)
        {
            return false;   // a DTD: no saved state has one, and its entities could expand the text
        }
        else
        {
            const auto closing = rest.size() > 1 && rest[1] == '/';
            char quote = 0;
            size_t j = i + 1;

            // Up to the tag's end; a ">" inside a quoted attribute value does not end it.
            for (; j < text.size(); ++j)
            {
                const auto c = text[j];
                if (quote != 0)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                    break;
            }

            if (j >= text.size())
                return false;

            if (closing)
                --depth;
            else if (text[j - 1] != '/' && ++depth > 2)
                return false;

            if (depth < 0)
                return false;

            i = j + 1;
        }
    }

    return true;
}

bool StateValidator::hasTheChildrenOf (const juce::XmlElement& xml, const juce::ValueTree& current)
{
    juce::StringArray seen;

    if (! hasEachAttributeOnceWithValidText (xml))
        return false;

    for (const auto* element : xml.getChildIterator())
    {
        if (! hasEachAttributeOnceWithValidText (*element) || element->getNumChildElements() > 0)
            return false;

        const auto id = element->getStringAttribute (idProperty.toString());
        const auto existing = current.getChildWithProperty (idProperty, id);

        if (! existing.isValid() || seen.contains (id))
            return false;

        seen.add (id);
        const auto tag = element->getTagName();

        if (existing.hasType ("PARAM") ? tag != "PARAM"
                                       : (tag != HIDDEN_PARAMETER_TYPES[0].toString() && tag != HIDDEN_PARAMETER_TYPES[1].toString()))
            return false;
    }

    return true;
}

void StateValidator::normaliseRestoredState (juce::ValueTree& restored) const
{
    for (auto child : restored)
    {
        const auto id = child[idProperty].toString();

        if (child.hasType ("PARAM"))
        {
            // Text that reads as no finite number ("nan", "inf") gives the parameter its default:
            // the value-tree state would pass NaN straight to the audio path.
            auto value = acceptParameter (id, child[valueProperty]);

            if (! value)
                if (auto* parameter = parameters.getParameter (id))
                    value = (double) parameter->convertFrom0to1 (parameter->getDefaultValue());

            if (value)
                child.setProperty (valueProperty, *value, nullptr);
        }
        else if (id == MODEL_PATH && ! isModelPathText (child[valueProperty].toString()))
        {
            child.setProperty (valueProperty, juce::String(), nullptr);
        }
    }
}
