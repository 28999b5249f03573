/*
 * Distorts IQ samples in place the way a receiver's hardware would. The constructor turns the
 * options into factors once, and apply keeps no state between calls, so a stream may be cut into
 * blocks of any size.
 */
#include "radio_impairments.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tidelark::devices {

RadioImpairments::RadioImpairments(const DeviceOptions& options) {
    imbalanced_ = options.iq_gain != 0.0 || options.iq_phase_deg != 0.0;
    const double phi = options.iq_phase_deg * std::numbers::pi / 180.0;
    q_from_q_ = static_cast<float>((1.0 + options.iq_gain) * std::cos(phi));
    q_from_i_ = static_cast<float>((1.0 + options.iq_gain) * std::sin(phi));
    offset_ = options.dc_offset != std::complex<double>{};
    dc_ = std::complex<float>(options.dc_offset);
    // 8 bits give M = 127, the same number of steps on either side of zero.
    if (options.bits) steps_ = static_cast<float>((1u << (*options.bits - 1)) - 1u);
}

namespace {

// With 127 steps, 0.5 becomes 63.5, rounds to 64 and returns as 64/127; 1.2 clips to 1.
float quantised(float x, float steps) {
    return std::clamp(std::nearbyint(x * steps), -steps, steps) / steps;
}

}  // namespace

void RadioImpairments::apply(std::span<std::complex<float>> samples, OwnCorrection corrected) const {
    if (imbalanced_ && !corrected.iq_balance) {
        for (auto& s : samples) s = {s.real(), q_from_q_ * s.imag() + q_from_i_ * s.real()};
    }
    if (offset_ && !corrected.dc_offset) {
        for (auto& s : samples) s += dc_;
    }
    if (steps_) {
        const float steps = *steps_;
        for (auto& s : samples) s = {quantised(s.real(), steps), quantised(s.imag(), steps)};
    }
}

}  // namespace tidelark::devices
