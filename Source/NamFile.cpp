/*
 * Turns the text of a .nam model file into a checked NamFile, or into an error message that names
 * the file and the first problem found. parse first bounds the byte size, then lets NamJsonGuard
 * count the JSON values before JUCE builds its tree. It then hands the tree to Reader, which reads
 * the version, architecture, config, sample rate, weights and metadata in that order and stops at
 * the first failure. Limits on size, lookback, history and load-time work are checked on the
 * config alone, through expectedWeightCount and prewarmSamples, before any weight is read. read
 * loads a file from disk under the same byte limit and passes the text on to be parsed.
 */
#include "NamFile.h"

#include "NamJsonGuard.h"

#include <cmath>
#include <cstdio>

namespace
{
    /** 13802 as "13,802": weight counts are read by people. */
    std::string withThousands (std::int64_t value)
    {
        // Works on the magnitude and puts the sign back at the end. Commas go in from the right
        // every three digits: "1234567" gets one at index 4, then one at index 1, giving
        // "1,234,567".
        auto digits = std::to_string (value < 0 ? -value : value);
        for (auto i = (int) digits.size() - 3; i > 0; i -= 3)
            digits.insert ((std::size_t) i, ",");
        return value < 0 ? "-" + digits : digits;
    }

    std::string shortNumber (double value)
    {
        // %g keeps six significant digits and switches to exponent form for very large or very
        // small values, so 1000000 prints as "1e+06".
        char text[32];
        std::snprintf (text, sizeof (text), "%g", value);
        return text;
    }

    std::string quote (const std::string& text)
    {
        // Enough of a refused value to recognise it, on one line.
        auto shown = text.substr (0, 40);
        // Control characters, newlines included, become spaces so the message stays on one line.
        // Only the first 40 bytes are shown, and a closing ellipsis marks a longer value.
        for (auto& c : shown)
            if ((unsigned char) c < 0x20)
                c = ' ';
        return "\"" + shown + (text.size() > 40 ? "...\"" : "\"");
    }

    const juce::var* member (const juce::var& object, const char* key)
    {
        // Yields null both for a value that is not an object and for a key that is absent, so
        // callers need only one check.
        if (auto* dynamicObject = object.getDynamicObject())
            return dynamicObject->getProperties().getVarPointer (juce::Identifier (key));
        return nullptr;
    }

    bool isNumber (const juce::var& value) noexcept
    {
        // JUCE's JSON parser gives whole numbers as int or int64 and numbers written with a
        // decimal point as double, so isInteger refuses a count written as 3.0.
        return value.isInt() || value.isInt64() || value.isDouble();
    }

    bool isInteger (const juce::var& value) noexcept
    {
        return value.isInt() || value.isInt64();
    }

    struct Version
    {
        long major = 0, minor = 0, patch = 0;
    };

    /** MAJOR.MINOR.PATCH, optionally followed by a pre-release or build suffix. */
    std::optional<Version> parseVersion (const std::string& text)
    {
        Version version;
        // Pointers to the three fields let one loop read each part in turn.
        long* parts[] { &version.major, &version.minor, &version.patch };
        std::size_t i = 0;

        for (auto p = 0; p < 3; ++p)
        {
            if (p > 0)
            {
                if (i >= text.size() || text[i] != '.')
                    return std::nullopt;
                ++i;
            }

            const auto start = i;
            // At most nine digits are taken per part, so the value fits in a long. A tenth digit
            // is left unread and then fails the separator or suffix check. An empty part, as in
            // "0..4", is refused as well.
            while (i < text.size() && i - start < 9 && text[i] >= '0' && text[i] <= '9')
                *parts[p] = *parts[p] * 10 + (text[i++] - '0');
            if (i == start)
                return std::nullopt;
        }

        // Only '-' or '+' may follow the patch number. "0.5.4-beta" and "0.5.4+build" parse;
        // "0.5.4a" and "0.5" do not.
        if (i < text.size() && text[i] != '-' && text[i] != '+')
            return std::nullopt;

        return version;
    }

