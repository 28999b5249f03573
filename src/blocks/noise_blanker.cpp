#include "blocks/noise_blanker.hpp"

#include <algorithm>
#include <cstring>

#include "blocks/cpu.hpp"

namespace tidelark::blocks {

namespace {

std::size_t samples(double seconds, double rate_hz) {
    return static_cast<std::size_t>(std::lround(seconds * rate_hz));
}

// Keeps the mean clear of denormals after long silence.
constexpr float kMeanFloor = 1e-30f;

// Vector types stay inside these functions: only pointers and scalars cross a
// call, so no vector calling convention is ever involved.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));
typedef int I4 __attribute__((vector_size(16)));
typedef int I8 __attribute__((vector_size(32)));

// What a vector pass over a stretch finds: its largest power, and the
// weighted sums of the powers and of the values.
struct Scan {
    float peak = 0.0f;
    float power = 0.0f;
    float fill_re = 0.0f;
    float fill_im = 0.0f;
};

template <class V, class I>
[[gnu::always_inline]] inline Scan scan_lanes(const float* x, const float* power_w, const float* fill_w,
                                              std::size_t floats) {
    constexpr std::size_t Lanes = sizeof(V) / sizeof(float);
    I swap_pairs;  // (re, im) -> (im, re), so re^2 + im^2 lands in both lanes
    for (std::size_t l = 0; l < Lanes; ++l) swap_pairs[l] = static_cast<int>(l ^ 1u);
    V peak{}, power{}, fill{};
    for (std::size_t i = 0; i < floats; i += Lanes) {
        V a, pw, fw;
        std::memcpy(&a, x + i, sizeof a);
        std::memcpy(&pw, power_w + i, sizeof pw);
        std::memcpy(&fw, fill_w + i, sizeof fw);
        const V squares = a * a;
        const V p = squares + __builtin_shuffle(squares, swap_pairs);
        peak = p > peak ? p : peak;  // a NaN leaves it, but not the sums
        power += pw * squares;
        fill += fw * a;
    }
    Scan s;
    for (std::size_t l = 0; l < Lanes; l += 2) {
        s.peak = std::max({s.peak, peak[l], peak[l + 1]});
        s.power += power[l] + power[l + 1];
        s.fill_re += fill[l];
        s.fill_im += fill[l + 1];
    }
    return s;
}

Scan scan_base(const float* x, const float* power_w, const float* fill_w, std::size_t floats) {
    return scan_lanes<V4, I4>(x, power_w, fill_w, floats);
}

[[gnu::target("avx2,fma")]] Scan scan_avx2(const float* x, const float* power_w, const float* fill_w,
                                           std::size_t floats) {
    return scan_lanes<V8, I8>(x, power_w, fill_w, floats);
}

bool finite_sample(std::complex<float> x) { return std::isfinite(x.real()) && std::isfinite(x.imag()); }

// Weights of the samples of a stretch in a one-pole's value at its end, each
// twice (re, im): k (1 - k)^(kScan - 1 - i) for sample i.
std::vector<float> stretch_weights(float k) {
    std::vector<float> w(2 * NoiseBlanker::kScan);
    for (std::size_t i = 0; i < NoiseBlanker::kScan; ++i) {
        const double age = static_cast<double>(NoiseBlanker::kScan - 1 - i);
        w[2 * i] = w[2 * i + 1] = static_cast<float>(k * std::pow(1.0 - static_cast<double>(k), age));
    }
    return w;
}

}  // namespace

NoiseBlanker::NoiseBlanker(double rate_hz, double threshold_db)
    : ratio_(static_cast<float>(std::pow(10.0, threshold_db / 10.0))),
      tail_ratio_(std::min(ratio_, static_cast<float>(std::pow(10.0, kTailThresholdDb / 10.0)))),
      alpha_(static_cast<float>(1.0 - std::exp(-1.0 / (kMeanTauS * rate_hz)))),
      beta_(static_cast<float>(1.0 - std::exp(-1.0 / (kFillTauS * rate_hz)))),
      post_(samples(kPostGuardS, rate_hz)),
      longest_(std::max<std::size_t>(1, samples(kLongestImpulseS, rate_hz))),
      delay_(std::max<std::size_t>(1, samples(kPreGuardS, rate_hz))),
      spare_(delay_.size()),
      power_weights_(stretch_weights(alpha_)),
      fill_weights_(stretch_weights(beta_)),
      power_decay_(static_cast<float>(std::pow(1.0 - static_cast<double>(alpha_), static_cast<double>(kScan)))),
      fill_decay_(static_cast<float>(std::pow(1.0 - static_cast<double>(beta_), static_cast<double>(kScan)))) {}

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

std::size_t NoiseBlanker::process(const Sample* in, std::size_t n, Sample* out) {
    if (mean_ == 0.0f && n > 0) mean_ = std::max(finite_sample(in[0]) ? std::norm(in[0]) : 0.0f, kMeanFloor);
    // The copy of a quiet stretch moves it by the delay, so it needs more
    // samples than the delay line holds.
    const bool can_pass = delay_.size() < kScan;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t left = n - i;
        if (can_pass && left >= kScan && blank_left_ == 0 && pass_quiet(in + i, out + i)) {
            i += kScan;
        } else {
            i += step(in + i, std::min(left, kScan), out + i);
        }
    }
    return n;
}

