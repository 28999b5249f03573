// The channel controls in the demodulator's chain, measured at its 48 kHz
// audio: AGC, CW and CWR, the manual and automatic notches, the noise blanker
// and the CTCSS tone squelch.
#include "demod/demodulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "blocks/agc.hpp"
#include "demod_measure.hpp"
#include "demod_signals.hpp"

using namespace tidelark;
using namespace tidelark::testing;

namespace {

constexpr std::uint32_t kIqRate = 240000;
constexpr double kAudioRate = 48000.0;
// Never mutes, not even silence: the squelch has its own test below.
constexpr float kOpenSquelchDb = -std::numeric_limits<float>::infinity();

Demodulator make(DemodMode mode, const ChannelControls& controls, std::uint32_t rate = kIqRate,
                 float squelch_db = kOpenSquelchDb) {
    return Demodulator(DemodulatorConfig{rate, 48000, mode, squelch_db, 0.0f, true, 75e-6, controls});
}

ChannelControls with_agc(AgcSpeed speed) {
    ChannelControls c;
    c.agc = speed;
    return c;
}

// IQ whose complex envelope at time t is `envelope(t)`.
IqBlock iq(double rate, double seconds, const std::function<std::complex<double>(double)>& envelope) {
    IqBlock out(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = IqSample(envelope(static_cast<double>(i) / rate));
    return out;
}

std::complex<double> rotating(double hz, double t) { return std::polar(1.0, std::remainder(kTau * hz * t, kTau)); }

double from_db(double db_value) { return std::pow(10.0, db_value / 20.0); }

std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * kAudioRate); }

std::vector<float> slice(const std::vector<float>& x, double from_s, double to_s) {
    const std::size_t a = std::min(x.size(), at(from_s));
    const std::size_t b = std::min(x.size(), at(to_s));
    return {x.begin() + static_cast<std::ptrdiff_t>(a), x.begin() + static_cast<std::ptrdiff_t>(b)};
}

// The tone's amplitude between two times.
double level(const std::vector<float>& audio, double hz, double from_s, double to_s) {
    return tone_amplitude(slice(audio, from_s, to_s), kAudioRate, hz, 0);
}

// The tone's amplitude in each window of `window_s`: a least-squares fit of
// a line (DC and drift) beside the tone, so that the DC blocker's settling
// after a step does not read as tone.
std::vector<double> tone_track(const std::vector<float>& x, double hz, double window_s) {
    const std::size_t window = at(window_s);
    std::vector<double> out;
    for (std::size_t start = 0; start + window <= x.size(); start += window) {
        std::array<std::array<double, 5>, 4> a{};
        for (std::size_t i = 0; i < window; ++i) {
            const double u = (static_cast<double>(i) - 0.5 * static_cast<double>(window)) / static_cast<double>(window);
            const double phase = kTau * hz * static_cast<double>(start + i) / kAudioRate;
            const std::array<double, 4> basis{1.0, u, std::cos(phase), std::sin(phase)};
            for (std::size_t r = 0; r < 4; ++r) {
                for (std::size_t c = 0; c < 4; ++c) a[r][c] += basis[r] * basis[c];
                a[r][4] += basis[r] * x[start + i];
            }
        }
        for (std::size_t col = 0; col < 4; ++col) {  // Gauss-Jordan; the matrix is well conditioned
            for (std::size_t r = 0; r < 4; ++r) {
                if (r == col) continue;
                const double f = a[r][col] / a[col][col];
                for (std::size_t c = col; c < 5; ++c) a[r][c] -= f * a[col][c];
            }
        }
        out.push_back(std::hypot(a[2][4] / a[2][2], a[3][4] / a[3][3]));
    }
    return out;
}

// ------------------------------------------------------------- AGC

// What each mode plays: AM a 1 kHz tone at 50 % (the envelope's peaks, 1.5
// times the carrier, at the AGC's reference, so the tone at a third of it),
// USB and LSB a 1 kHz tone in the sideband, CW a carrier on the tuned
// frequency.
struct AgcMode {
    DemodMode mode;
    double audio_hz;
    double agc_level;          // the tone's amplitude with the AGC on
    double level_per_carrier;  // without it, per unit of carrier amplitude
};

constexpr AgcMode kAgcModes[] = {
    {DemodMode::AM, 1000.0, blocks::Agc::kReference / 3.0, 0.5},
    {DemodMode::USB, 1000.0, blocks::Agc::kReference, 1.0},
    {DemodMode::LSB, 1000.0, blocks::Agc::kReference, 1.0},
    {DemodMode::CW, 700.0, blocks::Agc::kReference, 1.0},
};

