// The manual notch against its response computed in double, and the automatic
// notch on steady tones, tone bursts, drifting tones and speech-band noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "blocks/auto_notch.hpp"
#include "blocks/notch.hpp"

using namespace tidelark::blocks;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;

double db(double ratio) { return 20.0 * std::log10(ratio); }

// Amplitude of a tone with phase phase(i) in y[begin, end), by fitting.
double fitted_amplitude(const std::vector<float>& y, const std::function<double(std::size_t)>& phase,
                        std::size_t begin, std::size_t end) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        re += y[i] * std::cos(phase(i));
        im += y[i] * std::sin(phase(i));
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(end - begin);
}

double tone_amplitude(const std::vector<float>& y, double freq, double rate, std::size_t begin, std::size_t end) {
    return fitted_amplitude(y, [&](std::size_t i) { return kTau * freq * static_cast<double>(i) / rate; }, begin, end);
}

std::vector<float> tone(double freq, double amplitude, double rate, std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(kTau * freq * i / rate));
    return x;
}

// The notch's response from its design, in double: (1 + A) / 2 with A the
// second-order all-pass of reflection coefficients -cos w0 and k2.
double notch_gain(double notch_hz, double width_hz, double rate, double f) {
    const double k1 = -std::cos(kTau * notch_hz / rate);
    const double t = std::tan(std::numbers::pi * width_hz / rate);
    const double k2 = (1.0 - t) / (1.0 + t);
    const std::complex<double> z1 = std::polar(1.0, -kTau * f / rate);
    const std::complex<double> den = 1.0 + k1 * (1.0 + k2) * z1 + k2 * z1 * z1;
    const std::complex<double> all_pass = (k2 + k1 * (1.0 + k2) * z1 + z1 * z1) / den;
    return std::abs(0.5 * (1.0 + all_pass));
}

// White Gaussian noise through a windowed-sinc band-pass of 300-3000 Hz (the
// speech band), scaled to the given power.
std::vector<float> speech_band_noise(double power, double rate, std::size_t n, unsigned seed) {
    constexpr int kHalf = 200;
    std::vector<double> taps(2 * kHalf + 1);
    for (int m = -kHalf; m <= kHalf; ++m) {
        auto lowpass = [&](double hz) {
            const double fc = hz / rate;
            return m == 0 ? 2.0 * fc : std::sin(kTau * fc * m) / (std::numbers::pi * m);
        };
        const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * m / kHalf) + 0.08 * std::cos(kTau * m / kHalf);
        taps[static_cast<std::size_t>(m + kHalf)] = window * (lowpass(3000.0) - lowpass(300.0));
    }
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> white(n + taps.size());
    for (double& w : white) w = normal(gen);
    std::vector<double> band(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double acc = 0.0;
        for (std::size_t k = 0; k < taps.size(); ++k) acc += taps[k] * white[i + k];
        band[i] = acc;
        sum += acc * acc;
    }
    const double scale = std::sqrt(power * static_cast<double>(n) / sum);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(scale * band[i]);
    return out;
}

double energy(const std::vector<float>& y, std::size_t begin, std::size_t end) {
    double e = 0.0;
    for (std::size_t i = begin; i < end; ++i) e += static_cast<double>(y[i]) * y[i];
    return e;
}

std::vector<float> add(std::vector<float> a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

// Through the automatic notch in blocks of 1000 samples (not a multiple of its tick).
std::vector<float> auto_notched(const std::vector<float>& x, double rate) {
    AutoNotch notch(rate);
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); i += 1000) notch.process(x.data() + i, std::min<std::size_t>(1000, x.size() - i), y.data() + i);
    EXPECT_TRUE(notch.finite());
    return y;
}

struct Case {
    double notch_hz, rate;
};
const Case kCases[] = {{300, 12000}, {1000, 12000}, {2500, 12000}, {300, 48000}, {1000, 48000}, {2500, 48000}};

}  // namespace

