#include "blocks/iir.hpp"

#include <cmath>
#include <numbers>

namespace tidelark::blocks {

void BandPass::design(double center_hz, double q, double rate_hz) {
    const double w0 = 2.0 * std::numbers::pi * center_hz / rate_hz;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    b0 = static_cast<float>(alpha / a0);
    b2 = static_cast<float>(-alpha / a0);
    a1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
    a2 = static_cast<float>((1.0 - alpha) / a0);
}

Deemphasis::Deemphasis(double tau_s, double rate_hz)
    : a_(static_cast<float>(1.0 - std::exp(-1.0 / (rate_hz * tau_s)))) {}

void Deemphasis::process(std::complex<float>* x, std::size_t n) {
    float re = y_.real();
    float im = y_.imag();
    const float a = a_;
    for (std::size_t i = 0; i < n; ++i) {
        re += a * (x[i].real() - re);
        im += a * (x[i].imag() - im);
        x[i] = {re, im};
    }
    y_ = {re, im};
}

DcBlocker::DcBlocker(double corner_hz, double rate_hz)
    : k_(static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * corner_hz / rate_hz))) {}

void DcBlocker::process(float* x, std::size_t n) {
    float m = mean_;
    const float k = k_;
    for (std::size_t i = 0; i < n; ++i) {
        m += k * (x[i] - m);
        x[i] -= m;
    }
    mean_ = m;
}

std::size_t zero_non_finite(std::complex<float>* z, std::size_t n) {
    std::size_t bad = 0;
    float* f = reinterpret_cast<float*>(z);
    for (std::size_t i = 0; i < 2 * n; i += 2) {
        const bool ok = std::isfinite(f[i]) && std::isfinite(f[i + 1]);
        bad += ok ? 0 : 1;
        f[i] = ok ? f[i] : 0.0f;
        f[i + 1] = ok ? f[i + 1] : 0.0f;
    }
    return bad;
}

}  // namespace tidelark::blocks
