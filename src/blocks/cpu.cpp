/*
 * Probes the processor on the first call and caches the answer for later ones.
 */
#include "blocks/cpu.hpp"

namespace tidelark::blocks {

namespace {

KernelSet detect_kernel_set() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // Both are required, since the AVX2 kernels also use FMA.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return KernelSet::Avx2Fma;
#endif
    return KernelSet::Baseline;
}

}  // namespace

KernelSet kernel_set() {
    static const KernelSet set = detect_kernel_set();
    return set;
}

}  // namespace tidelark::blocks
