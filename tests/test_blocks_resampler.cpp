// The fractional resampler: output counts as asked, tones at the right
// frequency, level and phase (against the analytic tone), images suppressed.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "blocks/resampler.hpp"

using namespace tidelark::blocks;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;

struct RateCase {
    double in_rate, out_rate, pass, tone;
};

// Runs a tone (left: sin, right: cos) through in pieces with the caller's
// clock: outputs are due while k * step < inputs so far.
std::vector<std::complex<float>> resample_tone(FractionalResampler& r, const RateCase& c, std::size_t inputs) {
    std::vector<std::complex<float>> in(inputs);
    for (std::size_t n = 0; n < inputs; ++n) {
        const double phase = kTau * c.tone * static_cast<double>(n) / c.in_rate;
        in[n] = {static_cast<float>(std::sin(phase)), static_cast<float>(std::cos(phase))};
    }
    std::vector<std::complex<float>> out;
    double clock = 0.0;
    for (std::size_t at = 0; at < inputs; at += 777) {
        const std::size_t n = std::min<std::size_t>(777, inputs - at);
        std::size_t due = 0;
        while (clock < static_cast<double>(n)) {
            ++due;
            clock += r.step();
        }
        clock -= static_cast<double>(n);
        const std::size_t before = out.size();
        out.resize(before + due);
        r.process(in.data() + at, n, out.data() + before, due);
    }
    return out;
}

}  // namespace

class Resampler : public ::testing::TestWithParam<RateCase> {};

TEST_P(Resampler, ToneComesOutAtItsTimeWithUnitGain) {
    const RateCase c = GetParam();
    const double image_stop = std::min(c.in_rate, c.out_rate) - c.pass;
    FractionalResampler r(c.pass, image_stop, c.in_rate, 85.0);
    r.set_step(c.in_rate / c.out_rate);
    const auto out = resample_tone(r, c, static_cast<std::size_t>(c.in_rate));
    // One second in, one second out, to the sample.
    EXPECT_NEAR(static_cast<double>(out.size()), c.out_rate, 1.0);
    // Output k is the input at k * step - lag, in input samples.
    double worst = 0.0;
    for (std::size_t k = out.size() / 10; k < out.size(); ++k) {
        const double t = (static_cast<double>(k) * r.step() - r.lag()) / c.in_rate;
        const std::complex<double> expected(std::sin(kTau * c.tone * t), std::cos(kTau * c.tone * t));
        worst = std::max(worst, std::abs(std::complex<double>(out[k]) - expected));
    }
    EXPECT_LT(worst, 2e-3) << c.in_rate << " -> " << c.out_rate << " tone " << c.tone;
}

INSTANTIATE_TEST_SUITE_P(Rates, Resampler,
                         ::testing::Values(RateCase{44444.4, 44100, 15000, 1000}, RateCase{44444.4, 44100, 15000, 14000},
                                           RateCase{50000, 48000, 15000, 9000}, RateCase{12500, 44100, 5000, 4000},
                                           RateCase{44100, 44100 * 1.002, 15000, 12000},
                                           RateCase{48000, 48000 * 0.998, 15000, 400}));

// A tone near the top of the pass band, resampled from 44.4 kHz to 44.1 kHz:
// its image at the input rate less the tone must not fold back audibly.
TEST(Resampler, ImagesStayEightyDecibelsDown) {
    const RateCase c{44444.4, 44100, 15000, 14000};
    FractionalResampler r(c.pass, 44100 - 15000, c.in_rate, 85.0);
    r.set_step(c.in_rate / c.out_rate);
    const auto out = resample_tone(r, c, 2 * static_cast<std::size_t>(c.in_rate));
    // The image of 14 kHz sits at 44444.4 - 14000 = 30444.4 Hz and folds to 13655.6 Hz.
    const double image = 44100 - (c.in_rate - c.tone);
    double re_tone = 0, im_tone = 0, re_image = 0, im_image = 0;
    const std::size_t skip = 1000;
    const double span = static_cast<double>(out.size() - skip);
    for (std::size_t k = skip; k < out.size(); ++k) {
        const double t = static_cast<double>(k) / c.out_rate;
        // Blackman-Harris, so the tone's own leakage stays below what is measured.
        const double x = kTau * static_cast<double>(k - skip) / span;
        const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        const double v = out[k].real() * w;
        re_tone += v * std::cos(kTau * c.tone * t);
        im_tone += v * std::sin(kTau * c.tone * t);
        re_image += v * std::cos(kTau * image * t);
        im_image += v * std::sin(kTau * image * t);
    }
    EXPECT_LT(20.0 * std::log10(std::hypot(re_image, im_image) / std::hypot(re_tone, im_tone)), -80.0);
}

TEST(Resampler, ExactlyTheOutputsAskedFor) {
    FractionalResampler r(15000, 29000, 44100, 80.0);
    r.set_step(1.0);
    std::vector<std::complex<float>> in(100, {1.0f, -1.0f});
    std::vector<std::complex<float>> out(300);
    r.process(in.data(), in.size(), out.data(), 100);
    r.process(in.data(), 0, out.data() + 100, 3);
    r.process(in.data(), in.size(), out.data() + 103, 0);
    // The first outputs lie before the first input: silence.
    EXPECT_EQ(out[0], std::complex<float>(0.0f, 0.0f));
    for (std::size_t k = static_cast<std::size_t>(std::ceil(r.lag())) + r.length(); k < 103; ++k) {
        EXPECT_NEAR(out[k].real(), 1.0f, 1e-3f) << k;
        EXPECT_NEAR(out[k].imag(), -1.0f, 1e-3f) << k;
    }
}
