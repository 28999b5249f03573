// The automatic gain control: one output level over 70 dB of carrier, no
// overshoot on a rise, hang then decay after a fall, no pumping on a steady
// signal whose envelope moves, and Off as an exact passthrough.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "blocks/agc.hpp"

using namespace tidelark::blocks;

namespace {

using Sample = std::complex<float>;
constexpr double kTau = 2.0 * std::numbers::pi;
constexpr double kNoiseDbfs = -100.0;  // receiver noise in the channel, total power

double from_db(double db) { return std::pow(10.0, db / 20.0); }
double to_db(double v) { return 20.0 * std::log10(v); }

// The design figures each speed is checked against.
struct SpeedCase {
    AgcSpeed speed;
    const char* name;
    double hang_s;
    double decay_db_per_s;
};
constexpr SpeedCase kSpeeds[] = {
    {AgcSpeed::Fast, "fast", 0.1, 30.0},
    {AgcSpeed::Medium, "medium", 0.4, 20.0},
    {AgcSpeed::Slow, "slow", 1.0, 10.0},
};

// A channel at `rate`: its complex samples from `envelope(t)` on a carrier 37 Hz
// off the channel's centre, with the receiver's noise added.
class Channel {
public:
    Channel(double rate, unsigned seed) : rate_(rate), random_(seed), noise_(0.0, from_db(kNoiseDbfs) / std::sqrt(2.0)) {}

    template <class Envelope>
    std::vector<Sample> next(double seconds, Envelope envelope) {
        std::vector<Sample> x(static_cast<std::size_t>(seconds * rate_));
        for (auto& v : x) {
            const double t = static_cast<double>(i_++) / rate_;
            const std::complex<double> z = envelope(t) * std::polar(1.0, kTau * 37.0 * t);
            v = Sample(static_cast<float>(z.real() + noise_(random_)), static_cast<float>(z.imag() + noise_(random_)));
        }
        return x;
    }
    double rate() const { return rate_; }

private:
    double rate_;
    std::size_t i_ = 0;
    std::mt19937 random_;
    std::normal_distribution<double> noise_;
};

// A 1 kHz tone at 50 % AM on a carrier at `dbfs`.
auto am(double dbfs) {
    const double c = from_db(dbfs);
    return [c](double t) { return std::complex<double>(c * (1.0 + 0.5 * std::sin(kTau * 1000.0 * t))); };
}

auto carrier(double dbfs) {
    const double c = from_db(dbfs);
    return [c](double) { return std::complex<double>(c); };
}

// The 1 kHz tone's amplitude in the envelope of x[skip..], by fitting; the
// window is a whole number of periods, so the DC does not leak into it.
double tone_amplitude(const std::vector<Sample>& x, std::size_t skip, double rate) {
    const std::size_t period = static_cast<std::size_t>(rate / 1000.0);
    const std::size_t n = (x.size() - skip) / period * period;
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = std::abs(std::complex<double>(x[skip + i]));
        re += e * std::cos(kTau * 1000.0 * static_cast<double>(i) / rate);
        im += e * std::sin(kTau * 1000.0 * static_cast<double>(i) / rate);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(n);
}

double peak(const std::vector<Sample>& x, std::size_t from, std::size_t to) {
    float m = 0.0f;
    for (std::size_t i = from; i < to; ++i) m = std::max(m, std::abs(x[i]));
    return m;
}

// The gain after every `step` samples of x, in dB.
std::vector<double> gain_track(Agc& agc, std::vector<Sample> x, std::size_t step) {
    std::vector<double> track;
    for (std::size_t i = 0; i + step <= x.size(); i += step) {
        agc.process_in_place(x.data() + i, step);
        track.push_back(agc.gain_db());
    }
    return track;
}

}  // namespace

// Carriers from -10 to -80 dBFS in 10 dB steps downwards through one AGC, so
// that each level is reached by the decay: the detected 1 kHz tone plays at
// the reference's level (peaks of 1.5 times the carrier at 0.5) within 3 dB.
TEST(Agc, OneAudioLevelFromMinus80ToMinus10Dbfs) {
    const double rate = 24000.0;
    const double expected_db = to_db(Agc::kReference * 0.5 / 1.5);
    for (const auto& s : kSpeeds) {
        Agc agc(s.speed, rate);
        Channel channel(rate, 7);
        double lowest = 1e9, highest = -1e9;
        for (double dbfs = -10.0; dbfs >= -80.0; dbfs -= 10.0) {
            const double settle = s.hang_s + 10.0 / s.decay_db_per_s + 0.2;
            auto x = channel.next(settle + 0.5, am(dbfs));
            agc.process_in_place(x.data(), x.size());
            const double level_db = to_db(tone_amplitude(x, static_cast<std::size_t>(settle * rate), rate));
            EXPECT_NEAR(level_db, expected_db, 3.0) << s.name << " at " << dbfs << " dBFS";
            lowest = std::min(lowest, level_db);
            highest = std::max(highest, level_db);
        }
        std::printf("%-6s tone level %.2f .. %.2f dB (reference %.2f), spread %.2f dB\n", s.name, lowest, highest,
                    expected_db, highest - lowest);
    }
}

