// FIR design, the polyphase decimator and the sideband filter, against
// double-precision references computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "blocks/fir_decimator.hpp"
#include "blocks/fir_design.hpp"
#include "blocks/sideband_filter.hpp"

using namespace tidelark::blocks;

namespace {

// Designed taps are judged by their frequency response or exact values, while the filters are
// judged output by output against a plain convolution sum. The filter tests run on taps from the
// same design calls, so they use realistic lengths. The decimator and sideband tests feed a seeded
// noise block in pieces, because both filters carry past inputs between calls and the split must
// leave no trace in the output. The decimator's guarded path is held against its plain path
// instead of the reference.
constexpr double kTau = 2.0 * std::numbers::pi;

// Takes an amplitude ratio, hence 20 and not 10. A zero response gives minus infinity, which
// std::max drops in the stopband search but which fails the passband search through fabs.
double db(double x) { return 20.0 * std::log10(x); }

// Direct convolution in double, then every factor-th output from index factor - 1.
std::vector<std::complex<double>> reference_decimate(const std::vector<float>& taps,
                                                     const std::vector<std::complex<float>>& x, unsigned factor) {
    std::vector<std::complex<double>> out;
    // An incomplete last group yields nothing: 5000 inputs at factor 3 give outputs at n = 2, 5,
    // ... 4997, which is 1666 of them.
    for (std::size_t n = factor - 1; n < x.size(); n += factor) {
        std::complex<double> acc = 0.0;
        // The k <= n bound keeps n - k from wrapping and counts samples before the block as zero,
        // the history a new decimator has to start with.
        for (std::size_t k = 0; k < taps.size() && k <= n; ++k) acc += static_cast<double>(taps[k]) * std::complex<double>(x[n - k]);
        out.push_back(acc);
    }
    return out;
}

std::vector<std::complex<float>> noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<std::complex<float>> x(n);
    for (auto& v : x) v = {g(random), g(random)};
    return x;
}

}  // namespace

TEST(KaiserDesign, LengthAndBetaFollowKaisersFormulas) {
    // The three attenuations take the three branches of the formula: linear above 50 dB, the power
    // law from 21 to 50 dB (30 - 21 = 9), and 0, a rectangular window, below 21 dB.
    EXPECT_NEAR(kaiser_beta(80.0), 0.1102 * (80.0 - 8.7), 1e-12);
    EXPECT_NEAR(kaiser_beta(30.0), 0.5842 * std::pow(9.0, 0.4) + 0.07886 * 9.0, 1e-12);
    EXPECT_EQ(kaiser_beta(20.0), 0.0);
    // (80 - 7.95) / (14.36 * 0.01) = 501.7 -> 503 (odd).
    EXPECT_EQ(kaiser_length(80.0, 1000.0, 100000.0), 503u);
    // A transition of zero width would divide by zero in the length formula; the answer is a
    // single tap.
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
        // Exact symmetry about a middle tap gives linear phase and a delay of a whole number of
        // samples.
        for (std::size_t i = 0; i < taps.size(); ++i) ASSERT_EQ(taps[i], taps[taps.size() - 1 - i]);
        double worst_pass = 0.0;
        for (double f = 0.0; f <= c.pass; f += c.pass / 50) worst_pass = std::max(worst_pass, std::fabs(db(std::abs(response(taps, f, c.rate)))));
        EXPECT_LT(worst_pass, 0.01) << c.pass;
        double worst_stop = -400.0;
        // The + 1 Hz keeps the step positive when the stop edge sits at rate / 2. For 4500 Hz at
        // 30000 the step is 10500 / 200 + 1 = 53.5 Hz. Where the stop edge lies above rate / 2, as
        // with 7500 at 12500, the loop has no step and worst_stop stays at -400.
        for (double f = c.stop; f <= c.rate / 2; f += (c.rate / 2 - c.stop) / 200 + 1) worst_stop = std::max(worst_stop, db(std::abs(response(taps, f, c.rate))));
        EXPECT_LT(worst_stop, -c.atten + 1.0) << c.pass;
    }
}

TEST(KaiserDesign, UnmeetableSpecsLeaveTheSignalAlone) {
    EXPECT_EQ(lowpass_taps({30000, 60000, 100000, 80, 1.0}), std::vector<float>{1.0f});  // stop beyond Nyquist
    // A stop edge below the pass edge also falls back to one tap, and that tap still carries the
    // requested gain of 2.
    EXPECT_EQ(lowpass_taps({5000, 4000, 100000, 80, 2.0}), std::vector<float>{2.0f});
    EXPECT_EQ(lowpass_taps({5000, 6000, 0.0, 80, 1.0}), std::vector<float>{1.0f});
}

TEST(KaiserDesign, ComplexBandpassPassesOneSideOnly) {
    const double rate = 12000.0;
    const auto taps = complex_bandpass_taps(50.0, 3000.0, 250.0, rate, 70.0);
    for (double f : {100.0, 300.0, 1000.0, 2500.0, 2950.0}) EXPECT_NEAR(db(std::abs(response(taps, f, rate))), 0.0, 0.01) << f;
    // Complex taps need not answer alike at f and -f, so 1000 Hz passes while -1000 Hz is stopped.
    // The points lie outside the 250 Hz transitions, which end at -200 and 3250 Hz.
    for (double f : {-300.0, -1000.0, -2700.0, 3300.0, 5000.0}) EXPECT_LT(db(std::abs(response(taps, f, rate))), -69.0) << f;
}

