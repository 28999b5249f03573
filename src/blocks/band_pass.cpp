/*
 * Derives biquad coefficients from centre, Q and rate, then filters runs through step, so runs and
 * single steps share the same memories.
 */
#include "blocks/band_pass.hpp"

#include <cmath>
#include <numbers>

namespace tidelark::blocks {

void BandPass::design(double center_hz, double q, double rate_hz) {
    const double w0 = 2.0 * std::numbers::pi * center_hz / rate_hz;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    b0 = static_cast<float>(alpha / a0);
    // Opposite to b0 and with no x1 term, so a constant input cancels.
    b2 = static_cast<float>(-alpha / a0);
    a1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
    a2 = static_cast<float>((1.0 - alpha) / a0);
}

std::size_t BandPass::process(const float* in, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = step(in[i]);
    return n;
}

}  // namespace tidelark::blocks
