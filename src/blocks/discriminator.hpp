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

// One sample at a time: d = arg(z * conj(p)) / pi, in units of fs/2; p starts
// at (1, 0), so the first output is the first sample's angle / pi.
struct FmDiscriminator {
    float prev_re = 1.0f;
    float prev_im = 0.0f;
    float step(std::complex<float> z) {
        const float re = z.real();
        const float im = z.imag();
        const float u = re * prev_re + im * prev_im;
        const float w = im * prev_re - re * prev_im;
        prev_re = re;
        prev_im = im;
        return fast_atan2(w, u) * (1.0f / 3.1415927f);
    }
};

// A run of samples: out[i] = arg(z[i] * conj(z[i-1])) * scale (radians times
// scale), z[-1] being `prev`, which then becomes the run's last sample.
void discriminate(const std::complex<float>* z, std::size_t n, std::complex<float>& prev, float scale,
                  float* out);

}  // namespace tidelark::blocks
