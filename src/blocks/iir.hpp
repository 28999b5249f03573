#pragma once
// Small recursive filters: the constant-peak-gain band-pass, the one-pole
// de-emphasis and the DC blocker. Each precomputes its coefficients from
// hertz and the sample rate, so it behaves the same at every rate.

#include <cmath>
#include <complex>
#include <cstddef>

namespace tidelark::blocks {

// Band-pass biquad, direct form I: unity gain and zero phase at its centre.
struct BandPass {
    float b0 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    // Keeps the memories.
    void design(double center_hz, double q, double rate_hz);
    void reset() { x1 = x2 = y1 = y2 = 0.0f; }
    float step(float x) {
        const float y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// De-emphasis with time constant tau: y += a * (x - y), a = 1 - exp(-T/tau),
// on both parts of a complex sample (two signals side by side).
class Deemphasis {
public:
    Deemphasis() = default;
    Deemphasis(double tau_s, double rate_hz);
    float coefficient() const { return a_; }
    void reset() { y_ = {}; }
    // False once an overflow upstream has left a non-finite memory.
    bool finite() const { return std::isfinite(y_.real()) && std::isfinite(y_.imag()); }
    void process(std::complex<float>* x, std::size_t n);

private:
    float a_ = 1.0f;
    std::complex<float> y_{};
};

// First-order high-pass with its corner in hertz: y = x - m, where m follows x
// through a one-pole low-pass at the corner.
class DcBlocker {
public:
    DcBlocker() = default;
    DcBlocker(double corner_hz, double rate_hz);
    void reset() { mean_ = 0.0f; }
    bool finite() const { return std::isfinite(mean_); }
    void process(float* x, std::size_t n);

private:
    float k_ = 0.0f;
    float mean_ = 0.0f;
};

// Replaces every sample with a non-finite part by 0 and returns how many there
// were, so that a NaN or an infinity from the radio never reaches a filter's
// memory.
std::size_t zero_non_finite(std::complex<float>* z, std::size_t n);
// The same on the way from `in` to `out` (which may be `in`), in one pass.
std::size_t copy_finite(const std::complex<float>* in, std::complex<float>* out, std::size_t n);

// out[i] = |z[i]|, the envelope.
void magnitude(const std::complex<float>* z, std::size_t n, float* out);

}  // namespace tidelark::blocks