TEST(KaiserDesign, DroopTapsUndoTheDiscriminatorsSinc) {
    for (double rate : {250000.0, 266666.7, 480000.0}) {
        const auto taps = discriminator_droop_taps(60000.0, rate);
        for (double f = 0.0; f <= 60000.0; f += 2000.0) {
            const double x = std::numbers::pi * f / rate;
            // The branch avoids 0 / 0 at 0 Hz. At 60 kHz and a rate of 250 kHz the sinc is about
            // 0.908, so the taps must lift by about 1.101 there.
            const double sinc = f == 0.0 ? 1.0 : std::sin(x) / x;
            EXPECT_NEAR(std::abs(response(taps, f, rate)) * sinc, 1.0, 2e-4) << rate << " " << f;
        }
    }
}

TEST(IqDecimator, MatchesTheDoubleReferenceAndKeepsEveryFactorthOutput) {
    const auto taps = lowpass_taps({20000, 60000, 1000000, 70, 1.0});
    for (unsigned factor : {1u, 3u, 10u}) {
        const auto x = noise(5000, factor);
        IqDecimator dec(taps, factor);
        std::vector<std::complex<float>> out(dec.max_outputs(x.size()));
        // Uneven pieces: the phase of the decimation carries across calls.
        std::size_t produced = 0;
        std::size_t at = 0;
        // The pieces add up to 5000. At factor 10 the first two hold only 8 samples and complete
        // no output, so the third call has to finish a group begun earlier.
        for (std::size_t piece : {1u, 7u, 1000u, 2992u, 1000u}) {
            produced += dec.process(x.data() + at, piece, out.data() + produced);
            at += piece;
        }
        const auto expected = reference_decimate(taps, x, factor);
        ASSERT_EQ(produced, expected.size()) << factor;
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
    // Input and output are the same buffer, so this also holds the default decimator to one output
    // per input.
    EXPECT_EQ(dec.process(x.data(), x.size(), x.data()), 3u);
    EXPECT_EQ(x, copy);
}

TEST(SidebandFilter, RealPartOfTheComplexConvolution) {
    const double rate = 12000.0;
    const auto taps = complex_bandpass_taps(50.0, 3000.0, 250.0, rate, 70.0);
    const auto x = noise(3000, 9);
    SidebandFilter filter(taps);
    std::vector<float> out(x.size());
    // The cut at 1234 makes the first outputs of the second call depend on inputs of the first.
    filter.process(x.data(), 1234, out.data());
    filter.process(x.data() + 1234, x.size() - 1234, out.data() + 1234);
    for (std::size_t n = 0; n < x.size(); ++n) {
        std::complex<double> acc = 0.0;
        // The sum is kept complex to the end because the imaginary parts of tap and sample
        // multiply into the real part that is compared.
        for (std::size_t k = 0; k < taps.size() && k <= n; ++k) acc += std::complex<double>(taps[k]) * std::complex<double>(x[n - k]);
        ASSERT_NEAR(out[n], acc.real(), 2e-5) << n;
    }
}

// process_finite takes a non-finite input sample as 0: the same outputs as the
// plain path on the guarded block, with the history clean again afterwards.
TEST(IqDecimator, GuardedPathTakesNonFiniteSamplesAsZero) {
    const auto taps = lowpass_taps({20000, 60000, 1000000, 70, 1.0});
    auto x = noise(3000, 4);
    auto zeroed = x;
    for (std::size_t i : {100u, 101u, 2000u}) {
        x[i] = {std::nanf(""), 0.0f};
        zeroed[i] = {0.0f, 0.0f};
    }
    // One bad component discards the whole sample: the finite 1.0 in the real part must become 0
    // too.
    x[1500] = {1.0f, std::numeric_limits<float>::infinity()};
    zeroed[1500] = {0.0f, 0.0f};
    for (unsigned factor : {1u, 4u}) {
        IqDecimator guarded(taps, factor);
        IqDecimator plain(taps, factor);
        std::vector<std::complex<float>> a(guarded.max_outputs(x.size()));
        std::vector<std::complex<float>> b(plain.max_outputs(x.size()));
        const std::size_t na = guarded.process_finite(x.data(), x.size(), a.data());
        const std::size_t nb = plain.process(zeroed.data(), zeroed.size(), b.data());
        ASSERT_EQ(na, nb);
        // Equality is exact, and a NaN equals nothing, so one that lingered in the history would
        // fail here.
        for (std::size_t i = 0; i < na; ++i) ASSERT_EQ(a[i], b[i]) << factor << " " << i;
    }
    IqDecimator identity;
    std::vector<std::complex<float>> y(x.size());
    identity.process_finite(x.data(), x.size(), y.data());
    EXPECT_EQ(y, zeroed);
}
