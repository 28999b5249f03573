// The CTCSS detector (open within a quarter second under speech, never on a
// neighbouring standard tone or on noise, closed soon after the tone stops)
// and the high-pass that keeps the tone out of the audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "blocks/ctcss_detector.hpp"
#include "blocks/fir_design.hpp"
#include "blocks/high_pass.hpp"

using namespace tidelark::blocks;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;
constexpr double kToneLevel = 0.05;    // 500 Hz deviation, 5 kHz being 0.5
constexpr double kStrongTone = 0.25;   // 2.5 kHz deviation, far above any real tone
constexpr double kSpeechRms = 0.2;

double tone_hz(std::size_t index) { return kCtcssTonesTenthHz[index] / 10.0; }

// Speech-like noise: white noise band-limited to 300-3000 Hz, at kSpeechRms.
std::vector<float> speech_noise(double rate, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(rate * seconds));
    for (float& v : x) v = white(rng);
    HighPass(300.0, rate, 8).process(x.data(), x.size(), x.data());
    const std::vector<float> taps = lowpass_taps({3000, 3400, rate, 60, 1});
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t i = taps.size(); i < x.size(); ++i) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < taps.size(); ++k) acc += taps[k] * x[i - k];
        y[i] = acc;
    }
    double power = 0.0;
    for (float v : y) power += static_cast<double>(v) * v;
    const auto scale = static_cast<float>(kSpeechRms / std::sqrt(power / static_cast<double>(y.size())));
    for (float& v : y) v *= scale;
    return y;
}

void add_tone(std::vector<float>& x, double rate, double hz, double level, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        x[i] += static_cast<float>(level * std::sin(kTau * hz * static_cast<double>(i) / rate + 0.3));
}

// The detector's state after each millisecond of the audio.
std::vector<bool> presence(CtcssDetector& d, const std::vector<float>& x, double rate) {
    const auto ms = static_cast<std::size_t>(rate / 1000.0);
    std::vector<bool> out;
    for (std::size_t i = 0; i + ms <= x.size(); i += ms) {
        d.process(x.data() + i, ms);
        out.push_back(d.present());
    }
    return out;
}

constexpr double kRates[] = {12000.0, 24000.0, 48000.0};

}  // namespace

// A 500 Hz-deviation tone under speech-like noise at 0.2 RMS: opens within
// 250 ms, stays open throughout, closes within 250 ms of the tone's end.
TEST(CtcssDetector, OpensAndClosesWithinAQuarterSecond) {
    for (double rate : kRates) {
        const std::vector<float> speech = speech_noise(rate, 4.0, 1);
        int worst_open = 0, worst_close = 0;
        for (std::size_t t = 0; t < kCtcssTonesTenthHz.size(); ++t) {
            std::vector<float> x = speech;
            const auto start = static_cast<std::size_t>(rate * 1.0);
            const auto stop = static_cast<std::size_t>(rate * 3.0);
            add_tone(x, rate, tone_hz(t), kToneLevel, start, stop);
            CtcssDetector d(tone_hz(t), rate);
            const std::vector<bool> on = presence(d, x, rate);
            const auto first = static_cast<int>(std::find(on.begin(), on.end(), true) - on.begin());
            const auto last_on = static_cast<int>(on.rend() - std::find(on.rbegin(), on.rend(), true));
            const int opened = first - 1000;
            const int closed = last_on - 3000;
            worst_open = std::max(worst_open, opened);
            worst_close = std::max(worst_close, closed);
            EXPECT_GE(opened, 0) << rate << " " << tone_hz(t);
            EXPECT_LE(opened, 250) << rate << " " << tone_hz(t);
            EXPECT_LE(closed, 250) << rate << " " << tone_hz(t);
            const auto held = std::count(on.begin() + first, on.begin() + last_on, true);
            EXPECT_EQ(held, last_on - first) << rate << " " << tone_hz(t) << ": dropped out";
        }
        std::printf("rate %.0f: opens within %d ms, closes within %d ms (worst over all tones)\n", rate, worst_open,
                    worst_close);
    }
}

// Each standard tone, far stronger than a real one and under speech, never
// opens the detector of its neighbour, either way round.
TEST(CtcssDetector, NeighbouringToneNeverOpens) {
    for (double rate : {12000.0, 48000.0}) {
        const std::vector<float> speech = speech_noise(rate, 4.0, 2);
        for (std::size_t t = 0; t + 1 < kCtcssTonesTenthHz.size(); ++t) {
            for (auto [wanted, sent] : {std::pair{t, t + 1}, std::pair{t + 1, t}}) {
                std::vector<float> x = speech;
                add_tone(x, rate, tone_hz(sent), kStrongTone, 0, x.size());
                CtcssDetector d(tone_hz(wanted), rate);
                const std::vector<bool> on = presence(d, x, rate);
                EXPECT_EQ(std::count(on.begin(), on.end(), true), 0)
                    << rate << ": " << tone_hz(sent) << " opened " << tone_hz(wanted);
            }
        }
    }
}

// Noise alone, speech-like or the discriminator's hiss without a carrier,
// opens no detector over ten seconds.
TEST(CtcssDetector, NoiseAloneNeverOpens) {
    for (double rate : kRates) {
        std::mt19937 rng(5);
        std::normal_distribution<float> hiss(0.0f, 0.5f);
        const std::vector<float> white = [&] {
            std::vector<float> w(static_cast<std::size_t>(rate * 10.0));
            for (float& v : w) v = hiss(rng);
            return w;
        }();
        const std::vector<float> speech = speech_noise(rate, 10.0, 3);
        for (const std::vector<float>* noise : {&white, &speech}) {
            for (std::uint16_t tenths : kCtcssTonesTenthHz) {
                CtcssDetector d(tenths / 10.0, rate);
                std::size_t opened = 0;
                for (std::size_t i = 0; i + 480 <= noise->size(); i += 480) {
                    d.process(noise->data() + i, 480);
                    opened += d.present() ? 1 : 0;
                }
                EXPECT_EQ(opened, 0u) << rate << " " << tenths / 10.0 << (noise == &white ? " hiss" : " speech");
            }
        }
    }
}

