/*
 * Computes coefficients for three small recursive filters, runs two of them over blocks, and
 * provides the block kernels that clear non-finite samples and take magnitudes. The filter loops
 * work on local copies of their state and store it back at the end, so a stream can be cut into
 * blocks freely. Each kernel has one inlined body compiled for two instruction sets.
 */
#include "blocks/iir.hpp"

#include <cmath>
#include <numbers>

#include "blocks/dot.hpp"

namespace tidelark::blocks {

void BandPass::design(double center_hz, double q, double rate_hz) {
    const double w0 = 2.0 * std::numbers::pi * center_hz / rate_hz;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    // The middle numerator coefficient is zero, so step has no x1 term; b2 = -b0 puts zeros at 0
    // Hz and at Nyquist.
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
        // The mean takes in the current sample before it is subtracted, so a jump from 0 to 1
        // first comes out as 1 - k.
        m += k * (x[i] - m);
        x[i] -= m;
    }
    mean_ = m;
}

namespace {

// x - x is 0 for every finite x and NaN for infinities and NaN.
[[gnu::always_inline]] inline std::size_t zero_bad(const float* in, float* out, std::size_t n) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float re = in[2 * i];
        const float im = in[2 * i + 1];
        // The single & evaluates both tests without a branch. The test relies on IEEE arithmetic:
        // a build that assumes finite math may fold x - x to 0 and let bad samples through.
        const bool ok = (re - re == 0.0f) & (im - im == 0.0f);
        bad += ok ? 0 : 1;
        out[2 * i] = ok ? re : 0.0f;
        out[2 * i + 1] = ok ? im : 0.0f;
    }
    return bad;
}

std::size_t zero_bad_base(const float* in, float* out, std::size_t n) { return zero_bad(in, out, n); }

// This version may run only on a CPU with AVX2 and FMA, so it is reached through the use_avx2
// choice below.
[[gnu::target("avx2,fma")]] std::size_t zero_bad_avx2(const float* in, float* out, std::size_t n) {
    return zero_bad(in, out, n);
}

[[gnu::always_inline]] inline void magnitudes(const float* z, std::size_t n, float* out) {
    // There is no scaling, so a part beyond about 1.8e19 overflows when squared and gives
    // infinity.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(z[2 * i] * z[2 * i] + z[2 * i + 1] * z[2 * i + 1]);
}

void magnitudes_base(const float* z, std::size_t n, float* out) { magnitudes(z, n, out); }

[[gnu::target("avx2,fma")]] void magnitudes_avx2(const float* z, std::size_t n, float* out) { magnitudes(z, n, out); }

}  // namespace

std::size_t zero_non_finite(std::complex<float>* z, std::size_t n) {
    return copy_finite(z, z, n);
}

std::size_t copy_finite(const std::complex<float>* in, std::complex<float>* out, std::size_t n) {
    // The choice is made once, on the first call, and kept for later ones.
    static const auto run = use_avx2() ? zero_bad_avx2 : zero_bad_base;
    return run(reinterpret_cast<const float*>(in), reinterpret_cast<float*>(out), n);
}

void magnitude(const std::complex<float>* z, std::size_t n, float* out) {
    static const auto run = use_avx2() ? magnitudes_avx2 : magnitudes_base;
    run(reinterpret_cast<const float*>(z), n, out);
}

}  // namespace tidelark::blocks
