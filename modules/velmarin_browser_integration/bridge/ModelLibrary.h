#pragma once

namespace velmarin::BrowserIntegration
{
    /**
        The models folder as the page's library shows it: every .nam and .pt file below it, by
        its path relative to the folder ("/" between components, the form model_path takes),
        with its kind, size, modification time and, for a .nam file, the metadata the file
        states.

        The folder is reached as ConfinedFolder reaches one: the folder itself is opened once
        (links in its own path are followed, as the engine follows them when it loads a model),
        and everything below it is opened from an open descriptor with O_NOFOLLOW. No link is
        listed or followed, to a file or a folder, inside or out; a file with more than one hard
        link is left out, since the engine refuses to load it (another of its names may lie
        outside). Hidden files and folders are left out, as the page's file listing leaves them.

        Everything a folder may hold is bounded (see Limits): the walk stops early rather than
        run long on a huge or hostile folder, and says so with "truncated". A .nam file is read
        whole only when small enough, checked by a linear scan that neither recurses nor
        allocates, and only its "metadata" and "sample_rate" members are used; the metadata's
        text then passes MessageLimits before JUCE's recursive parser sees it. A file that cannot
        be read or does not scan still lists, with "metadata": null.

        With a cache file, what was read is remembered there (see ModelMetadataCache): a .nam
        file is read again only when its size or time changed, and a .pt file lists with the
        metadata the engine recorded for its content when it loaded it. Hashing .pt files costs
        time, so each listing hashes at most Limits::maxHashBytesPerListing of new or changed
        ones; the rest list without metadata and are hashed by the listings that follow.

        Reads only; any thread but the audio thread (it allocates and reads files). The bridge
        calls it from the message thread.
    */
    class ModelLibrary
    {
    public:
        struct Limits
        {
            /** Models listed; more make the listing "truncated". */
            int maxModels = 100000;
            /** Folders below the models folder; a file deeper down is not listed. */
            int maxFolderDepth = 32;
            /** Folder entries looked at, all folders together; more make the listing "truncated". */
            int maxEntries = 200000;
            /** Longer names and paths (in UTF-8 bytes) are skipped. */
            size_t maxNameBytes = 255;
            size_t maxPathBytes = 1024;
            /** Larger .nam files list with "metadata": null, unread. */
            juce::int64 maxMetadataFileBytes = (juce::int64) 32 << 20;
            /** Each metadata text is cut to this many characters. */
            int maxTextCharacters = 200;
            /** New or changed .pt files hashed by one listing, in bytes all together. */
            juce::int64 maxHashBytesPerListing = (juce::int64) 64 << 20;
        };

        explicit ModelLibrary (const juce::File& modelsFolder);
        ModelLibrary (const juce::File& modelsFolder, Limits limits, juce::File cacheFile = {});

        /** The listing as JSON text: { "version": 1, "truncated": ..., "models": [ ... ] }, the
            models sorted by path. A folder that is missing or cannot be opened lists no models. */
        juce::String listAsJson() const;

        /** What a .nam file's text says (its texts, its "sample_rate" when a positive integer, its
            metadata's "loudness"), or nothing when it is not a JSON object (as JSON has it: no NaN,
            no single quotes, valid UTF-8) or its metadata is beyond MessageLimits. */
        static std::optional<ModelSummary> describeNamText (const char* utf8, size_t size, int maxTextCharacters);

    private:
        juce::File folder;
        Limits limits;
        juce::File cacheFile;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModelLibrary)
    };
}
