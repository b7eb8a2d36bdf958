#pragma once

namespace velmarin::BrowserIntegration
{
    /**
        A folder whose contents are reached by the kernel, never by comparing path texts.

        The folder itself is opened once (links in its own path are followed: that is where the
        user chose to keep it). Every name below it is then resolved one component at a time
        from an open descriptor with O_NOFOLLOW, so no link, ".." or absolute path can lead
        outside, and the check cannot be raced: what is checked is what is used. Files are read
        and written only when they are regular files; a write goes to a temporary file beside
        the target and is renamed over it, so the name is replaced, never followed, and never
        leaves a half-written file. A file with more than one hard link is never written, since
        another name for it may lie outside.

        Relative paths use "/" between components; empty and "." components are skipped; a
        backslash, a NUL or a ".." component is refused. A write also refuses names the page
        could not list back: holding a "," (the listing's separator) or not valid UTF-8 text,
        and files more than maxFolderDepth folders down, where listing and purging stop.

        A read-only folder right below this one may be named: write(), removeFile() and
        removeFolder() then refuse any path that is it or passes through it, told apart by its
        name and by identity (so also another name the filesystem resolves to it, or a folder
        that its link leads to). read() and listFiles() reach it as usual.

        Not thread-safe for writes to the same name from two threads; the bridge calls it from
        the message thread, the engine-update job only reads.
    */
    class ConfinedFolder
    {
    public:
        /** Opens `folder`; isOpen() tells whether it exists and could be opened. `readOnlyFolderName`,
            when given, names the read-only folder (see the class notes). */
        explicit ConfinedFolder (const juce::File& folder, const juce::String& readOnlyFolderName = {});
        ~ConfinedFolder();

        bool isOpen() const noexcept;

        /** Largest file the page may read or write. */
        static constexpr juce::int64 maxPageFileBytes = 16 * 1024 * 1024;

        /** How many folders down listFiles() and removeFolder() go below the folder they are
            given, and so how many folders down from this one write() puts a file. */
        static constexpr int maxFolderDepth = 64;

        enum class Outcome
        {
            done,
            refused,
            missing,
            notRegular,
            tooLarge,
            failed
        };

        /** Reads a regular file of at most `maxBytes`. A FIFO, device or link is refused without
            waiting on it, and so is a file with more than one hard link: another of its names
            may lie outside. */
        Outcome read (const juce::String& relativePath, juce::int64 maxBytes, juce::MemoryBlock& content) const;

        /** Writes `content` as `relativePath`, creating missing folders below this one. An existing
            entry of that name must be a regular file with one link; it is replaced as a whole. */
        Outcome write (const juce::String& relativePath, const void* content, size_t size) const;

        /** Deletes a regular file (or a link, which is removed itself and never followed). */
        Outcome removeFile (const juce::String& relativePath) const;

        /** Deletes a folder below this one with everything in it, links removed and never followed.
            The folder itself (an empty path) is refused. */
        Outcome removeFolder (const juce::String& relativePath) const;

        /** The names of the regular, non-hidden files in a folder and all its sub-folders, links not followed. */
        Outcome listFiles (const juce::String& relativePath, juce::StringArray& names) const;

        /** Whether `relativePath` names a folder below (or at) this one. */
        bool isFolder (const juce::String& relativePath) const;

        /** Splits a relative path into its components; empty when it is refused (see the class notes). */
        static std::optional<juce::StringArray> componentsOf (const juce::String& relativePath);

    private:
        enum class Access
        {
            read,
            change,   ///< never through the read-only folder
            create    ///< the same, making missing folders, with the rules on names a write creates
        };

        int openFolder (const juce::StringArray& components, int count, Access access) const;

        /** Opens the folder holding the path's last component; `name` is that component. */
        Outcome openParent (const juce::String& relativePath, Access access, int& fd, std::string& name) const;

        /** Whether an open folder is the read-only one, as its name resolves now. */
        bool isReadOnlyFolder (int fd) const;

        int folderDescriptor = -1;
        std::string readOnlyName;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConfinedFolder)
    };
}
