#pragma once
// First-order high-pass with its corner in hertz: y = x - m, where m follows x
// through a one-pole low-pass at the corner. The coefficient comes from hertz
// and the sample rate, so it behaves the same at every rate.

#include <cmath>
#include <cstddef>

namespace tidelark::blocks {

class DcBlocker {
public:
    DcBlocker() = default;
    DcBlocker(double corner_hz, double rate_hz);
    void reset() { mean_ = 0.0f; }
    // False once an overflow upstream has left a non-finite memory.
    bool finite() const { return std::isfinite(mean_); }
    // Filters the n samples where they are; returns n.
    std::size_t process_in_place(float* x, std::size_t n);

private:
    float k_ = 0.0f;
    float mean_ = 0.0f;
};

}  // namespace tidelark::blocks
