/*
 * Shifts the wanted tone to 0 Hz, sums blocks of factor_ inputs and hands each finished block to
 * decimated, which low-passes it and compares it with two earlier outputs. The smoothed products
 * carry the tone's power in their magnitude and its frequency error in their angle, and decide
 * turns them into present_. A partly filled block stays in acc_ and count_ between calls, so input
 * may be split at any point.
 */
#include "blocks/ctcss_detector.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tidelark::blocks {

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;

std::size_t at_least_one(double x) { return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(x))); }

}  // namespace

CtcssDetector::Cd CtcssDetector::Biquad::step(Cd x) {
    const Cd y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
}

// Members initialise in declaration order, so factor_ must stay declared before rate_, and rate_
// before the lags, smooth_ and open_hold_. At 48 kHz factor_ is 120 and rate_ 400, giving lags of
// 24 and 6 samples and a hold of 24. Lags stop at kHistory - 1, because a lag of kHistory would
// land on the newest entry.
CtcssDetector::CtcssDetector(double tone_hz, double rate_hz)
    : step_(kTau * tone_hz / rate_hz),
      factor_(at_least_one(rate_hz / kDecimatedHz)),
      rot_step_(std::polar(1.0f, static_cast<float>(-step_))),
      rate_(rate_hz / static_cast<double>(factor_)),
      fine_lag_(std::min(kHistory - 1, at_least_one(kFineLagS * rate_))),
      coarse_lag_(std::min(kHistory - 1, at_least_one(kCoarseLagS * rate_))),
      smooth_(1.0 - std::exp(-1.0 / (kSmoothS * rate_))),
      open_hold_(at_least_one(kOpenHoldS * rate_)) {
    const double w0 = kTau * kLowPassHz / rate_;
    const double cw = std::cos(w0);
    for (std::size_t k = 0; k < lowpass_.size(); ++k) {
        // The two sections need different Qs, about 0.54 and 1.31, to make one fourth-order
        // Butterworth response together.
        const double q = 1.0 / (2.0 * std::cos(std::numbers::pi * (2.0 * static_cast<double>(k) + 1.0) / 8.0));
        const double alpha = std::sin(w0) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        Biquad& b = lowpass_[k];
        b.b0 = (1.0 - cw) / 2.0 / a0;
        b.b1 = (1.0 - cw) / a0;
        b.b2 = b.b0;
        b.a1 = -2.0 * cw / a0;
        b.a2 = (1.0 - alpha) / a0;
    }
}

void CtcssDetector::reset() {
    phase_ = 0.0;
    rot_ = {1.0f, 0.0f};
    acc_ = {};
    count_ = 0;
    for (Biquad& b : lowpass_) b.s1 = b.s2 = {};
    history_.fill({});
    head_ = 0;
    fine_ = coarse_ = {};
    band_ = 0.0;
    present_ = false;
    inside_run_ = 0;
}

// history_ needs no check: a value stored there enters fine_ in the same call.
bool CtcssDetector::finite() const {
    const auto finite_c = [](auto z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); };
    return finite_c(acc_) && finite_c(fine_) && finite_c(coarse_) && std::isfinite(band_) &&
           std::all_of(lowpass_.begin(), lowpass_.end(),
                       [&](const Biquad& b) { return finite_c(b.s1) && finite_c(b.s2); });
}

std::size_t CtcssDetector::process(const float* in, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // count_ is below factor_ here, so run is at least 1 and the loop advances.
        const std::size_t run = std::min(n - i, factor_ - count_);
        // Written out: complex<float>'s operator* checks for infinities.
        float re = rot_.real(), im = rot_.imag();
        float acc_re = acc_.real(), acc_im = acc_.imag();
        const float c = rot_step_.real(), s = rot_step_.imag();
        for (std::size_t k = 0; k < run; ++k) {
            acc_re += in[i + k] * re;
            acc_im += in[i + k] * im;
            const float next_re = re * c - im * s;
            im = re * s + im * c;
            re = next_re;
        }
        rot_ = {re, im};
        acc_ = {acc_re, acc_im};
        count_ += run;
        i += run;
        if (count_ == factor_) {
            // Mixing by exp(-j w t) halves a real tone's amplitude: the 2
            // brings it back.
            decimated(Cd(acc_) * (2.0 / static_cast<double>(factor_)));
            acc_ = {};
            count_ = 0;
            // The mixer's phase restarts exactly, so float rounding never adds up.
            phase_ = std::remainder(phase_ + step_ * static_cast<double>(factor_), kTau);
            rot_ = std::polar(1.0f, static_cast<float>(-phase_));
        }
    }
    return n;
}

void CtcssDetector::decimated(Cd z) {
    // Measured before the low-pass but with the same smoothing as fine_, so their ratio compares
    // powers over similar times.
    band_ += smooth_ * (std::norm(z) - band_);
    for (Biquad& b : lowpass_) z = b.step(z);
    head_ = (head_ + 1) % kHistory;
    history_[head_] = z;
    // Adding kHistory first keeps the unsigned index from going below zero.
    const Cd fine = z * std::conj(history_[(head_ + kHistory - fine_lag_) % kHistory]);
    const Cd coarse = z * std::conj(history_[(head_ + kHistory - coarse_lag_) % kHistory]);
    fine_ += smooth_ * (fine - fine_);
    coarse_ += smooth_ * (coarse - coarse_);
    decide();
}

// The product of two samples of amplitude A has magnitude A squared, hence the root.
double CtcssDetector::level() const { return std::sqrt(std::abs(fine_)); }

// Positive when the tone lies above the wanted one. With a lag of 24 at 400 Hz the angle wraps
// beyond 8.3 Hz either way.
double CtcssDetector::offset_hz() const {
    return std::arg(fine_) * rate_ / (kTau * static_cast<double>(fine_lag_));
}

void CtcssDetector::decide() {
    const double level2 = std::abs(fine_);
    // The tone must also stand out of what the averaging passed (some
    // hundred hertz about it): hiss from an FM discriminator without a carrier
    // is strong enough in a few hertz to pass the level limits.
    const double share = level2 / std::max(band_, 1e-30);
    const double offset = std::fabs(offset_hz());
    // A tone 16.7 Hz off turns once in 24 samples, so the fine offset reads about 0; over 6
    // samples it turns a quarter and reads 16.7, which fails the limit.
    const double coarse = std::fabs(std::arg(coarse_) * rate_ / (kTau * static_cast<double>(coarse_lag_)));
    if (!present_) {
        const bool inside = level2 >= kOpenLevel * kOpenLevel && share >= kOpenShare && offset <= kOpenOffsetHz &&
                            coarse <= kCoarseOffsetHz;
        // A tone that has just begun (or a neighbour's, through the low-pass's
        // start) turns slower than it will: only a steady reading opens.
        inside_run_ = inside ? inside_run_ + 1 : 0;
        present_ = inside_run_ >= open_hold_;
    } else {
        // An amplitude of 0.016 keeps an open detector open but cannot open a closed one, which
        // stops chatter near the threshold.
        present_ = level2 >= kCloseLevel * kCloseLevel && share >= kCloseShare && offset <= kCloseOffsetHz &&
                   coarse <= kCoarseOffsetHz;
        inside_run_ = 0;
    }
}

}  // namespace tidelark::blocks
