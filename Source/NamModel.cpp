/*
 * Dispatches a checked file to its architecture's own create, then sizes the result for the host's
 * block. It also splits each block into chunk-sized pieces inside a flush-to-zero scope.
 */
#include "NamModel.h"

#include "NamFile.h"
#include "NamLinear.h"
#include "NamLstm.h"
#include "NamWaveNet.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>

std::unique_ptr<NamModel> NamModel::create (const NamFile& file, int blockSize)
{
    std::unique_ptr<NamModel> model;

    switch (file.architecture)
    {
        case NamFile::Architecture::waveNet:
            model = NamWaveNet::create (file);
            break;
        case NamFile::Architecture::lstm:
            model = NamLstm::create (file);
            break;
        case NamFile::Architecture::linear:
            model = NamLinear::create (file);
            break;
    }

    // Each create prepared for maxChunk; this prepare resizes to the host block and resets to the
    // settled state. An out-of-range size yields nullptr.
    if (model == nullptr || ! model->prepare (blockSize))
        return nullptr;

    return model;
}

bool NamModel::prepare (int newMaxBlockSize)
{
    if (newMaxBlockSize < 1 || newMaxBlockSize > maxBlockSizeLimit)
        return false;

    maxBlockSize = newMaxBlockSize;
    // For example, block 1024 gives chunk 256, and block 64 gives 64.
    chunk = std::min (maxBlockSize, maxChunk);
    allocate (chunk);
    reset();
    return true;
}

void NamModel::process (const float* input, float* output, int numSamples) noexcept AURIVOX_AUDIO_THREAD
{
    // A denormal in a recurrent state or a long history would cost a hundred times a normal
    // float on every sample it touches.
    juce::ScopedNoDenormals noDenormals;

    for (int done = 0; done < numSamples;)
    {
        // For example, 600 samples with chunk 256 run as 256, 256 and 88.
        const auto n = std::min (chunk, numSamples - done);
        processChunk (input + done, output + done, n);
        done += n;
    }
}
