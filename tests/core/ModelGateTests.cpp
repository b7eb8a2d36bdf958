/*
 * Checks the gate between model calls and closing. enter returns a handle that tests true and
 * counts one user inside while it lives. close runs on another thread and raises flags.preparing,
 * which keeps new enters out. It waits for users inside and for a BlockInProgress, and it calls
 * its callback once for a user who stays past the given time. reopen lets enter succeed again.
 */
#include "ModelGate.h"

#include <gtest/gtest.h>

#include <thread>

TEST (ModelGate, ClosingWaitsForTheCallInsideAndKeepsNewOnesOut)
{
    StreamFlags flags;
    ModelGate gate (flags);

    std::atomic<bool> closed { false };
    std::thread closer;

    {
        const auto inside = gate.enter();
        ASSERT_TRUE (inside);

        closer = std::thread ([&] {
            gate.close (60000.0, [] { return false; });
            closed = true;
        });

        // Waiting for preparing makes sure close has started before the second enter is tried.
        while (! flags.preparing)
            std::this_thread::yield();

        EXPECT_FALSE (gate.enter()) << "no new call while closing";
        // The pause would give a close that ignored the held handle time to finish.
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        EXPECT_FALSE (closed) << "the call inside finishes first";
    }

    closer.join();
    EXPECT_TRUE (closed);
    EXPECT_EQ (gate.usersInside(), 0);

    gate.reopen();
    EXPECT_TRUE (gate.enter());
}

TEST (ModelGate, ClosingWaitsForABlockInProgress)
{
    StreamFlags flags;
    ModelGate gate (flags);
    std::atomic<bool> closed { false };
    std::thread closer;

    {
        // close waits while this lives; after the scope ends, processingBlock reads false.
        const BlockInProgress block (flags);
        closer = std::thread ([&] {
            gate.close (60000.0, [] { return false; });
            closed = true;
        });
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        EXPECT_FALSE (closed);
    }

    closer.join();
    EXPECT_TRUE (closed);
    EXPECT_FALSE (flags.processingBlock);
}

TEST (ModelGate, AUserStuckPastItsTimeIsLeftBehindOnce)
{
    StreamFlags flags;
    ModelGate gate (flags);

    auto stuck = gate.enter();   // never leaves on its own
    ASSERT_TRUE (stuck);

    int offers = 0;
    // The callback gives the stuck user's place back itself and returns true to let close go on,
    // so usersInside reaches zero while the handle is still held.
    gate.close (10.0, [&] {
        ++offers;
        gate.giveBackAbandonedPlace();
        return true;
    });

    EXPECT_EQ (offers, 1);
    EXPECT_EQ (gate.usersInside(), 0);

    stuck.abandon();   // its place was given back: leaving now would count it twice
    EXPECT_EQ (gate.usersInside(), 0);
}
