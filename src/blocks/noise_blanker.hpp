#pragma once
// Impulse blanker for IQ at the radio rate, ahead of the channel filter, where
// an ignition or power-line impulse is still a few samples long. It follows the
// typical power (a one-pole mean of |x|^2 over the samples it lets through) and
// blanks every sample whose power is more than `threshold_db` above it, and the
// samples after it while their power stays kTailThresholdDb above (an
// impulse's decaying tail, however long it rings), with a guard before (the
// output is delayed by that many samples) and after. A blanked stretch longer
// than any impulse is a real rise in level: the mean jumps to the stretch's
// power and blanking stops, so such a rise costs at most kPreGuardS +
// kLongestImpulseS of signal.
//
// A blanked sample becomes the mean of the samples let through over the last
// kFillTauS: what is steady at 0 Hz. Placed after the channel mixer, that is
// the wanted carrier, and the hole no longer punches a dip into the envelope
// (the dip is what limits a zeroing blanker: a 15 us hole 100 times a second
// is about -28 dB in a 10 kHz AM channel). Anything rotating faster than the
// fill's 5 kHz corner is averaged down (20 dB at 50 kHz), so elsewhere in the
// band the fill is near zero, which adds no energy; holding the last sample
// instead would turn every other signal's instantaneous value into a pulse at
// 0 Hz.
// All durations are in seconds, so it behaves the same at every rate.
//
// A sample with a non-finite part counts as 0, as at the chain's entrance, so
// the blanker can stand there itself.
//
// Nearly every stretch of samples holds no impulse, so the samples are taken
// kScan at a time: one vector pass finds the stretch's largest power and the
// weighted sums that advance the mean and the fill over it (both are linear
// one-poles), and when no sample can reach the threshold (its largest power
// against the mean's lowest value in the stretch, (1 - alpha)^kScan of its
// start) the stretch passes as a plain copy, one guard's delay late. Only a
// stretch that may hold a hot sample, or meets one being blanked, runs sample
// by sample; the outcome is the same either way, but for rounding.

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace tidelark::blocks {

class NoiseBlanker {
public:
    using Sample = std::complex<float>;

    static constexpr double kDefaultThresholdDb = 20.0;  // power above the mean
    static constexpr double kTailThresholdDb = 10.0;     // blanking goes on while above this
    static constexpr double kPreGuardS = 0.5e-6;         // blanked before a detection (the delay)
    static constexpr double kPostGuardS = 1e-6;          // blanked after the last sample above
    static constexpr double kMeanTauS = 2e-3;            // time constant of the tracked power
    static constexpr double kLongestImpulseS = 40e-6;    // a longer run is a level change
    static constexpr double kFillTauS = 30e-6;           // time constant of the fill value

    static constexpr std::size_t kScan = 128;           // samples per vector pass

    explicit NoiseBlanker(double rate_hz, double threshold_db = kDefaultThresholdDb);

    void reset();
    // False once an overflow upstream has left a non-finite memory.
    bool finite() const {
        return std::isfinite(mean_) && std::isfinite(run_sum_) && std::isfinite(fill_.real()) &&
               std::isfinite(fill_.imag());
    }
    // Blanks n samples from `in` into `out` (which may be `in`), each coming
    // out kPreGuardS late; returns n.
    std::size_t process(const Sample* in, std::size_t n, Sample* out);
    std::size_t process_in_place(Sample* x, std::size_t n) { return process(x, n, x); }

    std::size_t delay() const { return delay_.size(); }
    // Samples zeroed since construction or reset.
    std::size_t blanked() const { return blanked_; }

private:
    void rise_to_run_level();
    // Sample by sample; returns n.
    std::size_t step(const Sample* in, std::size_t n, Sample* out);
    // The next kScan samples as a plain copy, if none of them can be hot.
    bool pass_quiet(const Sample* in, Sample* out);

    float ratio_;             // power threshold as a multiple of the mean
    float tail_ratio_;        // the same, to go on blanking
    float alpha_;             // one-pole coefficient of the mean
    float beta_;              // one-pole coefficient of the fill
    std::size_t post_;        // guard samples after the last hot one
    std::size_t longest_;     // longest run of hot samples taken as an impulse
    std::vector<Sample> delay_;
    std::vector<Sample> spare_;  // the next delay line, filled during a quiet pass
    // Per float of a stretch (each weight twice, for re and im): what the
    // sample's power and value add to the mean and the fill at its end.
    std::vector<float> power_weights_;
    std::vector<float> fill_weights_;
    float power_decay_;       // (1 - alpha)^kScan: the mean's share left after a stretch
    float fill_decay_;        // (1 - beta)^kScan
    std::size_t head_ = 0;
    float mean_ = 0.0f;       // 0: not seeded yet
    Sample fill_{};           // recent mean of the samples let through
    float run_sum_ = 0.0f;    // power summed over that stretch
    std::size_t run_ = 0;     // samples in the current blanked stretch
    std::size_t blank_left_ = 0;  // outputs still to be zeroed
    std::size_t blanked_ = 0;
};

}  // namespace tidelark::blocks