std::complex<double> agc_signal(DemodMode mode, double amplitude, double t) {
    switch (mode) {
        case DemodMode::AM: return amplitude * (1.0 + 0.5 * std::sin(kTau * 1000.0 * t));
        case DemodMode::USB: return amplitude * rotating(1000.0, t);
        case DemodMode::LSB: return amplitude * rotating(-1000.0, t);
        default: return amplitude;
    }
}

constexpr AgcSpeed kSpeeds[] = {AgcSpeed::Fast, AgcSpeed::Medium, AgcSpeed::Slow};

blocks::Agc::Timing timing(AgcSpeed speed) {
    switch (speed) {
        case AgcSpeed::Fast: return blocks::Agc::timing(blocks::AgcSpeed::Fast);
        case AgcSpeed::Medium: return blocks::Agc::timing(blocks::AgcSpeed::Medium);
        case AgcSpeed::Slow: return blocks::Agc::timing(blocks::AgcSpeed::Slow);
        case AgcSpeed::Off: break;
    }
    return {0.0, 0.0};
}

// From -80 to -10 dBFS every 10 dB the AGC plays one level; without it the
// level follows the carrier.
TEST(Agc, OneLevelFromMinus80ToMinus10DbfsAndFollowsTheCarrierWhenOff) {
    for (const AgcMode& m : kAgcModes) {
        for (AgcSpeed speed : {AgcSpeed::Off, AgcSpeed::Fast, AgcSpeed::Medium, AgcSpeed::Slow}) {
            double lowest = 1e9, highest = -1e9;
            for (int carrier_db = -80; carrier_db <= -10; carrier_db += 10) {
                const double a = from_db(carrier_db);
                auto demod = make(m.mode, with_agc(speed));
                const auto audio = run(demod, iq(kIqRate, 0.5, [&](double t) { return agc_signal(m.mode, a, t); }));
                const double expected = speed == AgcSpeed::Off ? m.level_per_carrier * a : m.agc_level;
                const double error_db = db(level(audio, m.audio_hz, 0.25, 0.5) / expected);
                lowest = std::min(lowest, error_db);
                highest = std::max(highest, error_db);
                EXPECT_NEAR(error_db, 0.0, 1.0) << display_text(m.mode) << " " << display_text(speed) << " "
                                                << carrier_db << " dBFS";
            }
            std::printf("%-4s AGC %-6s level from -80 to -10 dBFS: %+.2f .. %+.2f dB from %s\n",
                        std::string(display_text(m.mode)).c_str(), std::string(display_text(speed)).c_str(), lowest,
                        highest, speed == AgcSpeed::Off ? "the carrier's" : "the reference");
        }
    }
}

// Turned on while a weak signal plays, the AGC brings it to its level at once
// rather than rising to it at the decay rate.
TEST(Agc, TurnedOnWhilePlayingReachesItsLevelAtOnce) {
    for (const AgcMode& m : kAgcModes) {
        for (AgcSpeed speed : kSpeeds) {
            const double a = from_db(-70.0);
            const IqBlock signal = iq(kIqRate, 0.6, [&](double t) { return agc_signal(m.mode, a, t); });
            auto demod = make(m.mode, ChannelControls{});
            const IqBlock first(signal.begin(), signal.begin() + kIqRate / 5);
            const IqBlock rest(signal.begin() + kIqRate / 5, signal.end());
            run(demod, first);
            demod.apply(cmd::SetChannelControls{with_agc(speed)});
            const auto audio = run(demod, rest);
            const double error_db = db(level(audio, m.audio_hz, 0.02, 0.1) / m.agc_level);
            EXPECT_NEAR(error_db, 0.0, 1.0) << display_text(m.mode) << " " << display_text(speed);
        }
    }
}

