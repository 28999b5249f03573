#include "blocks/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "blocks/cpu.hpp"

namespace tidelark::blocks {

namespace {
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr std::size_t kGroup = 8;
constexpr std::size_t kRun = 1024;  // samples between restarts from the exact phase
}  // namespace

void Mixer::set_offset(double offset_hz) {
    offset_hz_ = std::isfinite(offset_hz) ? offset_hz : 0.0;
    dphi_ = static_cast<float>(offset_hz_) * kTwoPi / fs_;
}

void Mixer::set_sample_rate(float fs) {
    fs_ = fs;
    set_offset(offset_hz_);
}

namespace {

struct Rotation {
    float re[kGroup];
    float im[kGroup];
    float group_re;
    float group_im;
};

// One run of at most kRun samples from the phasor `base`: the phasors of the
// run first, then the products, each loop free of carried dependencies but
// the one multiplication per group.
[[gnu::always_inline]] inline void mix_run(const float* x, float* y, std::size_t len, float base_re, float base_im,
                                           const Rotation& r) {
    float ph_re[kRun];
    float ph_im[kRun];
    for (std::size_t g = 0; g < len; g += kGroup) {
        for (std::size_t k = 0; k < kGroup; ++k) {
            ph_re[g + k] = base_re * r.re[k] - base_im * r.im[k];
            ph_im[g + k] = base_re * r.im[k] + base_im * r.re[k];
        }
        const float next = base_re * r.group_re - base_im * r.group_im;
        base_im = base_re * r.group_im + base_im * r.group_re;
        base_re = next;
    }
    for (std::size_t i = 0; i < len; ++i) {
        const float re = x[2 * i];
        const float im = x[2 * i + 1];
        y[2 * i] = re * ph_re[i] - im * ph_im[i];
        y[2 * i + 1] = re * ph_im[i] + im * ph_re[i];
    }
}

void mix_base(const float* x, float* y, std::size_t len, float br, float bi, const Rotation& r) {
    mix_run(x, y, len, br, bi, r);
}

[[gnu::target("avx2,fma")]] void mix_avx2(const float* x, float* y, std::size_t len, float br, float bi,
                                          const Rotation& r) {
    mix_run(x, y, len, br, bi, r);
}

}  // namespace

// The oscillator is rebuilt from the exact phase every kRun samples; within a
// run, groups of kGroup samples share one phasor advanced by a fixed rotation,
// and a table of the kGroup rotations inside a group makes the per-sample
// products independent of each other, so they run on whole vectors.
std::size_t Mixer::process(const Sample* in, std::size_t n, Sample* out) {
    if (dphi_ == 0.0f) {
        if (out != in) std::copy(in, in + n, out);
        return n;
    }
    static const auto mix = pick_kernel(mix_base, mix_avx2);
    const double step = dphi_;
    Rotation r;
    for (std::size_t k = 0; k < kGroup; ++k) {
        r.re[k] = static_cast<float>(std::cos(step * static_cast<double>(k)));
        r.im[k] = static_cast<float>(-std::sin(step * static_cast<double>(k)));
    }
    r.group_re = static_cast<float>(std::cos(step * kGroup));
    r.group_im = static_cast<float>(-std::sin(step * kGroup));
    const double start = phi_;
    const float* x = reinterpret_cast<const float*>(in);
    float* y = reinterpret_cast<float*>(out);
    for (std::size_t run = 0; run < n; run += kRun) {
        const std::size_t len = std::min(kRun, n - run);
        const double phi = std::remainder(start + step * static_cast<double>(run), 2.0 * std::numbers::pi);
        mix(x + 2 * run, y + 2 * run, len, static_cast<float>(std::cos(phi)), static_cast<float>(-std::sin(phi)), r);
    }
    float end = static_cast<float>(std::remainder(start + step * static_cast<double>(n), 2.0 * std::numbers::pi));
    if (end > kPi) end -= kTwoPi;
    if (end < -kPi) end += kTwoPi;
    phi_ = end;
    return n;
}

}  // namespace tidelark::blocks
