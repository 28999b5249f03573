#pragma once
// Fractional resampler for pairs of channels (a complex frame: left in the
// real part, right in the imaginary one): a Kaiser-windowed sinc in a table of
// phases, interpolated linearly between neighbouring phases. Its input must
// already be band-limited to pass_hz; stop_hz is where its images begin to
// count (the lower of the two rates less the pass band).
//
// The caller keeps the clock: each call is told how many outputs to make, so
// the output count follows the caller's own time line exactly (an input
// sample count times the ratio) whatever the filters upstream hold back.
// Output k is the input interpolated at k * step - lag(); the lag leaves room
// for the filter's look-ahead and for one input of rounding, so every output a
// caller asks for after its inputs have arrived is computed from real inputs.

#include <complex>
#include <cstddef>
#include <vector>

namespace tidelark::blocks {

class FractionalResampler {
public:
    using Frame = std::complex<float>;

    FractionalResampler() : FractionalResampler(0.2, 0.3, 1.0, 60.0) {}
    FractionalResampler(double pass_hz, double stop_hz, double rate_in_hz, double atten_db);

    // Input frames per output frame; positive.
    void set_step(double input_per_output);
    double step() const { return step_; }
    // Taps per phase, and the delay in input frames.
    std::size_t length() const { return length_; }
    double lag() const { return lag_; }
    void reset();

    // Appends `in` to the history and writes exactly `outputs` frames to `out`;
    // returns `outputs`.
    std::size_t process(const Frame* in, std::size_t n, Frame* out, std::size_t outputs);

private:
    static constexpr std::size_t kPhases = 128;

    Frame interpolate(double position) const;

    std::size_t length_ = 2;  // taps per phase, even
    std::size_t row_ = 16;    // floats per table row (duplicated taps, padded)
    std::vector<float> table_;  // kPhases + 1 rows
    double step_ = 1.0;
    double lag_ = 0.0;
    std::vector<float> buf_;  // frames as (re, im) floats, oldest first
    std::size_t frames_ = 0;  // frames held in buf_
    double pos_ = 0.0;        // buffer position of the next output
};

}  // namespace tidelark::blocks
