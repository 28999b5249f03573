#include "blocks/auto_notch.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tidelark::blocks {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

// Poles at radius rho = 1 - pi B / rate give a -3 dB width of about B; the
// gain 1 - rho keeps the resonator's peak near the input's level.
AutoNotch::Resonator AutoNotch::resonator(double width_hz, double rate_hz) {
    const double rho = 1.0 - std::numbers::pi * width_hz / rate_hz;
    return {static_cast<float>(1.0 - rho), static_cast<float>(rho), static_cast<float>(rho * rho)};
}

AutoNotch::AutoNotch(double rate_hz) : rate_hz_(rate_hz), notch_(1000.0, rate_hz, kNotchWidthHz) {
    const double tick_s = static_cast<double>(kTick) / rate_hz;
    searching_ = resonator(kTrackWidthHz, rate_hz);
    locked_ = resonator(kLockedWidthHz, rate_hz);
    cos_max_ = std::cos(kTwoPi * kLowestHz / rate_hz);
    cos_min_ = -cos_max_;
    cos_start_ = std::clamp(std::cos(kTwoPi * 1000.0 / rate_hz), cos_min_, cos_max_);
    average_k_ = 1.0 - std::exp(-tick_s / kAverageS);
    locked_k_ = 1.0 - std::exp(-tick_s / kLockedAverageS);
    slow_k_ = 1.0 - std::exp(-tick_s / kLevelS);
    hold_ticks_ = static_cast<std::size_t>(std::ceil(kHoldS / tick_s));
    fade_in_step_ = static_cast<float>(tick_s / kFadeInS);
    fade_out_step_ = static_cast<float>(tick_s / kFadeOutS);
    reset();
}

void AutoNotch::reset() {
    s1_ = s2_ = 0.0f;
    fit_num_ = fit_den_ = in_power_ = residual_power_ = slow_power_ = 0.0;
    pending_ = {};
    pending_count_ = 0;
    steady_ticks_ = 0;
    present_ = engaged_ = false;
    resonator_ = searching_;
    depth_ = 0.0f;
    notch_.reset();
    retune(cos_start_);
}

bool AutoNotch::finite() const {
    return std::isfinite(s1_) && std::isfinite(s2_) && std::isfinite(fit_num_) && std::isfinite(fit_den_) &&
           std::isfinite(in_power_) && std::isfinite(residual_power_) && std::isfinite(slow_power_) && notch_.finite();
}

std::size_t AutoNotch::process(const float* in, std::size_t n, float* out) {
    std::size_t done = 0;
    while (done < n) {
        const std::size_t chunk = std::min(n - done, kTick - pending_count_);
        run(in + done, chunk, out + done);
        done += chunk;
        pending_count_ += chunk;
        if (pending_count_ == kTick) {
            update();
            pending_ = {};
            pending_count_ = 0;
        }
    }
    return n;
}

// The per-sample work: tracker resonator and its wide notch, the sums of the
// fit and of the two powers, and the output notch blended in by the depth.
void AutoNotch::run(const float* in, std::size_t n, float* out) {
    float s1 = s1_, s2 = s2_;
    const float g = resonator_.gain, rho_c2 = rho_c2_, rho2 = resonator_.rho2, c2 = c2_, depth = depth_;
    Sums sums = pending_;
    Notch notch = notch_;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = in[i];
        const float gx = g * x;
        const float s0 = gx - rho_c2 * s1 - rho2 * s2;
        const float residual = s0 + c2 * s1 + s2;
        sums.fit_num += s1 * (s0 + s2);
        sums.fit_den += s1 * s1;
        sums.in_power += x * x;
        sums.residual_power += residual * residual;
        s2 = s1;
        s1 = s0;
        out[i] = x + depth * (notch.step(x) - x);
    }
    s1_ = s1;
    s2_ = s2;
    pending_ = sums;
    notch_ = notch;
}

void AutoNotch::update() {
    const double k = average_k_, fit_k = present_ ? locked_k_ : average_k_;
    fit_num_ += fit_k * (pending_.fit_num - fit_num_);
    fit_den_ += fit_k * (2.0 * pending_.fit_den - fit_den_);
    in_power_ += k * (pending_.in_power - in_power_);
    // The residual carries the resonator's gain, which changes with its width.
    const double residual_power = pending_.residual_power / (static_cast<double>(resonator_.gain) * resonator_.gain);
    residual_power_ += k * (residual_power - residual_power_);
    slow_power_ += slow_k_ * (pending_.in_power - slow_power_);
    decide();
    resonator_ = present_ ? locked_ : searching_;
    if (fit_den_ > 0.0) retune(std::clamp(fit_num_ / fit_den_, cos_min_, cos_max_));
    depth_ = engaged_ ? std::min(1.0f, depth_ + fade_in_step_) : std::max(0.0f, depth_ - fade_out_step_);
}

void AutoNotch::retune(double cos_w) {
    cos_w_ = cos_w;
    c2_ = static_cast<float>(-2.0 * cos_w);
    rho_c2_ = resonator_.rho * c2_;
    notch_.set_cosine(cos_w);
}

// A line is present while the wide notch removes most of the power and the
// level holds (after a burst both powers decay together, and their ratio alone
// would keep the line alive through a gap); it counts as steady while its
// frequency stays near where it was first seen.
void AutoNotch::decide() {
    const double ratio = in_power_ > 0.0 ? residual_power_ / in_power_ : 1.0;
    const bool level_holds = in_power_ > kEndedRatio * slow_power_;
    present_ = level_holds && (present_ ? ratio < kAbsentRatio : ratio < kPresentRatio);
    if (!present_) {
        steady_ticks_ = 0;
        engaged_ = false;
        return;
    }
    if (engaged_) return;
    if (steady_ticks_ == 0 || std::fabs(cos_w_ - anchor_cos_) > steady_cos_tolerance_) {
        anchor_cos_ = cos_w_;
        const double sin_w = std::sqrt(std::max(0.0, 1.0 - cos_w_ * cos_w_));
        steady_cos_tolerance_ = sin_w * kTwoPi * kSteadyHz / rate_hz_;
        steady_ticks_ = 1;
        return;
    }
    engaged_ = ++steady_ticks_ >= hold_ticks_;
}

}  // namespace tidelark::blocks
