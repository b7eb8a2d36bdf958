/*
 * Lists the model files under a folder as a JSON text for the page. listAsJson opens the folder,
 * loads the metadata cache under its shared lock, and lets a Walk visit it one descriptor-relative
 * step at a time in sorted name order, keeping regular single-link .nam and .pt files within the
 * Limits. A .nam file's metadata comes from the cache or from reading it: Scanner checks the whole
 * text as strict JSON without recursion and marks where "metadata" and "sample_rate" lie, and
 * describeNamText hands only the metadata object to JUCE's parser after MessageLimits allows it. A
 * .pt file's metadata is looked up by a content hash, hashed within a per-listing byte budget. The
 * cache drops vanished files only after a complete walk, then is saved if changed.
 */
namespace velmarin::BrowserIntegration
{
    namespace LibraryScan
    {
        /** Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. Returns the
            sequence's length at `p`, or 0 when it is not one. */
        inline size_t utf8SequenceAt (const unsigned char* p, const unsigned char* end) noexcept
        {
            const auto c = p[0];
            if (c < 0x80)
                return 1;

            size_t length = 0;
            uint32_t value = 0;

            // 0xc0 and 0xc1 could only start overlong two-byte forms of ASCII, 0x80 to 0xbf are
            // continuation bytes, and 0xf5 and up could only spell values above U+10FFFF, so all
            // of these are refused as lead bytes here.
            if (c >= 0xc2 && c <= 0xdf)
            {
                length = 2;
                value = c & 0x1fu;
            }
            else if (c >= 0xe0 && c <= 0xef)
            {
                length = 3;
                value = c & 0x0fu;
            }
            else if (c >= 0xf0 && c <= 0xf4)
            {
                length = 4;
                value = c & 0x07u;
            }
            else return 0;

            // A sequence cut short by `end` is refused rather than read past it.
            if ((size_t) (end - p) < length)
                return 0;

            for (size_t i = 1; i < length; ++i)
            {
                if ((p[i] & 0xc0) != 0x80)
                    return 0;
                value = (value << 6) | (p[i] & 0x3fu);
            }

            // Examples: E0 80 80 decodes to 0, an overlong form; ED A0 80 decodes to 0xD800, a
            // surrogate; F4 90 80 80 decodes to 0x110000, past the range. Each returns 0.
            if ((length == 3 && (value < 0x800 || (value >= 0xd800 && value <= 0xdfff))) || (length == 4 && (value < 0x10000 || value > 0x10ffff)))
                return 0;

            return length;
        }

        // Walks sequence by sequence; an empty text counts as valid.
        inline bool isStrictUtf8 (const std::string& text) noexcept
        {
            const auto* p = reinterpret_cast<const unsigned char*> (text.data());
            const auto* end = p + text.size();

            while (p < end)
            {
                const auto length = utf8SequenceAt (p, end);
                if (length == 0)
                    return false;
                p += length;
            }

            return true;
        }

        /**
            Reads a JSON text as RFC 8259 has it, without recursion (a counted stack of at most
            maxDepth containers) and without allocating, and notes where the root object's
            "metadata" and "sample_rate" values lie. A model file's weights are hundreds of
            thousands of numbers: only these two members are ever parsed further.
        */
        class Scanner
        {
        public:
            // Size of the closers stack in scan(); depth is checked against it before each push.
            static constexpr int maxDepth = 64;

            struct Span
            {
                const char* begin = nullptr;
                const char* end = nullptr;
            };

            // Each span runs from a root member's value's first byte to just past its last,
            // without surrounding blanks; begin stays null when the member is absent.
            Span metadata, sampleRate;