// Everywhere beyond 150 Hz from the notch, the designed response loses at most
// 1 dB (scanned every 2 Hz in double); measured tones match that response, and
// the notch's own frequency comes out at least 40 dB down.
TEST(Notch, DepthAndPassBandAgainstDoubleResponse) {
    for (const Case& c : kCases) {
        double worst_db = 0.0;
        for (double f = 2.0; f < c.rate / 2; f += 2.0) {
            if (std::fabs(f - c.notch_hz) >= 150.0)
                worst_db = std::min(worst_db, db(notch_gain(c.notch_hz, Notch::kDefaultWidthHz, c.rate, f)));
        }
        EXPECT_GT(worst_db, -1.0) << c.notch_hz << " " << c.rate;
        const std::size_t n = static_cast<std::size_t>(c.rate);
        double depth_db = 0.0;
        for (double offset : {0.0, -150.0, 150.0, -400.0, 400.0, -1000.0}) {
            const double f = c.notch_hz + offset;
            if (f <= 0.0) continue;
            Notch notch(c.notch_hz, c.rate);
            std::vector<float> y = tone(f, 1.0, c.rate, n);
            notch.process(y.data(), n, y.data());
            const double measured = tone_amplitude(y, f, c.rate, n / 2, n);
            const double expected = notch_gain(c.notch_hz, Notch::kDefaultWidthHz, c.rate, f);
            EXPECT_NEAR(measured, expected, 2e-4 + 1e-3 * expected) << c.notch_hz << " " << c.rate << " " << f;
            if (offset == 0.0) depth_db = db(measured);
            else EXPECT_GT(db(measured), -1.0);
        }
        EXPECT_LT(depth_db, -40.0) << c.notch_hz << " " << c.rate;
        std::printf("notch %6.0f Hz at %5.0f Hz: depth %.1f dB, worst loss beyond 150 Hz %.3f dB\n", c.notch_hz,
                    c.rate, depth_db, -worst_db);
    }
}

// Moving the notch while a tone plays, in a glide or in one jump, leaves no
// click: the output never exceeds the tone's amplitude by more than 10 %, and
// where the notch lands the tone comes out as the response says.
TEST(Notch, RetuningWhilePlayingStaysSmooth) {
    constexpr double kRate = 12000.0, kTone = 1000.0;
    const std::size_t n = 24000;
    for (bool jump : {false, true}) {
        Notch notch(kTone, kRate);
        std::vector<float> y = tone(kTone, 1.0, kRate, n);
        for (std::size_t i = 0; i < n; i += 64) {
            const double t = static_cast<double>(i) / n;
            const double target = jump ? (t < 0.5 ? kTone : 2500.0) : kTone + 1500.0 * std::min(1.0, 2.0 * t);
            notch.set_frequency(target);
            notch.process(y.data() + i, 64, y.data() + i);
        }
        float peak = 0.0f;
        for (float v : y) peak = std::max(peak, std::fabs(v));
        EXPECT_LT(peak, 1.1f) << jump;
        EXPECT_NEAR(notch.frequency(), 2500.0, 0.05);
        EXPECT_NEAR(tone_amplitude(y, kTone, kRate, n - 6000, n), notch_gain(2500.0, Notch::kDefaultWidthHz, kRate, kTone),
                    1e-3);
        std::printf("retune (%s): peak %.4f of the tone\n", jump ? "jump" : "glide", peak);
    }
}

TEST(Notch, ReportsWhenAnOverflowLeftItsMemoryNonFinite) {
    Notch notch(1000.0, 48000.0);
    float x[2] = {std::numeric_limits<float>::infinity(), 1.0f};
    notch.process(x, 2, x);
    EXPECT_FALSE(notch.finite());
    notch.reset();
    EXPECT_TRUE(notch.finite());
}

