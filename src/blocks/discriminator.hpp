#pragma once
// Phase-difference FM discriminator: arg(z[n] * conj(z[n-1])), the phase
// advance over one sample, so its response to a modulating tone is that of a
// one-sample moving average (sin(pi f/fs) / (pi f/fs), half a sample late).

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>

namespace tidelark::blocks {

// Odd minimax polynomial for atan on [-1, 1], error below 1e-5 rad.
inline float atan_unit(float t) {
    const float t2 = t * t;
    return t * (0.99997726f +
                t2 * (-0.33262347f +
                      t2 * (0.19354346f + t2 * (-0.11643287f + t2 * (0.05265332f + t2 * -0.01172120f)))));
}

// atan2(y, x) within about 1e-5 rad, exact on the axes (0, +-pi/2, pi); written
// with selects only, so loops over it run on whole vectors.
inline float fast_atan2(float y, float x) {
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    const float big = std::max(ax, ay);
    const float small = std::min(ax, ay);
    const float t = small / std::max(big, std::numeric_limits<float>::min());
    float r = atan_unit(t);
    r = ay > ax ? 1.5707964f - r : r;
    r = x < 0.0f ? 3.1415927f - r : r;
    return std::copysign(r, y);
}

// out = arg(z * conj(prev)) * scale, prev being the sample before (at first
// (1, 0), so the first output is the first sample's angle times the scale).
// The default scale, 1/pi, gives units of fs/2.
class FmDiscriminator {
public:
    using Sample = std::complex<float>;

    explicit FmDiscriminator(float scale = 1.0f / 3.1415927f) : scale_(scale) {}
    void reset() { prev_ = Sample(1.0f, 0.0f); }

    // One sample.
    float step(Sample z) {
        const float re = z.real();
        const float im = z.imag();
        const float u = re * prev_.real() + im * prev_.imag();
        const float w = im * prev_.real() - re * prev_.imag();
        prev_ = z;
        return fast_atan2(w, u) * scale_;
    }

    // A run of samples, the same as n steps; returns n.
    std::size_t process(const Sample* in, std::size_t n, float* out);

private:
    float scale_;
    Sample prev_{1.0f, 0.0f};
};

}  // namespace tidelark::blocks
