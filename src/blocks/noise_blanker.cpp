#include "blocks/noise_blanker.hpp"

#include <algorithm>

namespace tidelark::blocks {

namespace {

std::size_t samples(double seconds, double rate_hz) {
    return static_cast<std::size_t>(std::lround(seconds * rate_hz));
}

// Keeps the mean clear of denormals after long silence.
constexpr float kMeanFloor = 1e-30f;

}  // namespace

NoiseBlanker::NoiseBlanker(double rate_hz, double threshold_db)
    : ratio_(static_cast<float>(std::pow(10.0, threshold_db / 10.0))),
      tail_ratio_(std::min(ratio_, static_cast<float>(std::pow(10.0, kTailThresholdDb / 10.0)))),
      alpha_(static_cast<float>(1.0 - std::exp(-1.0 / (kMeanTauS * rate_hz)))),
      beta_(static_cast<float>(1.0 - std::exp(-1.0 / (kFillTauS * rate_hz)))),
      post_(samples(kPostGuardS, rate_hz)),
      longest_(std::max<std::size_t>(1, samples(kLongestImpulseS, rate_hz))),
      delay_(std::max<std::size_t>(1, samples(kPreGuardS, rate_hz))) {}

void NoiseBlanker::reset() {
    std::fill(delay_.begin(), delay_.end(), Sample{});
    head_ = 0;
    mean_ = 0.0f;
    fill_ = {};
    run_sum_ = 0.0f;
    run_ = 0;
    blank_left_ = 0;
    blanked_ = 0;
}

// A blanked stretch too long for an impulse: the level has risen. What is
// still in the delay line belongs to the new level and passes.
void NoiseBlanker::rise_to_run_level() {
    mean_ = std::max(run_sum_ / static_cast<float>(run_), kMeanFloor);
    run_ = 0;
    run_sum_ = 0.0f;
    blank_left_ = 0;
}

std::size_t NoiseBlanker::process_in_place(Sample* x, std::size_t n) {
    const std::size_t guard_total = delay_.size() + post_ + 1;
    if (mean_ == 0.0f && n > 0) mean_ = std::max(std::norm(x[0]), kMeanFloor);
    float fill_re = fill_.real(), fill_im = fill_.imag();
    const float beta = beta_;
    for (std::size_t i = 0; i < n; ++i) {
        const Sample in = x[i];
        const float p = in.real() * in.real() + in.imag() * in.imag();
        // Once blanking, the impulse's tail is followed down to a lower level.
        const bool hot = p > (blank_left_ > 0 ? tail_ratio_ : ratio_) * mean_;
        if (hot || blank_left_ > 0) {
            // Inside a blanked stretch: its length decides impulse or level.
            run_sum_ += p;
            if (hot) blank_left_ = guard_total;
            if (++run_ > longest_) rise_to_run_level();
        } else {
            run_ = 0;
            run_sum_ = 0.0f;
            mean_ = std::max(mean_ + alpha_ * (p - mean_), kMeanFloor);
            fill_re += beta * (in.real() - fill_re);
            fill_im += beta * (in.imag() - fill_im);
        }
        Sample out = delay_[head_];
        delay_[head_] = in;
        head_ = head_ + 1 == delay_.size() ? 0 : head_ + 1;
        if (blank_left_ > 0) {
            out = Sample{fill_re, fill_im};
            --blank_left_;
            ++blanked_;
        }
        x[i] = out;
    }
    fill_ = {fill_re, fill_im};
    return n;
}

}  // namespace tidelark::blocks
