#pragma once

#include "StreamFlags.h"
#include "ThreadRules.h"

#include <atomic>
#include <functional>

/**
    The gate around every call into the model from the streaming side (the inference job, and
    the host's thread while it renders offline), against the threads that reconfigure the model
    (prepareToPlay's preparation on the update pool, the engine-update job, a render switching
    block sizes).

    Lock-free: a user announces itself, then checks `preparing`; a reconfiguring thread raises
    `preparing`, then waits until no user is inside and no block is in progress. Sequential
    consistency makes one of the two see the other.
*/
class ModelGate
{
public:
    explicit ModelGate (StreamFlags& streamFlags) noexcept : flags (streamFlags) {}

    /** A place inside the gate, given back when it goes out of scope (unless abandoned). */
    class Entry
    {
    public:
        Entry (Entry&& other) noexcept : gate (other.gate) { other.gate = nullptr; }
        Entry& operator= (Entry&&) = delete;
        ~Entry()
        {
            if (gate != nullptr) gate->leave();
        }

        /** False when the model is closed for reconfiguration: do not call it. */
        explicit operator bool() const noexcept { return gate != nullptr; }

        /** The caller was left behind inside the model: whoever left it gave its place back
            (giveBackAbandonedPlace), so leaving now would count it twice. */
        void abandon() noexcept { gate = nullptr; }

    private:
        friend class ModelGate;
        explicit Entry (ModelGate* g) noexcept : gate (g) {}
        ModelGate* gate;
    };

    /** Any streaming thread. Never blocks. */
    Entry enter() noexcept AURIVOX_AUDIO_THREAD;

    /** Raises `preparing` and returns once nothing streams through the model and no block is in
        progress. A user still inside after `overdueMs` is offered to `leaveBehind` once, which
        returns whether it gave the user's place back. Not for the audio thread. */
    void close (double overdueMs, const std::function<bool()>& leaveBehind);

    /** Lets the streaming side in again. */
    void reopen() noexcept { flags.preparing = false; }

    /** For a user left behind inside the model (see Entry::abandon). */
    void giveBackAbandonedPlace() noexcept { users.fetch_sub (1); }

    int usersInside() const noexcept { return users.load(); }

private:
    void leave() noexcept { users.fetch_sub (1); }

    StreamFlags& flags;
    std::atomic<int> users { 0 };
};
