#include "blocks/discriminator.hpp"

#include "blocks/dot.hpp"

namespace tidelark::blocks {

namespace {

// Floats of interleaved samples, each against the one before it; written as
// plain selects on floats so the loop runs on whole vectors.
[[gnu::always_inline]] inline void angles(const float* z, std::size_t n, float scale, float* out) {
    for (std::size_t i = 1; i < n; ++i) {
        const float ar = z[2 * i], ai = z[2 * i + 1];
        const float br = z[2 * i - 2], bi = z[2 * i - 1];
        out[i] = fast_atan2(ai * br - ar * bi, ar * br + ai * bi) * scale;
    }
}

void angles_base(const float* z, std::size_t n, float scale, float* out) { angles(z, n, scale, out); }

[[gnu::target("avx2,fma")]] void angles_avx2(const float* z, std::size_t n, float scale, float* out) {
    angles(z, n, scale, out);
}

}  // namespace

void discriminate(const std::complex<float>* z, std::size_t n, std::complex<float>& prev, float scale,
                  float* out) {
    if (n == 0) return;
    const float u = z[0].real() * prev.real() + z[0].imag() * prev.imag();
    const float w = z[0].imag() * prev.real() - z[0].real() * prev.imag();
    out[0] = fast_atan2(w, u) * scale;
    static const auto run = use_avx2() ? angles_avx2 : angles_base;
    run(reinterpret_cast<const float*>(z), n, scale, out);
    prev = z[n - 1];
}

}  // namespace tidelark::blocks
