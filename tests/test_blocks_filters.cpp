// The small blocks: discriminator, mixer, band-pass, de-emphasis, DC
// blocker and the non-finite guard, against double-precision references.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "blocks/discriminator.hpp"
#include "blocks/iir.hpp"
#include "blocks/mixer.hpp"

using namespace tidelark::blocks;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;
using IqSample = std::complex<float>;
using IqBlock = std::vector<IqSample>;

// Amplitude of a real tone through the filter after it settles, by fitting.
double tone_gain(const std::vector<float>& y, double freq, double rate, std::size_t skip) {
    // The sums correlate y with a cosine and a sine. Taking both and then their hypotenuse makes
    // the result independent of the phase shift the filter adds.
    double re = 0.0, im = 0.0;
    for (std::size_t i = skip; i < y.size(); ++i) {
        re += y[i] * std::cos(kTau * freq * i / rate);
        im += y[i] * std::sin(kTau * freq * i / rate);
    }
    // A sine of amplitude A times itself averages A / 2, hence the factor of 2. This is exact only
    // over whole cycles, so callers choose a window that holds them, or very nearly.
    return 2.0 * std::hypot(re, im) / static_cast<double>(y.size() - skip);
}

}  // namespace

TEST(FastAtan2, MatchesTheLibraryWithinTenMicroradians) {
    double worst = 0.0;
    for (int i = 0; i < 3600; ++i) {
        const double angle = -std::numbers::pi + kTau * i / 3600.0 + 1e-4;
        for (float radius : {1e-3f, 1.0f, 7.5f}) {
            const float x = radius * static_cast<float>(std::cos(angle));
            const float y = radius * static_cast<float>(std::sin(angle));
            // Both functions see the same rounded coordinates, so the difference is the error of
            // fast_atan2 alone, at three radii because the result must not depend on magnitude.
            worst = std::max(worst, std::fabs(fast_atan2(y, x) - std::atan2(double{y}, double{x})));
        }
    }
    EXPECT_LT(worst, 1e-5);
    EXPECT_EQ(fast_atan2(0.0f, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(fast_atan2(1.0f, 0.0f), 1.5707964f);
    EXPECT_FLOAT_EQ(fast_atan2(0.0f, -1.0f), 3.1415927f);
    EXPECT_FLOAT_EQ(fast_atan2(-1.0f, 0.0f), -1.5707964f);
    // The origin has no angle; the result must be 0 and not a NaN from dividing zero by zero.
    EXPECT_EQ(fast_atan2(0.0f, 0.0f), 0.0f);
}

TEST(FmDiscriminator, QuarterTurnsAndHalfTurns) {
    // Exact quarter turns: +fs/4 and -fs/4.
    const IqSample turn[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    FmDiscriminator up;
    up.step(turn[0]);
    // The output is the turn since the previous sample as a fraction of pi, so pi / 2 gives 0.5.
    // The step before the loop only sets that previous sample.
    for (int i = 1; i < 12; ++i) EXPECT_FLOAT_EQ(up.step(turn[i % 4]), 0.5f);
    FmDiscriminator down;
    down.step(turn[0]);
    for (int i = 1; i < 12; ++i) EXPECT_FLOAT_EQ(down.step(turn[(4 - i % 4) % 4]), -0.5f);
    FmDiscriminator step;
    step.step({1, 0});
    // A half turn is the same point either way round; the sign is pinned to plus here.
    EXPECT_FLOAT_EQ(step.step({-1, 0}), 1.0f);
}

TEST(FmDiscriminator, FirstOutputIsTheFirstSamplesAngle) {
    FmDiscriminator disc;
    const float angle = 0.7f;
    EXPECT_NEAR(disc.step({2.0f * std::cos(angle), 2.0f * std::sin(angle)}), angle / 3.1415927f, 1e-5);
}


TEST(Mixer, BringsTheOffsetToZeroHertz) {
    const double fs = 1e6;
    IqBlock tone(static_cast<std::size_t>(fs * 0.01));
    // The phase is reduced to within pi in double before the cast. Unreduced it would reach about
    // 7756 rad, where neighbouring floats are about 5e-4 rad apart, a good part of the 2e-3
    // allowed below.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::polar(1.0f, static_cast<float>(std::remainder(kTau * 123456.0 * i / fs, kTau)));
    Mixer mixer(static_cast<float>(fs));
    mixer.set_offset(123456.0);
    IqBlock out(tone.size());
    mixer.process(tone, out);
    for (std::size_t i = 0; i < out.size(); i += 97) {
        EXPECT_NEAR(out[i].real(), 1.0f, 2e-3) << i;
        // With the real part at 1, the imaginary part is the phase error in radians, so a slow
        // drift over the 10000 samples shows here first.
        EXPECT_NEAR(out[i].imag(), 0.0f, 2e-3) << i;
    }
}

TEST(Mixer, PhaseCarriesAcrossBlocksAndOffsetChanges) {
    // With a constant input of 1 the output is the mixer's own rotation, so its phase can be read
    // straight from the samples.
    const IqBlock ones(5000, IqSample(1.0f, 0.0f));
    Mixer whole(2.4e6f);
    Mixer split(2.4e6f);
    whole.set_offset(-310000.0);
    split.set_offset(-310000.0);
    IqBlock a(5000);
    IqBlock b(5000);
    whole.process(ones, a);
    std::span<IqSample> out(b);
    split.process(std::span(ones).first(1234), out.first(1234));
    split.process(std::span(ones).subspan(1234), out.subspan(1234));
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(a[i].real(), b[i].real(), 1e-5) << i;
        ASSERT_NEAR(a[i].imag(), b[i].imag(), 1e-5) << i;
    }

    // Change the offset mid-stream: the output of a constant input turns by
    // -dphi per sample, with no jump at the change.
    Mixer mixer(2.4e6f);
    mixer.set_offset(200000.0);
    IqBlock first(3000);
    mixer.process(std::span(ones).first(3000), first);
    // 3000 samples at 200 kHz out of 2.4 MHz are 250 whole turns, so this phase lies close to a
    // whole turn, well away from the cut of std::arg at pi.
    const float phi_before = mixer.phase();
    mixer.set_offset(-50000.0);
    EXPECT_EQ(mixer.phase(), phi_before);
    IqBlock second(3000);
    mixer.process(std::span(ones).first(3000), second);
    // The phase has already advanced past the last sample of the first block, so this turn still
    // has the old step: -200000 / 2.4e6 of a turn, or -30 degrees. The new offset shows one sample
    // later, as +7.5 degrees.
    const float turn = std::arg(second.front() * std::conj(first.back()));
    EXPECT_NEAR(turn, -200000.0 * kTau / 2.4e6, 1e-4);
    const float next = std::arg(second[1] * std::conj(second[0]));
    EXPECT_NEAR(next, 50000.0 * kTau / 2.4e6, 1e-4);
    EXPECT_NEAR(std::arg(second.front()), -phi_before, 1e-4);
}

TEST(Mixer, ZeroOffsetPassesSamplesUnchanged) {
    Mixer mixer(1e6f);
    const IqBlock in = {{0.1f, 0.2f}, {-0.3f, 0.4f}};
    IqBlock out(2);
    mixer.process(in, out);
    // Exact equality, with no tolerance: a mixer whose offset was never set must not alter even
    // the last bit.
    EXPECT_EQ(out, in);
    EXPECT_EQ(mixer.phase(), 0.0f);
}


TEST(Discriminate, RunMatchesTheSampleBySampleDiscriminator) {
    IqBlock z(300);
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = std::polar(0.5f + 0.001f * i, static_cast<float>(0.3 * i * i / 300.0));
    FmDiscriminator one;
    // The caller holds the previous sample and passes it to both calls, which is what joins the
    // two runs at sample 100. Starting it at 1 + 0i makes the first output the angle of z[0], as
    // in FmDiscriminator.
    std::complex<float> prev(1.0f, 0.0f);
    std::vector<float> out(z.size());
    discriminate(z.data(), 100, prev, 2.0f, out.data());
    discriminate(z.data() + 100, 200, prev, 2.0f, out.data() + 100);
    // The run gives radians times its gain of 2, while step() gives a fraction of pi, hence the
    // factor 2 pi.
    for (std::size_t i = 0; i < z.size(); ++i) ASSERT_NEAR(out[i], 2.0f * 3.1415927f * one.step(z[i]), 1e-5) << i;
}

TEST(BandPass, UnityAndZeroPhaseAtItsCentre) {
    BandPass bp;
    bp.design(19000.0, 9.5, 250000.0);
    std::vector<float> y(25000);
    // Here the filter is driven one sample at a time through step().
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = bp.step(static_cast<float>(std::sin(kTau * 19000.0 * i / 250000.0)));
    for (std::size_t i = 20000; i < y.size(); ++i) ASSERT_NEAR(y[i], std::sin(kTau * 19000.0 * i / 250000.0), 2e-3);
}

// y += a (x - y) with a = 1 - exp(-T/tau): the tone response is that of the
// one-pole a / (1 - (1 - a) z^-1), computed here in double.
TEST(Deemphasis, ExactCoefficientAndOnePoleResponse) {
    for (double rate : {44100.0, 250000.0, 266666.7}) {
        Deemphasis de(75e-6, rate);
        // At 250 kHz, rate times tau is 18.75 samples, so a is 1 - exp(-1 / 18.75), about 0.0519.
        const double a = 1.0 - std::exp(-1.0 / (rate * 75e-6));
        EXPECT_NEAR(de.coefficient(), a, 1e-7);
        for (double f : {100.0, 1000.0, 10000.0}) {
            // A new filter for each tone, so that no tail of the previous one reaches the
            // measurement.
            Deemphasis run(75e-6, rate);
            std::vector<std::complex<float>> x(static_cast<std::size_t>(rate / 5));
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = {static_cast<float>(std::sin(kTau * f * i / rate)), 0.0f};
            run.process(x.data(), x.size());
            std::vector<float> y(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i].real();
            const double w = kTau * f / rate;
            // std::polar(1.0, -w) is z^-1 at the tone's frequency. At 0 Hz it is 1 and the gain
            // becomes a / a = 1.
            const double expected = a / std::abs(1.0 - (1.0 - a) * std::polar(1.0, -w));
            EXPECT_NEAR(tone_gain(y, f, rate, x.size() / 2), expected, 1e-3 * expected) << rate << " " << f;
        }
    }
}

// The corner stays at 20 Hz whatever the rate: -3 dB there, DC gone, 1 kHz untouched.
TEST(DcBlocker, CornerFixedInHertz) {
    for (double rate : {12500.0, 37500.0, 266666.7}) {
        DcBlocker dc(20.0, rate);
        // Half a second is about 63 time constants of a 20 Hz corner (8 ms each), so what is left
        // of the 0.7 step is far below the limit.
        std::vector<float> step(static_cast<std::size_t>(rate / 2), 0.7f);
        dc.process(step.data(), step.size());
        EXPECT_LT(std::fabs(step.back()), 1e-4f) << rate;
        for (auto [f, expected] : {std::pair{20.0, 0.7071}, std::pair{1000.0, 1.0}}) {
            DcBlocker run(20.0, rate);
            std::vector<float> y(static_cast<std::size_t>(rate));
            for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(std::sin(kTau * f * i / rate));
            run.process(y.data(), y.size());
            // The second half of the run lasts half a second: about 10 cycles at 20 Hz and 500 at
            // 1 kHz, near enough whole for the fit.
            EXPECT_NEAR(tone_gain(y, f, rate, y.size() / 2), expected, 0.01) << rate << " " << f;
        }
    }
}

TEST(NonFiniteGuard, ZeroesWholeSamplesWithANonFinitePart) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 3e38 is still a finite float though its square is not, so it must pass unchanged; a guard
    // that tested the squared magnitude would wrongly zero it.
    IqBlock z = {{1, 2}, {nan, 0}, {0, inf}, {-inf, -inf}, {3e38f, -3e38f}, {-1, 0.5f}};
    // The count is of samples, not parts: {-inf, -inf} counts once.
    EXPECT_EQ(zero_non_finite(z.data(), z.size()), 3u);
    const IqBlock expected = {{1, 2}, {0, 0}, {0, 0}, {0, 0}, {3e38f, -3e38f}, {-1, 0.5f}};
    // This comparison also proves the NaN is gone, since a NaN never equals anything.
    EXPECT_EQ(z, expected);
    const IqBlock source = {{nan, 1}, {2, 3}};
    IqBlock copy(2);
    // The finite 1 beside the NaN is dropped with it, so that a sample is kept whole or not at
    // all.
    EXPECT_EQ(copy_finite(source.data(), copy.data(), 2), 1u);
    EXPECT_EQ(copy, (IqBlock{{0, 0}, {2, 3}}));
}

// An overflow upstream (a sample too large to square) can still leave a
// recursive memory non-finite; the owner sees it and clears it.
TEST(RecursiveMemories, ReportWhenAnOverflowLeftThemNonFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    DcBlocker dc(20.0, 48000.0);
    // The finite sample after the infinity shows that good input does not clear the memory; only
    // reset() does.
    float x[2] = {inf, 1.0f};
    dc.process(x, 2);
    EXPECT_FALSE(dc.finite());
    dc.reset();
    EXPECT_TRUE(dc.finite());
    Deemphasis de(75e-6, 48000.0);
    std::complex<float> y[1] = {{inf, 0.0f}};
    de.process(y, 1);
    EXPECT_FALSE(de.finite());
    de.reset();
    EXPECT_TRUE(de.finite());
}