            /** Whether the whole text is one JSON object. */
            bool scan (const char* text, size_t size) noexcept
            {
                p = reinterpret_cast<const unsigned char*> (text);
                end = p + size;
                skipSpace();

                // The root must be an object, so an array or scalar at the top refuses the whole
                // text.
                if (p == end || *p != '{')
                    return false;

                // The closing bracket each open container expects, so a mismatch such as {"a":[1}
                // is refused where the closer is compared.
                char closers[maxDepth];
                int depth = 0;
                const unsigned char* valueStart = nullptr;
                Span* target = nullptr;

                for (;;)
                {
                    // A value is expected here.
                    skipSpace();
                    if (p == end)
                        return false;

                    // Set only for values that start directly in the root object; nested values
                    // leave it at the start of the root-level value that holds them.
                    if (depth == 1)
                        valueStart = p;

                    bool completed = false;

                    if (*p == '{' || *p == '[')
                    {
                        // A 65th nested container refuses the text instead of overflowing closers.
                        if (depth == maxDepth)
                            return false;

                        const auto isObject = *p == '{';
                        closers[depth++] = isObject ? '}' : ']';
                        ++p;
                        skipSpace();

                        // An empty container completes at once; otherwise an object reads its
                        // first member name now, and an array's first element is read as the next
                        // value when the loop comes round.
                        if (p != end && *p == (isObject ? '}' : ']'))
                        {
                            ++p;
                            --depth;
                            completed = true;
                        }
                        else if (isObject && ! memberName (depth == 1, target))
                        {
                            return false;
                        }
                    }
                    else if (! scalar())
                    {
                        return false;
                    }
                    else
                    {
                        completed = true;
                    }

                    // After each completed value: a comma and the next, or the container's end.
                    while (completed)
                    {
                        // Depth reaches 0 only after the root's closing brace; anything but blanks
                        // after it means the text is not one object.
                        if (depth == 0)
                        {
                            skipSpace();
                            return p == end;
                        }

                        // Runs when a root member's value has just completed, with p just past it;
                        // for {"a":[1]} that is after the ']' that brings depth back to 1.
                        // Clearing target writes each span once.
                        if (depth == 1 && target != nullptr && valueStart != nullptr)
                        {
                            *target = { reinterpret_cast<const char*> (valueStart), reinterpret_cast<const char*> (p) };
                            target = nullptr;
                        }

                        skipSpace();
                        if (p == end)
                            return false;

                        // In an object a comma must be followed by a name, in an array by a value,
                        // so a trailing comma as in [1,] or {"a":1,} is refused on the next step.
                        if (*p == ',')
                        {
                            ++p;
                            if (closers[depth - 1] == '}' && ! memberName (depth == 1, target))
                                return false;
                            completed = false;
                        }
                        else if (*p == (unsigned char) closers[depth - 1])
                        {
                            // Closing a container completes the value that contains it, so the
                            // loop goes on to check what follows at the outer level.
                            ++p;
                            --depth;
                        }
                        else
                        {
                            return false;
                        }
                    }
                }
            }

        private:
            const unsigned char* p = nullptr;
            const unsigned char* end = nullptr;

            void skipSpace() noexcept
            {
                // Only JSON's four blank characters count as space.
                while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
                    ++p;
            }

            /** A member's name and its colon; at the root, notes which value to keep. */
            bool memberName (bool atRoot, Span*& target) noexcept
            {
                skipSpace();
                const auto* nameStart = p;
                if (! string())
                    return false;

                if (atRoot)
                {
                    const std::string_view name (reinterpret_cast<const char*> (nameStart) + 1, (size_t) (p - nameStart) - 2);
                    // A repeated name: the last one counts, as it would for JUCE's parser.
                    target = name == "metadata" ? &metadata : name == "sample_rate" ? &sampleRate
                                                                                    : nullptr;
                }

                skipSpace();
                if (p == end || *p != ':')
                    return false;
                ++p;
                return true;
            }

            bool scalar() noexcept
            {
                switch (*p)
                {
                    case '"': return string();
                    case 't': return word ("true");
                    case 'f': return word ("false");
                    case 'n': return word ("null");
                    // Anything that is not a string or word is tried as a number, which refuses
                    // whatever does not fit the grammar.
                    default: return number();
                }
            }

