#include "StateValidator.h"
#include "ParameterManager.h"
#include "SharedConstants.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace
{
    const juce::Identifier idProperty { "id" };
    const juce::Identifier valueProperty { "value" };

    /** Longest text the page may store in a hidden value: names of presets and models, never documents. */
    constexpr int maxPageTextLength = 1024;

    /** Whether `element` carries only attributes named in `allowed`, each once, with valid text.
        Any other attribute would be written into every later save. One written twice is kept
        twice by JUCE's XML reader: the tree reads one copy and a save writes the other, so the
        state would not restore to itself (and a doubled id would pass the check of ids under one
        name and live in the tree under another). JUCE walks a list to find an attribute by its
        index, so the count comes first: linear however many attributes the text holds. */
    bool hasOnlyTheseAttributes (const juce::XmlElement& element, std::initializer_list<const char*> allowed)
    {
        const auto count = element.getNumAttributes();

        if (count > (int) allowed.size())
            return false;

        for (int i = 0; i < count; ++i)
        {
            const auto& name = element.getAttributeName (i);
            const auto isAllowed = std::any_of (allowed.begin(), allowed.end(), [&] (const char* n) { return name == n; });

            for (int j = 0; j < i; ++j)
                if (element.getAttributeName (j) == name)
                    return false;

            if (! isAllowed || ! StateValidator::isValidText (element.getAttributeValue (i)))
                return false;
        }

        return true;
    }

    /** Reads a saved state's XML text as JUCE's XmlDocument does, without recursion, to tell how
        deep its elements nest. Where JUCE's reader is lenient it would be unsafe to guess: it
        carries on after an illegal character in a tag, skips comments between attributes, lets
        an unknown entity run to the next ';' anywhere in the text and reads elements out of an
        entity's text, so the two readers could disagree about where a tag ends and a nested
        document could hide from the check. Whatever a saved state never holds is refused:
        text between elements (a CDATA section is skipped, as JUCE does), unknown entities, a
        DTD, a gap after '<', a closing tag that does not name its element. Linear in the
        text's length. */
    class XmlShapeReader
    {
    public:
        // JUCE's reader stops at the first NUL, and so does this one.
        explicit XmlShapeReader (std::string_view xml) : text (xml.substr (0, xml.find ('\0'))) {}

        /** Whether the text is one element nested at most `maxDepth` deep, with nothing but white
            space, comments and processing instructions (the XML declaration) around it. */
        bool isOneElementNestedAtMost (size_t maxDepth)
        {
            std::vector<std::string_view> open;   // names of the elements not closed yet, at most maxDepth

            do
            {
                if (! skipSpaceCommentsAndInstructions())
                    return false;

                if (startsWith ("</"))
                {
                    if (open.empty() || ! readClosingTag (open.back()))
                        return false;

                    open.pop_back();
                }
                else if (! open.empty() && startsWith ("<![CDATA["))
                {
                    if (! skipPast ("]]>"))
                        return false;
                }
                else if (open.size() < maxDepth && startsWith ("<"))
                {
                    std::string_view name;
                    auto isEmpty = false;

                    if (! readOpeningTag (name, isEmpty))
                        return false;

                    if (! isEmpty)
                        open.push_back (name);
                }
                else
                {
                    return false;   // text, an entity, "<!", or an element deeper than allowed
                }
            } while (! open.empty());

            return skipSpaceCommentsAndInstructions() && pos == text.size();
        }

    private:
        std::string_view text;
        size_t pos = 0;

        bool startsWith (std::string_view prefix) const { return pos < text.size() && text.substr (pos, prefix.size()) == prefix; }

        bool skipPast (std::string_view end)
        {
            const auto found = text.find (end, pos);

            if (found == std::string_view::npos)
                return false;

            pos = found + end.size();
            return true;
        }

        bool consume (char c)
        {
            if (pos >= text.size() || text[pos] != c)
                return false;

            ++pos;
            return true;
        }

        static bool isSpace (char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

        // JUCE's name characters within ASCII; any other byte ends a name, and is then refused.
        static bool isNameCharacter (char c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '_' || c == '-' || c == ':' || c == '.';
        }

        std::string_view readName()
        {
            const auto start = pos;

            while (pos < text.size() && isNameCharacter (text[pos]))
                ++pos;

            return text.substr (start, pos - start);
        }

        /** As JUCE skips between tokens: white space, comments and processing instructions,
            also between the attributes of a tag. */
        bool skipSpaceCommentsAndInstructions()
        {
            for (;;)
            {
                while (pos < text.size() && isSpace (text[pos]))
                    ++pos;

                if (startsWith ("<!--"))
                {
                    pos += 4;
                    if (! skipPast ("-->"))
                        return false;
                }
                else if (startsWith ("<?"))
                {
                    pos += 2;
                    if (! skipPast ("?>"))
                        return false;
                }
                else
                {
                    return true;
                }
            }
        }

        bool readOpeningTag (std::string_view& name, bool& isEmpty)
        {
            ++pos;   // '<', directly followed by the name
            name = readName();

            if (name.empty())
                return false;

            for (;;)
            {
                if (! skipSpaceCommentsAndInstructions())
                    return false;

                if (startsWith ("/>") || startsWith (">"))
                {
                    isEmpty = text[pos] == '/';
                    pos += isEmpty ? 2 : 1;
                    return true;
                }

                // A quote only opens a value after a name and '='; anything else in a tag is refused.
                if (readName().empty() || ! skipSpaceCommentsAndInstructions() || ! consume ('=')
                    || ! skipSpaceCommentsAndInstructions() || ! readQuotedValue())
                    return false;
            }
        }

        bool readClosingTag (std::string_view expectedName)
        {
            pos += 2;

            if (readName() != expectedName)
                return false;

            while (pos < text.size() && isSpace (text[pos]))
                ++pos;

            return consume ('>');
        }

        bool readQuotedValue()
        {
            if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\''))
                return false;

            const auto quote = text[pos++];

            while (pos < text.size() && text[pos] != quote)
            {
                if (text[pos] != '&')
                    ++pos;
                else if (! readEntity())
                    return false;
            }

            return consume (quote);
        }

        /** The entities JUCE writes: the five named ones and character references. JUCE reads
            an unknown name, or a reference's digits, up to the next ';' wherever it is, quotes
            and tags included: those are refused. */
        bool readEntity()
        {
            for (const std::string_view named : { "&amp;", "&quot;", "&apos;", "&lt;", "&gt;" })
            {
                if (startsWith (named))
                {
                    pos += named.size();
                    return true;
                }
            }

            const auto isHex = startsWith ("&#x") || startsWith ("&#X");

            if (! isHex && ! startsWith ("&#"))
                return false;

            const auto isDigit = [isHex] (char c) {
                return (c >= '0' && c <= '9') || (isHex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
            };

            // No Unicode character needs more digits than these.
            const auto first = pos + (isHex ? 3 : 2);
            const auto maxDigits = isHex ? 6u : 7u;
            auto end = first;

            while (end < text.size() && end - first < maxDigits && isDigit (text[end]))
                ++end;

            pos = end;
            return end > first && consume (';');
        }
    };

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

    if (id == NORMALISE_LOUDNESS)
        return *text == "0" || *text == "1" ? text : std::nullopt;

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
    return XmlShapeReader ({ utf8, size }).isOneElementNestedAtMost (2);
}

bool StateValidator::isAddedLater (const juce::String& id)
{
    return id == NORMALISE_LOUDNESS;
}

bool StateValidator::hasTheChildrenOf (const juce::XmlElement& xml, const juce::ValueTree& current)
{
    juce::StringArray seen;

    // No version of the plug-in wrote an attribute on the root.
    if (! hasOnlyTheseAttributes (xml, {}))
        return false;

    for (const auto* element : xml.getChildIterator())
    {
        if (! hasOnlyTheseAttributes (*element, { "id", "value" }) || element->getNumChildElements() > 0)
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

    // Every child of the current tree once, except the values later versions added: a state
    // saved before they existed lacks them, and the plug-in gives them their defaults.
    for (const auto& child : current)
    {
        const auto id = child[idProperty].toString();

        if (! seen.contains (id) && ! isAddedLater (id))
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
        else if (id == MODEL_METADATA)
        {
            // The page parses this text as it parses the metadata a model gives: the same limits.
            const auto text = child[valueProperty].toString();

            if (! velmarin::BrowserIntegration::MessageLimits::allows (text.toRawUTF8(), text.getNumBytesAsUTF8()))
                child.setProperty (valueProperty, juce::String(), nullptr);
        }
    }
}
