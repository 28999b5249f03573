#include "blocks/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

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

// The oscillator is rebuilt from the exact phase every kRun samples; within a
// run, groups of kGroup samples share one phasor advanced by a fixed rotation,
// and a table of the kGroup rotations inside a group makes the per-sample
// products independent of each other, so they run on whole vectors.
void Mixer::process(std::span<const Sample> in, std::span<Sample> out) {
    const std::size_t n = in.size();
    if (dphi_ == 0.0f) {
        if (out.data() != in.data()) std::copy(in.begin(), in.end(), out.begin());
        return;
    }
    const double step = dphi_;
    float rot_re[kGroup];
    float rot_im[kGroup];
    for (std::size_t k = 0; k < kGroup; ++k) {
        rot_re[k] = static_cast<float>(std::cos(step * static_cast<double>(k)));
        rot_im[k] = static_cast<float>(-std::sin(step * static_cast<double>(k)));
    }
    const float group_re = static_cast<float>(std::cos(step * kGroup));
    const float group_im = static_cast<float>(-std::sin(step * kGroup));
    const double start = phi_;
    float ph_re[kRun];
    float ph_im[kRun];
    for (std::size_t run = 0; run < n; run += kRun) {
        const std::size_t len = std::min(kRun, n - run);
        const double phi = std::remainder(start + step * static_cast<double>(run), 2.0 * std::numbers::pi);
        float base_re = static_cast<float>(std::cos(phi));
        float base_im = static_cast<float>(-std::sin(phi));
        for (std::size_t g = 0; g < len; g += kGroup) {
            for (std::size_t k = 0; k < kGroup; ++k) {
                ph_re[g + k] = base_re * rot_re[k] - base_im * rot_im[k];
                ph_im[g + k] = base_re * rot_im[k] + base_im * rot_re[k];
            }
            const float next = base_re * group_re - base_im * group_im;
            base_im = base_re * group_im + base_im * group_re;
            base_re = next;
        }
        const Sample* x = in.data() + run;
        Sample* y = out.data() + run;
        for (std::size_t i = 0; i < len; ++i) {
            const float re = x[i].real();
            const float im = x[i].imag();
            y[i] = Sample(re * ph_re[i] - im * ph_im[i], re * ph_im[i] + im * ph_re[i]);
        }
    }
    float end = static_cast<float>(std::remainder(start + step * static_cast<double>(n), 2.0 * std::numbers::pi));
    if (end > kPi) end -= kTwoPi;
    if (end < -kPi) end += kTwoPi;
    phi_ = end;
}

}  // namespace tidelark::blocks