namespace {

struct ToneCase {
    double freq, rate, noise_db;  // noise power relative to the tone's; < -200: none
    double start_s = 0.0;         // the tone starts into the noise this late
};

}  // namespace

// A steady tone is at least 30 dB down from one second after it starts, alone
// or with speech-band noise 10 or 20 dB below it (also when the noise came
// first), and the noise still passes.
TEST(AutoNotch, SteadyToneDownThirtyDecibelsWithinOneSecond) {
    const ToneCase cases[] = {{300, 12000, -300}, {1000, 12000, -10}, {2500, 12000, -20}, {700, 24000, -10},
                              {1000, 48000, -300}, {2500, 48000, -10}, {400, 48000, -20}, {1800, 16000, -10},
                              {1500, 12000, -10, 1.0}, {600, 48000, -10, 1.5}};
    constexpr double kAmplitude = 0.1;
    for (const ToneCase& c : cases) {
        const std::size_t start = static_cast<std::size_t>(c.start_s * c.rate);
        const std::size_t n = start + static_cast<std::size_t>(3 * c.rate);
        const double tone_power = kAmplitude * kAmplitude / 2;
        const bool noisy = c.noise_db > -200;
        const std::vector<float> noise =
            noisy ? speech_band_noise(tone_power * std::pow(10.0, c.noise_db / 10), c.rate, n, 7) : std::vector<float>(n);
        std::vector<float> x = tone(c.freq, kAmplitude, c.rate, n);
        std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(start), 0.0f);
        const std::vector<float> y = auto_notched(add(x, noise), c.rate);
        const std::size_t one_second = start + static_cast<std::size_t>(c.rate);
        const double depth_db = db(tone_amplitude(y, c.freq, c.rate, one_second, n) / kAmplitude);
        EXPECT_LT(depth_db, -30.0) << c.freq << " " << c.rate << " " << c.noise_db << " " << c.start_s;
        std::printf("auto notch %5.0f Hz at %5.0f Hz, noise %s, tone from %.1f s: tone %.1f dB from 1 s on", c.freq,
                    c.rate, noisy ? (c.noise_db < -15 ? "-20 dB" : "-10 dB") : "none", c.start_s, depth_db);
        if (noisy) {
            // What is left of the output beside the tone's remainder is the noise.
            const double noise_db = 10 * std::log10(energy(y, one_second, n) / energy(noise, one_second, n));
            EXPECT_GT(noise_db, -1.0);
            std::printf(", noise through the engaged notch %.2f dB", noise_db);
        }
        std::printf("\n");
    }
}

// Tone bursts shorter than the hold time keep their energy (at most 3 dB
// lost), alone, in noise 20 dB down, and keyed on and off for seconds.
TEST(AutoNotch, ShortBurstsPass) {
    constexpr double kRate = 12000.0, kAmplitude = 0.1;
    const std::size_t n = static_cast<std::size_t>(4 * kRate);
    for (double burst_s : {0.1, 0.15, 0.199}) {
        for (double gap_s : {0.1, 0.5}) {
            for (bool noisy : {false, true}) {
                const std::size_t on = static_cast<std::size_t>(burst_s * kRate);
                const std::size_t period = on + static_cast<std::size_t>(gap_s * kRate);
                std::vector<float> x = tone(1200.0, kAmplitude, kRate, n);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i % period >= on) x[i] = 0.0f;
                }
                const std::vector<float> noise =
                    noisy ? speech_band_noise(kAmplitude * kAmplitude / 200, kRate, n, 11) : std::vector<float>(n);
                const std::vector<float> y = auto_notched(add(x, noise), kRate);
                double worst_db = 0.0;
                for (std::size_t start = 0; start + period <= n; start += period) {
                    const std::size_t end = start + on;
                    // The noise's share is the same in and out of each burst window.
                    const double in = energy(x, start, end) + energy(noise, start, end);
                    worst_db = std::min(worst_db, 10 * std::log10(energy(y, start, end) / in));
                }
                EXPECT_GT(worst_db, -3.0) << burst_s << " " << gap_s << " " << noisy;
                std::printf("burst %.3f s every %.3f s%s: worst burst loss %.2f dB\n", burst_s, burst_s + gap_s,
                            noisy ? ", noise -20 dB" : "", -worst_db);
            }
        }
    }
}

