namespace velmarin::BrowserIntegration
{
#if JUCE_WINDOWS
    // The product's file functions rely on descriptor-relative POSIX calls. A Windows build
    // would need the same guarantees from handle-relative NT calls; until then it refuses.
    ConfinedFolder::ConfinedFolder (const juce::File&, const juce::String&) {}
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

        // Deep enough for any folder a person makes; bounds the recursion of purge and list.
        constexpr auto maxFolderDepth = ConfinedFolder::maxFolderDepth;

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
                case EMLINK:
                case EPERM: return ConfinedFolder::Outcome::refused;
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

        /** UTF-8 as the page's text can hold it: no overlong forms, surrogates or values past
            U+10FFFF (JUCE's own check lets those through; a lone surrogate from the page's
            JSON arrives as one). */
        bool isValidText (const juce::String& text)
        {
            const auto* bytes = text.toRawUTF8();
            if (! juce::CharPointer_UTF8::isValidString (bytes, (int) text.getNumBytesAsUTF8()))
                return false;

            for (juce::CharPointer_UTF8 p (bytes); ! p.isEmpty();)
            {
                const auto* start = p.getAddress();
                const auto c = p.getAndAdvance();

                if ((c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff
                    || (size_t) (p.getAddress() - start) != juce::CharPointer_UTF8::getBytesRequiredFor (c))
                    return false;
            }

            return true;
        }

        bool isSameFile (const struct stat& a, const struct stat& b) noexcept
        {
            return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    ConfinedFolder::ConfinedFolder (const juce::File& folder, const juce::String& readOnlyFolderName)
        : folderDescriptor (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          readOnlyName (readOnlyFolderName.toStdString())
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

    bool ConfinedFolder::isReadOnlyFolder (int fd) const
    {
        if (readOnlyName.empty())
            return false;

        // Links followed, as whoever opens the folder by its name would follow them.
        struct stat readOnly = {}, folder = {};
        return ::fstatat (folderDescriptor, readOnlyName.c_str(), &readOnly, 0) == 0
            && ::fstat (fd, &folder) == 0
            && isSameFile (readOnly, folder);
    }

    int ConfinedFolder::openFolder (const juce::StringArray& components, int count, Access access) const
    {
        if (folderDescriptor < 0)
        {
            errno = ENOENT;
            return -1;
        }

        auto fd = ::fcntl (folderDescriptor, F_DUPFD_CLOEXEC, 0);

        // Each folder is compared once open, so what is compared is what is used; a folder
        // just made is compared too, in case the filesystem resolves the read-only folder's
        // name to it (case-insensitive ones do).
        const auto isRefused = [&] (int folder) { return access != Access::read && isReadOnlyFolder (folder); };

        if (fd >= 0 && isRefused (fd))
        {
            ::close (fd);
            errno = EPERM;
            return -1;
        }

        for (int i = 0; i < count && fd >= 0; ++i)
        {
            const auto* name = components[i].toRawUTF8();
            auto next = ::openat (fd, name, folderFlags);

            if (next < 0 && errno == ENOENT && access == Access::create)
            {
                // Made here and then opened without following links: a link put in its place
                // meanwhile is refused like any other.
                if (::mkdirat (fd, name, 0755) == 0 || errno == EEXIST)
                    next = ::openat (fd, name, folderFlags);
            }

            if (next >= 0 && isRefused (next))
            {
                ::close (next);
                next = -1;
                errno = EPERM;
            }

            const auto error = errno;
            ::close (fd);
            fd = next;
            errno = error;
        }

        return fd;
    }

    ConfinedFolder::Outcome ConfinedFolder::openParent (const juce::String& relativePath, Access access, int& fd, std::string& name) const
    {
        const auto components = componentsOf (relativePath);
        if (! components || components->isEmpty())
            return Outcome::refused;

        // By name as well: the read-only folder may not exist yet, and must not be made.
        if (access != Access::read && ! readOnlyName.empty() && components->strings.getFirst().toStdString() == readOnlyName)
            return Outcome::refused;

        if (access == Access::create)
        {
            if (components->size() - 1 > maxFolderDepth)
                return Outcome::refused;

            for (const auto& component : *components)
                if (component.containsChar (',') || ! isValidText (component))
                    return Outcome::refused;
        }

        fd = openFolder (*components, components->size() - 1, access);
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
        if (const auto opened = openParent (relativePath, Access::read, parent, name); opened != Outcome::done)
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

        // The same rule as for a write: another name of this file may lie outside.
        if (info.st_nlink > 1)
            return Outcome::refused;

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
        if (const auto opened = openParent (relativePath, Access::create, parent, name); opened != Outcome::done)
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
        if (const auto opened = openParent (relativePath, Access::change, parent, name); opened != Outcome::done)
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
        if (const auto opened = openParent (relativePath, Access::change, parentDescriptor, folderName); opened != Outcome::done)
            return opened;

        const ScopedDescriptor parent (parentDescriptor);
        const auto* name = folderName.c_str();
        const ScopedDescriptor folder (::openat (parent.fd, name, folderFlags));
        if (folder.fd < 0)
            return outcomeOf (errno);

        if (isReadOnlyFolder (folder.fd))
            return Outcome::refused;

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

        const ScopedDescriptor folder (openFolder (*components, components->size(), Access::read));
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

        const ScopedDescriptor folder (openFolder (*components, components->size(), Access::read));
        return folder.fd >= 0;
    }
#endif
}
