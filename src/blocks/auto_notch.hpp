#pragma once
// Removes a steady tone (a carrier, a heterodyne) from audio and leaves what
// is not steady: speech, noise, and tone bursts shorter than the hold time.
//
// A tracker finds the strongest line: a two-pole resonator of kTrackWidthHz
// centred on the current estimate lifts the line above the rest, and the
// estimate's cosine is the least-squares fit of s(n) + s(n-2) = 2 cos w s(n-1)
// on the resonator's output, which is exact for a sinusoid (no ripple at twice
// its frequency) and pulls the resonator onto the line within a few averaging
// times. The same poles with zeros on the unit circle give a notch as wide
// as the resonator; the fraction of the power it removes says whether a line
// is there.
//
// Only when a line has stood within kSteadyHz of one frequency for kHoldS does
// a narrow Notch (kNotchWidthHz) on the tracked frequency fade in over kFadeInS;
// it fades out over kFadeOutS once the line is gone. Bursts shorter than the
// hold time therefore pass untouched, while a steady tone is fully notched
// about 0.4 s after it starts (lock, hold, fade-in). Once a line is present the resonator
// narrows to kLockedWidthHz and the fit averages longer, so noise and other
// lines pull the estimate less. One line at a time: of several, the
// tracker settles on one (with two, the one nearer its estimate where they
// are of similar strength).

#include <cstddef>

#include "blocks/notch.hpp"

namespace tidelark::blocks {

class AutoNotch {
public:
    static constexpr double kTrackWidthHz = 200.0;   // while searching
    static constexpr double kLockedWidthHz = 50.0;   // once a line is present
    static constexpr double kAverageS = 0.010;       // of the power ratio, and of the fit while searching
    static constexpr double kLockedAverageS = 0.040;  // of the fit once a line is present
    static constexpr double kLevelS = 0.100;     // slow input level: a line ends when the
    static constexpr double kEndedRatio = 0.5;   // fast one drops below half of it
    static constexpr double kPresentRatio = 0.25;  // wide notch leaves < 1/4 of the power: a line
    static constexpr double kAbsentRatio = 0.5;
    static constexpr double kSteadyHz = 20.0;
    static constexpr double kHoldS = 0.25;
    static constexpr double kFadeInS = 0.1;
    static constexpr double kFadeOutS = 0.05;
    static constexpr double kNotchWidthHz = 80.0;
    static constexpr double kLowestHz = 100.0;  // and as far below half the rate
    static constexpr std::size_t kTick = 32;      // samples between control updates

    AutoNotch() = default;
    explicit AutoNotch(double rate_hz);

    void reset();
    // False once an overflow upstream has left a non-finite memory.
    bool finite() const;
    // A run of samples; `out` may be `in`. Returns n.
    std::size_t process(const float* in, std::size_t n, float* out);

    // The notch's share of the output now (0 bypassed, 1 fully notched), and
    // the frequency it sits on.
    float depth() const { return depth_; }
    double frequency_hz() const { return notch_.frequency(); }

private:
    struct Sums {
        float fit_num = 0.0f, fit_den = 0.0f, in_power = 0.0f, residual_power = 0.0f;
    };
    void run(const float* in, std::size_t n, float* out);
    void update();
    void decide();
    void retune(double cos_w);

    double rate_hz_ = 48000.0;
    // tracker: s(n) = g x(n) - rho c2 s(n-1) - rho^2 s(n-2), with c2 = -2 cos w
    struct Resonator {
        float gain = 0.0f, rho = 0.0f, rho2 = 0.0f;
    };
    static Resonator resonator(double width_hz, double rate_hz);
    Resonator searching_, locked_, resonator_;
    float c2_ = 0.0f, rho_c2_ = 0.0f;
    float s1_ = 0.0f, s2_ = 0.0f;
    double cos_min_ = -1.0, cos_max_ = 1.0, cos_start_ = 0.0;
    double average_k_ = 0.0, locked_k_ = 0.0;
    double fit_num_ = 0.0, fit_den_ = 0.0, in_power_ = 0.0, residual_power_ = 0.0;
    double slow_k_ = 0.0, slow_power_ = 0.0;
    double cos_w_ = 0.0;
    Sums pending_;
    std::size_t pending_count_ = 0;
    // steadiness
    double steady_cos_tolerance_ = 0.0, anchor_cos_ = 0.0;
    std::size_t hold_ticks_ = 0, steady_ticks_ = 0;
    bool present_ = false, engaged_ = false;
    // output
    Notch notch_;
    float depth_ = 0.0f, fade_in_step_ = 0.0f, fade_out_step_ = 0.0f;
};

}  // namespace tidelark::blocks
