#include "StateCodec.h"

juce::MemoryBlock StateCodec::encode (const juce::ValueTree& state)
{
    juce::MemoryBlock block;

    if (const auto xml = state.createXml())
        juce::AudioProcessor::copyXmlToBinary (*xml, block);

    return block;
}

std::optional<juce::ValueTree> StateCodec::decode (const void* data, int sizeInBytes, const juce::ValueTree& current) const
{
    // The wrapper's header: 4 bytes of magic, then the text's length. The text is checked as
    // getXmlFromBinary would read it: up to the stated length, or the whole rest when that is 0.
    if (sizeInBytes > 8)
    {
        const auto* bytes = static_cast<const char*> (data);
        const auto length = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
        const auto available = juce::jmin (sizeInBytes - 8, length > 0 ? length : sizeInBytes - 8);

        if (length > 0 && ! juce::CharPointer_UTF8::isValidString (bytes + 8, juce::jmin (sizeInBytes - 8, length)))
            return std::nullopt;

        if (! StateValidator::hasFlatShape (bytes + 8, (size_t) available))
            return std::nullopt;
    }

    const auto xml = juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr)
        return std::nullopt;

    const auto stateType = current.getType();

    if (! xml->getTagName().equalsIgnoreCase (stateType.toString())
        || xml->getNumChildElements() > current.getNumChildren()
        || ! StateValidator::hasTheChildrenOf (*xml, current))
        return std::nullopt;

    auto restored = juce::ValueTree::fromXml (*xml);

    // A root tag written in another case is accepted; the tree keeps its own type name.
    if (restored.getType() != stateType)
    {
        juce::ValueTree renamed (stateType);
        renamed.copyPropertiesAndChildrenFrom (restored, nullptr);
        restored = renamed;
    }

    // XML holds every value as text. Parameter values go back to numbers, as the value-tree
    // state keeps them, so that the page and every other reader of the tree see numbers.
    validator.normaliseRestoredState (restored);
    return restored;
}
