/*
 * Keeps what was read about models in a JSON-lines text: a header line with format and version,
 * then one line per listed file (path, size, modification time, optional hash and metadata), then
 * one line per content hash with its metadata. load and loadText fill two maps from that text and
 * skip any line that does not check out. findFile and findContent look entries up, while
 * rememberFile, rememberContent and keepOnlyFiles change the maps and set changed. saveIfChanged
 * writes toText only when something changed. ModelSummary::fromVar reads back what appendJson
 * writes, so a summary passes through the file.
 */
namespace velmarin::BrowserIntegration
{
    namespace
    {
        constexpr const char* cacheFormat = "aurivox-metadata-cache";
        constexpr int cacheVersion = 1;

        bool isContentHash (const std::string& text)
        {
            // Exactly 64 lowercase hex digits, the form contentHash gives; uppercase or shorter
            // text is refused.
            return text.size() == 64 && text.find_first_not_of ("0123456789abcdef") == std::string::npos;
        }

        /** A whole number JSON gave as a double or an int64, if it is one within [low, high]. */
        std::optional<juce::int64> wholeNumber (const juce::var& value, juce::int64 low, juce::int64 high)
        {
            // Only numeric vars pass; a string such as "44100" is refused rather than converted.
            if (! (value.isInt() || value.isInt64() || value.isDouble()))
                return std::nullopt;

            const auto number = (double) value;
            // The range is checked on the double before the cast, so the cast cannot overflow;
            // 48000.0 passes for [1, 10000000], while 48000.5 fails the floor test and NaN fails
            // isfinite.
            if (! std::isfinite (number) || number != std::floor (number) || number < (double) low || number > (double) high)
                return std::nullopt;

            return (juce::int64) number;
        }

        // 2^50 is below 2^53, so every whole number in range survives the trip through double
        // exactly.
        constexpr juce::int64 maxTimeMs = (juce::int64) 1 << 50;
        constexpr juce::int64 maxSize = (juce::int64) 1 << 50;
    }

    //==============================================================================
    const std::array<const char*, 6>& ModelSummary::textKeys()
    {
        // appendJson writes texts in this order, whatever order the texts map holds them in.
        static const std::array<const char*, 6> keys { "name", "author", "gear_make", "gear_model", "gear_type", "tone_type" };
        return keys;
    }

    void ModelSummary::appendJson (std::string& out) const
    {
        // Each text is followed by a comma because "controls" always comes next, e.g.
        // {"name":"A","controls":[],"sample_rate":48000}.
        out += '{';

        for (const auto* key : textKeys())
        {
            if (const auto found = texts.find (key); found != texts.end())
            {
                LibraryScan::appendJsonString (out, key);
                out += ':';
                LibraryScan::appendJsonString (out, found->second);
                out += ',';
            }
        }

        out += "\"controls\":[";
        for (size_t i = 0; i < controls.size(); ++i)
        {
            if (i > 0)
                out += ',';
            LibraryScan::appendJsonString (out, controls[i]);
        }
        out += ']';

        // A rate of zero or less is left out; fromVar accepts only 1 to 10000000, so what is
        // written reads back.
        if (sampleRate > 0)
            out += ",\"sample_rate\":" + std::to_string (sampleRate);

        if (loudness)
        {
            char number[32];
            // Two decimals: -18.456 is written as -18.46, so a summary read back can differ from
            // the one written.
            std::snprintf (number, sizeof (number), "%.2f", *loudness);
            out += ",\"loudness\":";
            out += number;
        }

        // An empty backend is left out; fromVar accepts only "native" or "libtorch".
        if (! backend.empty())
        {
            out += ",\"backend\":";
            LibraryScan::appendJsonString (out, backend);
        }

        out += '}';
    }

    ModelSummary ModelSummary::fromVar (const juce::var& object)
    {
        ModelSummary summary;

        // A non-object gives an empty summary: no texts, no controls, rate 0, no backend or
        // loudness.
        if (! object.isObject())
            return summary;

        // Missing and empty texts are skipped; each kept one is cut by displayText to
        // maxTextCharacters.
        for (const auto* key : textKeys())
            if (const auto value = object.getProperty (key, {}); value.isString() && value.toString().isNotEmpty())
                summary.texts[key] = LibraryScan::displayText (value.toString(), maxTextCharacters);

        // Non-string and empty names are skipped; each is cut to 64 characters, and names past
        // maxControls are dropped.
        if (const auto* names = object.getProperty ("controls", {}).getArray())
            for (const auto& name : *names)
                if (name.isString() && name.toString().isNotEmpty() && (int) summary.controls.size() < maxControls)
                    summary.controls.push_back (LibraryScan::displayText (name.toString(), 64));

        if (const auto rate = wholeNumber (object.getProperty ("sample_rate", {}), 1, 10000000))
            summary.sampleRate = (int) *rate;

        // Any other backend text leaves backend empty.
        if (const auto backend = object.getProperty ("backend", {}).toString(); backend == "native" || backend == "libtorch")
            summary.backend = backend.toStdString();

        // Loudness is set only when numeric, finite and within maxLoudnessMagnitude of zero;
        // otherwise it stays unset.
        if (const auto loudness = object.getProperty ("loudness", {}); loudness.isDouble() || loudness.isInt() || loudness.isInt64())
            if (const auto value = (double) loudness; std::isfinite (value) && std::abs (value) <= maxLoudnessMagnitude)
                summary.loudness = value;

        return summary;
    }