// A carrier 30 dB up at once: the gain drops on the first sample that would
// pass the reference, so the envelope never stands above its settled peaks.
TEST(Agc, StepUpDoesNotOvershoot) {
    const double rate = 48000.0;
    for (const auto& s : kSpeeds) {
        for (double start : {0.0, 0.25e-3, 0.6e-3}) {  // the step at three phases of the tone
            Agc agc(s.speed, rate);
            Channel channel(rate, 11);
            auto before = channel.next(1.0 + start, am(-50.0));
            agc.process_in_place(before.data(), before.size());
            auto after = channel.next(1.0, am(-20.0));
            agc.process_in_place(after.data(), after.size());
            const double settled = peak(after, after.size() / 2, after.size());
            const double overshoot_db = to_db(peak(after, 0, after.size()) / settled);
            std::size_t last_above = 0;
            for (std::size_t i = 0; i < after.size(); ++i)
                if (std::abs(after[i]) > settled * from_db(1.0)) last_above = i + 1;
            const double above_ms = 1e3 * static_cast<double>(last_above) / rate;
            EXPECT_LE(overshoot_db, 6.0) << s.name;
            EXPECT_LE(above_ms, 20.0) << s.name;
            EXPECT_NEAR(to_db(settled), to_db(Agc::kReference), 0.5) << s.name;
            std::printf("%-6s step at +%.2f ms: overshoot %.3f dB, %.2f ms above settled + 1 dB\n", s.name,
                        start * 1e3, overshoot_db, above_ms);
        }
    }
}

// A carrier 30 dB down at once: the gain holds for the hang time, then rises
// at the decay rate until the new carrier reaches the reference.
TEST(Agc, StepDownHangsThenDecaysAtItsRate) {
    const double rate = 48000.0;
    const std::size_t ms = 48;
    for (const auto& s : kSpeeds) {
        Agc agc(s.speed, rate);
        Channel channel(rate, 3);
        auto before = channel.next(0.5, carrier(-20.0));
        agc.process_in_place(before.data(), before.size());
        const double g0 = agc.gain_db();
        const double rise_s = 30.0 / s.decay_db_per_s;
        const auto track = gain_track(agc, channel.next(s.hang_s + rise_s + 0.5, carrier(-50.0)), ms);
        auto time_past = [&](double db) {
            const auto it = std::find_if(track.begin(), track.end(), [&](double g) { return g > g0 + db; });
            return 1e-3 * static_cast<double>(it - track.begin() + 1);
        };
        const double hang_ms = 1e3 * s.hang_s;
        double held = 0.0;
        for (std::size_t t = 0; t + 1 < static_cast<std::size_t>(hang_ms); ++t) held = std::max(held, std::fabs(track[t] - g0));
        EXPECT_LE(held, 1.0) << s.name;
        const double hang_end = time_past(0.1) - 0.1 / s.decay_db_per_s;
        EXPECT_NEAR(hang_end, s.hang_s, 0.005) << s.name;
        const double rate_db_per_s = 20.0 / (time_past(25.0) - time_past(5.0));
        EXPECT_NEAR(rate_db_per_s, s.decay_db_per_s, 0.03 * s.decay_db_per_s) << s.name;
        EXPECT_NEAR(track.back() - g0, 30.0, 0.3) << s.name;
        std::printf("%-6s hang %.3f s (held within %.3f dB), decay %.2f dB/s, final +%.2f dB\n", s.name, hang_end, held,
                    rate_db_per_s, track.back() - g0);
    }
}

