// The impulse blanker: impulses 40 dB above an AM carrier cut out ahead of the
// channel filter, and clean signals (strong, modulated, or rising in level)
// passed untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "blocks/envelope.hpp"
#include "blocks/fir_decimator.hpp"
#include "blocks/fir_design.hpp"
#include "blocks/noise_blanker.hpp"

using namespace tidelark::blocks;

namespace {

using Sample = std::complex<float>;
constexpr double kTau = 2.0 * std::numbers::pi;
constexpr double kAudioRate = 24000.0;
constexpr double kCarrier = 0.05;

// An AM carrier at offset_hz, modulated to `depth` by tone_hz, with a little noise.
std::vector<Sample> am_signal(double rate, double seconds, double depth, double tone_hz, std::mt19937& rng,
                              double offset_hz = 0.0) {
    std::normal_distribution<double> noise(0.0, kCarrier * 1e-3);
    std::vector<Sample> x(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double a = kCarrier * (1.0 + depth * std::cos(kTau * tone_hz * i / rate));
        x[i] = std::polar(static_cast<float>(a), static_cast<float>(std::remainder(kTau * offset_hz * i / rate, kTau))) +
               Sample{static_cast<float>(noise(rng)), static_cast<float>(noise(rng))};
    }
    return x;
}

// `per_second` impulses at random times, each a burst 40 dB above the carrier
// decaying exponentially to the carrier's level over length_s (and stopping
// there), ringing at a random frequency in the band, from a random phase.
void add_impulses(std::vector<Sample>& x, double rate, double per_second, double length_s, std::mt19937& rng) {
    const double decay_s = length_s / std::log(100.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto length = static_cast<std::size_t>(length_s * rate);
    const double peak = 100.0 * kCarrier;
    const auto count = static_cast<std::size_t>(per_second * static_cast<double>(x.size()) / rate);
    for (std::size_t k = 0; k < count; ++k) {
        const auto start = static_cast<std::size_t>(unit(rng) * static_cast<double>(x.size() - length));
        const double phase = kTau * unit(rng);
        const double ring = kTau * (unit(rng) - 0.5);
        for (std::size_t i = 0; i < length; ++i) {
            const double a = peak * std::exp(-static_cast<double>(i) / (decay_s * rate));
            x[start + i] += std::polar(static_cast<float>(a), static_cast<float>(phase + ring * i));
        }
    }
}

// Mixing from offset_hz to 0 Hz, channel filter to 24 kHz (+-4 kHz passed, 80
// dB down from 8 kHz) and envelope, as an AM receiver does.
std::vector<float> am_audio(const std::vector<Sample>& iq, double rate, double offset_hz = 0.0) {
    const unsigned first = 25;
    const double mid = rate / first;
    const auto second = static_cast<unsigned>(std::lround(mid / kAudioRate));
    IqDecimator stage1(lowpass_taps({4000, mid - 12000, rate, 80, 1}), first);
    IqDecimator stage2(lowpass_taps({4000, 8000, mid, 80, 1}), second);
    std::vector<Sample> work(iq);
    for (std::size_t i = 0; i < work.size(); ++i)
        work[i] *= std::polar(1.0f, static_cast<float>(std::remainder(-kTau * offset_hz * i / rate, kTau)));
    std::size_t n = stage1.process(work.data(), work.size(), work.data());
    n = stage2.process(work.data(), n, work.data());
    std::vector<float> audio(n);
    Envelope().process(work.data(), n, audio.data());
    return audio;
}

// SINAD of the 1 kHz tone in dB: all but DC over what is left once DC and the
// tone (fitted over whole cycles after the filters settle) are taken out.
double sinad_db(const std::vector<float>& y) {
    const std::size_t cycle = 24;
    const std::size_t skip = 2400;
    const std::size_t n = (y.size() - skip) / cycle * cycle;
    double dc = 0.0, c = 0.0, s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = kTau * 1000.0 * static_cast<double>(i) / kAudioRate;
        dc += y[skip + i];
        c += y[skip + i] * std::cos(t);
        s += y[skip + i] * std::sin(t);
    }
    dc /= static_cast<double>(n);
    c *= 2.0 / static_cast<double>(n);
    s *= 2.0 / static_cast<double>(n);
    double total = 0.0, residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = kTau * 1000.0 * static_cast<double>(i) / kAudioRate;
        const double ac = y[skip + i] - dc;
        const double r = ac - c * std::cos(t) - s * std::sin(t);
        total += ac * ac;
        residual += r * r;
    }
    return 10.0 * std::log10(total / residual);
}

}  // namespace

