/*
 * Subtracts a running mean that is kept between calls, so a stream may arrive in runs.
 */
#include "blocks/dc_blocker.hpp"

#include <numbers>

namespace tidelark::blocks {

DcBlocker::DcBlocker(double corner_hz, double rate_hz)
    : k_(static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * corner_hz / rate_hz))) {}

std::size_t DcBlocker::process_in_place(float* x, std::size_t n) {
    float m = mean_;
    const float k = k_;
    for (std::size_t i = 0; i < n; ++i) {
        // The mean moves first, using the sample not yet overwritten.
        m += k * (x[i] - m);
        x[i] -= m;
    }
    mean_ = m;
    return n;
}

}  // namespace tidelark::blocks
