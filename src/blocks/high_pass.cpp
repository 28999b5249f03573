/*
 * Designs a chain of second-order sections and runs each sample through them in turn, every
 * section feeding the next. The state lives in the sections and carries over between calls, so
 * block boundaries do not show. A default-constructed filter has no active sections and passes its
 * input unchanged.
 */
#include "blocks/high_pass.hpp"

#include <algorithm>
#include <numbers>

namespace tidelark::blocks {

HighPass::HighPass(double corner_hz, double rate_hz, unsigned order)
    : sections_(std::clamp<std::size_t>(order / 2, 1, kMaxSections)) {
    const double w0 = 2.0 * std::numbers::pi * corner_hz / rate_hz;
    const double cw = std::cos(w0);
    const double n = 2.0 * static_cast<double>(sections_);
    for (std::size_t k = 0; k < sections_; ++k) {
        // Each conjugate pole pair of the Butterworth prototype is one biquad
        // with this Q; the same corner for all of them.
        const double q = 1.0 / (2.0 * std::cos(std::numbers::pi * (2.0 * static_cast<double>(k) + 1.0) / (2.0 * n)));
        // For order 8 the four Q values are about 0.51, 0.60, 0.90 and 2.56. An odd order loses
        // its last pole: 7 gives three sections, hence order 6.
        const double alpha = std::sin(w0) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        Section& s = section_[k];
        // The numerator is proportional to 1, -2, 1, a double zero at 0 Hz, so a constant input
        // dies out.
        s.b0 = static_cast<float>((1.0 + cw) / 2.0 / a0);
        s.b1 = static_cast<float>(-(1.0 + cw) / a0);
        s.b2 = s.b0;
        s.a1 = static_cast<float>(-2.0 * cw / a0);
        s.a2 = static_cast<float>((1.0 - alpha) / a0);
    }
}

void HighPass::reset() {
    for (Section& s : section_) s.s1 = s.s2 = 0.0f;
}

bool HighPass::finite() const {
    return std::all_of(section_.begin(), section_.end(),
                       [](const Section& s) { return std::isfinite(s.s1) && std::isfinite(s.s2); });
}

std::size_t HighPass::process(const float* in, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        float y = in[i];
        for (std::size_t k = 0; k < sections_; ++k) y = section_[k].step(y);
        out[i] = y;
    }
    return n;
}

}  // namespace tidelark::blocks
