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
        backslash, a NUL or a ".." component is refused.

        Not thread-safe for writes to the same name from two threads; the bridge calls it from
        the message thread, the engine-update job only reads.
    */
    class ConfinedFolder
    {
    public:
        /** Opens `folder`; isOpen() tells whether it exists and could be opened. */
        explicit ConfinedFolder (const juce::File& folder);
        ~ConfinedFolder();

        bool isOpen() const noexcept;

        /** Largest file the page may read or write. */
        static constexpr juce::int64 maxPageFileBytes = 16 * 1024 * 1024;

        enum class Outcome
        {
            done,
            refused,
            missing,
            notRegular,
            tooLarge,
            failed
        };

        /** Reads a regular file of at most `maxBytes`. A FIFO, device or link is refused without waiting on it. */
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
        int openFolder (const juce::StringArray& components, int count, bool create) const;

        /** Opens the folder holding the path's last component (made when `create`); `name` is that component. */
        Outcome openParent (const juce::String& relativePath, bool create, int& fd, std::string& name) const;

        int folderDescriptor = -1;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConfinedFolder)
    };
}
