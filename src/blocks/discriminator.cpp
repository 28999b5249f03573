#include "blocks/discriminator.hpp"

#include "blocks/cpu.hpp"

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

std::size_t FmDiscriminator::process(const Sample* in, std::size_t n, float* out) {
    if (n == 0) return 0;
    const float u = in[0].real() * prev_.real() + in[0].imag() * prev_.imag();
    const float w = in[0].imag() * prev_.real() - in[0].real() * prev_.imag();
    out[0] = fast_atan2(w, u) * scale_;
    static const auto run = pick_kernel(angles_base, angles_avx2);
    run(reinterpret_cast<const float*>(in), n, scale_, out);
    prev_ = in[n - 1];
    return n;
}

}  // namespace tidelark::blocks