// A carrier that jumps up 30 dB is never played louder than the reference
// (the gain drops on the sample that would exceed it); one that drops 30 dB
// plays 30 dB lower for the hang time, then comes up at the decay rate.
TEST(Agc, StepUpDoesNotOvershootAndStepDownHangsThenRisesAtTheDecayRate) {
    constexpr double kStepS = 1.0;
    constexpr double kWindowS = 0.004;
    for (const AgcMode& m : kAgcModes) {
        for (AgcSpeed speed : kSpeeds) {
            const auto [hang_s, decay_db_s] = timing(speed);
            const double after_s = hang_s + 30.0 / decay_db_s + 0.4;
            const auto run_step = [&](double before_db, double after_db) {
                auto demod = make(m.mode, with_agc(speed));
                return run(demod, iq(kIqRate, kStepS + after_s, [&](double t) {
                               return agc_signal(m.mode, from_db(t < kStepS ? before_db : after_db), t);
                           }));
            };
            const std::string name = std::string(display_text(m.mode)) + " " + std::string(display_text(speed));

            // Up: the largest window after the step against the settled level,
            // and how long the level stays more than 1 dB above it.
            const auto up = tone_track(slice(run_step(-50.0, -20.0), kStepS - 0.1, kStepS + 0.5), m.audio_hz, 0.002);
            const double settled_up = level(run_step(-50.0, -20.0), m.audio_hz, kStepS + 0.3, kStepS + 0.5);
            double overshoot_db = -1e9;
            std::size_t over = 0;
            for (double v : up) {
                overshoot_db = std::max(overshoot_db, db(v / settled_up));
                if (db(v / settled_up) > 1.0) ++over;
            }
            EXPECT_LE(overshoot_db, 6.0) << name;
            EXPECT_LE(static_cast<double>(over) * 0.002, 0.020) << name;

            // Down: where the audio drops (half way down in dB) starts the
            // hang; then a line through the rise from 3 to 24 dB above the
            // held level, and where the line leaves that level ends it.
            const auto down = tone_track(slice(run_step(-20.0, -50.0), kStepS - 0.1, kStepS + after_s), m.audio_hz,
                                         kWindowS);
            const double before_db = db(down.front());
            std::size_t drop = 0;
            while (drop < down.size() && db(down[drop]) > before_db - 15.0) ++drop;
            ASSERT_LT(drop + static_cast<std::size_t>(0.05 / kWindowS), down.size()) << name;
            const double floor_db = db(down[drop + static_cast<std::size_t>(0.04 / kWindowS)]);
            double hang_min = 1e9, hang_max = -1e9;
            double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
            for (std::size_t k = drop; k < down.size(); ++k) {
                const double t = static_cast<double>(k - drop) * kWindowS;
                const double rise = db(down[k]) - floor_db;
                if (t > 0.04 && t < hang_s - 0.01) {
                    hang_min = std::min(hang_min, rise);
                    hang_max = std::max(hang_max, rise);
                }
                if (rise > 3.0 && rise < 24.0 && t > 0.04) {
                    sx += t, sy += rise, sxx += t * t, sxy += t * rise, n += 1;
                }
            }
            ASSERT_GT(n, 5) << name;
            const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
            const double hang = -(sy - slope * sx) / n / slope;
            const double drop_db = floor_db - before_db;
            std::printf("%-4s %-6s up: overshoot %+.2f dB, %.0f ms above +1 dB; down: %.1f dB drop, held %.3f s "
                        "(%+.2f..%+.2f dB), rise %.1f dB/s\n",
                        std::string(display_text(m.mode)).c_str(), std::string(display_text(speed)).c_str(),
                        overshoot_db, 1000.0 * static_cast<double>(over) * 0.002, drop_db, hang, hang_min,
                        hang_max, slope);
            EXPECT_NEAR(drop_db, -30.0, 1.0) << name;
            EXPECT_NEAR(hang, hang_s, 0.1 * hang_s + 0.01) << name;
            EXPECT_LT(hang_max - hang_min, 1.0) << name;
            EXPECT_NEAR(slope, decay_db_s, 0.1 * decay_db_s) << name;
            // And back at the reference at the end.
            EXPECT_NEAR(db(down.back() / m.agc_level), 0.0, 1.0) << name;
        }
    }
}

// The squelch measures the signal itself: however much the AGC would lift
// it, a -80 dBFS carrier stays muted at a -60 dB squelch, and a -40 dBFS one
// plays at the AGC's level.
TEST(Agc, SquelchStillMeasuresTheSignal) {
    for (const AgcMode& m : kAgcModes) {
        for (double carrier_db : {-80.0, -40.0}) {
            auto demod = make(m.mode, with_agc(AgcSpeed::Fast), kIqRate, -60.0f);
            const auto audio =
                run(demod, iq(kIqRate, 0.5, [&](double t) { return agc_signal(m.mode, from_db(carrier_db), t); }));
            if (carrier_db < -60.0) {
                EXPECT_TRUE(audio.empty()) << display_text(m.mode);
            } else {
                EXPECT_NEAR(db(level(audio, m.audio_hz, 0.25, 0.5) / m.agc_level), 0.0, 1.0) << display_text(m.mode);
            }
        }
    }
}

// ------------------------------------------------------------- CW and CWR

// A carrier `offset` above the tuned frequency, at 0.1.
IqBlock cw_carrier(double offset_hz, double seconds, double rate = kIqRate) {
    return iq(rate, seconds, [&](double t) { return 0.1 * rotating(offset_hz, t); });
}

struct PitchCase {
    DemodMode mode;
    double carrier_hz;  // from the tuned frequency
    float pitch_hz;
    double plays_hz;
};

