#pragma once
// The one choice of vector kernels for the whole program: AVX2 with FMA where
// the processor has them, else the x86-64 baseline (SSE2). Every vector kernel
// is compiled in both forms and picks its form here, once, at its first call,
// so all of them run on the same set.

namespace tidelark::blocks {

enum class KernelSet { Baseline, Avx2Fma };

// The set this processor runs (decided once, at the first call).
KernelSet kernel_set();

// Whether the AVX2/FMA kernels run here.
inline bool use_avx2() { return kernel_set() == KernelSet::Avx2Fma; }

// The form of a kernel that this processor runs.
template <class Kernel>
Kernel* pick_kernel(Kernel* baseline, Kernel* avx2) {
    return use_avx2() ? avx2 : baseline;
}

}  // namespace tidelark::blocks
