// The IQ corrector: the DC spike and the mirror images of an imbalanced front
// end, measured on the averaged spectrum of its output.
#include <gtest/gtest.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "spectrum_measure.hpp"
#include "blocks/iq_corrector.hpp"

using namespace tidelark::blocks;
using tidelark::averaged_spectrum;
using tidelark::blackman_harris;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;
using IqSample = std::complex<float>;
using IqBlock = std::vector<IqSample>;
using Complex = std::complex<double>;

struct Tone {
    double offset_hz;
    double amplitude;
};

// I = s_re + dc_re, Q = (1 + gain)*(s_im*cos(phase) - s_re*sin(phase)) + dc_im: so
// r = a*s + b*conj(s) + dc with the a and b below.
struct FrontEnd {
    double gain = 0.0;
    double phase_deg = 0.0;
    Complex dc{};
    double noise_rms = 0.0;  // of the proper complex noise, per component
    bool eight_bit = false;

    Complex a() const { return 0.5 * (1.0 + (1.0 + gain) * std::polar(1.0, -phase_rad())); }
    Complex b() const { return 0.5 * (1.0 - (1.0 + gain) * std::polar(1.0, phase_rad())); }
    double phase_rad() const { return phase_deg * kTau / 360.0; }
};

const FrontEnd kRtl{0.05, 3.0, {0.05, 0.05}, 0.004, false};
const FrontEnd kRtl8{0.05, 3.0, {0.05, 0.05}, 0.004, true};
const FrontEnd kBalanced{0.0, 0.0, {}, 0.004, false};

// The codes of an 8-bit converter read as (code - 127.5) / 127.5... scaled to
// a step of 1/128 over [-1, 1).
float quantise(double v) {
    const double code = std::clamp(std::floor(v * 128.0), -128.0, 127.0);
    return static_cast<float>((code + 0.5) / 128.0);
}

class Radio {
public:
    Radio(FrontEnd fe, std::vector<Tone> tones, double rate) : fe_(fe), tones_(std::move(tones)), rate_(rate) {}

    IqBlock take(std::size_t n) {
        IqBlock out(n);
        for (IqSample& sample : out) {
            Complex s(noise_(rng_) * fe_.noise_rms, noise_(rng_) * fe_.noise_rms);
            for (const Tone& t : tones_)
                s += std::polar(t.amplitude, std::remainder(kTau * t.offset_hz * static_cast<double>(n_) / rate_, kTau));
            ++n_;
            const double cs = std::cos(fe_.phase_rad()), sn = std::sin(fe_.phase_rad());
            const double i = s.real() + fe_.dc.real();
            const double q = (1.0 + fe_.gain) * (s.imag() * cs - s.real() * sn) + fe_.dc.imag();
            sample = fe_.eight_bit ? IqSample(quantise(i), quantise(q))
                                   : IqSample(static_cast<float>(i), static_cast<float>(q));
        }
        return out;
    }

private:
    FrontEnd fe_;
    std::vector<Tone> tones_;
    double rate_;
    std::size_t n_ = 0;
    std::mt19937_64 rng_{20261216};
    std::normal_distribution<double> noise_{0.0, 1.0};
};

// Averaged power spectrum: frames of kFft points, no overlap, under a 4-term
// Blackman-Harris window, whose sidelobes (-92 dB) keep a strong tone a few
// bins from 0 Hz out of the DC bin.
constexpr std::size_t kFft = 16384;
constexpr std::size_t kFrames = 16;

double window(std::size_t i) { return blackman_harris(i, kFft); }

// Sum of w and of w^2: the gains of the window for a tone and for noise.
std::pair<double, double> window_sums() {
    double sum = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < kFft; ++i) {
        sum += window(i);
        squares += window(i) * window(i);
    }
    return {sum, squares};
}


struct Figures {
    double mirror_db;             // the strongest mirror image against its tone (dBc)
    double mirror_over_floor_db;  // the strongest mirror's bins against as many noise bins
    double dc_over_floor_db;      // the 0 Hz bin against the mean noise bin
    std::vector<double> tone_db;  // each tone's power (dB, arbitrary reference)
    std::vector<double> image_dbc, image_over_floor_db;  // each tone's mirror, as above
};

