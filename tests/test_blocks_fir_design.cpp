// FIR design: Kaiser's formulas, and the responses of the taps designed.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "blocks/fir_design.hpp"

using namespace tidelark::blocks;

namespace {

// Designs taps for a range of specifications and evaluates their response at chosen frequencies,
// in decibels for the lowpass and bandpass and as a plain amplitude for the droop correction.
// Window length and shape are checked first on their own, since they set the attenuation and
// transition that the later tests measure. Specifications that cannot be met are checked by the
// exact single tap returned.
double db(double x) { return 20.0 * std::log10(x); }

}  // namespace

TEST(KaiserDesign, LengthAndBetaFollowKaisersFormulas) {
    EXPECT_NEAR(kaiser_beta(80.0), 0.1102 * (80.0 - 8.7), 1e-12);
    // 30 dB lies in the middle range of the formula, which works on the excess over 21 dB, here 9.
    EXPECT_NEAR(kaiser_beta(30.0), 0.5842 * std::pow(9.0, 0.4) + 0.07886 * 9.0, 1e-12);
    EXPECT_EQ(kaiser_beta(20.0), 0.0);
    // (80 - 7.95) / (14.36 * 0.01) = 501.7 -> 503 (odd).
    EXPECT_EQ(kaiser_length(80.0, 1000.0, 100000.0), 503u);
    EXPECT_EQ(kaiser_length(80.0, 0.0, 100000.0), 1u);
}

struct LowpassCase {
    double pass, stop, rate, atten;
};

TEST(KaiserDesign, LowpassMeetsItsSpecification) {
    for (const auto& c : {LowpassCase{15000, 19000, 266666.7, 85}, LowpassCase{110000, 156000, 2400000, 75},
                          LowpassCase{3000, 4500, 30000, 75}, LowpassCase{5000, 7500, 12500, 60}}) {
        const auto taps = lowpass_taps({c.pass, c.stop, c.rate, c.atten, 1.0});
        ASSERT_EQ(taps.size() % 2, 1u);
        for (std::size_t i = 0; i < taps.size(); ++i) ASSERT_EQ(taps[i], taps[taps.size() - 1 - i]);
        double worst_pass = 0.0;
        // Both ripple directions count, so fabs turns a dip of -0.02 dB into a failure just like a
        // peak.
        for (double f = 0.0; f <= c.pass; f += c.pass / 50) worst_pass = std::max(worst_pass, std::fabs(db(std::abs(response(taps, f, c.rate)))));
        EXPECT_LT(worst_pass, 0.01) << c.pass;
        double worst_stop = -400.0;
        for (double f = c.stop; f <= c.rate / 2; f += (c.rate / 2 - c.stop) / 200 + 1) worst_stop = std::max(worst_stop, db(std::abs(response(taps, f, c.rate))));
        // The limit leaves 1 dB of slack: a 75 dB design must stay below -74 dB.
        EXPECT_LT(worst_stop, -c.atten + 1.0) << c.pass;
    }
}

TEST(KaiserDesign, UnmeetableSpecsLeaveTheSignalAlone) {
    EXPECT_EQ(lowpass_taps({30000, 60000, 100000, 80, 1.0}), std::vector<float>{1.0f});  // stop beyond Nyquist
    EXPECT_EQ(lowpass_taps({5000, 4000, 100000, 80, 2.0}), std::vector<float>{2.0f});
    // A rate of 0 leaves no frequency scale to design on, so the gain alone comes back.
    EXPECT_EQ(lowpass_taps({5000, 6000, 0.0, 80, 1.0}), std::vector<float>{1.0f});
}

TEST(KaiserDesign, ComplexBandpassPassesOneSideOnly) {
    const double rate = 12000.0;
    const auto taps = complex_bandpass_taps(50.0, 3000.0, 250.0, rate, 70.0);
    // The nearest points to the edges, 100 and 2950 Hz, are each 50 Hz inside the passband.
    for (double f : {100.0, 300.0, 1000.0, 2500.0, 2950.0}) EXPECT_NEAR(db(std::abs(response(taps, f, rate))), 0.0, 0.01) << f;
    for (double f : {-300.0, -1000.0, -2700.0, 3300.0, 5000.0}) EXPECT_LT(db(std::abs(response(taps, f, rate))), -69.0) << f;
}

TEST(KaiserDesign, DroopTapsUndoTheDiscriminatorsSinc) {
    for (double rate : {250000.0, 266666.7, 480000.0}) {
        const auto taps = discriminator_droop_taps(60000.0, rate);
        for (double f = 0.0; f <= 60000.0; f += 2000.0) {
            const double x = std::numbers::pi * f / rate;
            const double sinc = f == 0.0 ? 1.0 : std::sin(x) / x;
            // The product of both amplitudes must be flat, so the taps have to rise as the sinc
            // falls, more steeply at the lower rates.
            EXPECT_NEAR(std::abs(response(taps, f, rate)) * sinc, 1.0, 2e-4) << rate << " " << f;
        }
    }
}
