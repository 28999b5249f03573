#pragma once
// Second-order notch as half the sum of the input and a second-order all-pass
// (a two-stage lattice): y = (x + A(x)) / 2. The all-pass turns the phase by
// -pi at the notch frequency, so the zeros sit exactly on the unit circle
// whatever the rounding of the coefficients, and the gain is exactly one at DC
// and at half the rate. The frequency lives in one reflection coefficient
// (k1 = -cos w0), the -3 dB width in the other (k2), so retuning touches
// neither the width nor the memories, and the lattice stays smooth when k1
// moves in small steps while it runs.
//
// Loss at a distance d from the notch: about d^2 / (d^2 + (B/2)^2) in power,
// with B the -3 dB width; the default 50 Hz costs 0.12 dB at 150 Hz.
//
// A large move (more than kStepHz) does not retune the running lattice: its
// memories ring at the old frequency for about 1 / (pi B), and a notch moved
// away from a tone it was holding down would let that ring beat with the tone
// (up to twice its level). Instead a fresh lattice starts at the new frequency
// and the output cross-fades to it over kFadeS; a further large move that
// arrives during the fade waits for its end.

#include <cmath>
#include <cstddef>

namespace tidelark::blocks {

class Notch {
public:
    static constexpr double kDefaultWidthHz = 50.0;
    static constexpr double kStepHz = 10.0;
    static constexpr double kFadeS = 0.020;

    Notch() = default;
    Notch(double notch_hz, double rate_hz, double width_hz = kDefaultWidthHz);

    // Keeps the audio going without a click (see above).
    void set_frequency(double hz);
    // The same, from the cosine of the notch's angular frequency per sample,
    // for trackers that estimate the cosine directly and move it in small steps.
    void set_cosine(double cos_w0);

    double frequency() const;
    double width_hz() const { return width_hz_; }

    // Clears the memories and ends any fade, on the latest frequency.
    void reset();
    // False once an overflow upstream has left a non-finite memory.
    bool finite() const { return current_.finite() && previous_.finite(); }

    // One sample, for loops that interleave it with other work.
    float step(float x) {
        if (fade_left_ != 0) return fading_step(x);
        return current_.step(x, k2_);
    }
    // A run of samples; `out` may be `in`. Returns n.
    std::size_t process(const float* in, std::size_t n, float* out);

private:
    struct Lattice {
        float k1 = -1.0f;
        float t1 = 0.0f, t2 = 0.0f;
        float step(float x, float k2) {
            const float u = x - k2 * t2;
            const float v = u - k1 * t1;
            const float all_pass = k2 * u + t2;
            t2 = k1 * v + t1;
            t1 = v;
            return 0.5f * (x + all_pass);
        }
        bool finite() const { return std::isfinite(t1) && std::isfinite(t2); }
    };
    float fading_step(float x);
    void start_fade(float k1);
    bool small_move(float from_k1, float to_k1) const;

    double rate_hz_ = 48000.0;
    double width_hz_ = kDefaultWidthHz;
    float k2_ = 1.0f;
    Lattice current_, previous_;
    unsigned fade_samples_ = 1, fade_left_ = 0;
    float fade_step_ = 1.0f;
    bool pending_ = false;
    float pending_k1_ = -1.0f;
};

}  // namespace tidelark::blocks