std::size_t bin_of(double hz, double rate) {
    const long k = std::lround(hz / rate * static_cast<double>(kFft));
    return static_cast<std::size_t>((k % static_cast<long>(kFft) + static_cast<long>(kFft)) % static_cast<long>(kFft));
}

constexpr int kHalfWidth = 4;  // bins on each side that hold a windowed tone

double band_power(const std::vector<double>& p, std::size_t centre) {
    double sum = 0.0;
    for (int d = -kHalfWidth; d <= kHalfWidth; ++d) sum += p[(centre + kFft + d) % kFft];
    return sum;
}

bool near_any(std::size_t bin, const std::vector<std::size_t>& centres) {
    for (std::size_t c : centres) {
        const std::size_t d = (bin + kFft - c) % kFft;
        if (std::min(d, kFft - d) <= 2 * kHalfWidth) return true;
    }
    return false;
}

Figures measure(const IqBlock& x, const std::vector<Tone>& tones, double rate) {
    const std::vector<double> p = averaged_spectrum(x, kFft);
    std::vector<std::size_t> occupied{0};
    for (const Tone& t : tones) {
        occupied.push_back(bin_of(t.offset_hz, rate));
        occupied.push_back(bin_of(-t.offset_hz, rate));
    }
    double floor = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < kFft; ++k)
        if (!near_any(k, occupied)) {
            floor += p[k];
            ++count;
        }
    floor /= static_cast<double>(count);
    Figures fig{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                10.0 * std::log10(p[0] / floor), {}, {}, {}};
    for (const Tone& t : tones) {
        const double tone = band_power(p, bin_of(t.offset_hz, rate));
        const double mirror = band_power(p, bin_of(-t.offset_hz, rate));
        fig.tone_db.push_back(10.0 * std::log10(tone));
        fig.image_dbc.push_back(10.0 * std::log10(mirror / tone));
        fig.image_over_floor_db.push_back(10.0 * std::log10(mirror / ((2 * kHalfWidth + 1) * floor)));
        fig.mirror_db = std::max(fig.mirror_db, fig.image_dbc.back());
        fig.mirror_over_floor_db = std::max(fig.mirror_over_floor_db, fig.image_over_floor_db.back());
    }
    return fig;
}

// Image rejection of the front end followed by y = x + w*conj(x), from the model.
double image_db(const FrontEnd& fe, Complex w) {
    const Complex a = fe.a(), b = fe.b();
    return 20.0 * std::log10(std::abs(b + w * std::conj(a)) / std::abs(a + w * std::conj(b)));
}

void print(const char* what, const Figures& f) {
    std::printf("  %-34s mirror %7.1f dBc (%5.1f dB over noise), DC %5.1f dB over noise\n", what, f.mirror_db,
                f.mirror_over_floor_db, f.dc_over_floor_db);
}

constexpr std::size_t kRun = 16384;  // the caller's block

struct Case {
    const char* name;
    double rate;
    FrontEnd fe;
    std::vector<Tone> tones;
};

// Runs the radio through the corrector for `settle` seconds, then measures a
// stretch of output, and the same stretch uncorrected.
struct Outcome {
    Figures raw, corrected;
    IqCorrector corrector;
};

Outcome run(const Case& c, double settle_seconds) {
    Radio radio(c.fe, c.tones, c.rate);
    Outcome out{{}, {}, IqCorrector(c.rate)};
    for (std::size_t done = 0; done < static_cast<std::size_t>(settle_seconds * c.rate); done += kRun) {
        IqBlock x = radio.take(kRun);
        out.corrector.process_in_place(x.data(), x.size());
    }
    IqBlock x = radio.take(kFft * kFrames);
    out.raw = measure(x, c.tones, c.rate);
    for (std::size_t i = 0; i < x.size(); i += kRun) out.corrector.process_in_place(x.data() + i, std::min(kRun, x.size() - i));
    out.corrected = measure(x, c.tones, c.rate);
    return out;
}

}  // namespace

