#pragma once

#include "ThreadRules.h"

#include <atomic>

/** What the audio thread's fade should do: the engine-update job asks for a fade out before a
    model swap and a fade in after it. Stored as 1 and 2, as saved in the flags' first design. */
enum class FadeRequest : int
{
    fadeOut = 1,
    fadeIn = 2
};

/**
    The flags through which the threads of the audio path hand over to each other. Each is a
    sequentially consistent atomic: readers take no lock, and the order of two stores on one
    thread is the order every other thread sees.

    | flag              | raised by                                              | cleared by                                  |
    |-------------------|--------------------------------------------------------|---------------------------------------------|
    | fadedOut          | the audio thread, once the fade has reached silence   | the audio thread, when it sees a fade-in    |
    | preparing         | whoever reconfigures the model (ModelGate::close)      | the same, when the model is ready again     |
    | resetPending      | a prepare, a model load, a change of mode              | the inference job, after resetStreams       |
    | processingBlock   | the audio thread entering a block (BlockInProgress)   | the same, on every way out                  |
    | parametersChanged | a host parameter change (any thread)                   | the audio thread, once it took the values   |
    | streamStarted     | the audio thread, as it queues a stream's first block | the inference job, in resetStreams          |

    `preparing` means the model is closed for reconfiguration: the audio path is silent and the
    inference job idles until it is reopened.
*/
struct StreamFlags
{
    std::atomic<bool> fadedOut { true };
    std::atomic<bool> preparing { false };
    std::atomic<bool> resetPending { false };
    std::atomic<bool> processingBlock { false };
    std::atomic<bool> parametersChanged { true };
    std::atomic<bool> streamStarted { false };
    std::atomic<FadeRequest> fadeRequest { FadeRequest::fadeOut };

    /** Nothing pending and the model open: the audio path may run the model. */
    bool isStreamOpen() const noexcept AURIVOX_AUDIO_THREAD { return ! preparing.load() && ! resetPending.load(); }
};

/**
    Audio thread: marks a block's processing body for as long as it lives. The inference job
    renews the queues only after seeing resetPending set and processingBlock clear, and the
    audio thread raises processingBlock before it reads resetPending, so one of the two always
    sees the other. Every way out of the body clears it.
*/
class BlockInProgress
{
public:
    explicit BlockInProgress (StreamFlags& streamFlags) noexcept AURIVOX_AUDIO_THREAD : flags (streamFlags)
    {
        flags.processingBlock.store (true);
    }

    ~BlockInProgress() AURIVOX_AUDIO_THREAD { flags.processingBlock.store (false); }

    BlockInProgress (const BlockInProgress&) = delete;
    BlockInProgress& operator= (const BlockInProgress&) = delete;

private:
    StreamFlags& flags;
};