// Signals whose envelope moves faster than the hang: two equal tones (the
// envelope falls to 0 between beats) and a tone swelling 60 % at 20 Hz. The
// gain stays within 1 dB of where the peaks put it.
TEST(Agc, SteadySignalWithMovingEnvelopeDoesNotPump) {
    const double rate = 24000.0;
    const double a = from_db(-40.0);
    struct Signal {
        const char* name;
        double peak;
        std::complex<double> (*envelope)(double t, double a);
    };
    const Signal signals[] = {
        {"two tones", 2.0,
         [](double t, double a) { return a * (std::polar(1.0, kTau * 700.0 * t) + std::polar(1.0, kTau * 1900.0 * t)); }},
        {"swelling tone", 1.6,
         [](double t, double a) { return a * (1.0 + 0.6 * std::sin(kTau * 20.0 * t)) * std::polar(1.0, kTau * 1000.0 * t); }},
    };
    for (const auto& s : kSpeeds) {
        for (const auto& signal : signals) {
            Agc agc(s.speed, rate);
            Channel channel(rate, 5);
            auto envelope = [&](double t) { return signal.envelope(t, a); };
            auto settle = channel.next(1.0, envelope);
            agc.process_in_place(settle.data(), settle.size());
            const auto track = gain_track(agc, channel.next(3.0, envelope), 24);
            const auto [lo, hi] = std::minmax_element(track.begin(), track.end());
            EXPECT_LE(*hi - *lo, 1.0) << s.name << " " << signal.name;
            EXPECT_NEAR(*hi, to_db(Agc::kReference / (signal.peak * a)), 1.0) << s.name << " " << signal.name;
            std::printf("%-6s %-13s gain %.2f .. %.2f dB\n", s.name, signal.name, *lo, *hi);
        }
    }
}

// Off touches no sample, whatever the speed before it.
TEST(Agc, OffIsAnExactPassthrough) {
    std::mt19937 random(1);
    std::normal_distribution<float> g(0.0f, 0.5f);
    std::vector<Sample> x(5000);
    for (auto& v : x) v = {g(random), g(random)};
    x[17] = {1e30f, -1e-40f};
    Agc agc(AgcSpeed::Off, 48000.0);
    EXPECT_EQ(agc.gain_db(), 0.0);
    auto y = x;
    EXPECT_EQ(agc.process_in_place(y.data(), y.size()), y.size());
    EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(Sample)), 0);
    agc.set_speed(AgcSpeed::Fast);
    agc.process_in_place(y.data(), y.size());
    agc.set_speed(AgcSpeed::Off);
    y = x;
    agc.process_in_place(y.data(), y.size());
    EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(Sample)), 0);
}

// A change of speed keeps the gain; from Off the gain starts at 0 dB.
TEST(Agc, ChangeOfSpeedKeepsTheGain) {
    const double rate = 24000.0;
    Channel channel(rate, 9);
    Agc agc(AgcSpeed::Off, rate);
    agc.set_speed(AgcSpeed::Fast);
    auto first = channel.next(0.001, carrier(-40.0));
    agc.process_in_place(first.data(), first.size());
    EXPECT_NEAR(agc.gain_db(), 30.0 * 0.001, 0.01);  // rising from 0 dB, at 30 dB/s
    auto settle = channel.next(3.0, carrier(-40.0));
    agc.process_in_place(settle.data(), settle.size());
    const double settled = agc.gain_db();
    EXPECT_NEAR(settled, to_db(Agc::kReference) + 40.0, 0.5);
    agc.set_speed(AgcSpeed::Slow);
    EXPECT_EQ(agc.gain_db(), settled);
    auto more = channel.next(0.5, carrier(-40.0));
    agc.process_in_place(more.data(), more.size());
    EXPECT_NEAR(agc.gain_db(), settled, 0.2);
}

// An overflow upstream (a sample too large to square) leaves the held level
// infinite; the owner sees it and clears it. A NaN passes and is forgotten.
TEST(Agc, ReportsWhenAnOverflowLeftItsMemoryNonFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Agc agc(AgcSpeed::Medium, 48000.0);
    std::vector<Sample> x(100, Sample(0.01f, 0.0f));
    agc.process_in_place(x.data(), x.size());
    const double gain = agc.gain_db();
    Sample bad[2] = {{nan, 0.0f}, {0.01f, 0.0f}};
    agc.process_in_place(bad, 2);
    EXPECT_TRUE(agc.finite());
    EXPECT_EQ(agc.gain_db(), gain);
    Sample overflow[2] = {{inf, 1.0f}, {0.01f, 0.0f}};
    agc.process_in_place(overflow, 2);
    EXPECT_FALSE(agc.finite());
    agc.reset();
    EXPECT_TRUE(agc.finite());
    Sample again[1] = {{0.01f, 0.0f}};
    agc.process_in_place(again, 1);
    EXPECT_NEAR(std::abs(again[0]), Agc::kReference, 1e-6);
}