// A 5 % gain and 3 degree phase imbalance with a DC offset of 5 % of full scale
// on I and Q: after a second, every mirror 60 dB under its tone and the DC bin
// within 3 dB of the noise, with floats or with 8-bit codes, at two rates.
TEST(IqCorrector, RemovesMirrorAndDcOfAnImbalancedFrontEnd) {
    const std::vector<Case> cases = {
        {"2.4 Msps, +200 kHz", 2.4e6, kRtl, {{200000.0, 0.5}}},
        {"2.4 Msps, -612.3 kHz", 2.4e6, kRtl, {{-612300.0, 0.5}}},
        {"2.4 Msps, +200 kHz, 8-bit", 2.4e6, kRtl8, {{200000.0, 0.5}}},
        {"2.4 Msps, -612.3 kHz, 8-bit", 2.4e6, kRtl8, {{-612300.0, 0.5}}},
        {"250 ksps, +31.7 kHz, 8-bit", 250000.0, kRtl8, {{31700.0, 0.5}}},
        // Near 0 Hz the slow mean carries a ripple of the tone, held for a chunk;
        // at half the chunk rate the hold's image falls on the mirror.
        {"2.4 Msps, +1.5 kHz", 2.4e6, kRtl, {{1500.0, 0.5}}},
        {"2.4 Msps, -4.6875 kHz (half the chunk rate)", 2.4e6, kRtl, {{-2.4e6 / IqCorrector::kChunk / 2, 0.5}}},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c, 1.0);
        std::printf("%s\n", c.name);
        print("uncorrected", o.raw);
        print("corrected", o.corrected);
        EXPECT_LT(o.corrected.mirror_db, -60.0) << c.name;
        EXPECT_LT(o.corrected.dc_over_floor_db, 3.0) << c.name;
        EXPECT_GT(o.raw.mirror_db, -35.0) << c.name;  // there was something to correct
        EXPECT_GT(o.raw.dc_over_floor_db, 40.0) << c.name;
        EXPECT_TRUE(o.corrector.finite());
    }
}

// How long it takes, in samples, from a cold start, checked after every chunk:
// the model's image rejection for the weight in force, and the offset still
// left against the noise in one bin of the spectrum above. Both averages start
// as plain means, so both take milliseconds, not time constants.
TEST(IqCorrector, ConvergesFromAColdStart) {
    const double rate = 2.4e6;
    Radio radio(kRtl, {{200000.0, 0.5}}, rate);
    IqCorrector corrector(rate);
    const auto [sum, squares] = window_sums();
    const double noise_per_bin = 2.0 * kRtl.noise_rms * kRtl.noise_rms * squares;
    const double dc_gain = sum * sum;
    std::size_t image_settled = 0, dc_settled = 0;
    const std::size_t total = static_cast<std::size_t>(2.0 * rate);
    for (std::size_t done = 0; done < total;) {
        IqBlock x = radio.take(IqCorrector::kChunk);
        corrector.process_in_place(x.data(), x.size());
        done += x.size();
        if (image_db(kRtl, corrector.image_weight()) >= -60.0) image_settled = done;
        if (std::norm(corrector.offset() - kRtl.dc) * dc_gain >= noise_per_bin) dc_settled = done;
    }
    std::printf("  image under -60 dBc after %zu samples (%.4f s), DC under one noise bin after %zu samples (%.4f s)\n",
                image_settled, image_settled / rate, dc_settled, dc_settled / rate);
    std::printf("  final image rejection %.1f dB\n", image_db(kRtl, corrector.image_weight()));
    EXPECT_LT(image_settled, static_cast<std::size_t>(0.01 * rate));
    EXPECT_LT(dc_settled, static_cast<std::size_t>(IqCorrector::kDcSeconds * rate));
}

