/*
 * Sets up the loop and reduces its measurements. The constructor turns Hz and seconds into
 * per-sample gains and rotations; process, in the header, accumulates the sums that close_window
 * reads and clears, so windows never overlap.
 */
#include "blocks/pll.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tidelark::blocks {

PilotPll::PilotPll(double nominal_hz, double rate_hz, double loop_hz, double window_s) : rate_hz_(rate_hz) {
    bp1_.design(nominal_hz, 9.5, rate_hz);
    bp2_.design(nominal_hz, 9.5, rate_hz);
    const double w0 = 2.0 * std::numbers::pi * nominal_hz / rate_hz;
    // Runs to kGroup inclusive: the entry after a full group's last sample carries the phasor to
    // the next group.
    for (std::size_t k = 0; k <= kGroup; ++k) {
        turn_re_[k] = static_cast<float>(std::cos(w0 * static_cast<double>(k)));
        turn_im_[k] = static_cast<float>(std::sin(w0 * static_cast<double>(k)));
    }
    // Second-order loop with a unit phase detector: natural frequency wn,
    // damping 0.707.
    const double wn = 2.0 * std::numbers::pi * loop_hz / rate_hz;
    kp_ = static_cast<float>(2.0 * 0.707 * wn);
    ki_ = static_cast<float>(wn * wn);
    ka_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * rate_hz)));
    max_dw_ = static_cast<float>(2.0 * std::numbers::pi * 100.0 / rate_hz);
    // With a length of 0, process would take groups of 0 samples and never advance.
    window_len_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(window_s * rate_hz)));
    reset();
}

void PilotPll::reset() {
    bp1_.reset();
    bp2_.reset();
    c_ = 1.0f;
    s_ = 0.0f;
    integ_ = 0.0f;
    err_ = 0.0f;
    amp_ = 0.0f;
    sum_inphase_ = 0.0;
    sum_power_ = 0.0;
    in_window_ = 0;
}

bool PilotPll::finite() const {
    return std::isfinite(c_ + s_ + integ_ + err_ + amp_ + bp1_.y1 + bp1_.y2 + bp2_.y1 + bp2_.y2) &&
           std::isfinite(sum_inphase_ + sum_power_);
}

double PilotPll::offset_hz() const { return integ_ * rate_hz_ / (2.0 * std::numbers::pi); }

void PilotPll::close_window(PilotWindow& w) {
    const double n = static_cast<double>(in_window_);
    const double coherent = sum_inphase_ / n;
    const double power = sum_power_ / n;
    w.amplitude = static_cast<float>(coherent);
    // A clean tone of amplitude 0.1 gives coherent 0.1 and power 0.005, so purity is 0.5 * 0.01 /
    // 0.005 = 1.
    w.purity = power > 0.0 ? static_cast<float>(std::clamp(0.5 * coherent * coherent / power, 0.0, 1.0)) : 0.0f;
    // Squaring hides the sign, so a tone in opposite phase would otherwise score as locked.
    if (coherent < 0.0) w.purity = 0.0f;
    sum_inphase_ = 0.0;
    sum_power_ = 0.0;
    in_window_ = 0;
}

}  // namespace tidelark::blocks