            bool word (std::string_view text) noexcept
            {
                // Checks the bytes remaining before memcmp so a text ending in "tr" is not read
                // past; "trueX" passes here and fails where the value's successor is checked.
                if ((size_t) (end - p) < text.size() || std::memcmp (p, text.data(), text.size()) != 0)
                    return false;
                p += text.size();
                return true;
            }

            bool digits() noexcept
            {
                const auto* start = p;
                while (p != end && *p >= '0' && *p <= '9')
                    ++p;
                return p != start;
            }

            // Example: "-0.5e+3" is accepted. "01" stops after the 0 and is then refused by the
            // check after the value, and a leading "+" or "." fails digits().
            bool number() noexcept
            {
                if (p != end && *p == '-')
                    ++p;

                if (p != end && *p == '0')
                    ++p;
                else if (! digits())
                    return false;

                if (p != end && *p == '.')
                {
                    ++p;
                    if (! digits())
                        return false;
                }

                if (p != end && (*p == 'e' || *p == 'E'))
                {
                    ++p;
                    if (p != end && (*p == '+' || *p == '-'))
                        ++p;
                    if (! digits())
                        return false;
                }

                return true;
            }

            bool string() noexcept
            {
                if (p == end || *p != '"')
                    return false;
                ++p;

                while (p != end)
                {
                    const auto c = *p;

                    if (c == '"')
                    {
                        ++p;
                        return true;
                    }

                    // Raw control characters are never allowed inside a JSON string.
                    if (c < 0x20)
                        return false;

                    if (c == '\\')
                    {
                        if (++p == end)
                            return false;

                        if (*p == 'u')
                        {
                            // Four hex digits are required but not decoded, so an escaped lone
                            // surrogate passes here and is handled by displayText.
                            for (int i = 0; i < 4; ++i)
                                if (++p == end || ! std::isxdigit (*p))
                                    return false;
                        }
                        else if (std::strchr ("\"\\/bfnrt", *p) == nullptr || *p == 0)
                        {
                            return false;
                        }

                        ++p;
                        continue;
                    }

                    // Every other byte, ASCII or not, must start a strict UTF-8 sequence.
                    const auto length = utf8SequenceAt (p, end);
                    if (length == 0)
                        return false;
                    p += length;
                }

                // The text ended before the closing quote.
                return false;
            }
        };

        /** A metadata text as the page may show it: surrogate pairs (JUCE's parser keeps the two
            halves of a \u escape apart) joined, a lone half replaced, control characters dropped,
            and at most `maxCharacters` characters. */
        inline std::string displayText (const juce::String& text, int maxCharacters)
        {
            juce::String out;
            // Counts characters kept, so dropped control characters do not use up maxCharacters.
            int count = 0;

            for (auto p = text.getCharPointer(); ! p.isEmpty() && count < maxCharacters;)
            {
                auto c = (uint32_t) p.getAndAdvance();

                if (c >= 0xd800 && c <= 0xdbff)
                {
                    // At the text's end this reads the terminating 0, which is not a low half, so
                    // a high half there becomes U+FFFD.
                    const auto next = (uint32_t) *p;
                    if (next >= 0xdc00 && next <= 0xdfff)
                    {
                        ++p;
                        // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        c = 0x10000 + ((c - 0xd800) << 10) + (next - 0xdc00);
                    }
                    else
                    {
                        c = 0xfffd;
                    }
                }
                else if (c >= 0xdc00 && c <= 0xdfff)
                {
                    c = 0xfffd;
                }

                // C0 controls and DEL are dropped, as is any value past U+10FFFF; characters from
                // 0x80 to 0x9F are kept.
                if (c < 0x20 || c == 0x7f || c > 0x10ffff)
                    continue;

                out << juce::String::charToString ((juce::juce_wchar) c);
                ++count;
            }

            return out.toStdString();
        }