    //==============================================================================
    /** Reads the checked parts of the JSON tree, stopping at the first problem. */
    class Reader
    {
    public:
        explicit Reader (std::string name) : fileName (std::move (name)) {}

        // A NamFile is returned only when every check passed. Otherwise the optional is empty and
        // error holds the message.
        NamFile::Outcome read (const juce::var& root)
        {
            NamFile file;
            if (! readFile (root, file))
                return { std::nullopt, error };
            return { std::move (file), {} };
        }

        // Keeps only the latest message, prefixed with the file name. Returning false lets each
        // check end with return fail (...).
        bool fail (const std::string& message)
        {
            error = fileName + ": " + message;
            return false;
        }

        std::string error;

    private:
        std::string fileName;

        //==============================================================================
        bool readInt (const juce::var& object, const char* key, const std::string& where, int minimum, int maximum, int& result)
        {
            const auto* value = member (object, key);
            if (value == nullptr)
                return fail (where + " has no \"" + key + "\"");
            if (! isInteger (*value))
                return fail (where + ": \"" + key + "\" must be an integer");

            // The value is compared as int64 before narrowing, so anything beyond int range is
            // refused by the bounds rather than wrapped. The final cast is then in range, because
            // maximum is an int.
            const auto number = (juce::int64) *value;
            if (number < minimum)
                return fail (where + ": \"" + key + "\" is " + withThousands (number) + ", less than " + withThousands (minimum));
            if (number > maximum)
                return fail (where + ": \"" + key + "\" is " + withThousands (number) + ", more than the "
                             + withThousands (maximum) + " this engine plays");

            result = (int) number;
            return true;
        }

        bool readBool (const juce::var& object, const char* key, const std::string& where, bool& result)
        {
            const auto* value = member (object, key);
            if (value == nullptr)
                return fail (where + " has no \"" + key + "\"");
            if (! value->isBool())
                return fail (where + ": \"" + key + "\" must be true or false");

            result = (bool) *value;
            return true;
        }

        bool readString (const juce::var& object, const char* key, const std::string& where, std::string& result)
        {
            const auto* value = member (object, key);
            if (value == nullptr)
                return fail (where + " has no \"" + key + "\"");
            if (! value->isString())
                return fail (where + ": \"" + key + "\" must be a string");

            result = value->toString().toStdString();
            return true;
        }

        //==============================================================================
        bool readFile (const juce::var& root, NamFile& file)
        {
            // Each step returns false as soon as fail has recorded a message, so error holds only
            // the first problem.
            if (root.getDynamicObject() == nullptr)
                return fail ("the JSON text is not an object");

            if (! readVersion (root, file))
                return false;

            std::string architecture;
            if (! readString (root, "architecture", "the file", architecture))
                return false;

            const auto* config = member (root, "config");
            if (config == nullptr)
                return fail ("the file has no \"config\"");
            if (config->getDynamicObject() == nullptr)
                return fail ("\"config\" must be an object");

            if (architecture == "WaveNet")
            {
                file.architecture = NamFile::Architecture::waveNet;
                if (! readWaveNet (*config, file.waveNetConfig))
                    return false;
            }
            else if (architecture == "LSTM")
            {
                file.architecture = NamFile::Architecture::lstm;
                if (! readLstm (*config, file.lstmConfig))
                    return false;
            }
            else if (architecture == "Linear")
            {
                file.architecture = NamFile::Architecture::linear;
                auto& linear = file.linearConfig;
                // Linear needs no reader of its own: only a receptive field of at least 1 and the
                // bias flag.
                if (! readInt (*config, "receptive_field", "the Linear config", 1, NamFile::maxLinearReceptiveField, linear.receptiveField)
                    || ! readBool (*config, "bias", "the Linear config", linear.bias))
                    return false;
            }
            else
            {
                return fail ("architecture " + quote (architecture) + " is not one this engine plays (WaveNet, LSTM, Linear)");
            }

            // Checked on the config alone, before the weights list is touched. A config that would
            // need too many weights is therefore refused without reading or storing them.
            const auto expected = NamFile::expectedWeightCount (file);
            if (expected > NamFile::maxWeights)
                return fail ("the " + architecture + " config calls for " + withThousands (expected) + " weights, more than the "
                             + withThousands (NamFile::maxWeights) + " this engine loads");

            // Read before the pre-warm check, because an LSTM's pre-warm length is derived from
            // file.sampleRate.
            if (! readSampleRate (root, file))
                return false;

            // Pre-warm samples times weight count gives the multiply-adds spent settling the model
            // at load. For example, an LSTM at 48 kHz with 1,201 weights costs 24,000 × 1,201 =
            // 28,824,000.
            if (const auto work = NamFile::prewarmSamples (file) * expected; work > NamFile::maxPrewarmWork)
                return fail ("the " + architecture + "'s pre-warm of " + withThousands (NamFile::prewarmSamples (file))
                             + " samples would take " + withThousands (work) + " multiply-adds, more than the "
                             + withThousands (NamFile::maxPrewarmWork) + " this engine spends at load");

            // readMetadata returns nothing, and the comma expression turns its call into true.
            // Only the weights can fail here, and metadata is read only after they succeed.
            return readWeights (root, file, expected)
                && (readMetadata (root, file.metadata), true);
        }