// The carrier plays at the pitch; what lies above it plays higher in CW and
// lower in CWR. A new pitch takes effect on the running demodulator.
TEST(Cw, CarrierPlaysAtThePitchAndOffsetsMoveItByMode) {
    const PitchCase cases[] = {
        {DemodMode::CW, 0.0, 700.0f, 700.0},    {DemodMode::CWR, 0.0, 700.0f, 700.0},
        {DemodMode::CW, 100.0, 700.0f, 800.0},  {DemodMode::CWR, 100.0, 700.0f, 600.0},
        {DemodMode::CW, -100.0, 700.0f, 600.0}, {DemodMode::CWR, -100.0, 700.0f, 800.0},
        {DemodMode::CW, 0.0, 500.0f, 500.0},    {DemodMode::CWR, 0.0, 500.0f, 500.0},
        {DemodMode::CW, 100.0, 500.0f, 600.0},  {DemodMode::CWR, 100.0, 500.0f, 400.0},
    };
    for (const PitchCase& c : cases) {
        const std::string name = std::string(display_text(c.mode)) + " carrier " + std::to_string(c.carrier_hz) +
                                 " pitch " + std::to_string(c.pitch_hz);
        auto demod = make(c.mode, ChannelControls{});
        const IqBlock signal = cw_carrier(c.carrier_hz, 0.5);
        const auto before = run(demod, signal);
        EXPECT_NEAR(zero_crossing_frequency(before, kAudioRate, at(0.2)), 700.0 + (c.plays_hz - c.pitch_hz), 0.5)
            << name;
        ChannelControls controls;
        controls.cw_pitch_hz = c.pitch_hz;
        demod.apply(cmd::SetChannelControls{controls});
        const auto audio = run(demod, signal);
        EXPECT_NEAR(zero_crossing_frequency(audio, kAudioRate, at(0.2)), c.plays_hz, 0.5) << name;
        EXPECT_NEAR(db(level(audio, c.plays_hz, 0.2, 0.5) / 0.1), 0.0, 0.5) << name;
    }
}

struct SelectivityCase {
    float bandwidth_hz;
    double carrier_hz;
    double at_least_db;  // down from a carrier on the tuned frequency; negative: passes within this
};

// The channel filter is +-bandwidth/2 about the carrier: inside it a carrier
// plays within 1 dB, outside it is far down, in both modes.
TEST(Cw, FilterPassesItsBandAndStopsTheNeighbours) {
    const SelectivityCase cases[] = {
        {500.0f, 200.0, -1.0}, {500.0f, -200.0, -1.0}, {500.0f, 600.0, 50.0}, {500.0f, -600.0, 50.0},
        {50.0f, 15.0, -1.0},   {50.0f, -15.0, -1.0},   {50.0f, 100.0, 50.0},  {50.0f, -100.0, 50.0},
    };
    for (DemodMode mode : {DemodMode::CW, DemodMode::CWR}) {
        for (const SelectivityCase& c : cases) {
            auto demod = make(mode, ChannelControls{});
            demod.apply(cmd::SetBandwidth{c.bandwidth_hz});
            const double plays = 700.0 + (mode == DemodMode::CW ? c.carrier_hz : -c.carrier_hz);
            const auto audio = run(demod, cw_carrier(c.carrier_hz, 0.6));
            const double down_db = -db(level(audio, plays, 0.2, 0.6) / 0.1);
            std::printf("%-3s %3.0f Hz filter, carrier %+5.0f Hz: %.1f dB down\n",
                        std::string(display_text(mode)).c_str(), c.bandwidth_hz, c.carrier_hz, down_db);
            if (c.at_least_db < 0.0) {
                EXPECT_LT(std::fabs(down_db), -c.at_least_db) << c.bandwidth_hz << " " << c.carrier_hz;
            } else {
                EXPECT_GT(down_db, c.at_least_db) << c.bandwidth_hz << " " << c.carrier_hz;
            }
        }
    }
}

// Narrower than 50 Hz (or not a number) is 50 Hz.
TEST(Cw, BandwidthStopsAtFiftyHertz) {
    const IqBlock signal = cw_carrier(40.0, 0.3);
    auto fifty = make(DemodMode::CW, ChannelControls{});
    fifty.apply(cmd::SetBandwidth{50.0f});
    const auto reference = run(fifty, signal);
    for (float asked : {30.0f, 1.0f, 0.0f, -100.0f, std::numeric_limits<float>::quiet_NaN()}) {
        auto demod = make(DemodMode::CW, ChannelControls{});
        demod.apply(cmd::SetBandwidth{asked});
        EXPECT_EQ(run(demod, signal), reference) << asked;
    }
    auto wider = make(DemodMode::CW, ChannelControls{});
    wider.apply(cmd::SetBandwidth{100.0f});
    EXPECT_NE(run(wider, signal), reference);
}

