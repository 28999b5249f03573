#pragma once
// Automatic gain control on complex channel samples, before the detector: the
// gain brings the peaks of the envelope |x| to kReference. A rise is followed
// at once (the gain drops on the very sample that would exceed the reference,
// so a carrier that jumps up is never played louder than the reference); after
// the last peak (or the last one within kHangRenewDb below it) the gain holds
// for the speed's hang time, then rises by the speed's decay rate in dB per
// second, up to kMaxGainDb.
//
// Speeds (hang, decay):  Fast 0.1 s, 30 dB/s;  Medium 0.4 s, 20 dB/s;
// Slow 1.0 s, 10 dB/s. Off multiplies by nothing: the samples pass unchanged.
//
// The block measures its own input only for its gain; a squelch or S-meter
// measures the signal before it.

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

namespace tidelark::blocks {

enum class AgcSpeed { Off, Fast, Medium, Slow };

class Agc {
public:
    // Envelope peaks come out at half the IQ full scale: the level at which FM
    // full deviation plays, so the modes sound alike, with 6 dB of headroom
    // below clipping for the detector and the filters after it.
    static constexpr double kReference = 0.5;
    // Enough for a -80 dBFS carrier (1e-4) to reach the reference with 6 dB to
    // spare; on silence the gain stops here instead of growing without bound.
    static constexpr double kMaxGainDb = 80.0;
    // During the hang, a peak this close below the held one starts the hang
    // again without moving the gain: peaks that recur a little lower (noise,
    // sampling phase) keep the gain still instead of letting it creep up
    // between them. While decaying, only a peak at the reference stops the
    // rise, so a gain that comes up by decay still lands on the reference.
    static constexpr double kHangRenewDb = 1.0;

    struct Timing {
        double hang_s;
        double decay_db_per_s;
    };
    static Timing timing(AgcSpeed speed);

    Agc() : Agc(AgcSpeed::Off, 48000.0) {}
    Agc(AgcSpeed speed, double rate_hz);

    // Keeps the present gain, so that a change of speed is not heard as a step;
    // Off plays at 0 dB, and the next speed starts from there.
    void set_speed(AgcSpeed speed);
    AgcSpeed speed() const { return speed_; }
    // Forgets the held level: the next sample sets the gain anew (from the
    // maximum, down to what it needs).
    void reset();
    // False once an infinite sample (an overflow upstream) has left the held
    // level infinite. A NaN sample comes out NaN and leaves the gain alone.
    bool finite() const { return std::isfinite(level2_); }
    double gain_db() const { return 20.0 * std::log10(gain_); }
    // Scales the n samples where they are; returns n.
    std::size_t process_in_place(std::complex<float>* x, std::size_t n);
    // The same on a real signal (a sideband's audio), whose peaks stand for
    // its envelope's: within a hang time every cycle of a tone has its peak.
    std::size_t process_in_place(float* x, std::size_t n);

private:
    void set_timing();
    template <class Sample>
    std::size_t scale(Sample* x, std::size_t n);

    AgcSpeed speed_;
    double rate_hz_;
    std::uint32_t hang_samples_ = 0;
    double rise_ = 1.0;   // gain factor per sample while decaying
    double fall2_ = 1.0;  // the same on the held level squared: 1 / rise_^2
    double max_gain_;
    double floor2_;       // the held level squared at which the gain is maximal
    double renew2_;       // kHangRenewDb as a ratio of squares

    double gain_ = 1.0;
    double level2_ = 0.0;  // the peak |x|^2 that the gain is set for
    std::uint32_t hang_left_ = 0;
};

}  // namespace tidelark::blocks
