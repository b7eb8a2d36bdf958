/*
 * Checks a zip archive from the raw bytes before LibTorch loads it. It finds the end-of-directory
 * record, following the zip64 locator when a field holds its marker. It then walks every directory
 * entry, adding up the declared unpacked sizes against the limit and collecting the names ending
 * in .py. Only after all entries pass does it read each code record, stored or deflated, and
 * search it for __setstate__. Every read goes through Bytes, so bad offsets or lengths become a
 * refusal instead of a read outside the buffer.
 */
#include "ModelArchive.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace
{
    constexpr std::uint32_t endOfDirectorySignature = 0x06054b50;
    constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
    constexpr std::uint32_t zip64EndOfDirectorySignature = 0x06064b50;
    constexpr std::uint32_t directoryEntrySignature = 0x02014b50;
    constexpr std::uint32_t localHeaderSignature = 0x04034b50;
    // The fixed part of each record, before its variable-length name, extra and comment.
    constexpr size_t endOfDirectoryBytes = 22, zip64LocatorBytes = 20, zip64EndOfDirectoryBytes = 56;
    constexpr size_t directoryEntryBytes = 46, localHeaderBytes = 30;
    constexpr std::uint16_t stored = 0, deflated = 8;

    /** Little-endian reads that never leave the buffer: a read past its end gives nothing. */
    class Bytes
    {
    public:
        // Bytes does not own the memory, so the buffer must outlive it.
        Bytes (const void* d, size_t s) : data (static_cast<const std::uint8_t*> (d)), size (s) {}

        bool holds (std::uint64_t offset, std::uint64_t count) const noexcept
        {
            // offset <= size is tested first, so size - offset cannot wrap; comparing against it
            // avoids the overflow that offset + count could cause.
            return offset <= size && count <= size - offset;
        }

        std::optional<std::uint64_t> read (std::uint64_t offset, int width) const noexcept
        {
            if (! holds (offset, (std::uint64_t) width))
                return std::nullopt;

            std::uint64_t value = 0;
            // The byte at the highest offset goes in first, so the bytes 01 02 read as 0x0201.
            for (int i = width; --i >= 0;)
                value = (value << 8) | data[offset + (std::uint64_t) i];
            return value;
        }

        // at does no bounds check; every caller has called holds for the range it uses.
        const std::uint8_t* at (std::uint64_t offset) const noexcept { return data + offset; }
        size_t getSize() const noexcept { return size; }

    private:
        const std::uint8_t* data;
        size_t size;
    };

    struct Directory
    {
        std::uint64_t entries = 0, offset = 0, size = 0;
    };

    struct Record
    {
        std::string name;
        std::uint16_t method = 0;
        std::uint64_t compressedSize = 0, size = 0, localHeaderOffset = 0;
    };

    std::optional<Directory> findDirectory (const Bytes& bytes)
    {
        // The end record sits at the end, followed only by a comment of at most 64 kB.
        if (bytes.getSize() < endOfDirectoryBytes)
            return std::nullopt;

        const auto last = (std::uint64_t) (bytes.getSize() - endOfDirectoryBytes);
        // The comment is at most 0xffff bytes, so the search goes back no further than that. For a
        // buffer of 100 bytes, last is 78 and first is 0.
        const auto first = last > 0xffff ? last - 0xffff : 0;

        // Starting at last + 1 and testing at-- > first visits last down to first inclusive, so
        // the signature nearest the end wins.
        for (auto at = last + 1; at-- > first;)
        {
            if (bytes.read (at, 4) != endOfDirectorySignature)
                continue;

            // Since at is at most last, all 22 bytes are in the buffer and these three reads
            // succeed.
            Directory directory { *bytes.read (at + 10, 2), *bytes.read (at + 16, 4), *bytes.read (at + 12, 4) };

            const auto needsZip64 = directory.entries == 0xffff || directory.offset == 0xffffffff || directory.size == 0xffffffff;
            if (! needsZip64)
                return directory;

            // The locator must sit right before the end record; if it does not, the archive is
            // refused and the scan does not go on.
            if (at < zip64LocatorBytes || bytes.read (at - zip64LocatorBytes, 4) != zip64LocatorSignature)
                return std::nullopt;

            const auto recordOffset = bytes.read (at - zip64LocatorBytes + 8, 8);
            if (! recordOffset || bytes.read (*recordOffset, 4) != zip64EndOfDirectorySignature
                || ! bytes.holds (*recordOffset, zip64EndOfDirectoryBytes))
                return std::nullopt;

            // The reads at 32, 40 and 48 fall inside the 56 bytes that holds has just checked.
            return Directory { *bytes.read (*recordOffset + 32, 8), *bytes.read (*recordOffset + 48, 8), *bytes.read (*recordOffset + 40, 8) };
        }

        return std::nullopt;
    }

    /** Reads the directory entry at `offset` into `record`; returns the next entry's offset. */
    std::optional<std::uint64_t> readRecord (const Bytes& bytes, std::uint64_t offset, Record& record)
    {
        // Once the signature matches and all 46 fixed bytes are held, the fixed-field reads below
        // all succeed.
        if (bytes.read (offset, 4) != directoryEntrySignature || ! bytes.holds (offset, directoryEntryBytes))
            return std::nullopt;

        record.method = (std::uint16_t) *bytes.read (offset + 10, 2);
        record.compressedSize = *bytes.read (offset + 20, 4);
        record.size = *bytes.read (offset + 24, 4);
        record.localHeaderOffset = *bytes.read (offset + 42, 4);

        const auto nameLength = *bytes.read (offset + 28, 2);
        const auto extraLength = *bytes.read (offset + 30, 2);
        const auto commentLength = *bytes.read (offset + 32, 2);
        const auto nameAt = offset + directoryEntryBytes;

        // The three lengths are 16-bit, so their sum cannot overflow.
        if (! bytes.holds (nameAt, nameLength + extraLength + commentLength))
            return std::nullopt;

        record.name.assign (reinterpret_cast<const char*> (bytes.at (nameAt)), (size_t) nameLength);

        // Sizes too large for 32 bits live in the zip64 extra field, in this order, each present
        // only where its 32-bit field holds the marker.
        std::uint64_t* const widened[] { &record.size, &record.compressedSize, &record.localHeaderOffset };
        // Values are replaced in the order size, compressed size, header offset, and only those
        // still holding the marker take 8 bytes each.
        const auto needsWidening = [] (std::uint64_t value) { return value == 0xffffffff; };

        if (std::any_of (std::begin (widened), std::end (widened), [&] (auto* v) { return needsWidening (*v); }))
        {
            auto found = false;
            const auto extraEnd = nameAt + nameLength + extraLength;

            for (auto field = nameAt + nameLength; field + 4 <= extraEnd;)
            {
                const auto id = *bytes.read (field, 2);
                const auto length = *bytes.read (field + 2, 2);

                // A field that claims to run past the extra area refuses the whole archive.
                if (field + 4 + length > extraEnd)
                    return std::nullopt;

                if (id == 0x0001)
                {
                    auto at = field + 4;
                    for (auto* value : widened)
                    {
                        if (! needsWidening (*value))
                            continue;
                        if (at + 8 > field + 4 + length)
                            return std::nullopt;
                        *value = *bytes.read (at, 8);
                        at += 8;
                    }
                    found = true;
                    break;
                }

                field += 4 + length;
            }

            // A marker with no zip64 field to widen it is refused rather than taken at face value.
            if (! found)
                return std::nullopt;
        }

        return nameAt + nameLength + extraLength + commentLength;
    }

    /** A code record's text, inflated if need be, at most its declared size. */
    std::optional<std::string> readText (const Bytes& bytes, const Record& record)
    {
        const auto header = record.localHeaderOffset;
        if (bytes.read (header, 4) != localHeaderSignature || ! bytes.holds (header, localHeaderBytes))
            return std::nullopt;

        // The data begins after the local header's own name and extra lengths, which are read here
        // and not taken from the directory entry.
        const auto dataAt = header + localHeaderBytes + *bytes.read (header + 26, 2) + *bytes.read (header + 28, 2);
        if (! bytes.holds (dataAt, record.compressedSize))
            return std::nullopt;

        if (record.method == stored)
            return std::string (reinterpret_cast<const char*> (bytes.at (dataAt)), (size_t) std::min (record.compressedSize, record.size));

        if (record.method != deflated)
            return std::nullopt;

        juce::MemoryInputStream compressed (bytes.at (dataAt), (size_t) record.compressedSize, false);
        juce::GZIPDecompressorInputStream inflater (&compressed, false, juce::GZIPDecompressorInputStream::deflateFormat);

        std::string text ((size_t) record.size, '\0');
        // The read is clamped to int and stops at the declared size, so extra deflated output is
        // never produced. A short or failed read shrinks the text, and a negative count gives an
        // empty one.
        const auto got = inflater.read (text.data(), (int) std::min<std::uint64_t> (record.size, (std::uint64_t) std::numeric_limits<int>::max()));
        text.resize ((size_t) juce::jmax (0, got));
        return text;
    }

    bool isCode (const std::string& name)
    {
        // The suffix match is exact and case-sensitive, so names shorter than three characters
        // never count as code.
        return name.size() >= 3 && name.compare (name.size() - 3, 3, ".py") == 0;
    }

    std::string megabytes (std::uint64_t bytes)
    {
        // Rounds up to whole megabytes: 1048577 bytes shows as 2 MB.
        return std::to_string ((bytes + (1 << 20) - 1) >> 20) + " MB";
    }
}