// However wide the asked filter, nothing from below the carrier folds over
// 0 Hz into the audio: a carrier 900 Hz below plays at -200 Hz, which would
// come out at 200 Hz; the filter stops 50 Hz above 0 Hz of the audio instead.
TEST(Cw, AWideFilterFoldsNothingOverZeroHertz) {
    auto demod = make(DemodMode::CW, ChannelControls{});
    demod.apply(cmd::SetBandwidth{3000.0f});
    const auto audio = run(demod, cw_carrier(-900.0, 0.6));
    EXPECT_GT(-db(level(audio, 200.0, 0.2, 0.6) / 0.1), 50.0);
    // The widest the pitch allows still passes a carrier 600 Hz below (100 Hz of audio).
    const auto edge = run(demod, cw_carrier(-600.0, 0.6));
    EXPECT_LT(std::fabs(db(level(edge, 100.0, 0.2, 0.6) / 0.1)), 1.0);
}

// ------------------------------------------------------------- notches

// Tones that play at `audio_hz` in each mode: AM modulation at 10 %, a tone
// in the upper sideband, a carrier off the CW pitch.
std::complex<double> tones(DemodMode mode, const std::vector<double>& audio_hz, double t) {
    std::complex<double> v = mode == DemodMode::AM ? 0.1 : 0.0;
    for (double f : audio_hz) {
        switch (mode) {
            case DemodMode::AM: v += 0.01 * std::sin(kTau * f * t); break;
            case DemodMode::USB: v += 0.01 * rotating(f, t); break;
            default: v += 0.01 * rotating(f - 700.0, t); break;
        }
    }
    return v;
}

struct NotchCase {
    DemodMode mode;
    float notch_hz;
    std::vector<double> others;  // 150 Hz and more away
};

// The manual notch takes its frequency at least 40 dB down and costs at most
// 1 dB from 150 Hz away. The tones are whole cycles in half a second, so the
// measurement of one sees none of the others.
TEST(Notch, FortyDecibelsDownAtItsFrequencyAndFlatFromOneHundredFiftyHertzAway) {
    const NotchCase cases[] = {
        {DemodMode::AM, 1000.0f, {400.0, 700.0, 850.0, 1150.0, 1300.0, 2500.0}},
        {DemodMode::USB, 1000.0f, {400.0, 850.0, 1150.0, 2000.0, 2600.0}},
        {DemodMode::USB, 2200.0f, {1000.0, 2050.0, 2350.0}},
        {DemodMode::CW, 700.0f, {550.0, 850.0}},
    };
    for (const NotchCase& c : cases) {
        std::vector<double> all = c.others;
        all.push_back(c.notch_hz);
        const IqBlock signal = iq(kIqRate, 0.8, [&](double t) { return tones(c.mode, all, t); });
        ChannelControls on;
        on.notch = true;
        on.notch_hz = c.notch_hz;
        auto plain = make(c.mode, ChannelControls{});
        auto notched = make(c.mode, on);
        const auto a = run(plain, signal);
        const auto b = run(notched, signal);
        const std::string name = std::string(display_text(c.mode)) + " notch " + std::to_string(c.notch_hz);
        const double depth = db(level(b, c.notch_hz, 0.3, 0.8) / level(a, c.notch_hz, 0.3, 0.8));
        double worst = 0.0;
        for (double f : c.others) {
            const double loss = db(level(b, f, 0.3, 0.8) / level(a, f, 0.3, 0.8));
            worst = std::min(worst, loss);
            EXPECT_GT(loss, -1.0) << name << " tone " << f;
        }
        std::printf("%-4s notch at %4.0f Hz: %.1f dB at it, worst %.2f dB from 150 Hz away\n",
                    std::string(display_text(c.mode)).c_str(), c.notch_hz, depth, worst);
        EXPECT_LT(depth, -40.0) << name;
    }
}

// The notch follows a new frequency on the running demodulator.
TEST(Notch, MovesWhileRunning) {
    const IqBlock signal = iq(kIqRate, 0.5, [&](double t) { return tones(DemodMode::USB, {1000.0, 1500.0}, t); });
    ChannelControls on;
    on.notch = true;
    on.notch_hz = 1000.0f;
    auto demod = make(DemodMode::USB, on);
    run(demod, signal);
    on.notch_hz = 1500.0f;
    demod.apply(cmd::SetChannelControls{on});
    const auto audio = run(demod, signal);
    EXPECT_LT(db(level(audio, 1500.0, 0.2, 0.5) / 0.01), -40.0);
    EXPECT_NEAR(db(level(audio, 1000.0, 0.2, 0.5) / 0.01), 0.0, 1.0);
}