    ModelSummary ModelSummary::fromEngineMetadata (const juce::var& metadata)
    {
        // The engine's metadata names its engine and parameters in its own members; the texts,
        // the rate and the loudness are the summary's own names already.
        auto summary = fromVar (metadata);
        // The engine's own "controls" member is not used; its names come from p1 to p4 in that
        // order, so at most four, skipping missing or empty ones.
        summary.controls.clear();

        if (const auto parameters = metadata.getProperty ("aurivox_parameters", {}); parameters.isObject())
        {
            for (const auto* id : { "p1", "p2", "p3", "p4" })
            {
                const auto name = parameters.getProperty (id, {}).getProperty ("name", {});
                if (name.isString() && name.toString().isNotEmpty())
                    summary.controls.push_back (LibraryScan::displayText (name.toString(), 64));
            }
        }

        const auto backend = metadata.getProperty ("aurivox_backend", {}).toString();
        // Anything but "native", a missing member included, gives "libtorch", so an engine summary
        // always has a backend.
        summary.backend = backend == "native" ? "native" : "libtorch";
        return summary;
    }

    bool ModelSummary::operator== (const ModelSummary& other) const
    {
        return texts == other.texts && controls == other.controls && sampleRate == other.sampleRate
            && backend == other.backend && loudness == other.loudness;
    }

    //==============================================================================
    ModelMetadataCache::ModelMetadataCache (juce::File fileToUse) : file (std::move (fileToUse)) {}

    juce::File ModelMetadataCache::fileInDataFolder (const juce::File& dataFolder)
    {
        return dataFolder.getChildFile ("library").getChildFile ("metadata-cache.jsonl");
    }

    juce::CriticalSection& ModelMetadataCache::lock()
    {
        // A function-local static: one section shared by every cache instance, built on first
        // call.
        static juce::CriticalSection cacheLock;
        return cacheLock;
    }

    std::string ModelMetadataCache::contentHash (const void* data, size_t size)
    {
        return juce::SHA256 (data, size).toHexString().toStdString();
    }

    void ModelMetadataCache::load()
    {
        // Cleared first, so a missing, oversized or unreadable file leaves an empty cache rather
        // than stale entries.
        files.clear();
        contents.clear();
        changed = false;

        // Not a link, not a device: the same care as for any other file the plug-in reads.
        if (file.isSymbolicLink() || ! file.existsAsFile() || file.getSize() > maxFileBytes)
            return;

        juce::MemoryBlock bytes;
        // Size is checked again after reading, since the file may have grown after getSize.
        if (! file.loadFileAsData (bytes) || (juce::int64) bytes.getSize() > maxFileBytes)
            return;

        loadText (static_cast<const char*> (bytes.getData()), bytes.getSize());
    }

    void ModelMetadataCache::loadText (const char* begin, size_t size)
    {
        files.clear();
        contents.clear();
        changed = false;

        const auto* end = begin + size;
        bool headerSeen = false;

        for (const auto* line = begin; line < end;)
        {
            const auto* next = std::find (line, end, '\n');
            const auto length = (size_t) (next - line);
            const auto* lineStart = line;
            // The last line is read even without a closing newline.
            line = next == end ? end : next + 1;

            // Each line is one small object: checked before JUCE's recursive parser sees it.
            if (length == 0 || ! MessageLimits::allows (lineStart, length)
                || ! juce::CharPointer_UTF8::isValidString (lineStart, (int) length))
                continue;

            const auto object = juce::JSON::parse (juce::String::fromUTF8 (lineStart, (int) length));
            if (! object.isObject())
                continue;

            // The first line that parses as an object must be the header; blank or malformed lines
            // before it are skipped.
            if (! headerSeen)
            {
                // A file of another format or version is left alone until it is replaced.
                if (object.getProperty ("format", {}).toString() != cacheFormat || ! wholeNumber (object.getProperty ("version", {}), cacheVersion, cacheVersion))
                    return;
                headerSeen = true;
                continue;
            }

            // A line with a string "file" is a file entry; any other line is tried as a content
            // entry.
            if (const auto path = object.getProperty ("file", {}); path.isString())
            {
                const auto size = wholeNumber (object.getProperty ("size", {}), 0, maxSize);
                const auto modified = wholeNumber (object.getProperty ("modified", {}), 0, maxTimeMs);
                const auto hash = object.getProperty ("hash", {}).toString().toStdString();
                const auto pathText = path.toString().toStdString();

                // Only a path the listing itself could have written: strict UTF-8, no control characters.
                const auto plainPath = LibraryScan::isStrictUtf8 (pathText)
                                    && std::none_of (pathText.begin(), pathText.end(), [] (char c) { return (unsigned char) c < 0x20 || c == 0x7f; });

                // Size and time are required; a hash is optional but must be valid when present; a
                // path must be 1 to 1024 bytes; lines past maxFileEntries are dropped.
                if (! size || ! modified || (! hash.empty() && ! isContentHash (hash)) || pathText.empty() || ! plainPath
                    || pathText.size() > 1024 || (int) files.size() >= maxFileEntries)
                    continue;

                FileEntry entry { *size, *modified, hash, std::nullopt };
                if (const auto summary = object.getProperty ("metadata", {}); summary.isObject())
                    entry.summary = ModelSummary::fromVar (summary);

                // A later line for the same path replaces the earlier one.
                files[pathText] = std::move (entry);
            }
            else if (const auto hash = object.getProperty ("content", {}).toString().toStdString(); isContentHash (hash))
            {
                // A repeated hash overwrites its entry; new hashes past maxContentEntries are
                // dropped.
                if (const auto summary = object.getProperty ("metadata", {}); summary.isObject() && (int) contents.size() < maxContentEntries)
                    contents[hash] = ModelSummary::fromVar (summary);
            }
        }
    }

