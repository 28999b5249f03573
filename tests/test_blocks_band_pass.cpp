// The band-pass biquad against its design.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "blocks/band_pass.hpp"

using namespace tidelark::blocks;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;

}  // namespace

TEST(BandPass, UnityAndZeroPhaseAtItsCentre) {
    BandPass bp;
    bp.design(19000.0, 9.5, 250000.0);
    // The 25000 samples at 250 kHz last 0.1 s, which is 1900 whole cycles of the 19 kHz tone.
    std::vector<float> y(25000);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(std::sin(kTau * 19000.0 * i / 250000.0));
    EXPECT_EQ(bp.process(y.data(), y.size(), y.data()), y.size());
    // The first 80 ms are skipped as settling. Comparing sample by sample with the input sine
    // makes a phase error fail as well as a gain error.
    for (std::size_t i = 20000; i < y.size(); ++i) ASSERT_NEAR(y[i], std::sin(kTau * 19000.0 * i / 250000.0), 2e-3);
}