struct AutoNotchCase {
    DemodMode mode;
    double audio_hz;
};

// A steady tone is 30 dB down within a second of starting; a burst shorter
// than 200 ms keeps its level within 3 dB.
TEST(AutoNotch, SteadyToneGoesWithinOneSecondAndShortBurstsStay) {
    const AutoNotchCase cases[] = {
        {DemodMode::AM, 1000.0}, {DemodMode::USB, 1000.0}, {DemodMode::USB, 2500.0}, {DemodMode::CW, 800.0}};
    ChannelControls on;
    on.auto_notch = true;
    for (const AutoNotchCase& c : cases) {
        const std::string name = std::string(display_text(c.mode)) + " " + std::to_string(c.audio_hz);
        // Steady, starting 0.2 s in.
        const IqBlock steady = iq(kIqRate, 1.4, [&](double t) {
            return t < 0.2 ? tones(c.mode, {}, t) : tones(c.mode, {c.audio_hz}, t);
        });
        auto plain = make(c.mode, ChannelControls{});
        auto notched = make(c.mode, on);
        const auto a = run(plain, steady);
        const auto b = run(notched, steady);
        const double steady_db = db(level(b, c.audio_hz, 1.2, 1.4) / level(a, c.audio_hz, 1.2, 1.4));
        EXPECT_LT(steady_db, -30.0) << name;

        // Bursts of 100 and 190 ms, 0.5 s apart.
        double worst_burst = 0.0;
        for (double burst_s : {0.1, 0.19}) {
            const IqBlock bursts = iq(kIqRate, 1.6, [&](double t) {
                const double in_period = std::fmod(t, 0.5);
                return in_period >= 0.2 && in_period < 0.2 + burst_s ? tones(c.mode, {c.audio_hz}, t)
                                                                     : tones(c.mode, {}, t);
            });
            auto plain_b = make(c.mode, ChannelControls{});
            auto notched_b = make(c.mode, on);
            const auto pa = run(plain_b, bursts);
            const auto pb = run(notched_b, bursts);
            for (double start : {0.2, 0.7, 1.2}) {
                const double loss = db(level(pb, c.audio_hz, start, start + burst_s) /
                                       level(pa, c.audio_hz, start, start + burst_s));
                worst_burst = std::min(worst_burst, loss);
                EXPECT_GT(loss, -3.0) << name << " burst " << burst_s << " at " << start;
            }
        }
        std::printf("%-4s auto notch, %4.0f Hz: steady tone %.1f dB after 1 s, bursts of 100/190 ms at worst %.2f dB\n",
                    std::string(display_text(c.mode)).c_str(), c.audio_hz, steady_db, worst_burst);
    }
}

// ------------------------------------------------------------- noise blanker

// An AM station (1 kHz at 50 %, -40 dBFS carrier) under 100 impulses a second,
// each 40 dB above the carrier at its start and decaying to the carrier's level
// over 5 us, ringing at a random frequency in the band: at 2.4 MHz, with the
// station on the tuned frequency and 300 kHz away (through the mixer).
TEST(NoiseBlanker, AmUnderImpulsesReachesThirtyDecibelsSinad) {
    constexpr std::uint32_t rate = 2400000;
    constexpr double carrier = 0.01;
    for (double offset : {0.0, 300000.0}) {
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, 1e-5);
        IqBlock signal = iq(rate, 1.0, [&](double t) {
            return carrier * (1.0 + 0.5 * std::sin(kTau * 1000.0 * t)) * rotating(offset, t) +
                   std::complex<double>(noise(rng), noise(rng));
        });
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const auto length = static_cast<std::size_t>(5e-6 * rate);
        for (std::size_t k = 0; k < 100; ++k) {
            const auto start = static_cast<std::size_t>((static_cast<double>(k) + unit(rng)) * rate / 100.0);
            const double phase = kTau * unit(rng);
            const double ring = kTau * (unit(rng) - 0.5);
            for (std::size_t i = 0; i < length && start + i < signal.size(); ++i) {
                const double a = 100.0 * carrier * std::pow(0.01, static_cast<double>(i) / static_cast<double>(length));
                signal[start + i] += IqSample(std::polar(a, phase + ring * static_cast<double>(i)));
            }
        }
        double sinad[2];
        for (bool blanker : {false, true}) {
            ChannelControls controls;
            controls.noise_blanker = blanker;
            auto demod = make(DemodMode::AM, controls, rate);
            demod.apply(cmd::SetDemodOffset{offset});
            sinad[blanker ? 1 : 0] = sinad_db(run(demod, signal, 16384), kAudioRate, 1000.0, at(0.2));
        }
        std::printf("AM under impulses, station %+.0f Hz: SINAD %.1f dB without the blanker, %.1f dB with it\n",
                    offset, sinad[0], sinad[1]);
        EXPECT_GT(sinad[1], 30.0) << offset;
        EXPECT_LT(sinad[0], sinad[1] - 10.0) << offset;
    }
}

