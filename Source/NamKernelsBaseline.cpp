// The baseline kernels: four floats a vector (SSE2 on x86-64, NEON on ARM), each product of a
// multiply-add rounded on its own. -ffp-contract=off keeps the compiler from fusing any.

#define NAM_KERNEL_WIDTH 4
#define NAM_KERNEL_FMA 0
#include "NamKernelsImpl.h"

extern const NamKernels namBaselineKernelSet;

const NamKernels namBaselineKernelSet { "baseline", product, activate, activateLayer, lstmLayer, dot };