    bool ModelMetadataCache::saveIfChanged()
    {
        if (! changed)
            return true;

        const auto out = toText();

        // On failure nothing is written and changed stays set.
        if (! file.getParentDirectory().createDirectory())
            return false;

        // A temporary file beside it, renamed over it: a reader sees the old file or the new one.
        juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);
        if (! temporary.getFile().replaceWithData (out.data(), out.size()) || ! temporary.overwriteTargetFileWithTemporary())
            return false;

        // Cleared only after the rename succeeds, so a failed save is tried again by the next
        // call.
        changed = false;
        return true;
    }

    std::string ModelMetadataCache::toText() const
    {
        // The header goes first, as loadText requires.
        std::string out = std::string ("{\"format\":\"") + cacheFormat + "\",\"version\":" + std::to_string (cacheVersion) + "}\n";

        for (const auto& [path, entry] : files)
        {
            out += "{\"file\":";
            LibraryScan::appendJsonString (out, path);
            out += ",\"size\":" + std::to_string (entry.size) + ",\"modified\":" + std::to_string (entry.modified);
            if (! entry.hash.empty())
                out += ",\"hash\":\"" + entry.hash + "\"";
            if (entry.summary)
            {
                out += ",\"metadata\":";
                entry.summary->appendJson (out);
            }
            out += "}\n";
        }

        for (const auto& [hash, summary] : contents)
        {
            // The hash is written unescaped; every hash stored here has passed isContentHash.
            out += "{\"content\":\"" + hash + "\",\"metadata\":";
            summary.appendJson (out);
            out += "}\n";
        }

        return out;
    }

    const ModelMetadataCache::FileEntry* ModelMetadataCache::findFile (const std::string& path, juce::int64 size, juce::int64 modified) const
    {
        const auto found = files.find (path);
        // Size and time must both match; otherwise nullptr, and the caller reads the file again.
        // The pointer holds only until files changes.
        return found != files.end() && found->second.size == size && found->second.modified == modified ? &found->second : nullptr;
    }

    void ModelMetadataCache::rememberFile (const std::string& path, FileEntry entry)
    {
        // When full, a new path is ignored, while a known path can still be updated.
        if ((int) files.size() >= maxFileEntries && files.count (path) == 0)
            return;

        auto& slot = files[path];
        // An identical entry changes nothing, so a listing that learns nothing new leaves changed
        // false and saveIfChanged writes nothing.
        if (slot.size == entry.size && slot.modified == entry.modified && slot.hash == entry.hash && slot.summary == entry.summary)
            return;

        slot = std::move (entry);
        changed = true;
    }

    void ModelMetadataCache::keepOnlyFiles (const std::set<std::string>& present)
    {
        for (auto it = files.begin(); it != files.end();)
        {
            // Paths not present in the listing are dropped, so deleted or renamed files leave the
            // file at the next save.
            if (present.count (it->first) == 0)
            {
                it = files.erase (it);
                changed = true;
            }
            else
            {
                ++it;
            }
        }
    }

    const ModelSummary* ModelMetadataCache::findContent (const std::string& hash) const
    {
        const auto found = contents.find (hash);
        // The pointer holds only until contents changes.
        return found != contents.end() ? &found->second : nullptr;
    }

    void ModelMetadataCache::rememberContent (const std::string& hash, ModelSummary summary)
    {
        // Refusing other text keeps toText's unescaped hash valid JSON.
        if (! isContentHash (hash))
            return;

        const auto found = contents.find (hash);
        if (found != contents.end() && found->second == summary)
            return;

        // Full: the oldest by hash order is as good a choice as any; a model loaded again comes back.
        if (found == contents.end() && (int) contents.size() >= maxContentEntries)
            contents.erase (contents.begin());

        contents[hash] = std::move (summary);
        changed = true;
    }
}
