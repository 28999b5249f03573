/*
 * Scales samples by a gain tied to a held peak power: gain_ squared times level2_ stays at
 * kReference squared, apart from rounding, through attack, decay and resets. Both process_in_place
 * overloads share one loop, which carries gain, level and remaining hang across calls, so the
 * split into blocks does not matter.
 */
#include "blocks/agc.hpp"

#include <algorithm>

namespace tidelark::blocks {

Agc::Timing Agc::timing(AgcSpeed speed) {
    switch (speed) {
        case AgcSpeed::Fast: return {0.1, 30.0};
        case AgcSpeed::Medium: return {0.4, 20.0};
        case AgcSpeed::Slow: return {1.0, 10.0};
        case AgcSpeed::Off: break;
    }
    return {0.0, 0.0};
}

Agc::Agc(AgcSpeed speed, double rate_hz)
    : speed_(speed),
      rate_hz_(rate_hz),
      max_gain_(std::pow(10.0, kMaxGainDb / 20.0)),
      floor2_(kReference * kReference / (max_gain_ * max_gain_)),
      renew2_(std::pow(10.0, -kHangRenewDb / 10.0)) {
    set_timing();
    reset();
}

void Agc::set_timing() {
    const Timing t = timing(speed_);
    hang_samples_ = static_cast<std::uint32_t>(std::lround(t.hang_s * rate_hz_));
    // Per-sample factor that compounds to the decay rate over one second: 30 dB/s at 48000 Hz
    // gives 10^(30/960000), about 1.000072.
    rise_ = std::pow(10.0, t.decay_db_per_s / (20.0 * rate_hz_));
    fall2_ = 1.0 / (rise_ * rise_);
}

void Agc::set_speed(AgcSpeed speed) {
    if (speed == speed_) return;
    const bool from_off = speed_ == AgcSpeed::Off;
    speed_ = speed;
    set_timing();
    // A shorter hang takes effect at once instead of after the old one runs out.
    hang_left_ = std::min(hang_left_, hang_samples_);
    if (speed_ == AgcSpeed::Off || from_off) {
        gain_ = 1.0;
        level2_ = kReference * kReference;
        hang_left_ = 0;
    }
}

void Agc::reset() {
    gain_ = speed_ == AgcSpeed::Off ? 1.0 : max_gain_;
    // At the maximum gain of 10^4 this is 0.25/10^8 = 2.5e-9, so the first magnitude above 5e-5
    // sets the gain.
    level2_ = kReference * kReference / (gain_ * gain_);
    hang_left_ = 0;
}

namespace {

float magnitude2(std::complex<float> x) { return x.real() * x.real() + x.imag() * x.imag(); }
float magnitude2(float x) { return x * x; }

}  // namespace

std::size_t Agc::process_in_place(std::complex<float>* x, std::size_t n) { return scale(x, n); }
std::size_t Agc::process_in_place(float* x, std::size_t n) { return scale(x, n); }

template <class Sample>
std::size_t Agc::scale(Sample* x, std::size_t n) {
    if (speed_ == AgcSpeed::Off) return n;
    double gain = gain_;
    double level2 = level2_;
    std::uint32_t hang = hang_left_;
    for (std::size_t i = 0; i < n; ++i) {
        const double m2 = static_cast<double>(magnitude2(x[i]));
        if (m2 > level2) {
            level2 = m2;
            gain = kReference / std::sqrt(m2);
            hang = hang_samples_;
        } else if (hang > 0) {
            // renew2_ is about 0.794, so a sample above 79% of the held power restarts the hang.
            hang = m2 > level2 * renew2_ ? hang_samples_ : hang - 1;
        } else if (level2 > floor2_) {
            // Level and gain are clamped at matching limits, which keeps them paired when the
            // decay ends.
            level2 = std::max(level2 * fall2_, floor2_);
            gain = std::min(gain * rise_, max_gain_);
        }
        x[i] *= static_cast<float>(gain);
    }
    gain_ = gain;
    level2_ = level2;
    hang_left_ = hang;
    return n;
}

}  // namespace tidelark::blocks