        bool readVersion (const juce::var& root, NamFile& file)
        {
            const auto* value = member (root, "version");
            if (value == nullptr)
                return fail ("the file has no \"version\"");
            if (! value->isString())
                return fail ("\"version\" must be a string such as \"0.5.4\"");

            file.version = value->toString().toStdString();
            const auto version = parseVersion (file.version);

            if (! version)
                return fail ("version " + quote (file.version) + " is not a version number (this engine plays 0.5.x)");
            // Any major above 0 or minor above 5 counts as newer, and any minor below 5 as older.
            // Only 0.5.x passes, whatever its patch or suffix.
            if (version->major > 0 || version->minor > 5)
                return fail ("version " + file.version + " is newer than this engine plays (0.5.x)");
            if (version->minor < 5)
                return fail ("version " + file.version + " is older than this engine plays (0.5.x)");

            return true;
        }

        //==============================================================================
        bool readWaveNet (const juce::var& config, NamFile::WaveNetConfig& waveNet)
        {
            const auto* layers = member (config, "layers");
            if (layers == nullptr)
                return fail ("the WaveNet config has no \"layers\"");
            if (! layers->isArray())
                return fail ("the WaveNet config: \"layers\" must be a list of layer arrays");

            const auto& list = *layers->getArray();
            if (list.isEmpty())
                return fail ("the WaveNet config: \"layers\" is empty");
            // The array count is bounded before any array is read.
            if (list.size() > NamFile::maxLayerArrays)
                return fail ("the WaveNet config has " + withThousands (list.size()) + " layer arrays, more than the "
                             + withThousands (NamFile::maxLayerArrays) + " this engine plays");

            // Both totals are accumulated across every array and compared with the engine's limits
            // only after the loop.
            std::int64_t receptiveField = 0, historyFloats = 0;

            for (int i = 0; i < list.size(); ++i)
            {
                NamFile::LayerArray array;
                if (! readLayerArray (list.getReference (i), i, array))
                    return false;

                const auto where = "WaveNet layer array " + std::to_string (i + 1);
                // The arrays form a chain. The first takes the one input channel. Each later one
                // takes the previous array's channels as input and has as many channels as the
                // previous head puts out. The last head gives the one output channel.
                if (i == 0 && array.inputSize != 1)
                    return fail (where + ": \"input_size\" is " + withThousands (array.inputSize) + ", but the model's input is one channel");
                if (i > 0 && array.inputSize != waveNet.layerArrays.back().channels)
                    return fail (where + ": \"input_size\" is " + withThousands (array.inputSize) + ", but layer array "
                                 + std::to_string (i) + " puts out " + withThousands (waveNet.layerArrays.back().channels) + " channels");
                if (i > 0 && array.channels != waveNet.layerArrays.back().headSize)
                    return fail (where + ": \"channels\" is " + withThousands (array.channels) + ", but layer array "
                                 + std::to_string (i) + "'s head puts out " + withThousands (waveNet.layerArrays.back().headSize));
                if (array.conditionSize != 1)
                    return fail (where + ": \"condition_size\" is " + withThousands (array.conditionSize)
                                 + ", but the condition is the model's one input channel");
                if (i == list.size() - 1 && array.headSize != 1)
                    return fail (where + " (the last): \"head_size\" is " + withThousands (array.headSize)
                                 + ", but the model's output is one channel");

                receptiveField += array.lookback();
                // History per layer is (kernel_size - 1) × dilation + 1 samples for each channel:
                // 16 channels with kernel 3 and dilation 8 keep 16 × 17 = 272 values.
                for (auto dilation : array.dilations)
                    historyFloats += (std::int64_t) array.channels * ((std::int64_t) (array.kernelSize - 1) * dilation + 1);

                waveNet.layerArrays.push_back (std::move (array));
            }

            if (receptiveField > NamFile::maxReceptiveField)
                return fail ("the WaveNet looks back " + withThousands (receptiveField) + " samples, more than the "
                             + withThousands (NamFile::maxReceptiveField) + " this engine keeps");
            if (historyFloats > NamFile::maxHistoryFloats)
                return fail ("the WaveNet keeps " + withThousands (historyFloats) + " values of history, more than the "
                             + withThousands (NamFile::maxHistoryFloats) + " this engine allows");

            // The format's engine has no separate head: a file that asks for one cannot be played.
            if (const auto* head = member (config, "head"); head != nullptr && ! head->isVoid())
                return fail ("the WaveNet config asks for a \"head\", which the format's engine does not have");

            const auto* headScale = member (config, "head_scale");
            if (headScale == nullptr)
                return fail ("the WaveNet config has no \"head_scale\"");
            // Tested after narrowing to float, so a double too large for a float, such as 1e300,
            // becomes infinite and is refused.
            if (! isNumber (*headScale) || ! std::isfinite ((float) (double) *headScale))
                return fail ("the WaveNet config: \"head_scale\" must be a finite number");

            waveNet.configHeadScale = (float) (double) *headScale;
            return true;
        }

