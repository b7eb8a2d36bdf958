namespace velmarin::BrowserIntegration
{
#if JUCE_WINDOWS
    // The product's file functions rely on descriptor-relative POSIX calls. A Windows build
    // would need the same guarantees from handle-relative NT calls; until then it refuses.
    ConfinedFolder::ConfinedFolder (const juce::File&) {}
    ConfinedFolder::~ConfinedFolder() = default;
    bool ConfinedFolder::isOpen() const noexcept { return false; }
    ConfinedFolder::Outcome ConfinedFolder::read (const juce::String&, juce::int64, juce::MemoryBlock&) const { return Outcome::refused; }
    ConfinedFolder::Outcome ConfinedFolder::write (const juce::String&, const void*, size_t) const { return Outcome::refused; }
    ConfinedFolder::Outcome ConfinedFolder::removeFile (const juce::String&) const { return Outcome::refused; }
    ConfinedFolder::Outcome ConfinedFolder::removeFolder (const juce::String&) const { return Outcome::refused; }
    ConfinedFolder::Outcome ConfinedFolder::listFiles (const juce::String&, juce::StringArray&) const { return Outcome::refused; }
    bool ConfinedFolder::isFolder (const juce::String&) const { return false; }
#else
    namespace
    {
        constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

        /** Deep enough for any folder a person makes; bounds the recursion of purge and list. */
        constexpr int maxFolderDepth = 64;

        struct ScopedDescriptor
        {
            explicit ScopedDescriptor (int d) noexcept : fd (d) {}
            ~ScopedDescriptor()
            {
                if (fd >= 0) ::close (fd);
            }
            ScopedDescriptor (const ScopedDescriptor&) = delete;
            ScopedDescriptor& operator= (const ScopedDescriptor&) = delete;
            int fd;
        };

        /** Why a walk or an open failed, as an outcome: a link or a file where a folder was
            expected (ELOOP, ENOTDIR) is refused, a missing name is missing. */
        ConfinedFolder::Outcome outcomeOf (int error) noexcept
        {
            switch (error)
            {
                case ENOENT: return ConfinedFolder::Outcome::missing;
                case ELOOP:
                case ENOTDIR:
                case EMLINK: return ConfinedFolder::Outcome::refused;
                default: return ConfinedFolder::Outcome::failed;
            }
        }

        bool isDotName (const char* name) noexcept
        {
            return std::strcmp (name, ".") == 0 || std::strcmp (name, "..") == 0;
        }

        /** The entry names of an open folder (the descriptor stays open). */
        std::vector<std::string> entriesOf (int folder)
        {
            std::vector<std::string> names;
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
                if (! isDotName (entry->d_name))
                    names.emplace_back (entry->d_name);

            ::closedir (stream);
            std::sort (names.begin(), names.end());
            return names;
        }

        /** Empties an open folder. Sub-folders are opened without following links; a link is removed itself. */
        bool purgeContents (int folder, int depth)
        {
            if (depth > maxFolderDepth)
                return false;

            auto ok = true;

            for (const auto& name : entriesOf (folder))
            {
                struct stat info = {};
                if (::fstatat (folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                {
                    ok = ok && errno == ENOENT;
                    continue;
                }

                if (S_ISDIR (info.st_mode))
                {
                    const ScopedDescriptor child (::openat (folder, name.c_str(), folderFlags));
                    // Swapped for a link since fstatat: the link goes, its target stays.
                    if (child.fd < 0)
                    {
                        ok = ::unlinkat (folder, name.c_str(), 0) == 0 && ok;
                        continue;
                    }

                    ok = purgeContents (child.fd, depth + 1) && ok;
                    ok = ::unlinkat (folder, name.c_str(), AT_REMOVEDIR) == 0 && ok;
                }
                else
                {
                    ok = ::unlinkat (folder, name.c_str(), 0) == 0 && ok;
                }
            }

            return ok;
        }

        void collectFiles (int folder, int depth, juce::StringArray& names)
        {
            if (depth > maxFolderDepth)
                return;

            for (const auto& name : entriesOf (folder))
            {
                struct stat info = {};
                if (::fstatat (folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;

                if (S_ISREG (info.st_mode))
                {
                    if (name[0] != '.')
                        names.add (juce::String::fromUTF8 (name.c_str()));
                }
                else if (S_ISDIR (info.st_mode))
                {
                    const ScopedDescriptor child (::openat (folder, name.c_str(), folderFlags));
                    if (child.fd >= 0)
                        collectFiles (child.fd, depth + 1, names);
                }
            }
        }

        bool writeAll (int fd, const void* data, size_t size) noexcept
        {
            const auto* bytes = static_cast<const char*> (data);

            while (size > 0)
            {
                const auto written = ::write (fd, bytes, size);
                if (written < 0)
                {
                    if (errno == EINTR)
                        continue;
                    return false;
                }
                bytes += written;
                size -= (size_t) written;
            }

            return true;
        }
    }

    //==============================================================================
    ConfinedFolder::ConfinedFolder (const juce::File& folder)
        : folderDescriptor (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }

    ConfinedFolder::~ConfinedFolder()
    {
        if (folderDescriptor >= 0)
            ::close (folderDescriptor);
    }

    bool ConfinedFolder::isOpen() const noexcept
    {
        return folderDescriptor >= 0;
    }

    std::optional<juce::StringArray> ConfinedFolder::componentsOf (const juce::String& relativePath)
    {
        // A NUL ends the text for the kernel; a backslash is a separator elsewhere. Either would
        // make the name used differ from the name checked.
        if (relativePath.containsChar (0) || relativePath.containsChar ('\\') || relativePath.startsWithChar ('/')
            || relativePath.getNumBytesAsUTF8() > 4096)
            return std::nullopt;

        juce::StringArray components;

        for (const auto& part : juce::StringArray::fromTokens (relativePath, "/", {}))
        {
            if (part.isEmpty() || part == ".")
                continue;

            if (part == ".." || part.getNumBytesAsUTF8() > 255)
                return std::nullopt;

            components.add (part);
        }

        return components;
    }

    int ConfinedFolder::openFolder (const juce::StringArray& components, int count, bool create) const
    {
        if (folderDescriptor < 0)
        {
            errno = ENOENT;
            return -1;
        }

        auto fd = ::fcntl (folderDescriptor, F_DUPFD_CLOEXEC, 0);

        for (int i = 0; i < count && fd >= 0; ++i)
        {
            const auto* name = components[i].toRawUTF8();
            auto next = ::openat (fd, name, folderFlags);

            if (next < 0 && errno == ENOENT && create)
            {
                // Made here and then opened without following links: a link put in its place
                // meanwhile is refused like any other.
                if (::mkdirat (fd, name, 0755) == 0 || errno == EEXIST)
                    next = ::openat (fd, name, folderFlags);
            }

            const auto error = errno;
            ::close (fd);
            fd = next;
            errno = error;
        }

        return fd;
    }

    ConfinedFolder::Outcome ConfinedFolder::openParent (const juce::String& relativePath, bool create, int& fd, std::string& name) const
    {
        const auto components = componentsOf (relativePath);
        if (! components || components->isEmpty())
            return Outcome::refused;

        fd = openFolder (*components, components->size() - 1, create);
        if (fd < 0)
            return outcomeOf (errno);

        name = components->strings.getLast().toStdString();
        return Outcome::done;
    }

    ConfinedFolder::Outcome ConfinedFolder::read (const juce::String& relativePath, juce::int64 maxBytes,
                                                  juce::MemoryBlock& content) const
    {
        int parent = -1;
        std::string name;
        if (const auto opened = openParent (relativePath, false, parent, name); opened != Outcome::done)
            return opened;

        const ScopedDescriptor folder (parent);

        // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
        const ScopedDescriptor file (::openat (folder.fd, name.c_str(),
                                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (file.fd < 0)
            return outcomeOf (errno);

        struct stat info = {};
        if (::fstat (file.fd, &info) != 0)
            return Outcome::failed;

        if (! S_ISREG (info.st_mode))
            return Outcome::notRegular;

        if ((juce::int64) info.st_size > maxBytes)
            return Outcome::tooLarge;

        // Read up to one byte past the limit: a file growing meanwhile is still caught.
        content.setSize ((size_t) info.st_size);
        size_t total = 0;
        char spare = 0;

        for (;;)
        {
            auto* target = total < content.getSize() ? static_cast<char*> (content.getData()) + total : &spare;
            const auto wanted = total < content.getSize() ? content.getSize() - total : 1;
            const auto got = ::read (file.fd, target, wanted);

            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return Outcome::failed;
            if (got == 0)
                break;
            if (target == &spare)
                return Outcome::tooLarge;

            total += (size_t) got;
        }

        content.setSize (total);
        return Outcome::done;
    }

    ConfinedFolder::Outcome ConfinedFolder::write (const juce::String& relativePath, const void* data, size_t size) const
    {
        int parent = -1;
        std::string name;
        if (const auto opened = openParent (relativePath, true, parent, name); opened != Outcome::done)
            return opened;

        const ScopedDescriptor folder (parent);
        struct stat existing
        {};
        auto mode = (mode_t) 0644;

        if (::fstatat (folder.fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        {
            if (! S_ISREG (existing.st_mode))
                return Outcome::notRegular;
            if (existing.st_nlink > 1)
                return Outcome::refused;
            mode = existing.st_mode & 0777;
        }
        else if (errno != ENOENT)
        {
            return Outcome::failed;
        }

        const auto temporary = "." + name.substr (0, 200) + ".tmp-" + std::to_string (::getpid()) + "-"
                             + std::to_string (juce::Random::getSystemRandom().nextInt (1 << 30));

        {
            const ScopedDescriptor file (::openat (folder.fd, temporary.c_str(),
                                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (file.fd < 0)
                return outcomeOf (errno);

            if (! writeAll (file.fd, data, size) || ::fsync (file.fd) != 0)
            {
                ::unlinkat (folder.fd, temporary.c_str(), 0);
                return Outcome::failed;
            }
        }

        // rename replaces the name itself: whatever the name is now (a link put there since the
        // check, say), nothing it points to is touched.
        if (::renameat (folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0)
        {
            ::unlinkat (folder.fd, temporary.c_str(), 0);
            return Outcome::failed;
        }

        return Outcome::done;
    }

    ConfinedFolder::Outcome ConfinedFolder::removeFile (const juce::String& relativePath) const
    {
        int parent = -1;
        std::string name;
        if (const auto opened = openParent (relativePath, false, parent, name); opened != Outcome::done)
            return opened;

        const ScopedDescriptor folder (parent);
        struct stat info = {};

        if (::fstatat (folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return outcomeOf (errno);

        if (! S_ISREG (info.st_mode))
            return Outcome::notRegular;

        // Never follows a link, should the name have been swapped for one since fstatat.
        return ::unlinkat (folder.fd, name.c_str(), 0) == 0 ? Outcome::done : outcomeOf (errno);
    }

    ConfinedFolder::Outcome ConfinedFolder::removeFolder (const juce::String& relativePath) const
    {
        int parentDescriptor = -1;
        std::string folderName;
        if (const auto opened = openParent (relativePath, false, parentDescriptor, folderName); opened != Outcome::done)
            return opened;

        const ScopedDescriptor parent (parentDescriptor);
        const auto* name = folderName.c_str();
        const ScopedDescriptor folder (::openat (parent.fd, name, folderFlags));
        if (folder.fd < 0)
            return outcomeOf (errno);

        if (! purgeContents (folder.fd, 0))
            return Outcome::failed;

        // A link swapped in since the open is no folder: AT_REMOVEDIR refuses it.
        return ::unlinkat (parent.fd, name, AT_REMOVEDIR) == 0 ? Outcome::done : outcomeOf (errno);
    }

    ConfinedFolder::Outcome ConfinedFolder::listFiles (const juce::String& relativePath, juce::StringArray& names) const
    {
        const auto components = componentsOf (relativePath);
        if (! components)
            return Outcome::refused;

        const ScopedDescriptor folder (openFolder (*components, components->size(), false));
        if (folder.fd < 0)
            return outcomeOf (errno);

        collectFiles (folder.fd, 0, names);
        return Outcome::done;
    }

    bool ConfinedFolder::isFolder (const juce::String& relativePath) const
    {
        const auto components = componentsOf (relativePath);
        if (! components)
            return false;

        const ScopedDescriptor folder (openFolder (*components, components->size(), false));
        return folder.fd >= 0;
    }
#endif
}