// 40 dB impulses, 100 a second, 5 to 20 us long. Right after the channel mixer
// (the carrier at 0 Hz) the blanker restores the tone to at least 30 dB SINAD;
// ahead of it (the carrier at 100 kHz, the hole left empty) the dip of each
// hole still limits it, less the longer the impulses. Without it, the same
// signal is far below either.
TEST(NoiseBlanker, RestoresAmUnderImpulses) {
    struct Case {
        double rate;
        double length_s;
        double offset_hz;
        double min_sinad_db;
    };
    for (const Case& c : {Case{1.2e6, 5e-6, 0.0, 30.0}, Case{1.2e6, 20e-6, 0.0, 30.0}, Case{2.4e6, 5e-6, 0.0, 30.0},
                          Case{2.4e6, 10e-6, 0.0, 30.0}, Case{2.4e6, 20e-6, 0.0, 30.0},
                          Case{2.4e6, 5e-6, 100e3, 30.0}, Case{2.4e6, 10e-6, 100e3, 27.0},
                          Case{2.4e6, 20e-6, 100e3, 22.0}}) {
        std::mt19937 rng(7);
        std::vector<Sample> iq = am_signal(c.rate, 1.0, 0.5, 1000.0, rng, c.offset_hz);
        add_impulses(iq, c.rate, 100.0, c.length_s, rng);
        const double without = sinad_db(am_audio(iq, c.rate, c.offset_hz));
        NoiseBlanker nb(c.rate);
        nb.process_in_place(iq.data(), iq.size());
        const double with = sinad_db(am_audio(iq, c.rate, c.offset_hz));
        std::printf("rate %.1f MHz, impulses %2.0f us, carrier at %3.0f kHz: SINAD without %.1f dB, with %.1f dB, "
                    "%zu samples blanked\n",
                    c.rate / 1e6, c.length_s * 1e6, c.offset_hz / 1e3, without, with, nb.blanked());
        EXPECT_GE(with, c.min_sinad_db) << c.rate << " " << c.length_s << " " << c.offset_hz;
        EXPECT_LT(without, 20.0) << c.rate << " " << c.length_s << " " << c.offset_hz;
        EXPECT_TRUE(nb.finite());
    }
}

// Strong clean signals with their normal envelope: not a sample blanked, and
// every sample comes out as it went in, one guard's delay later.
TEST(NoiseBlanker, PassesCleanSignalsUnchanged) {
    const double rate = 2.4e6;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.01);
    struct Case {
        const char* name;
        double depth;
        double tone_hz;
        bool fm;
    };
    for (const Case& c : {Case{"AM 100 % at 1 kHz", 1.0, 1000.0, false}, Case{"AM 100 % at 30 Hz", 1.0, 30.0, false},
                          Case{"AM 50 % at 1 kHz", 0.5, 1000.0, false}, Case{"FM 75 kHz at 1 kHz", 0.0, 1000.0, true},
                          Case{"noise alone", 0.0, 0.0, false}}) {
        std::vector<Sample> x(static_cast<std::size_t>(rate * 0.2));
        double phase = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            const double a = c.name[0] == 'n' ? 0.0 : 0.9 / (1.0 + c.depth) * (1.0 + c.depth * std::cos(kTau * c.tone_hz * t));
            phase += c.fm ? kTau * 75000.0 * std::cos(kTau * c.tone_hz * t) / rate : 0.0;
            x[i] = std::polar(static_cast<float>(a), static_cast<float>(phase)) +
                   Sample{static_cast<float>(noise(rng)), static_cast<float>(noise(rng))};
        }
        const std::vector<Sample> original = x;
        NoiseBlanker nb(rate);
        nb.process_in_place(x.data(), x.size());
        EXPECT_EQ(nb.blanked(), 0u) << c.name;
        const std::size_t d = nb.delay();
        for (std::size_t i = d; i < x.size(); ++i) ASSERT_EQ(x[i], original[i - d]) << c.name << " at " << i;
    }
}

