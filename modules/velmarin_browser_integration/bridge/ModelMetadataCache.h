#pragma once

namespace velmarin::BrowserIntegration
{
    /** What the library shows of one model: the texts a player searches, its control names,
        its own sample rate, the engine that runs it and its loudness. */
    struct ModelSummary
    {
        std::map<std::string, std::string> texts;   ///< "name", "author", "gear_make", "gear_model", "gear_type", "tone_type": those present
        std::vector<std::string> controls;          ///< the names of the controls the model declares
        int sampleRate = 0;                         ///< 0 when the model has no rate of its own
        std::string backend;                        ///< "native", "libtorch" or empty
        std::optional<double> loudness;             ///< dB, as the capture measured it

        static constexpr int maxControls = 16;
        static constexpr int maxTextCharacters = 200;
        static constexpr double maxLoudnessMagnitude = 200.0;

        /** The text keys, in the order the JSON writes them. */
        static const std::array<const char*, 6>& textKeys();

        /** Appends the summary as a JSON object. */
        void appendJson (std::string& out) const;

        /** A summary from JSON already parsed (the cache's own lines, a loaded model's metadata
            as the engine publishes it). Every member is checked: wrong types are left out, texts
            are cut, rates and loudness outside their bounds are dropped. */
        static ModelSummary fromVar (const juce::var& object);

        /** The summary of the metadata the engine publishes for a loaded model (its "name",
            "author", the gear texts, "aurivox_parameters" p1..p4 names, "sample_rate",
            "aurivox_backend"). */
        static ModelSummary fromEngineMetadata (const juce::var& metadata);

        bool operator== (const ModelSummary& other) const;
    };

    /**
        The library's memory of what it has read, kept in the data folder so that a folder of
        hundreds of models lists quickly and a TorchScript model's metadata, known only once the
        engine has loaded it, is shown for it from then on.

        Two kinds of entry:
        - a file, by its path below the models folder, its size and its modification time: its
          content hash (for a .pt file) and its summary (for a .nam file). A file whose size or
          time changed is read again.
        - a content, by the SHA-256 of a .pt file's bytes: the summary of its metadata, written
          when the engine has loaded it. A copy or a renamed file is recognised by its content.

        The file holds one JSON object per line (a header line first), so no single parse sees
        more than one small object; everything read is bounded and checked, since anything in
        the data folder may have been changed by hand. It is replaced whole (a temporary file,
        then a rename), so a reader never sees half of it; two processes writing at once lose
        one's additions, which the next listing or load adds again.

        Not thread-safe by itself: use one instance per operation, under `lock()` when the
        operation reads, changes and saves (the bridge's listing on the message thread and the
        engine's loads on the update pool share the file).
    */
    class ModelMetadataCache
    {
    public:
        explicit ModelMetadataCache (juce::File file);

        /** The cache's place in the data folder. */
        static juce::File fileInDataFolder (const juce::File& dataFolder);

        /** Held around a load-change-save sequence within this process. */
        static juce::CriticalSection& lock();

        static constexpr juce::int64 maxFileBytes = (juce::int64) 64 << 20;
        static constexpr int maxFileEntries = 200000;
        static constexpr int maxContentEntries = 100000;

        /** Reads the file; a missing, oversized or foreign file leaves the cache empty, and a
            line that does not check out is skipped. */
        void load();

        /** What load() makes of the file's text, for any text. */
        void loadText (const char* utf8, size_t size);

        /** Writes the file if anything changed since load(). False if it could not be written. */
        bool saveIfChanged();

        /** The file's text as saveIfChanged() writes it. */
        std::string toText() const;

        struct FileEntry
        {
            juce::int64 size = 0, modified = 0;
            std::string hash;                      ///< a .pt file's content hash; empty if not known
            std::optional<ModelSummary> summary;   ///< a .nam file's summary; none if it did not read
        };

        /** The entry for this path, if it was recorded with this size and time. */
        const FileEntry* findFile (const std::string& path, juce::int64 size, juce::int64 modified) const;
        void rememberFile (const std::string& path, FileEntry entry);

        /** Forgets every file entry whose path is not in `present` (after a complete listing). */
        void keepOnlyFiles (const std::set<std::string>& present);

        const ModelSummary* findContent (const std::string& hash) const;
        void rememberContent (const std::string& hash, ModelSummary summary);

        /** The content hash the cache uses: SHA-256 as lower-case hex. */
        static std::string contentHash (const void* data, size_t size);

    private:
        juce::File file;
        std::map<std::string, FileEntry> files;
        std::map<std::string, ModelSummary> contents;
        bool changed = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModelMetadataCache)
    };
}
