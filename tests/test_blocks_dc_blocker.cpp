// The DC blocker: its corner in hertz at every rate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "blocks/dc_blocker.hpp"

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

// The corner stays at 20 Hz whatever the rate: -3 dB there, DC gone, 1 kHz untouched.
TEST(DcBlocker, CornerFixedInHertz) {
    for (double rate : {12500.0, 37500.0, 266666.7}) {
        DcBlocker dc(20.0, rate);
        std::vector<float> step(static_cast<std::size_t>(rate / 2), 0.7f);
        dc.process_in_place(step.data(), step.size());
        EXPECT_LT(std::fabs(step.back()), 1e-4f) << rate;
        for (auto [f, expected] : {std::pair{20.0, 0.7071}, std::pair{1000.0, 1.0}}) {
            DcBlocker run(20.0, rate);
            std::vector<float> y(static_cast<std::size_t>(rate));
            for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(std::sin(kTau * f * i / rate));
            run.process_in_place(y.data(), y.size());
            EXPECT_NEAR(tone_gain(y, f, rate, y.size() / 2), expected, 0.01) << rate << " " << f;
        }
    }
}

// An overflow upstream (a sample too large to square) can still leave a
// recursive memory non-finite; the owner sees it and clears it.
TEST(DcBlocker, ReportsWhenAnOverflowLeftItsMemoryNonFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    DcBlocker dc(20.0, 48000.0);
    float x[2] = {inf, 1.0f};
    dc.process_in_place(x, 2);
    EXPECT_FALSE(dc.finite());
    dc.reset();
    EXPECT_TRUE(dc.finite());
}