// A sudden rise in level is blanked only for the longest impulse (plus the
// guard before it), then passes; a rise below the threshold is not touched.
TEST(NoiseBlanker, LevelRiseCostsOnlyTheLongestImpulse) {
    for (double rate : {1.2e6, 2.4e6}) {
        for (double step_db : {10.0, 20.0, 30.0}) {
            std::mt19937 rng(11);
            std::vector<Sample> x = am_signal(rate, 0.1, 0.5, 1000.0, rng);
            const std::size_t rise = x.size() / 2;
            const auto gain = static_cast<float>(std::pow(10.0, step_db / 20.0));
            for (std::size_t i = rise; i < x.size(); ++i) x[i] *= gain;
            NoiseBlanker nb(rate);
            nb.process_in_place(x.data(), x.size());
            const std::size_t bound = nb.delay() + static_cast<std::size_t>(std::lround(NoiseBlanker::kLongestImpulseS * rate)) + 1;
            std::printf("rate %.0f, step %.0f dB: %zu samples blanked (bound %zu)\n", rate, step_db, nb.blanked(), bound);
            if (step_db < NoiseBlanker::kDefaultThresholdDb) {
                EXPECT_EQ(nb.blanked(), 0u) << rate << " " << step_db;
            } else {
                EXPECT_LE(nb.blanked(), bound) << rate << " " << step_db;
            }
            if (step_db > NoiseBlanker::kDefaultThresholdDb) {
                EXPECT_GT(nb.blanked(), 0u);
            }
            for (std::size_t i = rise + bound; i < x.size(); ++i) ASSERT_NE(x[i], Sample{}) << i;
        }
    }
}

// The stretches without an impulse pass as vector copies, the others sample
// by sample: in blocks of one sample (all of them sample by sample) or of any
// size, in place or not, the same samples are blanked, every sample let
// through is the same, and the fills differ only by rounding. A non-finite
// sample counts as 0.
TEST(NoiseBlanker, SameOutcomeWhateverTheBlocksAndBuffers) {
    const double rate = 2.4e6;
    std::mt19937 rng(5);
    std::vector<Sample> iq = am_signal(rate, 0.2, 0.5, 1000.0, rng, 20e3);
    add_impulses(iq, rate, 100.0, 10e-6, rng);
    iq[100000] = {std::nanf(""), 0.0f};
    iq[200000] = {0.0f, -std::numeric_limits<float>::infinity()};
    std::vector<Sample> reference(iq.size());
    NoiseBlanker one_by_one(rate);
    for (std::size_t i = 0; i < iq.size(); ++i) one_by_one.process(&iq[i], 1, &reference[i]);
    ASSERT_GT(one_by_one.blanked(), 0u);
    for (std::size_t block : {std::size_t{37}, NoiseBlanker::kScan, std::size_t{1000}, std::size_t{65536}}) {
        for (bool in_place : {false, true}) {
            std::vector<Sample> out = iq;
            NoiseBlanker nb(rate);
            for (std::size_t at = 0; at < iq.size(); at += block) {
                const std::size_t n = std::min(block, iq.size() - at);
                if (in_place) {
                    nb.process_in_place(out.data() + at, n);
                } else {
                    nb.process(iq.data() + at, n, out.data() + at);
                }
            }
            EXPECT_EQ(nb.blanked(), one_by_one.blanked()) << block << " " << in_place;
            for (std::size_t i = 0; i < iq.size(); ++i) {
                ASSERT_NEAR(out[i].real(), reference[i].real(), 1e-6f * kCarrier) << block << " at " << i;
                ASSERT_NEAR(out[i].imag(), reference[i].imag(), 1e-6f * kCarrier) << block << " at " << i;
            }
        }
    }
    const std::size_t d = one_by_one.delay();
    EXPECT_EQ(reference[100000 + d], Sample{});
    EXPECT_EQ(reference[200000 + d], Sample{});
}

// An overflow upstream can leave the tracked power non-finite; the owner sees
// it and clears it.
TEST(NoiseBlanker, ReportsWhenAnOverflowLeftItsMemoryNonFinite) {
    NoiseBlanker nb(2.4e6);
    Sample x[2] = {{1e30f, 1e30f}, {1.0f, 0.0f}};
    nb.process_in_place(x, 2);
    EXPECT_FALSE(nb.finite());
    nb.reset();
    EXPECT_TRUE(nb.finite());
}
