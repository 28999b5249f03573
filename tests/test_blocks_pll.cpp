// The pilot PLL: lock, tracking and its measure of the tone.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "blocks/pll.hpp"

using namespace tidelark::blocks;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;

}  // namespace

// A 19 kHz pilot at any starting phase, with a loud programme beside it
// (as in a broadcast: 0.45 at 1 kHz and 15 kHz, 0.45 of a 38 kHz DSB), is
// locked within 100 ms; from then on the phasor follows the pilot within
// 10 mrad (a reference 2 x 10 mrad off loses 2e-4 of the difference signal,
// which leaves 80 dB of separation) and the coherent amplitude reads the pilot's.
TEST(PilotPll, LocksAndTracksThePilotPhase) {
    const double rate = 266666.7;
    for (double start : {0.0, 1.0, 2.5, -2.0}) {
        for (double pilot_hz : {19000.0, 19002.0}) {
            PilotPll pll(19000.0, rate);
            const std::size_t n = static_cast<std::size_t>(0.2 * rate);
            std::vector<float> x(n);
            for (std::size_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(i) / rate;
                const double theta = kTau * pilot_hz * t + start;
                x[i] = static_cast<float>(0.1 * std::sin(theta) + 0.45 * std::sin(kTau * 1000 * t) +
                                          0.3 * std::sin(kTau * 15000 * t) +
                                          0.45 * std::sin(kTau * 3000 * t) * std::sin(2 * theta));
            }
            std::vector<float> ref(n);
            std::vector<std::complex<float>> phasor(n);
            std::vector<PilotWindow> windows;
            pll.process(x.data(), n, {ref.data(), phasor.data()}, [&](const PilotWindow& w) { windows.push_back(w); });
            double worst = 0.0;
            for (std::size_t i = static_cast<std::size_t>(0.1 * rate); i < n; ++i) {
                const double theta = kTau * pilot_hz * static_cast<double>(i) / rate + start;
                const double error = std::arg(std::complex<double>(phasor[i]) * std::polar(1.0, -theta));
                worst = std::max(worst, std::fabs(error));
                ASSERT_NEAR(ref[i], std::sin(2 * std::arg(std::complex<double>(phasor[i]))), 1e-4);
            }
            EXPECT_LT(worst, 0.01) << start << " " << pilot_hz;
            ASSERT_GE(windows.size(), 19u);  // 10 ms each
            EXPECT_NEAR(windows.back().amplitude, 0.1, 0.003);
            EXPECT_GT(windows.back().purity, 0.8);
        }
    }
}

TEST(PilotPll, NoiseAloneHoldsLittleOfItsBand) {
    const double rate = 250000.0;
    PilotPll pll(19000.0, rate);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> u(-1.6f, 1.6f);  // a discriminator on noise
    std::vector<float> x(static_cast<std::size_t>(rate));
    for (float& v : x) v = u(random);
    float highest = 0.0f;
    pll.process(x.data(), x.size(), {}, [&](const PilotWindow& w) { highest = std::max(highest, w.purity); });
    EXPECT_LT(highest, 0.5f);
}
