// De-emphasis against the one-pole response computed in double.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "blocks/deemphasis.hpp"

using namespace tidelark::blocks;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;

// Amplitude of a real tone through the filter after it settles, by fitting.
double tone_gain(const std::vector<float>& y, double freq, double rate, std::size_t skip) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = skip; i < y.size(); ++i) {
        re += y[i] * std::cos(kTau * freq * i / rate);
        im += y[i] * std::sin(kTau * freq * i / rate);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(y.size() - skip);
}

}  // namespace

// y += a (x - y) with a = 1 - exp(-T/tau): the tone response is that of the
// one-pole a / (1 - (1 - a) z^-1), computed here in double.
TEST(Deemphasis, ExactCoefficientAndOnePoleResponse) {
    for (double rate : {44100.0, 250000.0, 266666.7}) {
        Deemphasis de(75e-6, rate);
        const double a = 1.0 - std::exp(-1.0 / (rate * 75e-6));
        EXPECT_NEAR(de.coefficient(), a, 1e-7);
        for (double f : {100.0, 1000.0, 10000.0}) {
            Deemphasis run(75e-6, rate);
            std::vector<std::complex<float>> x(static_cast<std::size_t>(rate / 5));
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = {static_cast<float>(std::sin(kTau * f * i / rate)), 0.0f};
            run.process_in_place(x.data(), x.size());
            std::vector<float> y(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i].real();
            const double w = kTau * f / rate;
            const double expected = a / std::abs(1.0 - (1.0 - a) * std::polar(1.0, -w));
            EXPECT_NEAR(tone_gain(y, f, rate, x.size() / 2), expected, 1e-3 * expected) << rate << " " << f;
        }
    }
}

// An overflow upstream (a sample too large to square) can still leave a
// recursive memory non-finite; the owner sees it and clears it.
TEST(Deemphasis, ReportsWhenAnOverflowLeftItsMemoryNonFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    Deemphasis de(75e-6, 48000.0);
    std::complex<float> y[1] = {{inf, 0.0f}};
    de.process_in_place(y, 1);
    EXPECT_FALSE(de.finite());
    de.reset();
    EXPECT_TRUE(de.finite());
}
