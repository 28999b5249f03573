#pragma once
// Band-pass biquad, direct form I: unity gain and zero phase at its centre.
// Its coefficients come from hertz and the sample rate, so it behaves the same
// at every rate.

#include <cstddef>

namespace tidelark::blocks {

struct BandPass {
    float b0 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    // Keeps the memories.
    void design(double center_hz, double q, double rate_hz);
    void reset() { x1 = x2 = y1 = y2 = 0.0f; }
    // One sample, for loops that interleave it with other work.
    float step(float x) {
        const float y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
    // A run of samples; `out` may be `in`. Returns n.
    std::size_t process(const float* in, std::size_t n, float* out);
};

}  // namespace tidelark::blocks
