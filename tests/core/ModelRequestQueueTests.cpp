/*
 * Checks the queue of model load requests. add gives a rising serial to each request and returns
 * every unfinished one, oldest first, capped at maxUnfinished. settle(serial) forgets all requests
 * up to that serial. A request added with false as its third argument is a restore, which
 * isRestoreAwaited reports until a settle reaches it or a newer request of the other kind is
 * added.
 */
#include "ModelRequestQueue.h"

#include <gtest/gtest.h>

TEST (ModelRequestQueue, AJobCarriesEveryUnfinishedRequestNewestLastUpToItsLimit)
{
    ModelRequestQueue queue;
    const juce::File folder ("/models");

    std::vector<ModelRequest> carried;
    for (int i = 1; i <= 10; ++i)
        carried = queue.add (folder, "m" + juce::String (i) + ".pt", true);

    // m3 through m10 remain, so maxUnfinished is eight here and the two oldest were dropped.
    ASSERT_EQ (carried.size(), ModelRequestQueue::maxUnfinished);
    EXPECT_EQ (carried.front().relativePath, "m3.pt") << "the oldest are forgotten";
    EXPECT_EQ (carried.back().relativePath, "m10.pt");
    EXPECT_EQ (carried.back().serial, 10);

    // A job that finished up to the 9th leaves only the 10th for the next one.
    queue.settle (9);
    // Serials 1 to 9 are gone, so only serial 10 is carried before m11 (serial 11) is appended.
    carried = queue.add (folder, "m11.pt", true);
    ASSERT_EQ (carried.size(), 2u);
    EXPECT_EQ (carried[0].relativePath, "m10.pt");
    EXPECT_EQ (carried[1].relativePath, "m11.pt");
}

TEST (ModelRequestQueue, ARenderWaitsForARestoreUntilAJobSettlesIt)
{
    struct Step
    {
        const char* name;
        enum
        {
            addRequest,
            addRestore,
            settle
        } action;
        int serial;
        bool awaited;
    };
    const Step steps[] {
        { "nothing asked", Step::settle, 0, false },
        { "a page's request is not awaited", Step::addRequest, 0, false },
        { "a restore is awaited", Step::addRestore, 0, true },
        { "settling an older request does not end the wait", Step::settle, 1, true },
        { "settling the restore ends it", Step::settle, 2, false },
        { "another restore", Step::addRestore, 0, true },
        { "a newer page request ends the wait: the restore's values are gone anyway", Step::addRequest, 0, false },
    };

    ModelRequestQueue queue;
    for (const auto& step : steps)
    {
        // Serials count up across every add in this loop: the page request is serial 1 and the
        // restore serial 2. That is why settle(1) keeps the wait and settle(2) ends it.
        if (step.action == Step::addRequest)
            queue.add (juce::File ("/models"), "a.pt", true);
        else if (step.action == Step::addRestore)
            queue.add (juce::File ("/models"), "b.pt", false);
        else
            queue.settle (step.serial);

        EXPECT_EQ (queue.isRestoreAwaited(), step.awaited) << step.name;
    }
}