// ------------------------------------------------------------- tone squelch

ChannelControls tone_squelch(std::uint16_t tenth_hz) {
    ChannelControls c;
    c.tone_squelch = true;
    c.ctcss_tenth_hz = tenth_hz;
    return c;
}

// FM at 5 kHz full deviation: a 1 kHz voice at 3 kHz deviation throughout, and
// a sub-audible tone at `tone_deviation` between tone_from and tone_to.
IqBlock fm_with_tone(double seconds, double tone_hz, double tone_deviation, double tone_from, double tone_to) {
    return fm_signal(kIqRate, seconds, 5000.0, [=](double t) {
        const double tone = t >= tone_from && t < tone_to ? tone_deviation / 5000.0 * std::sin(kTau * tone_hz * t) : 0.0;
        return 0.6 * std::sin(kTau * 1000.0 * t) + tone;
    });
}

constexpr double kVoiceLevel = 0.3;  // 3 kHz of deviation

// The audio plays only while the tone is there: open within 250 ms of the tone
// at 10 % of the deviation, muted (60 dB down) before it and again after it.
TEST(ToneSquelch, PlaysOnlyWhileItsToneIsPresent) {
    for (std::uint16_t tenth : {std::uint16_t{670}, std::uint16_t{885}, std::uint16_t{2541}}) {
        const double tone_hz = tenth / 10.0;
        auto demod = make(DemodMode::FM, tone_squelch(tenth));
        const auto audio = run(demod, fm_with_tone(2.5, tone_hz, 500.0, 0.5, 1.5));
        const auto track = tone_track(audio, 1000.0, 0.002);
        double opened = -1.0, closed = -1.0, muted_peak = 0.0;
        for (std::size_t k = 0; k < track.size(); ++k) {
            const double t = static_cast<double>(k) * 0.002;
            if (t < 0.5 || t > 2.0) muted_peak = std::max(muted_peak, track[k]);
            if (opened < 0.0 && t >= 0.5 && track[k] > 0.5 * kVoiceLevel) opened = t + 0.002 - 0.5;
            if (closed < 0.0 && t >= 1.5 && track[k] < 0.5 * kVoiceLevel) closed = t + 0.002 - 1.5;
        }
        std::printf("tone squelch %.1f Hz: opens %.0f ms after the tone, closes %.0f ms after it ends, "
                    "%.0f dB while muted (-200: the print's floor)\n",
                    tone_hz, 1000.0 * opened, 1000.0 * closed, std::max(-200.0, db(muted_peak / kVoiceLevel)));
        EXPECT_GT(opened, 0.0) << tone_hz;
        EXPECT_LE(opened, 0.25) << tone_hz;
        EXPECT_GT(closed, 0.0) << tone_hz;
        EXPECT_LE(closed, 0.25) << tone_hz;
        EXPECT_LT(db(muted_peak / kVoiceLevel), -60.0) << tone_hz;
    }
}

// The neighbouring standard tones never open it, at 10 % or at the full
// deviation.
TEST(ToneSquelch, NeighbouringTonesNeverOpenIt) {
    for (double neighbour : {85.4, 91.5}) {
        for (double deviation : {500.0, 5000.0}) {
            auto demod = make(DemodMode::FM, tone_squelch(885));
            const IqBlock signal = fm_with_tone(3.0, neighbour, deviation, 0.0, 3.0);
            std::vector<float> audio;
            bool ever = false;
            double loudest = 0.0;
            for (std::size_t start = 0; start < signal.size(); start += 4096) {
                const std::size_t n = std::min<std::size_t>(4096, signal.size() - start);
                demod.process(std::span<const IqSample>(signal).subspan(start, n), audio);
                ever = ever || demod.tone_present();
                for (float v : audio) loudest = std::max(loudest, static_cast<double>(std::fabs(v)));
            }
            EXPECT_FALSE(ever) << neighbour << " at " << deviation;
            EXPECT_LT(loudest, 1e-6) << neighbour << " at " << deviation;
        }
    }
}

