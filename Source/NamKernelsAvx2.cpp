// The AVX2 and FMA kernels: eight floats a vector, each multiply-add rounded once. Compiled with
// -mavx2 -mfma (and -ffp-contract=off: only the fused operations written out are fused), and
// called only where the processor has both (NamKernels.cpp asks it once).

#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)

 #define NAM_KERNEL_WIDTH 8
 #define NAM_KERNEL_FMA 1
 #include "NamKernelsImpl.h"

extern const NamKernels namAvx2KernelSet;

const NamKernels namAvx2KernelSet { "avx2-fma", product, activate, activateLayer, lstmLayer, dot };

#endif
