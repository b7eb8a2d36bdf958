/*
 * Chooses the kernel set that new models take: a NamKernelChoice alive on this thread comes first,
 * then AVX2 with FMA where the processor has both, then the baseline.
 */
#include "NamKernels.h"

extern const NamKernels namBaselineKernelSet;
#if defined(__x86_64__)
extern const NamKernels namAvx2KernelSet;
#endif

namespace
{
    // Only the loading thread that creates models reads or sets it.
    thread_local const NamKernels* chosenOnThisThread = nullptr;
}

const NamKernels& namBaselineKernels() noexcept
{
    return namBaselineKernelSet;
}

const NamKernels* namAvx2Kernels() noexcept
{
#if defined(__x86_64__)
    // The processor is asked only on the first call; every later call reuses that answer.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    }();
    return supported ? &namAvx2KernelSet : nullptr;
#else
    return nullptr;
#endif
}

const NamKernels& namKernelsForNewModels() noexcept
{
    if (chosenOnThisThread != nullptr)
        return *chosenOnThisThread;

    const auto* widest = namAvx2Kernels();
    return widest != nullptr ? *widest : namBaselineKernels();
}

// Keeping the previous choice lets choices nest: each destructor restores the one that was in
// force before it.
NamKernelChoice::NamKernelChoice (const NamKernels& kernels) noexcept
    : previous (chosenOnThisThread)
{
    chosenOnThisThread = &kernels;
}

NamKernelChoice::~NamKernelChoice()
{
    chosenOnThisThread = previous;
}
