#include "NativeBackend.h"
#include "NamModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace
{
    const char* architectureName (NamFile::Architecture architecture) noexcept
    {
        switch (architecture)
        {
            case NamFile::Architecture::waveNet: return "WaveNet";
            case NamFile::Architecture::lstm: return "LSTM";
            case NamFile::Architecture::linear: return "Linear";
        }
        return "";
    }

    juce::String dateText (const NamFile::Date& date)
    {
        return juce::String::formatted ("%04d-%02d-%02d %02d:%02d", date.year, date.month, date.day, date.hour, date.minute);
    }

    void setIfPresent (juce::DynamicObject& object, const char* key, const std::optional<std::string>& text)
    {
        if (text && ! text->empty())
            object.setProperty (key, juce::String::fromUTF8 (text->data(), (int) text->size()));
    }

    void setIfPresent (juce::DynamicObject& object, const char* key, const std::optional<double>& number)
    {
        if (number)
            object.setProperty (key, *number);
    }

    /** The blocks forward takes in one call to the streams: what they are prepared for. */
    constexpr int streamBlockLimit = NamModel::maxBlockSizeLimit;
}

//==============================================================================
std::unique_ptr<NativeBackend> NativeBackend::load (const juce::MemoryBlock& bytes, const std::string& fileName,
                                                    std::shared_ptr<const std::atomic<bool>> normaliseLoudness, std::string& error)
{
    auto outcome = NamFile::parse (static_cast<const char*> (bytes.getData()), bytes.getSize(), fileName);

    if (! outcome)
    {
        error = outcome.error;
        return nullptr;
    }

    // The streams take their blocks in pieces of their own (NamModel::maxChunk): preparing them
    // for the largest block costs no more memory than for a small one, and a render's changing
    // block sizes never need them prepared again, which would put them back to the settled state.
    auto left = NamModel::create (*outcome.file, streamBlockLimit);
    auto right = left != nullptr ? left->createInstance() : nullptr;

    if (left == nullptr || right == nullptr)
    {
        error = fileName + ": the model cannot be built from this file";
        return nullptr;
    }

    outcome.file->weights = {};
    outcome.file->weights.shrink_to_fit();

    return std::unique_ptr<NativeBackend> (new NativeBackend (std::move (*outcome.file), fileName, std::move (left), std::move (right),
                                                              std::move (normaliseLoudness)));
}

NativeBackend::NativeBackend (NamFile description, std::string name, std::unique_ptr<NamModel> left,
                              std::unique_ptr<NamModel> right, std::shared_ptr<const std::atomic<bool>> normaliseLoudness)
    : file (std::move (description)),
      fileName (std::move (name)),
      leftStream (std::move (left)),
      rightStream (std::move (right)),
      normalise (std::move (normaliseLoudness))
{
    if (const auto gainDb = getNormalisingGainDb())
        normalisingGain = (float) std::pow (10.0, *gainDb / 20.0);

    appliedGain = normalise->load() ? normalisingGain : 1.0f;
}

NativeBackend::~NativeBackend() = default;

std::optional<double> NativeBackend::getNormalisingGainDb() const noexcept
{
    return normalisingGainDb (file);
}

std::optional<double> NativeBackend::normalisingGainDb (const NamFile& description) noexcept
{
    const auto& loudness = description.metadata.loudness;

    // A loudness far outside what a capture measures is a broken file, not a reason for 60 dB of gain.
    if (! loudness || ! std::isfinite (*loudness) || std::abs (*loudness) > 60.0)
        return std::nullopt;

    return targetLoudnessDb - *loudness;
}

//==============================================================================
juce::String NativeBackend::setDawSampleRateAndBufferSize (int sampleRate, int blockSize)
{
    // The streams keep their state: as with a TorchScript model, only the block size changes.
    sessionSampleRate = sampleRate;
    reserveOutput (blockSize);
    return {};
}

void NativeBackend::reserveOutput (int blockSize)
{
    blockSize = std::max (1, blockSize);

    if (output.defined() && output.size (1) >= blockSize)
        return;

    output = at::zeros ({ 2, blockSize });
    viewLength = -1;
}

juce::String NativeBackend::reset()
{
    leftStream->reset();
    rightStream->reset();
    rightFollowsLeft = true;
    return {};
}

c10::IValue NativeBackend::forward (const std::vector<c10::IValue>& inputs)
{
    const auto& audio = inputs.at (0).toTensor();

    if (audio.dim() != 2 || audio.size (0) < 2 || audio.scalar_type() != at::kFloat || ! audio.is_contiguous())
        throw std::invalid_argument ("the native engine takes audio as a contiguous float tensor [2, N]");

    const auto numSamples = (int) audio.size (1);

    // Only when the host's block outgrows what setDawSampleRateAndBufferSize announced.
    reserveOutput (numSamples);

    const auto* input = audio.data_ptr<float>();

    for (int done = 0; done < numSamples;)
    {
        const auto n = std::min (streamBlockLimit, numSamples - done);
        processBlock (input + done, input + numSamples + done, n, done);
        done += n;
    }

    applyGain (numSamples);

    if (viewLength != numSamples)
    {
        view = output.narrow (1, 0, numSamples);
        viewLength = numSamples;
    }

    return view;
}