// A balanced front end with no offset: the corrector must do no harm.
TEST(IqCorrector, LeavesABalancedInputAlone) {
    const Case c{"balanced, +200 kHz", 2.4e6, kBalanced, {{200000.0, 0.5}}};
    const Outcome o = run(c, 1.0);
    print("balanced, uncorrected", o.raw);
    print("balanced, corrected", o.corrected);
    std::printf("  tone level change %.4f dB\n", o.corrected.tone_db[0] - o.raw.tone_db[0]);
    EXPECT_NEAR(o.corrected.tone_db[0], o.raw.tone_db[0], 0.1);
    EXPECT_LT(o.corrected.mirror_over_floor_db, 1.0);
    EXPECT_LT(o.corrected.dc_over_floor_db, 3.0);
}

// Several tones of unequal strength, and noise alone: the weight settles and
// stays there. With noise alone the 8-bit steps, proper and as strong as a
// quarter of the noise, rightly pull w off the front end's: there the measure
// is that the output itself is proper, E[y^2] against E[|y|^2].
TEST(IqCorrector, StaysSteadyOnSeveralTonesAndOnNoise) {
    const std::vector<Case> cases = {
        {"four tones", 2.4e6, kRtl8, {{200000.0, 0.4}, {-450000.0, 0.2}, {73000.0, 0.1}, {-910000.0, 0.05}}},
        {"noise only", 2.4e6, kRtl8, {}},
        {"noise only, balanced", 2.4e6, kBalanced, {}},
    };
    for (const Case& c : cases) {
        Radio radio(c.fe, c.tones, c.rate);
        IqCorrector corrector(c.rate);
        double worst = -std::numeric_limits<double>::infinity();
        Complex square{};
        double power = 0.0;
        for (std::size_t done = 0; done < static_cast<std::size_t>(3.0 * c.rate); done += kRun) {
            IqBlock x = radio.take(kRun);
            corrector.process_in_place(x.data(), x.size());
            if (done >= static_cast<std::size_t>(0.5 * c.rate))
                worst = std::max(worst, image_db(c.fe, corrector.image_weight()));
            if (done < static_cast<std::size_t>(2.0 * c.rate)) continue;
            for (const IqSample& y : x) {
                square += Complex(y) * Complex(y);
                power += std::norm(Complex(y));
            }
        }
        const double improper_db = 20.0 * std::log10(std::abs(square) / power);
        std::printf("  %-22s worst image rejection over 0.5..3 s: %.1f dB, output |E[y^2]|/E[|y|^2] over 2..3 s: %.1f dB\n",
                    c.name, worst, improper_db);
        EXPECT_TRUE(corrector.finite()) << c.name;
        EXPECT_LT(improper_db, -45.0) << c.name;
        EXPECT_LT(worst, c.tones.empty() ? -30.0 : -60.0) << c.name;
        if (!c.tones.empty()) {
            IqBlock x = radio.take(kFft * kFrames);
            for (std::size_t i = 0; i < x.size(); i += kRun) corrector.process_in_place(x.data() + i, kRun);
            const Figures f = measure(x, c.tones, c.rate);
            print(c.name, f);
            // A weak tone's mirror 60 dB down is under the noise: then it must not stand out of it.
            for (std::size_t t = 0; t < c.tones.size(); ++t) {
                std::printf("    tone %+9.0f Hz: mirror %6.1f dBc, %5.1f dB over noise\n", c.tones[t].offset_hz,
                            f.image_dbc[t], f.image_over_floor_db[t]);
                EXPECT_TRUE(f.image_dbc[t] < -60.0 || f.image_over_floor_db[t] < 1.0) << c.tones[t].offset_hz;
            }
            EXPECT_LT(f.dc_over_floor_db, 3.0);
        }
    }
}

// An overflow upstream can leave the running averages non-finite; the owner
// sees it and clears them.
TEST(IqCorrector, ReportsWhenAnOverflowLeftItsMemoryNonFinite) {
    IqCorrector corrector(2.4e6);
    IqBlock x(2000, IqSample(0.1f, 0.2f));
    x[10] = IqSample(std::numeric_limits<float>::infinity(), 0.0f);
    corrector.process_in_place(x.data(), x.size());
    EXPECT_FALSE(corrector.finite());
    corrector.reset();
    EXPECT_TRUE(corrector.finite());
    EXPECT_EQ(corrector.image_weight(), Complex{});
}
