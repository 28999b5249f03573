#pragma once
// De-emphasis with time constant tau: y += a * (x - y), a = 1 - exp(-T/tau),
// on both parts of a complex sample (two signals side by side). The
// coefficient comes from seconds and the sample rate, so it behaves the same
// at every rate. A time constant of 0 passes the samples through unchanged.

#include <cmath>
#include <complex>
#include <cstddef>

namespace tidelark::blocks {

class Deemphasis {
public:
    Deemphasis() = default;
    Deemphasis(double tau_s, double rate_hz);
    float coefficient() const { return a_; }
    void reset() { y_ = {}; }
    // False once an overflow upstream has left a non-finite memory.
    bool finite() const { return std::isfinite(y_.real()) && std::isfinite(y_.imag()); }
    // Filters the n samples where they are; returns n.
    std::size_t process_in_place(std::complex<float>* x, std::size_t n);

private:
    float a_ = 1.0f;
    std::complex<float> y_{};
};

}  // namespace tidelark::blocks