std::string ModelArchive::findRefusal (const void* data, size_t size, std::uint64_t maxInflatedBytes)
{
    const Bytes bytes (data, size);
    const auto directory = findDirectory (bytes);

    if (! directory || ! bytes.holds (directory->offset, directory->size))
        return "is not a TorchScript archive (its zip directory is missing or damaged)";

    // Checked before the walk, so the loop's length is bounded by maxRecords.
    if (directory->entries > maxRecords)
        return "holds " + std::to_string (directory->entries) + " records, more than the " + std::to_string (maxRecords) + " a model may hold";

    std::vector<Record> code;
    std::uint64_t inflated = 0;
    auto offset = directory->offset;

    for (std::uint64_t i = 0; i < directory->entries; ++i)
    {
        Record record;
        const auto next = readRecord (bytes, offset, record);

        if (! next)
            return "is not a TorchScript archive (its zip directory is missing or damaged)";

        offset = *next;

        // Summed as they come, so that no sum can wrap around.
        if (record.size > maxInflatedBytes - inflated)
            return "would take more than " + megabytes (maxInflatedBytes) + " of memory once unpacked";

        inflated += record.size;

        if (isCode (record.name))
            code.push_back (std::move (record));
    }

    // Code is inflated only after every entry has passed the size limit, which bounds each text's
    // length.
    for (const auto& record : code)
    {
        const auto text = readText (bytes, record);

        if (! text)
            return "is not a TorchScript archive (its code record " + record.name + " cannot be read)";

        if (text->find ("__setstate__") != std::string::npos)
            return "runs its own code while it loads (__setstate__)";
    }

    return {};
}