// Speech-band noise alone passes untouched (no line to lock on).
TEST(AutoNotch, SpeechBandNoisePasses) {
    for (double rate : {12000.0, 48000.0}) {
        const std::size_t n = static_cast<std::size_t>(3 * rate);
        const std::vector<float> noise = speech_band_noise(1e-3, rate, n, 3);
        const std::vector<float> y = auto_notched(noise, rate);
        const double loss_db = -10 * std::log10(energy(y, 0, n) / energy(noise, 0, n));
        EXPECT_LT(loss_db, 1.0) << rate;
        std::printf("speech-band noise alone at %5.0f Hz: loss %.3f dB\n", rate, loss_db);
    }
}

// A heterodyne drifting at 10 Hz/s stays notched: from one second on, every
// 100 ms window of the output holds the tone at least 30 dB down.
TEST(AutoNotch, DriftingToneStaysNotched) {
    constexpr double kAmplitude = 0.1, kStart = 900.0, kDrift = 10.0;
    for (double rate : {12000.0, 48000.0}) {
        for (bool noisy : {false, true}) {
            const std::size_t n = static_cast<std::size_t>(6 * rate);
            auto phase = [&](std::size_t i) {
                const double t = static_cast<double>(i) / rate;
                return kTau * (kStart * t + 0.5 * kDrift * t * t);
            };
            std::vector<float> x(n);
            for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(kAmplitude * std::sin(phase(i)));
            const std::vector<float> noise =
                noisy ? speech_band_noise(kAmplitude * kAmplitude / 200, rate, n, 5) : std::vector<float>(n);
            const std::vector<float> y = auto_notched(add(x, noise), rate);
            double worst_db = -300.0;
            const std::size_t window = static_cast<std::size_t>(rate / 10);
            for (std::size_t start = static_cast<std::size_t>(rate); start + window <= n; start += window)
                worst_db = std::max(worst_db, db(fitted_amplitude(y, phase, start, start + window) / kAmplitude));
            EXPECT_LT(worst_db, -30.0) << rate << " " << noisy;
            std::printf("drift 10 Hz/s at %5.0f Hz%s: worst 100 ms window %.1f dB\n", rate,
                        noisy ? ", noise -20 dB" : "", worst_db);
        }
    }
}

// Of two steady tones one goes: the tracker settles on one line.
TEST(AutoNotch, OneOfTwoTonesGoes) {
    constexpr double kRate = 12000.0;
    const std::size_t n = static_cast<std::size_t>(3 * kRate);
    const std::vector<float> y = auto_notched(add(tone(800.0, 0.1, kRate, n), tone(2100.0, 0.05, kRate, n)), kRate);
    const std::size_t one_second = static_cast<std::size_t>(kRate);
    const double first_db = db(tone_amplitude(y, 800.0, kRate, one_second, n) / 0.1);
    const double second_db = db(tone_amplitude(y, 2100.0, kRate, one_second, n) / 0.05);
    EXPECT_LT(std::min(first_db, second_db), -30.0);
    std::printf("two tones 800 Hz and 2100 Hz (-6 dB): %.1f dB and %.1f dB from 1 s\n", first_db, second_db);
}

TEST(AutoNotch, ReportsWhenAnOverflowLeftItsMemoryNonFinite) {
    AutoNotch notch(12000.0);
    std::vector<float> x(100, 0.1f);
    x[10] = std::numeric_limits<float>::infinity();
    notch.process(x.data(), x.size(), x.data());
    EXPECT_FALSE(notch.finite());
    notch.reset();
    EXPECT_TRUE(notch.finite());
}