        // Escapes only the quote, the backslash, control bytes and DEL; bytes of 0x80 and up are
        // copied as they are, so the text must already be UTF-8.
        inline void appendJsonString (std::string& out, const std::string& text)
        {
            out += '"';

            for (const auto c : text)
            {
                const auto byte = (unsigned char) c;

                if (c == '"' || c == '\\')
                {
                    out += '\\';
                    out += c;
                }
                else if (byte < 0x20 || byte == 0x7f)
                {
                    char escaped[8];
                    std::snprintf (escaped, sizeof (escaped), "\\u%04x", byte);
                    out += escaped;
                }
                else
                {
                    out += c;
                }
            }

            out += '"';
        }
    }

    //==============================================================================
    std::optional<ModelSummary> ModelLibrary::describeNamText (const char* utf8, size_t size, int maxTextCharacters)
    {
        LibraryScan::Scanner scanner;
        // Any text that is not strictly one JSON object gives no summary at all.
        if (! scanner.scan (utf8, size))
            return std::nullopt;

        ModelSummary description;
        description.backend = "native";   // a .nam capture always runs on the native engine

        if (const auto& span = scanner.sampleRate; span.begin != nullptr)
        {
            // A positive integer as written (no sign, fraction or exponent), within int's range.
            const std::string_view text (span.begin, (size_t) (span.end - span.begin));
            // Only plain digits of at most nine characters, so stoi stays within int: "48000"
            // gives 48000, while "48000.0", "4.8e4" or "-1" leave sampleRate as it was.
            if (! text.empty() && text.size() <= 9 && text.find_first_not_of ("0123456789") == std::string_view::npos)
                description.sampleRate = std::stoi (std::string (text));
        }

        // A metadata value that is not an object is ignored; the summary is still returned with
        // the backend and any sample rate.
        if (const auto& span = scanner.metadata; span.begin != nullptr && *span.begin == '{')
        {
            const auto length = (size_t) (span.end - span.begin);

            // JUCE's parser recurses: the same limits as a page message before it sees the text.
            // The scan has checked the UTF-8 that String::fromUTF8 would otherwise run past.
            if (! MessageLimits::allows (span.begin, length))
                return std::nullopt;

            // The length is passed explicitly, so the span needs no terminating NUL.
            const auto metadata = juce::JSON::parse (juce::String::fromUTF8 (span.begin, (int) length));

            // The format's own names; "author" as the page calls it is "modeled_by" in the format.
            const std::pair<const char*, const char*> fields[] {
                { "name", "name" },
                { "author", "modeled_by" },
                { "author", "author" },
                { "gear_make", "gear_make" },
                { "gear_model", "gear_model" },
                { "gear_type", "gear_type" },
                { "tone_type", "tone_type" },
            };

            // "modeled_by" is tried before "author" and a key already set is kept, so when both
            // are strings the page's author comes from "modeled_by". Non-string values are
            // skipped.
            for (const auto& [key, member] : fields)
            {
                const auto value = metadata.getProperty (juce::Identifier (member), {});
                if (value.isString() && description.texts.count (key) == 0)
                    description.texts[key] = LibraryScan::displayText (value.toString(), maxTextCharacters);
            }

            // The capture's measured loudness, for a level-matched comparison of two captures.
            if (const auto loudness = metadata.getProperty ("loudness", {}); loudness.isDouble() || loudness.isInt() || loudness.isInt64())
                if (const auto value = (double) loudness; std::isfinite (value) && std::abs (value) <= ModelSummary::maxLoudnessMagnitude)
                    description.loudness = value;
        }

        return description;
    }

    // No cache file is given here, and listAsJson uses no cache when cacheFile is an empty File.
    ModelLibrary::ModelLibrary (const juce::File& modelsFolder) : ModelLibrary (modelsFolder, Limits {}) {}