// With tone squelch on, the tone is taken out of the audio (the notch on it
// matters for the highest tones, close to the high-pass's corner) while the
// voice passes within 1 dB.
TEST(ToneSquelch, RemovesTheToneAndPassesTheVoice) {
    for (std::uint16_t tenth : {std::uint16_t{885}, std::uint16_t{2541}}) {
        const double tone_hz = tenth / 10.0;
        const IqBlock signal = fm_with_tone(1.5, tone_hz, 500.0, 0.0, 1.5);
        auto plain = make(DemodMode::FM, ChannelControls{});
        auto squelched = make(DemodMode::FM, tone_squelch(tenth));
        const auto a = run(plain, signal);
        const auto b = run(squelched, signal);
        const double tone_db = db(level(b, tone_hz, 0.5, 1.5) / level(a, tone_hz, 0.5, 1.5));
        const double voice_db = db(level(b, 1000.0, 0.5, 1.5) / level(a, 1000.0, 0.5, 1.5));
        std::printf("tone squelch %.1f Hz: the tone %.1f dB, the 1 kHz voice %+.2f dB\n", tone_hz, tone_db, voice_db);
        EXPECT_LT(tone_db, -30.0) << tone_hz;
        EXPECT_NEAR(voice_db, 0.0, 1.0) << tone_hz;
    }
}

// ------------------------------------------------------------- robustness

// NaN, infinite and overflowing samples in the middle of a stream with every
// control on: within 0.1 s the audio is finite again, and 0.7 s later the tone
// plays at the clean stream's level.
TEST(NonFinite, BadSamplesDoNotSilenceTheControls) {
    ChannelControls all;
    all.agc = AgcSpeed::Fast;
    all.notch = true;
    all.notch_hz = 2000.0f;
    all.auto_notch = true;
    all.noise_blanker = true;
    all.tone_squelch = true;
    all.ctcss_tenth_hz = 885;
    // The overflowing run (189 samples, 0.8 ms) is longer than any impulse,
    // so the blanker takes it for a rise in level and lets it through, its
    // own mean overflowed: either way it reaches the channel filter, and
    // through it the AGC and the notches.
    struct Case {
        DemodMode mode;
        bool blanker;
    };
    for (const Case c : {Case{DemodMode::AM, true}, Case{DemodMode::AM, false}, Case{DemodMode::USB, true},
                         Case{DemodMode::USB, false}, Case{DemodMode::CW, true}, Case{DemodMode::CW, false},
                         Case{DemodMode::FM, false}}) {
        const DemodMode mode = c.mode;
        all.noise_blanker = c.blanker;
        {
            const bool fm = mode == DemodMode::FM;
            // A voice that comes and goes, so the automatic notch leaves it.
            const auto voice = [](double t) { return std::fmod(t, 0.3) < 0.15; };
            const IqBlock clean =
                fm ? fm_signal(kIqRate, 1.6, 5000.0,
                               [&](double t) {
                                   return (voice(t) ? 0.6 * std::sin(kTau * 1000.0 * t) : 0.0) +
                                          0.1 * std::sin(kTau * 88.5 * t);
                               })
                   : iq(kIqRate, 1.6, [&](double t) {
                         const double carrier = mode == DemodMode::AM ? 0.01 : 0.0;
                         return voice(t) ? agc_signal(mode, 0.01, t) : std::complex<double>(carrier);
                     });
            IqBlock bad = clean;
            const std::size_t hit = kIqRate / 2;
            for (std::size_t i = 0; i < 10; ++i) bad[hit + i] = IqSample(std::nanf(""), 0.0f);
            bad[hit + 10] = IqSample(0.0f, std::numeric_limits<float>::infinity());
            for (std::size_t i = 11; i < 200; ++i) bad[hit + i] = IqSample(3e38f, -3e38f);
            auto reference = make(mode, all);
            auto demod = make(mode, all);
            const auto expected = run(reference, clean);
            const auto audio = run(demod, bad);
            // Overflowing samples may leave the FIR histories non-finite until
            // they have passed through; after that the audio is finite again.
            const std::string name = std::string(display_text(mode)) + (c.blanker ? " blanker on" : "");
            std::size_t last_bad = 0;
            for (std::size_t i = 0; i < audio.size(); ++i) {
                if (!std::isfinite(audio[i])) last_bad = i;
            }
            if (last_bad == 0) {
                std::printf("%s: no non-finite audio\n", name.c_str());
            } else {
                std::printf("%s: last non-finite audio sample %.1f ms after the bad samples\n", name.c_str(),
                            1000.0 * (static_cast<double>(last_bad) / kAudioRate - 0.5));
            }
            EXPECT_LT(last_bad, at(0.6)) << name;
            const double hz = mode == DemodMode::CW ? 700.0 : 1000.0;
            const double want = level(expected, hz, 1.2, 1.35);
            ASSERT_GT(want, 0.01) << name;
            EXPECT_NEAR(db(level(audio, hz, 1.2, 1.35) / want), 0.0, 1.0) << name;
            if (fm) {
                EXPECT_TRUE(demod.tone_present());
            }
        }
    }
}

}  // namespace