// A transmitter half a hertz off still opens it, under speech, within 250 ms.
TEST(CtcssDetector, OpensOnATransmitterHalfAHertzOff) {
    const double rate = 24000.0;
    const std::vector<float> speech = speech_noise(rate, 2.0, 4);
    for (double tone : {67.0, 159.8, 254.1}) {
        for (double error : {-0.5, 0.5}) {
            std::vector<float> x = speech;
            add_tone(x, rate, tone + error, kToneLevel, 0, x.size());
            CtcssDetector d(tone, rate);
            const std::vector<bool> on = presence(d, x, rate);
            const auto first = std::find(on.begin(), on.end(), true) - on.begin();
            EXPECT_LE(first, 250) << tone << " " << error;
            EXPECT_EQ(std::count(on.begin() + first, on.end(), true), static_cast<long>(on.size()) - first)
                << tone << " " << error;
        }
    }
}

// After reset the detector has forgotten the tone.
TEST(CtcssDetector, ResetForgetsTheTone) {
    std::vector<float> x(24000, 0.0f);
    add_tone(x, 24000.0, 100.0, kToneLevel, 0, x.size());
    CtcssDetector d(100.0, 24000.0);
    d.process(x.data(), x.size());
    EXPECT_TRUE(d.present());
    EXPECT_NEAR(d.level(), kToneLevel, 0.005);
    EXPECT_NEAR(d.offset_hz(), 0.0, 0.05);
    d.reset();
    EXPECT_FALSE(d.present());
}

// An overflow upstream leaves the detector's memories non-finite, where it
// would never open again; it says so, and after reset it opens on the tone.
TEST(CtcssDetector, ReportsWhenAnOverflowLeftItsMemoryNonFinite) {
    std::vector<float> x(24000, 0.0f);
    add_tone(x, 24000.0, 100.0, kToneLevel, 0, x.size());
    CtcssDetector d(100.0, 24000.0);
    EXPECT_TRUE(d.finite());
    const float bad = std::numeric_limits<float>::infinity();
    d.process(&bad, 1);
    d.process(x.data(), x.size());
    EXPECT_FALSE(d.finite());
    EXPECT_FALSE(d.present());
    d.reset();
    EXPECT_TRUE(d.finite());
    d.process(x.data(), x.size());
    EXPECT_TRUE(d.present());
}

namespace {

// Gain of the high-pass at f after it settles, by fitting a sine.
double measured_gain(double f, double rate) {
    HighPass hp(HighPass::kToneCornerHz, rate);
    std::vector<float> y(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(std::sin(kTau * f * i / rate));
    hp.process(y.data(), y.size(), y.data());
    const std::size_t skip = y.size() / 2;
    double re = 0.0, im = 0.0;
    for (std::size_t i = skip; i < y.size(); ++i) {
        re += y[i] * std::cos(kTau * f * i / rate);
        im += y[i] * std::sin(kTau * f * i / rate);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(y.size() - skip);
}

// The bilinear Butterworth high-pass's magnitude, in double precision.
double butterworth_gain(double f, double corner, double rate, unsigned order) {
    const double r = std::tan(std::numbers::pi * corner / rate) / std::tan(std::numbers::pi * f / rate);
    return 1.0 / std::sqrt(1.0 + std::pow(r, 2.0 * order));
}

double db(double g) { return 20.0 * std::log10(g); }

}  // namespace

// The 8th-order 300 Hz high-pass against its double-precision design, from
// the lowest standard tone through the speech band.
TEST(HighPass, MatchesButterworthFromToneBandToSpeechBand) {
    const double freqs[] = {67.0, 100.0, 150.0, 200.0, 254.1, 300.0, 350.0, 400.0, 1000.0, 3000.0};
    for (double rate : kRates) {
        std::printf("rate %.0f:", rate);
        for (double f : freqs) {
            const double got = db(measured_gain(f, rate));
            const double want = db(butterworth_gain(f, HighPass::kToneCornerHz, rate, HighPass::kToneOrder));
            std::printf(" %.1f Hz %.2f dB;", f, got);
            EXPECT_NEAR(got, want, want < -60.0 ? 3.0 : 0.05) << rate << " " << f;
        }
        std::printf("\n");
        double low = 0.0, high = -100.0;
        for (double f = 400.0; f <= 3000.0; f += 100.0) {
            const double g = db(measured_gain(f, rate));
            low = std::min(low, g);
            high = std::max(high, g);
        }
        std::printf("rate %.0f: 400-3000 Hz within %.3f .. %.3f dB\n", rate, low, high);
        EXPECT_GT(low, -0.1) << rate;
        EXPECT_LT(high, 0.01) << rate;
    }
}

TEST(HighPass, ReportsWhenAnOverflowLeftItsMemoryNonFinite) {
    HighPass hp(300.0, 48000.0);
    float x[2] = {std::numeric_limits<float>::infinity(), 1.0f};
    hp.process(x, 2, x);
    EXPECT_FALSE(hp.finite());
    hp.reset();
    EXPECT_TRUE(hp.finite());
}