    ModelLibrary::ModelLibrary (const juce::File& modelsFolder, Limits limitsToUse, juce::File cacheFileToUse)
        : folder (modelsFolder), limits (limitsToUse), cacheFile (std::move (cacheFileToUse))
    {
    }

#if JUCE_WINDOWS
    // As ConfinedFolder: no descriptor-relative walk there yet, so nothing is listed.
    juce::String ModelLibrary::listAsJson() const
    {
        // The same envelope the other platforms produce, with no models and not truncated.
        return R"({"version":1,"truncated":false,"models":[]})";
    }
#else
    namespace LibraryScan
    {
        // Closes its descriptor when it goes out of scope; a failed open (negative fd) is not
        // closed. Copying is deleted so each descriptor has one owner.
        struct Descriptor
        {
            explicit Descriptor (int d) noexcept : fd (d) {}
            ~Descriptor()
            {
                if (fd >= 0)
                    ::close (fd);
            }
            Descriptor (const Descriptor&) = delete;
            Descriptor& operator= (const Descriptor&) = delete;
            int fd;
        };

        struct Entry
        {
            std::string path;
            bool isNam = false;
            // `modified` is in milliseconds since the Unix epoch.
            juce::int64 size = 0, modified = 0;
            std::optional<ModelSummary> description;
        };

        /** One listing's walk; every count it keeps is bounded by its Limits. */
        struct Walk
        {
            const ModelLibrary::Limits& limits;
            ModelMetadataCache* cache = nullptr;
            std::vector<Entry> entries;
            // Counts directory entries across the whole walk, not per folder, against maxEntries.
            int entriesSeen = 0;
            bool truncated = false;
            // Bytes of .pt content this listing may still read for hashing; a cache hit costs
            // nothing.
            juce::int64 hashBytesLeft = 0;

            /** A folder's entry names, at most as many as the listing may still look at. */
            std::vector<std::string> namesIn (int folder)
            {
                std::vector<std::string> names;
                // A duplicate, because closedir closes the descriptor fdopendir was given; the
                // caller's `folder` must stay open for the fstatat and openat calls that follow.
                const auto copy = ::fcntl (folder, F_DUPFD_CLOEXEC, 0);
                if (copy < 0)
                    return names;

                auto* stream = ::fdopendir (copy);   // owns `copy` from here
                if (stream == nullptr)
                {
                    ::close (copy);
                    return names;
                }

                while (const auto* entry = ::readdir (stream))
                {
                    if (std::strcmp (entry->d_name, ".") == 0 || std::strcmp (entry->d_name, "..") == 0)
                        continue;

                    // Once maxEntries names have been seen across the walk, the listing is marked
                    // truncated and this folder's reading stops.
                    if (entriesSeen >= limits.maxEntries)
                    {
                        truncated = true;
                        break;
                    }

                    ++entriesSeen;
                    names.emplace_back (entry->d_name);
                }

                ::closedir (stream);
                // Sorted bytewise, so the walk, and where a truncation cuts it, is the same from
                // one listing to the next.
                std::sort (names.begin(), names.end());
                return names;
            }

            static bool hasExtension (const std::string& name, const char* extension)
            {
                const auto length = std::strlen (extension);
                // Case-insensitive, and the name must be longer than the extension, so ".NAM"
                // counts on "amp.NAM" but ".nam" alone does not.
                return name.size() > length && strncasecmp (name.c_str() + name.size() - length, extension, length) == 0;
            }