void NativeBackend::processBlock (const float* left, const float* right, int numSamples, int offset) noexcept AURIVOX_AUDIO_THREAD
{
    auto* rows = output.data_ptr<float>();
    auto* leftOut = rows + offset;
    auto* rightOut = rows + output.size (1) + offset;

    if (rightFollowsLeft && std::memcmp (left, right, sizeof (float) * (size_t) numSamples) == 0)
    {
        leftStream->process (left, leftOut, numSamples);
        std::copy (leftOut, leftOut + numSamples, rightOut);
        return;
    }

    // The inputs part: the right stream takes up from where the left one is, then runs on its own.
    if (rightFollowsLeft)
    {
        rightStream->copyStateFrom (*leftStream);
        rightFollowsLeft = false;
    }

    leftStream->process (left, leftOut, numSamples);
    rightStream->process (right, rightOut, numSamples);
}

void NativeBackend::applyGain (int numSamples) noexcept AURIVOX_AUDIO_THREAD
{
    const auto target = normalise->load() ? normalisingGain : 1.0f;
    auto* rows = output.data_ptr<float>();
    const auto stride = output.size (1);

    for (int channel = 0; channel < 2; ++channel)
    {
        auto* row = rows + channel * stride;

        if (target == appliedGain)
        {
            if (target != 1.0f)
                for (int i = 0; i < numSamples; ++i)
                    row[i] *= target;
            continue;
        }

        // A glide over the block, not a step: the switch must not click.
        const auto step = (target - appliedGain) / (float) numSamples;
        for (int i = 0; i < numSamples; ++i)
            row[i] *= appliedGain + step * (float) (i + 1);
    }

    appliedGain = target;
}

//==============================================================================
std::optional<std::string> NativeBackend::getMetadataJson()
{
    return describe (file, fileName, sessionSampleRate);
}

std::string NativeBackend::describe (const NamFile& description, const std::string& name, int sessionRate)
{
    const auto& metadata = description.metadata;

    auto* nam = new juce::DynamicObject();
    nam->setProperty ("version", juce::String (description.version));
    nam->setProperty ("architecture", architectureName (description.architecture));
    setIfPresent (*nam, "gear_make", metadata.gearMake);
    setIfPresent (*nam, "gear_model", metadata.gearModel);
    setIfPresent (*nam, "gear_type", metadata.gearType);
    setIfPresent (*nam, "tone_type", metadata.toneType);
    if (metadata.date)
        nam->setProperty ("date", dateText (*metadata.date));
    setIfPresent (*nam, "loudness", metadata.loudness);
    setIfPresent (*nam, "input_level_dbu", metadata.inputLevelDbu);
    setIfPresent (*nam, "output_level_dbu", metadata.outputLevelDbu);
    nam->setProperty ("sample_rate", description.sampleRate);
    nam->setProperty ("sample_rate_stated", description.sampleRateInFile);

    auto* root = new juce::DynamicObject();
    const auto fallbackName = juce::File::createFileWithoutCheckingPath (juce::String::fromUTF8 (name.c_str()))
                                  .getFileNameWithoutExtension();
    root->setProperty ("name", metadata.name && ! metadata.name->empty() ? juce::String::fromUTF8 (metadata.name->c_str()) : fallbackName);
    setIfPresent (*root, "author", metadata.modeledBy);
    root->setProperty ("aurivox_backend", "native");
    root->setProperty ("aurivox_model_controls", 0);
    // A capture is the whole sound: all of it wet, none of the dry signal, and the gains at 0 dB
    // (the middle of their range), whatever the model before it asked for.
    root->setProperty ("wet_default_value", 1.0);
    root->setProperty ("dry_default_value", 0.0);
    root->setProperty ("input_gain_default_value", 0.5);
    root->setProperty ("output_gain_default_value", 0.5);
    root->setProperty ("nam", juce::var (nam));

    // The rate the capture was made at, when its file says so, where every model declares its
    // own: the engine then plays it at that rate whatever the session's. A file without one
    // plays at the session's rate, as it always has.
    if (description.sampleRateInFile && std::isfinite (description.sampleRate) && description.sampleRate >= 1.0
        && description.sampleRate <= 1.0e6 && description.sampleRate == std::floor (description.sampleRate))
        root->setProperty ("sample_rate", (int) description.sampleRate);

    if (sessionRate > 0)
        root->setProperty ("aurivox_session_sample_rate", sessionRate);

    if (const auto gainDb = normalisingGainDb (description))
        root->setProperty ("aurivox_loudness_gain_db", *gainDb);

    return juce::JSON::toString (juce::var (root), true).toStdString();
}
