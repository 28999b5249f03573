/*
 * Resamples two-channel frames by an adjustable ratio. The constructor computes a row of taps for
 * each fractional position, then resets; process() appends input to the held history, calls
 * interpolate() at pos_ for each output, advances pos_ by the step and discards frames the next
 * window has passed. frames_ and pos_ both count from the front of buf_, so cutting the front must
 * lower both by the same amount.
 */
#include "blocks/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "blocks/dot.hpp"
#include "blocks/fir_design.hpp"

namespace tidelark::blocks {

FractionalResampler::FractionalResampler(double pass_hz, double stop_hz, double rate_in_hz, double atten_db) {
    const double transition = stop_hz - pass_hz;
    std::size_t taps = 4;
    // Adding one and then clearing the lowest bit rounds up to an even length: 37 becomes 38, and
    // 38 stays 38. That makes half a whole number, matching length_ / 2 in interpolate().
    if (rate_in_hz > 0.0 && transition > 0.0) taps = kaiser_length(atten_db + 6.0, transition, rate_in_hz) + 1;
    length_ = std::clamp<std::size_t>(taps & ~std::size_t{1}, 4, 512);
    row_ = dot_padded(2 * length_);
    const double fc = std::clamp(0.5 * (pass_hz + stop_hz) / rate_in_hz, 0.01, 0.5);  // cycles per input
    const double beta = kaiser_beta(atten_db);
    const double half = 0.5 * static_cast<double>(length_);
    const double i0_beta = std::cyl_bessel_i(0.0, beta);
    // The extra row, for mu = 1, gives the last phase a right-hand neighbour to interpolate
    // towards.
    table_.assign((kPhases + 1) * row_, 0.0f);
    std::vector<double> row(length_);
    for (std::size_t p = 0; p <= kPhases; ++p) {
        const double mu = static_cast<double>(p) / kPhases;
        double sum = 0.0;
        for (std::size_t j = 0; j < length_; ++j) {
            // Distance from the output instant to input j of the window.
            const double t = mu + half - 1.0 - static_cast<double>(j);
            const double r = t / half;
            const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
            const double x = 2.0 * fc * t;
            const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            row[j] = 2.0 * fc * sinc * window;
            sum += row[j];
        }
        float* out = table_.data() + p * row_ + (row_ - 2 * length_);
        for (std::size_t j = 0; j < length_; ++j) {
            // Dividing by the sum gives each phase unity gain at 0 Hz, so a constant input does
            // not ripple as mu moves. Each tap is stored twice, for the real and the imaginary
            // part.
            out[2 * j] = out[2 * j + 1] = static_cast<float>(row[j] / sum);
        }
    }
    lag_ = half + 3.0;
    reset();
}

// A refused value leaves the former step in force.
void FractionalResampler::set_step(double input_per_output) {
    if (std::isfinite(input_per_output) && input_per_output > 0.0) step_ = input_per_output;
}

void FractionalResampler::reset() {
    // Zeros before the first input cover the lag and the window behind it.
    const std::size_t window = row_ / 2;
    frames_ = static_cast<std::size_t>(std::ceil(lag_)) + window;
    buf_.assign(2 * frames_, 0.0f);
    // The next input lands at index frames_, exactly lag_ frames ahead of this position. step_
    // survives a reset.
    pos_ = static_cast<double>(frames_) - lag_;
}

FractionalResampler::Frame FractionalResampler::interpolate(double position) const {
    const std::size_t window = row_ / 2;  // frames under a row, padding included
    const double whole = std::floor(position);
    const double mu = position - whole;
    // The window's newest frame is whole + length/2.
    const auto newest_wanted = static_cast<std::ptrdiff_t>(whole) + static_cast<std::ptrdiff_t>(length_ / 2);
    // If outputs run ahead of the input, the window stays on the newest frame held instead of
    // reading past it. The bounds need at least window frames in the buffer.
    const std::ptrdiff_t newest = std::clamp<std::ptrdiff_t>(newest_wanted, static_cast<std::ptrdiff_t>(window) - 1,
                                                             static_cast<std::ptrdiff_t>(frames_) - 1);
    const float* x = buf_.data() + 2 * (newest + 1 - static_cast<std::ptrdiff_t>(window));
    const double scaled = mu * kPhases;
    // For mu = 0.3, scaled is 38.4: rows 38 and 39 are mixed with f = 0.4. Should rounding make mu
    // exactly 1, the cap gives p = 127 and f = 1, the last row.
    const auto p = std::min<std::size_t>(static_cast<std::size_t>(scaled), kPhases - 1);
    const auto f = static_cast<float>(scaled - static_cast<double>(p));
    const EvenOdd a = dot_even_odd(x, table_.data() + p * row_, row_);
    const EvenOdd b = dot_even_odd(x, table_.data() + (p + 1) * row_, row_);
    return Frame(a.even + f * (b.even - a.even), a.odd + f * (b.odd - a.odd));
}

std::size_t FractionalResampler::process(const Frame* in, std::size_t n, Frame* out, std::size_t outputs) {
    if (buf_.size() < 2 * (frames_ + n)) buf_.resize(2 * (frames_ + n));
    std::memcpy(buf_.data() + 2 * frames_, in, n * sizeof(Frame));
    frames_ += n;
    for (std::size_t k = 0; k < outputs; ++k) {
        out[k] = interpolate(pos_);
        pos_ += step_;
    }
    // Keep the frames the next window can still reach.
    const std::size_t window = row_ / 2;
    const double oldest_needed = std::floor(pos_) + static_cast<double>(length_ / 2) + 1.0 - static_cast<double>(window);
    if (oldest_needed > 0.0) {
        const auto drop = std::min(frames_, static_cast<std::size_t>(oldest_needed));
        std::memmove(buf_.data(), buf_.data() + 2 * drop, 2 * (frames_ - drop) * sizeof(float));
        frames_ -= drop;
        pos_ -= static_cast<double>(drop);
    }
    return outputs;
}

}  // namespace tidelark::blocks