bool NoiseBlanker::pass_quiet(const Sample* in, Sample* out) {
    static const auto scan = pick_kernel(scan_base, scan_avx2);
    const Scan s = scan(reinterpret_cast<const float*>(in), power_weights_.data(), fill_weights_.data(), 2 * kScan);
    // The mean falls by at most (1 - alpha) a sample: against its lowest
    // value in the stretch, no sample here would have been hot.
    const bool quiet = s.peak <= ratio_ * mean_ * power_decay_ && std::isfinite(s.power) &&
                       std::isfinite(s.fill_re) && std::isfinite(s.fill_im);
    if (!quiet) return false;
    run_ = 0;
    run_sum_ = 0.0f;
    mean_ = std::max(power_decay_ * mean_ + s.power, kMeanFloor);
    fill_ = fill_decay_ * fill_ + Sample{s.fill_re, s.fill_im};
    // Out: the delay line (oldest first), then the stretch less its last
    // samples, which become the delay line. `out` may be `in`.
    if (head_ != 0) {
        std::rotate(delay_.begin(), delay_.begin() + static_cast<std::ptrdiff_t>(head_), delay_.end());
        head_ = 0;
    }
    const std::size_t d = delay_.size();
    std::copy(in + kScan - d, in + kScan, spare_.begin());
    std::memmove(static_cast<void*>(out + d), in, (kScan - d) * sizeof(Sample));
    std::copy(delay_.begin(), delay_.end(), out);
    std::swap(delay_, spare_);
    return true;
}

std::size_t NoiseBlanker::step(const Sample* in, std::size_t n, Sample* out) {
    const std::size_t guard_total = delay_.size() + post_ + 1;
    float fill_re = fill_.real(), fill_im = fill_.imag();
    const float beta = beta_;
    for (std::size_t i = 0; i < n; ++i) {
        const Sample x = finite_sample(in[i]) ? in[i] : Sample{};
        const float p = x.real() * x.real() + x.imag() * x.imag();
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
            fill_re += beta * (x.real() - fill_re);
            fill_im += beta * (x.imag() - fill_im);
        }
        Sample y = delay_[head_];
        delay_[head_] = x;
        head_ = head_ + 1 == delay_.size() ? 0 : head_ + 1;
        if (blank_left_ > 0) {
            y = Sample{fill_re, fill_im};
            --blank_left_;
            ++blanked_;
        }
        out[i] = y;
    }
    fill_ = {fill_re, fill_im};
    return n;
}

}  // namespace tidelark::blocks
