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

#include <complex>
#include <cstddef>

#include "blocks/iir.hpp"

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

    // Runs n samples. For each writes sin(2*phi) to ref2 (the doubled-frequency
    // reference, phase-locked) and the oscillator's phasor e^(j*phi) to phasor
    // (either may be null). Calls on_window(PilotWindow) at each window's end.
    template <class OnWindow>
    void process(const float* x, std::size_t n, float* ref2, std::complex<float>* phasor, OnWindow&& on_window);

    // The phasor for the next sample.
    std::complex<float> phasor() const { return {c_, s_}; }
    float amplitude() const { return amp_; }
    // Frequency offset of the oscillator from nominal, in Hz.
    double offset_hz() const;

private:
    void close_window(PilotWindow& w);

    BandPass bp1_, bp2_;
    float rot_c_ = 1.0f, rot_s_ = 0.0f;  // e^(j*w0)
    float kp_ = 0.0f, ki_ = 0.0f, ka_ = 0.0f;
    float max_dw_ = 0.0f;
    float amp_floor_ = 0.01f;
    double rate_hz_ = 1.0;
    std::size_t window_len_ = 1;

    float c_ = 1.0f, s_ = 0.0f;  // phasor
    float integ_ = 0.0f;
    float amp_ = 0.0f;
    double sum_inphase_ = 0.0;
    double sum_power_ = 0.0;
    std::size_t in_window_ = 0;
};

template <class OnWindow>
void PilotPll::process(const float* x, std::size_t n, float* ref2, std::complex<float>* phasor,
                       OnWindow&& on_window) {
    float c = c_, s = s_, integ = integ_, amp = amp_;
    for (std::size_t i = 0; i < n; ++i) {
        const float p = bp2_.step(bp1_.step(x[i]));
        if (ref2) ref2[i] = 2.0f * s * c;
        if (phasor) phasor[i] = {c, s};
        const float inphase = 2.0f * p * s;    // A cos(error)
        const float quadrature = 2.0f * p * c;  // A sin(error)
        amp += ka_ * (inphase - amp);
        float err = quadrature / (amp > amp_floor_ ? amp : amp_floor_);
        err = err > 1.0f ? 1.0f : (err < -1.0f ? -1.0f : err);
        integ += ki_ * err;
        integ = integ > max_dw_ ? max_dw_ : (integ < -max_dw_ ? -max_dw_ : integ);
        const float dw = integ + kp_ * err;
        // Advance by w0 + dw: the fixed rotation, then the small correction.
        const float rc = c * rot_c_ - s * rot_s_;
        const float rs = s * rot_c_ + c * rot_s_;
        const float cc = 1.0f - 0.5f * dw * dw;
        c = rc * cc - rs * dw;
        s = rs * cc + rc * dw;
        const float norm = 1.5f - 0.5f * (c * c + s * s);
        c *= norm;
        s *= norm;
        sum_inphase_ += inphase;
        sum_power_ += p * p;
        if (++in_window_ == window_len_) {
            PilotWindow w;
            close_window(w);
            on_window(w);
        }
    }
    c_ = c, s_ = s, integ_ = integ, amp_ = amp;
}

// Stereo decision from the pilot windows, with hysteresis: on after three
// windows in a row each show a pilot of at least on_level (RMS, in the units
// of the input) that holds at least half of its band's power; off once the
// last three windows' mean level falls below off_level or their mean purity
// below a quarter. Noise alone spreads its power over the whole band, so it
// never holds the share that a pilot does.
class StereoDecision {
public:
    StereoDecision(float on_level, float off_level) : on_level_(on_level), off_level_(off_level) {}
    void reset();
    void update(const PilotWindow& w);
    bool on() const { return on_; }
    // Mean RMS level of the last three windows while on, else 0.
    float level() const { return on_ ? mean_level() : 0.0f; }
    // 0 (mono) .. 1 (full stereo): the pilot's purity mapped onto a ramp.
    float blend_target() const;

private:
    float mean_level() const;
    float mean_purity() const;

    float on_level_;
    float off_level_;
    float levels_[3] = {};
    float purities_[3] = {};
    int next_ = 0;
    bool on_ = false;
};

}  // namespace tidelark::blocks