        bool readLayerArray (const juce::var& object, int index, NamFile::LayerArray& array)
        {
            const auto where = "WaveNet layer array " + std::to_string (index + 1);
            if (object.getDynamicObject() == nullptr)
                return fail (where + " must be an object");

            constexpr auto maxChannels = NamFile::maxChannels;
            std::string activation;

            // The sizes are bounded one by one here. Their combinations, such as the weight count,
            // are checked against the whole-model limits afterwards in readFile.
            if (! readInt (object, "input_size", where, 1, maxChannels, array.inputSize)
                || ! readInt (object, "condition_size", where, 1, maxChannels, array.conditionSize)
                || ! readInt (object, "channels", where, 1, maxChannels, array.channels)
                || ! readInt (object, "head_size", where, 1, maxChannels, array.headSize)
                || ! readInt (object, "kernel_size", where, 1, NamFile::maxKernelSize, array.kernelSize)
                || ! readString (object, "activation", where, activation)
                || ! readBool (object, "gated", where, array.gated)
                || ! readBool (object, "head_bias", where, array.headBias))
                return false;

            // Names are matched exactly as the format spells them, and an unknown one refuses the
            // file.
            const auto kind = namActivationFromName (activation);
            if (! kind)
                return fail (where + ": activation " + quote (activation) + " is not one the format names");
            array.activation = *kind;

            const auto* dilations = member (object, "dilations");
            if (dilations == nullptr)
                return fail (where + " has no \"dilations\"");
            if (! dilations->isArray())
                return fail (where + ": \"dilations\" must be a list of integers");

            const auto& list = *dilations->getArray();
            if (list.isEmpty())
                return fail (where + ": \"dilations\" is empty");
            if (list.size() > NamFile::maxLayersPerArray)
                return fail (where + " has " + withThousands (list.size()) + " dilations (layers), more than the "
                             + withThousands (NamFile::maxLayersPerArray) + " this engine plays");

            for (const auto& value : list)
            {
                if (! isInteger (value))
                    return fail (where + ": \"dilations\" must be a list of integers");
                const auto dilation = (juce::int64) value;
                // Each dilation is bounded as int64 before narrowing to int, as in readInt.
                if (dilation < 1 || dilation > NamFile::maxDilation)
                    return fail (where + ": dilation " + withThousands (dilation) + " is outside 1 to "
                                 + withThousands (NamFile::maxDilation));
                array.dilations.push_back ((int) dilation);
            }

            return true;
        }

