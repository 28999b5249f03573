// The polyphase decimator against a direct convolution in double.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "blocks/fir_decimator.hpp"
#include "blocks/fir_design.hpp"

using namespace tidelark::blocks;

namespace {

// Direct convolution in double, then every factor-th output from index factor - 1.
std::vector<std::complex<double>> reference_decimate(const std::vector<float>& taps,
                                                     const std::vector<std::complex<float>>& x, unsigned factor) {
    std::vector<std::complex<double>> out;
    // n is the newest input of each group, so factor 10 first gives an output at index 9, once ten
    // samples are in. The factor must be at least 1.
    for (std::size_t n = factor - 1; n < x.size(); n += factor) {
        std::complex<double> acc = 0.0;
        // Near the start the sum is cut short at k = n, which equals filtering with zeros before
        // the first sample. Widening both operands before the product keeps float rounding out of
        // the reference.
        for (std::size_t k = 0; k < taps.size() && k <= n; ++k) acc += static_cast<double>(taps[k]) * std::complex<double>(x[n - k]);
        out.push_back(acc);
    }
    return out;
}

std::vector<std::complex<float>> noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<std::complex<float>> x(n);
    // A braced list is evaluated left to right, so the real part takes the first draw and a seed
    // gives the same block on each run.
    for (auto& v : x) v = {g(random), g(random)};
    return x;
}

}  // namespace

TEST(IqDecimator, MatchesTheDoubleReferenceAndKeepsEveryFactorthOutput) {
    // The transition is 0.04 of the rate, so Kaiser's formula asks for an order of about (70 -
    // 7.95) / (14.36 * 0.04) = 108.
    const auto taps = lowpass_taps({20000, 60000, 1000000, 70, 1.0});
    for (unsigned factor : {1u, 3u, 10u}) {
        const auto x = noise(5000, factor);
        IqDecimator dec(taps, factor);
        std::vector<std::complex<float>> out(dec.max_outputs(x.size()));
        // Uneven pieces: the phase of the decimation carries across calls.
        std::size_t produced = 0;
        std::size_t at = 0;
        // The pieces of 1 and 7 are far shorter than the filter, so the history must be built up
        // over several calls and not taken from the current piece alone.
        for (std::size_t piece : {1u, 7u, 1000u, 2992u, 1000u}) {
            // The output pointer moves by what was really produced, which can be 0 for a short
            // piece.
            produced += dec.process(x.data() + at, piece, out.data() + produced);
            at += piece;
        }
        const auto expected = reference_decimate(taps, x, factor);
        ASSERT_EQ(produced, expected.size()) << factor;
        // Integer division drops the unfinished group: 5000 / 3 is 1666, with two inputs left
        // waiting.
        EXPECT_EQ(produced, 5000u / factor);
        for (std::size_t i = 0; i < produced; ++i) {
            ASSERT_NEAR(out[i].real(), expected[i].real(), 2e-5) << factor << " " << i;
            ASSERT_NEAR(out[i].imag(), expected[i].imag(), 2e-5) << factor << " " << i;
        }
    }
}

TEST(IqDecimator, DefaultPassesSamplesUnchangedInPlace) {
    IqDecimator dec;
    std::vector<std::complex<float>> x = {{1, 2}, {3, 4}, {5, 6}};
    const auto copy = x;
    EXPECT_EQ(dec.process(x.data(), x.size(), x.data()), 3u);
    EXPECT_EQ(x, copy);
}

// process_finite takes a non-finite input sample as 0: the same outputs as the
// plain path on the guarded block, with the history clean again afterwards.
TEST(IqDecimator, GuardedPathTakesNonFiniteSamplesAsZero) {
    const auto taps = lowpass_taps({20000, 60000, 1000000, 70, 1.0});
    auto x = noise(3000, 4);
    // The copy is taken before any sample is spoiled, so the two blocks differ only at the indices
    // set below.
    auto zeroed = x;
    for (std::size_t i : {100u, 101u, 2000u}) {
        x[i] = {std::nanf(""), 0.0f};
        zeroed[i] = {0.0f, 0.0f};
    }
    // An infinity in one component is enough to zero both, so the finite 1.0 is lost as well. The
    // gaps to the bad samples at 101 and 2000 exceed the filter's length, which lets the outputs
    // between them show that the history recovered.
    x[1500] = {1.0f, std::numeric_limits<float>::infinity()};
    zeroed[1500] = {0.0f, 0.0f};
    for (unsigned factor : {1u, 4u}) {
        // Each path has its own decimator because processing changes the history and the phase.
        IqDecimator guarded(taps, factor);
        IqDecimator plain(taps, factor);
        std::vector<std::complex<float>> a(guarded.max_outputs(x.size()));
        std::vector<std::complex<float>> b(plain.max_outputs(x.size()));
        const std::size_t na = guarded.process_finite(x.data(), x.size(), a.data());
        const std::size_t nb = plain.process(zeroed.data(), zeroed.size(), b.data());
        ASSERT_EQ(na, nb);
        // No tolerance is allowed: both paths must do the same arithmetic once the bad samples are
        // replaced.
        for (std::size_t i = 0; i < na; ++i) ASSERT_EQ(a[i], b[i]) << factor << " " << i;
    }
    // Without taps or decimation the guard still has to act, so the output is the zeroed block
    // itself.
    IqDecimator identity;
    std::vector<std::complex<float>> y(x.size());
    identity.process_finite(x.data(), x.size(), y.data());
    EXPECT_EQ(y, zeroed);
}
