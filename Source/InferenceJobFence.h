#pragma once

#include <mutex>

/**
    What the processor and one inference job share so that a job stuck inside forward_bt can
    be left behind. The job holds `mutex` whenever it touches the processor and lets go of it
    only for the model call itself, marking `insideModel` before it does. The processor, to
    leave the job behind, takes `mutex` (waiting at most for the job's short work between two
    calls), sets `abandoned`, and takes over the job's place in the model gate when
    `insideModel` says it holds one. A job that comes back from the call and finds `abandoned`
    set returns at once and touches nothing of the processor, which may be gone by then.

    Shared by a shared_ptr: the job keeps it for as long as its thread may come back.
*/
struct InferenceJobFence
{
    std::mutex mutex;
    bool abandoned = false;     // under mutex
    bool insideModel = false;   // under mutex: the job is inside forward_bt, counted as a model user
};
