#include "blocks/discriminator.hpp"

namespace tidelark::blocks {

void discriminate(const std::complex<float>* z, std::size_t n, std::complex<float>& prev, float scale,
                  float* out) {
    if (n == 0) return;
    const auto angle = [](std::complex<float> a, std::complex<float> b) {
        const float u = a.real() * b.real() + a.imag() * b.imag();
        const float w = a.imag() * b.real() - a.real() * b.imag();
        return fast_atan2(w, u);
    };
    out[0] = angle(z[0], prev) * scale;
    for (std::size_t i = 1; i < n; ++i) out[i] = angle(z[i], z[i - 1]) * scale;
    prev = z[n - 1];
}

}  // namespace tidelark::blocks
