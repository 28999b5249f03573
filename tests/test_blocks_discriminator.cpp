// The FM discriminator and its arctangent, against the library's.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "blocks/discriminator.hpp"

using namespace tidelark::blocks;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;
using IqSample = std::complex<float>;
using IqBlock = std::vector<IqSample>;

}  // namespace

TEST(FastAtan2, MatchesTheLibraryWithinTenMicroradians) {
    double worst = 0.0;
    for (int i = 0; i < 3600; ++i) {
        // The angles go round in steps of 0.1 degree. The extra 1e-4 keeps them off the axes and
        // off the cut at pi, where a rounding error in y could flip the sign and show as a
        // difference of 2 pi.
        const double angle = -std::numbers::pi + kTau * i / 3600.0 + 1e-4;
        for (float radius : {1e-3f, 1.0f, 7.5f}) {
            const float x = radius * static_cast<float>(std::cos(angle));
            const float y = radius * static_cast<float>(std::sin(angle));
            // The reference takes the same rounded floats, so the rounding of x and y is not
            // charged to fast_atan2.
            worst = std::max(worst, std::fabs(fast_atan2(y, x) - std::atan2(double{y}, double{x})));
        }
    }
    EXPECT_LT(worst, 1e-5);
    EXPECT_EQ(fast_atan2(0.0f, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(fast_atan2(1.0f, 0.0f), 1.5707964f);
    EXPECT_FLOAT_EQ(fast_atan2(0.0f, -1.0f), 3.1415927f);
    EXPECT_FLOAT_EQ(fast_atan2(-1.0f, 0.0f), -1.5707964f);
    EXPECT_EQ(fast_atan2(0.0f, 0.0f), 0.0f);
}

TEST(FmDiscriminator, QuarterTurnsAndHalfTurns) {
    // Exact quarter turns: +fs/4 and -fs/4.
    const IqSample turn[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    FmDiscriminator up;
    up.step(turn[0]);
    for (int i = 1; i < 12; ++i) EXPECT_FLOAT_EQ(up.step(turn[i % 4]), 0.5f);
    FmDiscriminator down;
    down.step(turn[0]);
    // The index runs 3, 2, 1, 0, so the turn is clockwise; the outer % 4 brings the 4 that i % 4
    // == 0 would give back to 0.
    for (int i = 1; i < 12; ++i) EXPECT_FLOAT_EQ(down.step(turn[(4 - i % 4) % 4]), -0.5f);
    FmDiscriminator step;
    step.step({1, 0});
    EXPECT_FLOAT_EQ(step.step({-1, 0}), 1.0f);
}

TEST(FmDiscriminator, FirstOutputIsTheFirstSamplesAngle) {
    FmDiscriminator disc;
    const float angle = 0.7f;
    // The radius of 2 must drop out: only the angle over pi remains, about 0.223.
    EXPECT_NEAR(disc.step({2.0f * std::cos(angle), 2.0f * std::sin(angle)}), angle / 3.1415927f, 1e-5);
}

TEST(FmDiscriminator, RunMatchesTheSampleBySampleForm) {
    IqBlock z(300);
    // The phase is 0.001 i squared, so the step between neighbours grows to about 0.6 rad at the
    // end and never reaches the half turn where the angle would wrap.
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = std::polar(0.5f + 0.001f * i, static_cast<float>(0.3 * i * i / 300.0));
    FmDiscriminator one;
    FmDiscriminator run(2.0f);
    std::vector<float> out(z.size());
    EXPECT_EQ(run.process(z.data(), 100, out.data()), 100u);
    // Sample 100 needs sample 99 from the call before, so a run that lost its memory between calls
    // would fail there.
    EXPECT_EQ(run.process(z.data() + 100, 200, out.data() + 100), 200u);
    for (std::size_t i = 0; i < z.size(); ++i) ASSERT_NEAR(out[i], 2.0f * 3.1415927f * one.step(z[i]), 1e-5) << i;
}
