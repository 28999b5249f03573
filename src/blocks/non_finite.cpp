/*
 * Zeroes samples with a NaN or infinite part and counts them: one loop is inlined into a baseline
 * and an AVX2 kernel, and the one pick_kernel returns on the first call serves every later call.
 */
#include "blocks/non_finite.hpp"

#include "blocks/cpu.hpp"

namespace tidelark::blocks {

namespace {

// x - x is 0 for every finite x and NaN for infinities and NaN.
[[gnu::always_inline]] inline std::size_t zero_bad(const float* in, float* out, std::size_t n) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float re = in[2 * i];
        const float im = in[2 * i + 1];
        // Using & rather than && leaves no branch on the data. The test needs real NaN arithmetic:
        // under -ffinite-math-only, re - re may fold to 0.
        const bool ok = (re - re == 0.0f) & (im - im == 0.0f);
        bad += ok ? 0 : 1;
        out[2 * i] = ok ? re : 0.0f;
        out[2 * i + 1] = ok ? im : 0.0f;
    }
    return bad;
}

std::size_t zero_bad_base(const float* in, float* out, std::size_t n) { return zero_bad(in, out, n); }

[[gnu::target("avx2,fma")]] std::size_t zero_bad_avx2(const float* in, float* out, std::size_t n) {
    return zero_bad(in, out, n);
}

}  // namespace

std::size_t zero_non_finite(std::complex<float>* z, std::size_t n) {
    return copy_finite(z, n, z);
}

std::size_t copy_finite(const std::complex<float>* in, std::size_t n, std::complex<float>* out) {
    static const auto run = pick_kernel(zero_bad_base, zero_bad_avx2);
    return run(reinterpret_cast<const float*>(in), reinterpret_cast<float*>(out), n);
}

}  // namespace tidelark::blocks
