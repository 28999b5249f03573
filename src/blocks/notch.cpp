/*
 * Designs and runs a notch whose k1 can change while audio flows. Frequency changes all go through
 * set_cosine, which either overwrites k1 and keeps the memories, starts a fade to an empty
 * lattice, or parks the target in pending_k1_ until fading_step finishes the running fade.
 */
#include "blocks/notch.hpp"

#include <algorithm>
#include <numbers>

namespace tidelark::blocks {

Notch::Notch(double notch_hz, double rate_hz, double width_hz) : rate_hz_(rate_hz), width_hz_(width_hz) {
    const double t = std::tan(std::numbers::pi * width_hz / rate_hz);
    k2_ = static_cast<float>((1.0 - t) / (1.0 + t));
    fade_samples_ = std::max(1u, static_cast<unsigned>(std::lround(kFadeS * rate_hz)));
    fade_step_ = 1.0f / static_cast<float>(fade_samples_);
    current_.k1 = static_cast<float>(-std::cos(2.0 * std::numbers::pi * notch_hz / rate_hz));
}

void Notch::set_frequency(double hz) { set_cosine(std::cos(2.0 * std::numbers::pi * hz / rate_hz_)); }

// |d cos w| = sin w |dw|: a move is small when it is within kStepHz.
bool Notch::small_move(float from_k1, float to_k1) const {
    const double sin_w = std::sqrt(std::max(0.0, 1.0 - static_cast<double>(from_k1) * from_k1));
    // At 48 kHz and 1 kHz, sin w is 0.1305 and 10 Hz is 0.00131 rad, so k1 may move by 1.7e-4. The
    // 1e-3 floor keeps the limit above zero near DC and half the rate.
    const double limit = std::max(sin_w, 1e-3) * 2.0 * std::numbers::pi * kStepHz / rate_hz_;
    return std::fabs(static_cast<double>(to_k1) - from_k1) <= limit;
}

void Notch::set_cosine(double cos_w0) {
    const float k1 = static_cast<float>(-cos_w0);
    // During a fade current_ is already the incoming lattice, so a small move retunes that one and
    // cancels a parked target.
    if (small_move(current_.k1, k1)) {
        current_.k1 = k1;
        pending_ = false;
    } else if (fade_left_ != 0) {
        pending_ = true;
        pending_k1_ = k1;
    } else {
        start_fade(k1);
    }
}

void Notch::start_fade(float k1) {
    previous_ = current_;
    current_ = Lattice{k1, 0.0f, 0.0f};
    fade_left_ = fade_samples_;
}

float Notch::fading_step(float x) {
    // The weight runs from (N - 1)/N down to 0, so the last fade sample is purely the new lattice
    // and previous_ can be dropped without a jump.
    const float weight = static_cast<float>(--fade_left_) * fade_step_;
    const float old = previous_.step(x, k2_);
    const float out = current_.step(x, k2_);
    if (fade_left_ == 0) {
        previous_ = Lattice{};
        if (pending_) {
            pending_ = false;
            start_fade(pending_k1_);
        }
    }
    return out + weight * (old - out);
}

double Notch::frequency() const {
    const float k1 = pending_ ? pending_k1_ : current_.k1;
    return std::acos(-static_cast<double>(k1)) * rate_hz_ / (2.0 * std::numbers::pi);
}

void Notch::reset() {
    // Without this a target still waiting for the fade's end would be lost.
    if (pending_) current_.k1 = pending_k1_;
    current_.t1 = current_.t2 = 0.0f;
    previous_ = Lattice{};
    fade_left_ = 0;
    pending_ = false;
}

std::size_t Notch::process(const float* in, std::size_t n, float* out) {
    // A local copy keeps the memories in registers: `out` may alias them as far
    // as the compiler knows.
    Notch local = *this;
    for (std::size_t i = 0; i < n; ++i) out[i] = local.step(in[i]);
    *this = local;
    return n;
}

}  // namespace tidelark::blocks