            void visit (int folder, const std::string& prefix, int depth)
            {
                for (const auto& name : namesIn (folder))
                {
                    // Also stops this level once a deeper visit has truncated the listing.
                    if (truncated)
                        return;

                    // Hidden names, and names the page could not hold or send back as model_path.
                    if (name[0] == '.' || name.size() > limits.maxNameBytes || ! isStrictUtf8 (name))
                        continue;

                    const auto path = prefix + name;
                    if (path.size() > limits.maxPathBytes)
                        continue;

                    struct stat info = {};
                    // A link is examined as itself, so it is neither a folder nor a regular file
                    // below and is skipped.
                    if (::fstatat (folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;

                    if (S_ISDIR (info.st_mode))
                    {
                        // Folders beyond maxFolderDepth are skipped without marking the listing
                        // truncated.
                        if (depth >= limits.maxFolderDepth)
                            continue;

                        // Swapped for a link since fstatat: O_NOFOLLOW refuses it.
                        const Descriptor child (::openat (folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                        if (child.fd >= 0)
                            visit (child.fd, path + "/", depth + 1);
                        continue;
                    }

                    const auto isNam = hasExtension (name, ".nam");
                    // A file with more than one hard link is skipped, as another name for it may
                    // lie outside the folder.
                    if (! S_ISREG (info.st_mode) || info.st_nlink != 1 || ! (isNam || hasExtension (name, ".pt")))
                        continue;

                    // Reaching maxModels marks the listing truncated and ends this visit.
                    if ((int) entries.size() >= limits.maxModels)
                    {
                        truncated = true;
                        return;
                    }

                    Entry entry;
                    entry.path = path;
                    entry.isNam = isNam;
                    entry.size = (juce::int64) info.st_size;
                    // Example: tv_sec 10 and tv_nsec 250000000 give 10 * 1000 + 250 = 10250
                    // milliseconds.
                    entry.modified = (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) info.st_mtim.tv_nsec / 1000000;

                    entry.description = isNam ? describeNam (folder, name, info, entry) : describePt (folder, name, info, entry);
                    entries.push_back (std::move (entry));
                }
            }

            /** A .nam file's metadata: the cache's, while the file's size and time are those it
                recorded, else read from the file and remembered. */
            std::optional<ModelSummary> describeNam (int folder, const std::string& name, const struct stat& listed, const Entry& entry) const
            {
                // A hit needs path, size and time all to match; a change to either makes the file
                // be read again.
                if (cache != nullptr)
                    if (const auto* known = cache->findFile (entry.path, entry.size, entry.modified))
                        return known->summary;

                std::optional<ModelSummary> description;
                std::string text;
                if (readWhole (folder, name, listed, limits.maxMetadataFileBytes, text))
                    description = ModelLibrary::describeNamText (text.data(), text.size(), limits.maxTextCharacters);

                // A failed read is remembered too, as no summary, so the file is not read again
                // until its size or time changes.
                if (cache != nullptr)
                    cache->rememberFile (entry.path, { entry.size, entry.modified, {}, description });

                return description;
            }

            /** A .pt file's metadata, as the engine recorded it for the file's content; the content
                is hashed while this listing's budget lasts and remembered by path, size and time. */
            std::optional<ModelSummary> describePt (int folder, const std::string& name, const struct stat& listed, const Entry& entry)
            {
                // Without a cache there is nothing to match a hash against, so .pt files get no
                // metadata.
                if (cache == nullptr)
                    return std::nullopt;

                std::string hash;
                if (const auto* known = cache->findFile (entry.path, entry.size, entry.modified); known != nullptr && ! known->hash.empty())
                {
                    hash = known->hash;
                }
                else if (entry.size <= hashBytesLeft)
                {
                    // Deducted before reading and not given back on failure; example: with 100
                    // bytes left, a 30-byte file leaves 70, and a file larger than what remains is
                    // not hashed in this listing and gets no metadata this time.
                    hashBytesLeft -= entry.size;
                    std::string bytes;
                    // The limit is the budget as it stood before the deduction, which this file
                    // fits in.
                    if (! readWhole (folder, name, listed, hashBytesLeft + entry.size, bytes))
                        return std::nullopt;
                    hash = ModelMetadataCache::contentHash (bytes.data(), bytes.size());
                    // Only the hash is remembered by path; the summary is found by content, so a
                    // renamed or copied file with the same content shares it.
                    cache->rememberFile (entry.path, { entry.size, entry.modified, hash, std::nullopt });
                }

                if (const auto* summary = hash.empty() ? nullptr : cache->findContent (hash))
                    return *summary;

                return std::nullopt;
            }

            /** The whole file `listed` describes, read only if it is still that regular file and
                no larger than `maxBytes`. */
            static bool readWhole (int folder, const std::string& name, const struct stat& listed, juce::int64 maxBytes, std::string& text)
            {
                // Refuses early on the size fstatat saw, before opening anything.
                if ((juce::int64) listed.st_size > maxBytes)
                    return false;

                // O_NONBLOCK: a FIFO swapped in since fstatat must not hold the walk.
                const Descriptor file (::openat (folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
                struct stat info = {};
                // Same device and inode as when listed, so a file swapped in under the name since
                // fstatat is not read in its place.
                if (file.fd < 0 || ::fstat (file.fd, &info) != 0 || ! S_ISREG (info.st_mode)
                    || info.st_dev != listed.st_dev || info.st_ino != listed.st_ino
                    || (juce::int64) info.st_size > maxBytes)
                    return false;

                // Up to one byte past the limit: a file growing meanwhile is still caught.
                text.assign ((size_t) info.st_size + 1, '\0');
                size_t total = 0;

                while (total < text.size())
                {
                    const auto got = ::read (file.fd, text.data() + total, text.size() - total);
                    // A read interrupted by a signal is retried, not treated as a failure.
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got < 0)
                        return false;
                    if (got == 0)
                        break;
                    total += (size_t) got;
                }

                // Reached only when the file grew past maxBytes while being read.
                if ((juce::int64) total > maxBytes)
                    return false;

                text.resize (total);
                return true;
            }
        };
    }

    juce::String ModelLibrary::listAsJson() const
    {
        using namespace LibraryScan;

        // The engine's loads record into the same file from the update pool.
        const juce::ScopedLock cacheLock (ModelMetadataCache::lock());
        std::optional<ModelMetadataCache> cache;
        if (cacheFile != juce::File())
        {
            cache.emplace (cacheFile);
            cache->load();
        }

        // In the member order of Walk: limits, cache, entries, entriesSeen, truncated,
        // hashBytesLeft.
        Walk walk { limits, cache ? &*cache : nullptr, {}, 0, false, limits.maxHashBytesPerListing };

        // Links in the folder's own path are followed: that is where the user keeps the models.
        const Descriptor root (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A folder that cannot be opened gives an empty, untruncated listing.
        if (root.fd >= 0)
            walk.visit (root.fd, {}, 0);

        if (cache)
        {
            // Only a complete listing knows which files are gone; a missing folder (an unplugged
            // drive) keeps what it knew.
            if (root.fd >= 0 && ! walk.truncated)
            {
                std::set<std::string> present;
                for (const auto& entry : walk.entries)
                    present.insert (entry.path);
                // Drops cached records of files no longer present, so the cache does not grow with
                // deleted files.
                cache->keepOnlyFiles (present);
            }

            (void) cache->saveIfChanged();
        }

        // Needed although each folder was sorted: "amps" is visited before "amps.nam", but as full
        // paths "amps.nam" sorts before "amps/a.nam", since '.' is below '/'.
        std::sort (walk.entries.begin(), walk.entries.end(), [] (const Entry& a, const Entry& b) { return a.path < b.path; });

        // Builds
        // {"version":1,"truncated":false,"models":[{"path":"a.nam","kind":"nam","size":..,"modified":..,"metadata":{..}}]}.
        std::string out = R"({"version":1,"truncated":)";
        out += walk.truncated ? "true" : "false";
        out += R"(,"models":[)";

        for (size_t i = 0; i < walk.entries.size(); ++i)
        {
            const auto& entry = walk.entries[i];
            out += i == 0 ? "{\"path\":" : ",{\"path\":";
            appendJsonString (out, entry.path);
            out += entry.isNam ? R"(,"kind":"nam")" : R"(,"kind":"pt")";
            out += ",\"size\":" + std::to_string (entry.size);
            out += ",\"modified\":" + std::to_string (entry.modified);
            out += ",\"metadata\":";

            // A file with no summary still appears, with "metadata":null.
            if (! entry.description)
            {
                out += "null}";
                continue;
            }

            entry.description->appendJson (out);
            out += '}';
        }

        out += "]}";
        // The paths were checked as strict UTF-8 during the walk and the other values were written
        // as text above, so the whole string is decoded as UTF-8.
        return juce::String::fromUTF8 (out.data(), (int) out.size());
    }
#endif
}