        bool readLstm (const juce::var& config, NamFile::LstmConfig& lstm)
        {
            const std::string where = "the LSTM config";
            if (! readInt (config, "num_layers", where, 1, NamFile::maxLstmLayers, lstm.numLayers)
                || ! readInt (config, "input_size", where, 1, NamFile::maxLstmHiddenSize, lstm.inputSize)
                || ! readInt (config, "hidden_size", where, 1, NamFile::maxLstmHiddenSize, lstm.hiddenSize))
                return false;

            // The hidden-size limit only bounds input_size when it is read; the value must be
            // exactly 1 in any case.
            if (lstm.inputSize != 1)
                return fail (where + ": \"input_size\" is " + withThousands (lstm.inputSize) + ", but the model's input is one channel");

            return true;
        }

        //==============================================================================
        bool readWeights (const juce::var& root, NamFile& file, std::int64_t expected)
        {
            const auto* weights = member (root, "weights");
            if (weights == nullptr)
                return fail ("the file has no \"weights\"");
            if (! weights->isArray())
                return fail ("\"weights\" must be a list of numbers");

            const auto& list = *weights->getArray();
            // Passes only when the list holds exactly expectedWeightCount values, which the
            // assertion restates. expected has no other use, hence ignoreUnused for release
            // builds.
            if (! checkWeightCount (file, list.size()))
                return false;
            jassert (list.size() == expected);
            juce::ignoreUnused (expected);

            file.weights.reserve ((std::size_t) list.size());

            for (int i = 0; i < list.size(); ++i)
            {
                const auto& value = list.getReference (i);
                if (! isNumber (value))
                    return fail ("weights[" + std::to_string (i) + "] is not a number");

                // Each value is narrowed to float and must stay finite there. A double beyond
                // float range is refused by its index rather than stored as infinity.
                const auto weight = (float) (double) value;
                if (! std::isfinite (weight))
                    return fail ("weights[" + std::to_string (i) + "] is not a finite float");

                file.weights.push_back (weight);
            }

            return true;
        }

