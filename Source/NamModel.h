#pragma once

#include "ThreadRules.h"

#include <memory>

struct NamFile;

/**
    A .nam model played natively (no LibTorch): one mono stream of the model, with its own state.

    Threads and ownership: create, createInstance and prepare run on a loading thread and
    allocate; process and reset run on the thread that plays the stream (the audio thread or the
    inference job) and neither allocate, lock nor throw. A model is played by one thread at a
    time; a second channel takes a second instance from createInstance, which shares the weights
    (read-only from then on) and costs only its own state.

    Settling: before its first sample, the format's engine runs silence through a model until
    its state has settled ("pre-warm"), and a model's output is defined from there. create does
    the same once, with the format's counts, and keeps the settled state; prepare and reset put
    it back, so that reset costs a copy, not a pre-warm, on the thread that plays the model:
    - WaveNet: one sample more than its receptive field, 1 + the sum over layer arrays and
      layers of (kernel_size - 1) * dilation (the span its layers look back, plus one);
    - LSTM: half a second at the model's own rate, (int) (0.5 * sample_rate), truncated as the
      format's engine does; a file without "sample_rate" is a 48 kHz model and settles for
      24,000 samples (the format's engine runs just one there, reading its rate as unknown);
    - Linear: none (its history starts as silence).
*/
class NamModel
{
public:
    virtual ~NamModel() = default;

    /** The model a checked file describes, settled and prepared for blocks of up to
        blockSize samples. Loading thread: allocates and runs the pre-warm. */
    static std::unique_ptr<NamModel> create (const NamFile& file, int blockSize);

    /** A second stream of the same model (another channel): shares the weights and the settled
        state, and comes prepared for the same block size, in the settled state. Loading thread. */
    virtual std::unique_ptr<NamModel> createInstance() const = 0;

    /** Sizes the state for blocks of up to maxBlockSize samples (1 to maxBlockSizeLimit) and
        settles it. Loading thread; allocates. False, changing nothing, for a size out of range. */
    bool prepare (int maxBlockSize);

    int getMaxBlockSize() const noexcept { return maxBlockSize; }

    /** Samples of silence the format's engine runs through the model before its first sample. */
    virtual int getPrewarmSamples() const noexcept = 0;

    /** Runs numSamples (1 to the prepared maximum) through the model. input and output may be
        the same buffer. Blocks of any sizes give exactly the output of one long block.
        Denormals are flushed while it runs. */
    void process (const float* input, float* output, int numSamples) noexcept AURIVOX_AUDIO_THREAD;

    /** Back to the settled state: the next output is what a freshly created model would give. */
    virtual void reset() noexcept AURIVOX_AUDIO_THREAD = 0;

    /** Takes over another stream's state (its histories, recurrent state and position), so that
        from here both give the same output for the same input, whatever this one played before.
        `other` must be a stream of the same model (this one's createInstance, or the model it
        came from), prepared; anything else changes nothing. Copies only what the next block
        reads: it neither allocates nor locks, for the thread that plays both streams (one stream
        while a stereo input's channels are equal, two once they differ). */
    virtual void copyStateFrom (const NamModel& other) noexcept AURIVOX_AUDIO_THREAD = 0;

    static constexpr int maxBlockSizeLimit = 1 << 16;

    /** The models run a block in pieces of at most this many samples: their scratch and history
        stay this small, and cache-sized, whatever the host's block. */
    static constexpr int maxChunk = 256;

protected:
    NamModel() = default;

    /** Sizes the state and scratch for pieces of up to chunkSize samples (prepare then resets).
        Loading thread. */
    virtual void allocate (int chunkSize) = 0;

    /** One piece of at most the allocated chunk. input and output may be the same buffer: every
        input sample is read before the output sample in its place is written. */
    virtual void processChunk (const float* input, float* output, int numSamples) noexcept AURIVOX_AUDIO_THREAD = 0;

    int getChunk() const noexcept { return chunk; }

private:
    int maxBlockSize = 0;
    int chunk = 0;

    NamModel (const NamModel&) = delete;
    NamModel& operator= (const NamModel&) = delete;
};
