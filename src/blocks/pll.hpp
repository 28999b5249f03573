#pragma once
// Pilot PLL: locks a unit phasor e^(j*phi) to a tone A*sin(phi_p) near a
// nominal frequency, and measures the tone for a presence decision.
//
// The input first passes two band-passes at the nominal frequency (zero phase
// there), so that the programme beside the pilot barely reaches the phase
// detector. The detector's quadrature product, divided by the smoothed tone
// amplitude, is sin(phase error) whatever the tone's level; a second-order
// loop (proportional and integral paths) steers the oscillator, whose phasor is
// advanced by complex rotation and kept at unit length, so no sine is computed
// per sample. Each fixed window of time yields the tone's coherent amplitude
// and the share of the band's power that the locked tone holds.

#include <algorithm>
#include <complex>
#include <cstddef>

#include "blocks/band_pass.hpp"

namespace tidelark::blocks {

struct PilotWindow {
    float amplitude = 0.0f;  // coherent amplitude of the tone (peak)
    float purity = 0.0f;     // its power over the whole band-passed power, 0..1
};

class PilotPll {
public:
    PilotPll() : PilotPll(19000.0, 250000.0) {}
    PilotPll(double nominal_hz, double rate_hz, double loop_hz = 20.0, double window_s = 0.010);

    void reset();
    // False once an overflow upstream has left a non-finite memory.
    bool finite() const;

    // Where a run's outputs go, one of each per input sample; either may be null.
    struct Outputs {
        float* ref2 = nullptr;                  // sin(2*phi): the doubled-frequency reference, phase-locked
        std::complex<float>* phasor = nullptr;  // the oscillator's phasor e^(j*phi)
    };

    // Runs n samples, writing their outputs; calls on_window(PilotWindow) at
    // each window's end. Returns n.
    template <class OnWindow>
    std::size_t process(const float* in, std::size_t n, Outputs out, OnWindow&& on_window);

    // The phasor for the next sample.
    std::complex<float> phasor() const { return {c_, s_}; }
    float amplitude() const { return amp_; }
    // Frequency offset of the oscillator from nominal, in Hz.
    double offset_hz() const;

private:
    void close_window(PilotWindow& w);

    // The loop is updated once per group of samples: far more often than its
    // bandwidth needs, and it leaves the samples of a group independent.
    static constexpr std::size_t kGroup = 16;

    BandPass bp1_, bp2_;
    float turn_re_[kGroup + 1] = {};  // e^(j k w0)
    float turn_im_[kGroup + 1] = {};
    float kp_ = 0.0f, ki_ = 0.0f, ka_ = 0.0f;
    float max_dw_ = 0.0f;
    float amp_floor_ = 0.01f;
    double rate_hz_ = 1.0;
    std::size_t window_len_ = 1;

    float c_ = 1.0f, s_ = 0.0f;  // phasor
    float integ_ = 0.0f;
    float err_ = 0.0f;
    float amp_ = 0.0f;
    double sum_inphase_ = 0.0;
    double sum_power_ = 0.0;
    std::size_t in_window_ = 0;
};

template <class OnWindow>
std::size_t PilotPll::process(const float* in, std::size_t n, Outputs out, OnWindow&& on_window) {
    float p[kGroup];
    std::size_t i = 0;
    while (i < n) {
        const std::size_t g = std::min({kGroup, n - i, window_len_ - in_window_});
        for (std::size_t k = 0; k < g; ++k) p[k] = bp2_.step(bp1_.step(in[i + k]));
        // Within a group the oscillator runs at w0 + dw: phasor k is
        // u0 * e^(j k w0) * e^(j k dw), the last to second order (k dw < 0.05).
        const float dw = integ_ + kp_ * err_;
        float sum_q = 0.0f, sum_i = 0.0f, sum_pp = 0.0f;
        for (std::size_t k = 0; k < g; ++k) {
            const float kd = static_cast<float>(k) * dw;
            const float tr = turn_re_[k] * (1.0f - 0.5f * kd * kd) - turn_im_[k] * kd;
            const float ti = turn_im_[k] * (1.0f - 0.5f * kd * kd) + turn_re_[k] * kd;
            const float c = c_ * tr - s_ * ti;
            const float s = s_ * tr + c_ * ti;
            if (out.ref2) out.ref2[i + k] = 2.0f * s * c;
            if (out.phasor) out.phasor[i + k] = {c, s};
            sum_q += p[k] * c;
            sum_i += p[k] * s;
            sum_pp += p[k] * p[k];
        }
        {
            const float kd = static_cast<float>(g) * dw;
            const float tr = turn_re_[g] * (1.0f - 0.5f * kd * kd) - turn_im_[g] * kd;
            const float ti = turn_im_[g] * (1.0f - 0.5f * kd * kd) + turn_re_[g] * kd;
            const float c = c_ * tr - s_ * ti;
            const float s = s_ * tr + c_ * ti;
            const float norm = 1.5f - 0.5f * (c * c + s * s);
            c_ = c * norm;
            s_ = s * norm;
        }
        const float count = static_cast<float>(g);
        const float inphase = 2.0f * sum_i / count;    // A cos(error)
        const float quadrature = 2.0f * sum_q / count;  // A sin(error)
        amp_ += std::min(1.0f, ka_ * count) * (inphase - amp_);
        float err = quadrature / (amp_ > amp_floor_ ? amp_ : amp_floor_);
        err_ = err > 1.0f ? 1.0f : (err < -1.0f ? -1.0f : err);
        integ_ += ki_ * count * err_;
        integ_ = integ_ > max_dw_ ? max_dw_ : (integ_ < -max_dw_ ? -max_dw_ : integ_);
        sum_inphase_ += 2.0 * sum_i;
        sum_power_ += sum_pp;
        in_window_ += g;
        i += g;
        if (in_window_ == window_len_) {
            PilotWindow w;
            close_window(w);
            on_window(w);
        }
    }
    return n;
}

}  // namespace tidelark::blocks