        /** Names the part of the model the weights run out in, or says how many are left over. */
        bool checkWeightCount (const NamFile& file, std::int64_t held)
        {
            const auto total = NamFile::expectedWeightCount (file);

            // Returns true, after recording the message, when a part beginning at start needs more
            // weights than the file holds. The count shown as held for that part is clamped at
            // zero. For example, with 100 weights and a first array needing 120, the message says
            // the array expects 120 and the file holds 100.
            const auto partShort = [&] (const std::string& part, std::int64_t start, std::int64_t count) {
                if (start + count <= held)
                    return false;
                fail (part + " expects " + withThousands (count) + " weights, the file holds "
                      + withThousands (std::max<std::int64_t> (0, held - start)));
                return true;
            };

            // Parts are walked in file order, so start is the index where each part's weights
            // begin.
            std::int64_t start = 0;

            switch (file.architecture)
            {
                case NamFile::Architecture::waveNet:
                {
                    const auto& arrays = file.waveNet().layerArrays;
                    for (std::size_t i = 0; i < arrays.size(); ++i)
                    {
                        if (partShort ("WaveNet layer array " + std::to_string (i + 1), start, arrays[i].weightCount()))
                            return false;
                        start += arrays[i].weightCount();
                    }
                    // One weight remains after the arrays for the head scale, so the list must be
                    // longer than the arrays' total.
                    if (start >= held)
                        return fail ("WaveNet expects one more weight after its layer arrays (the head scale), the file holds none");
                    break;
                }
                case NamFile::Architecture::lstm:
                {
                    const auto& lstm = file.lstm();
                    const auto h = (std::int64_t) lstm.hiddenSize;
                    for (int i = 0; i < lstm.numLayers; ++i)
                    {
                        const auto inputs = i == 0 ? (std::int64_t) lstm.inputSize : h;
                        // Each layer needs 4 × h × (inputs + h), plus 4 × h, plus 2 × h. With h =
                        // 16 and one input, the first layer needs 1,088 + 64 + 32 = 1,184.
                        const auto count = 4 * h * (inputs + h) + 4 * h + 2 * h;
                        if (partShort ("LSTM layer " + std::to_string (i + 1), start, count))
                            return false;
                        start += count;
                    }
                    // The head takes h + 1 weights after the layers: 17 for h = 16, making 1,201
                    // for one such layer.
                    if (partShort ("the LSTM's head", start, h + 1))
                        return false;
                    break;
                }
                case NamFile::Architecture::linear:
                    // Linear is a single part, so its message covers the whole list.
                    if (partShort ("Linear (receptive_field plus the bias)", 0, total))
                        return false;
                    break;
            }

            // Too many is checked after too few. A list that fills every part but has weights left
            // over is refused, with both totals named.
            if (held > total)
                return fail ((file.architecture == NamFile::Architecture::waveNet ? std::string ("WaveNet")
                              : file.architecture == NamFile::Architecture::lstm  ? std::string ("LSTM")
                                                                                  : std::string ("Linear"))
                             + " expects " + withThousands (total) + " weights, the file holds " + withThousands (held));

            return true;
        }

        bool readSampleRate (const juce::var& root, NamFile& file)
        {
            const auto* rate = member (root, "sample_rate");
            // An absent or null rate is not an error: file.sampleRate keeps its default and
            // sampleRateInFile stays false.
            if (rate == nullptr || rate->isVoid())
                return true;   // the trainer's convention: 48 kHz, and sampleRateInFile says it was assumed

            if (! isNumber (*rate))
                return fail ("\"sample_rate\" must be a number (samples per second)");

            const auto value = (double) *rate;
            // NaN fails isfinite. The bounds come from NamFile and are printed as whole numbers.
            if (! std::isfinite (value) || value < NamFile::minSampleRate || value > NamFile::maxSampleRate)
                return fail ("\"sample_rate\" " + shortNumber (value) + " is outside "
                             + withThousands ((std::int64_t) NamFile::minSampleRate) + " to "
                             + withThousands ((std::int64_t) NamFile::maxSampleRate) + " Hz");

            file.sampleRate = value;
            // Set only here, so it tells later code whether the rate came from the file.
            file.sampleRateInFile = true;
            return true;
        }

