// The sideband filter against the complex convolution in double.
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "blocks/fir_design.hpp"
#include "blocks/sideband_filter.hpp"

using namespace tidelark::blocks;

namespace {

// A given seed draws the same samples on each run, so a failing index can be reproduced.
std::vector<std::complex<float>> noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<std::complex<float>> x(n);
    for (auto& v : x) v = {g(random), g(random)};
    return x;
}

}  // namespace

TEST(SidebandFilter, RealPartOfTheComplexConvolution) {
    const double rate = 12000.0;
    const auto taps = complex_bandpass_taps(50.0, 3000.0, 250.0, rate, 70.0);
    const auto x = noise(3000, 9);
    SidebandFilter filter(taps);
    std::vector<float> out(x.size());
    // The block is split at an uneven point. The reference sum below runs straight across it, so a
    // filter that lost its history between calls would fail from n = 1234 on.
    EXPECT_EQ(filter.process(x.data(), 1234, out.data()), 1234u);
    filter.process(x.data() + 1234, x.size() - 1234, out.data() + 1234);
    for (std::size_t n = 0; n < x.size(); ++n) {
        std::complex<double> acc = 0.0;
        // The bound k <= n takes the input before sample 0 as zero, so the filter has to start
        // from silence.
        for (std::size_t k = 0; k < taps.size() && k <= n; ++k) acc += std::complex<double>(taps[k]) * std::complex<double>(x[n - k]);
        ASSERT_NEAR(out[n], acc.real(), 2e-5) << n;
    }
}