        //==============================================================================
        // Metadata describes the model and plays no part in it: a field that is not as the
        // format says is left out, and never refuses the file.
        static void readMetadata (const juce::var& root, NamFile::Metadata& metadata)
        {
            const auto* object = member (root, "metadata");
            // Metadata that is absent or not an object leaves every field empty.
            if (object == nullptr || object->getDynamicObject() == nullptr)
                return;

            const auto text = [&] (const char* key) -> std::optional<std::string> {
                const auto* value = member (*object, key);
                if (value == nullptr || ! value->isString())
                    return std::nullopt;
                auto result = value->toString().toStdString();
                // Text longer than maxMetadataTextBytes, counted in UTF-8 bytes, is dropped whole
                // rather than cut.
                if ((int) result.size() > NamFile::maxMetadataTextBytes)
                    return std::nullopt;
                return result;
            };

            const auto number = [&] (const char* key) -> std::optional<double> {
                const auto* value = member (*object, key);
                // Non-finite numbers are dropped just like values of the wrong type.
                if (value == nullptr || ! isNumber (*value) || ! std::isfinite ((double) *value))
                    return std::nullopt;
                return (double) *value;
            };

            metadata.name = text ("name");
            metadata.modeledBy = text ("modeled_by");
            metadata.gearMake = text ("gear_make");
            metadata.gearModel = text ("gear_model");
            metadata.gearType = text ("gear_type");
            metadata.toneType = text ("tone_type");
            metadata.loudness = number ("loudness");
            metadata.inputLevelDbu = number ("input_level_dbu");
            metadata.outputLevelDbu = number ("output_level_dbu");

            if (const auto* date = member (*object, "date"); date != nullptr && date->getDynamicObject() != nullptr)
            {
                NamFile::Date result;
                const std::pair<const char*, int*> fields[] { { "year", &result.year }, { "month", &result.month }, { "day", &result.day }, { "hour", &result.hour }, { "minute", &result.minute }, { "second", &result.second } };

                auto complete = true;
                for (const auto& [key, field] : fields)
                {
                    const auto* value = member (*date, key);
                    // Only plain int values count. A missing, fractional or int64 field makes the
                    // date incomplete, and the date is kept only when all six fields were read.
                    if (value == nullptr || ! value->isInt())
                        complete = false;
                    else
                        *field = (int) *value;
                }

                if (complete)
                    metadata.date = result;
            }
        }
    };
}

//==============================================================================
std::int64_t NamFile::LayerArray::lookback() const noexcept
{
    // Each layer adds (kernel_size - 1) × dilation samples: kernel 3 with dilations 1, 2 and 4
    // looks back 2 × 7 = 14.
    std::int64_t total = 0;
    for (auto dilation : dilations)
        total += (std::int64_t) (kernelSize - 1) * dilation;
    return total;
}

std::int64_t NamFile::LayerArray::weightCount() const noexcept
{
    // A gated layer's convolution puts out twice the channels. Example: 16 channels, ungated,
    // kernel 3, condition 1, input 1, 10 layers and head 8 without bias. Per layer this gives 768
    // + 16 + 16 + 256 + 16 = 1,072, for a total of 16 + 10,720 + 128 = 10,864.
    const auto c = (std::int64_t) channels;
    const auto m = gated ? 2 * c : c;
    const auto perLayer = m * c * kernelSize + m   // dilated convolution and its bias
                        + m * conditionSize        // input mixin, no bias
                        + c * c + c;               // the layer's 1x1 and its bias
    return c * inputSize                           // rechannel, no bias
         + perLayer * (std::int64_t) dilations.size()
         + (std::int64_t) headSize * c + (headBias ? headSize : 0);
}

std::int64_t NamFile::expectedWeightCount (const NamFile& file) noexcept
{
    switch (file.architecture)
    {
        case Architecture::waveNet:
        {
            // Each array's count is added to the one head-scale weight.
            std::int64_t total = 1;   // head_scale, after the arrays
            for (const auto& array : file.waveNet().layerArrays)
                total += array.weightCount();
            return total;
        }
        case Architecture::lstm:
        {
            const auto& lstm = file.lstm();
            const auto h = (std::int64_t) lstm.hiddenSize;
            std::int64_t total = h + 1;   // the head
            // Same layout that checkWeightCount walks part by part, so a list that passes there
            // holds exactly this total.
            for (int i = 0; i < lstm.numLayers; ++i)
                total += 4 * h * ((i == 0 ? lstm.inputSize : h) + h) + 4 * h + 2 * h;
            return total;
        }
        case Architecture::linear:
            return (std::int64_t) file.linear().receptiveField + (file.linear().bias ? 1 : 0);
    }

    return 0;
}

std::int64_t NamFile::prewarmSamples (const NamFile& file) noexcept
{
    switch (file.architecture)
    {
        case Architecture::waveNet:
        {
            // One sample plus the lookback of every array.
            std::int64_t samples = 1;
            for (const auto& array : file.waveNet().layerArrays)
                samples += array.lookback();
            return samples;
        }
        case Architecture::lstm:
        {
            // Half a second at the model's own rate, truncated as the format's engine does. A file
            // without a rate is a 48 kHz model (the trainer's convention), so it settles for half a
            // second of 48 kHz too: the format's engine, reading the rate as unknown there, runs a
            // single sample instead and so starts such a model from its unsettled initial state.
            const auto halfSecond = (std::int64_t) (0.5 * file.sampleRate);
            // Kept at no less than one sample, even for a rate that would truncate to zero.
            return halfSecond <= 0 ? 1 : halfSecond;
        }
        case Architecture::linear:
            // Linear needs no pre-warm, so its work in readFile's check is zero.
            return 0;
    }

    return 0;
}

NamFile::Outcome NamFile::parse (const char* text, std::size_t size, const std::string& fileName)
{
    Reader reader (fileName);

    // Refused before any scanning. reader.fail is used only to format the message with the file
    // name.
    if ((std::int64_t) size > maxFileBytes)
    {
        reader.fail ("the file is " + withThousands ((std::int64_t) size) + " bytes, more than the "
                     + withThousands (maxFileBytes) + " a model file may have");
        return { std::nullopt, reader.error };
    }

    // One value per weight, and a few hundred for the rest of the file.
    if (const auto problem = NamJsonGuard::check (text, size, (std::size_t) maxWeights + 65536); ! problem.empty())
    {
        // The guard has scanned the raw text against a budget of maxWeights plus 65,536 values, so
        // an oversized file returns here before JUCE builds its tree.
        reader.fail (problem);
        return { std::nullopt, reader.error };
    }

    juce::var root;
    // Decoded as UTF-8 from exactly size bytes, so the text needs no terminator.
    const auto result = juce::JSON::parse (juce::String::fromUTF8 (text, (int) size), root);
    if (result.failed())
    {
        reader.fail ("not valid JSON (" + result.getErrorMessage().toStdString() + ")");
        return { std::nullopt, reader.error };
    }

    return reader.read (root);
}

NamFile::Outcome NamFile::read (const juce::File& file)
{
    const auto name = file.getFileName().toStdString();
    const auto refuse = [&] (const std::string& message) { return Outcome { std::nullopt, name + ": " + message }; };

    // Each refusal is prefixed with the file name, like Reader's messages.
    if (! file.existsAsFile())
        return refuse ("the file does not exist");

    // Sized before it is read; read no further than the limit, in case it grows meanwhile.
    const auto size = file.getSize();
    // The size is checked before opening, so an oversized file is refused without being read.
    if (size > maxFileBytes)
        return refuse ("the file is " + withThousands (size) + " bytes, more than the " + withThousands (maxFileBytes)
                       + " a model file may have");

    juce::FileInputStream stream (file);
    if (stream.failedToOpen())
        return refuse ("the file cannot be opened (" + stream.getStatus().getErrorMessage().toStdString() + ")");

    std::string text;
    text.reserve ((std::size_t) size + 1);
    // The file is read in 64 KiB chunks until read returns zero or less.
    std::vector<char> chunk ((std::size_t) 1 << 16);

    for (;;)
    {
        const auto got = stream.read (chunk.data(), (int) chunk.size());
        if (got <= 0)
            break;
        text.append (chunk.data(), (std::size_t) got);
        // Rechecked after every chunk, since the file may have grown since getSize.
        if ((std::int64_t) text.size() > maxFileBytes)
            return refuse ("the file is more than " + withThousands (maxFileBytes) + " bytes, more than a model file may have");
    }

    // What was actually read, which may be shorter than getSize, is parsed under the file's name.
    return parse (text, name);
}
