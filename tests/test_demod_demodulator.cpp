/*
 * Feeds synthetic IQ signals through Demodulator and compares the audio, the pilot level, the RDS
 * text and the taps with figures worked out from the signal itself. A test builds an IqBlock, gets
 * a demodulator from make(), changes settings through apply() and passes the samples on whole or
 * block by block. process() replaces the contents of its output vector at each call, so tests that
 * need a longer stretch append the pieces themselves. WBFM audio is interleaved left and right and
 * goes through channel() before it is measured. The expected FM and WBFM levels rest on one
 * convention: full deviation, 5 kHz or 75 kHz, gives an amplitude of 0.5.
 */
#include "demod/demodulator.hpp"
#include "demod/rds_decoder.hpp"
#include "demod/rds_demod.hpp"
#include "demod/squelch.hpp"

#include "blocks/fir_decimator.hpp"
#include "blocks/fir_design.hpp"

#include <gtest/gtest.h>

#include <random>

#include <cmath>
#include <functional>
#include <limits>
#include <algorithm>
#include <complex>
#include <numbers>
#include <vector>

#include "demod_measure.hpp"
#include "demod_signals.hpp"

using namespace tidelark;
using namespace tidelark::testing;

namespace {

// What a radio delivers at `rate`: the signal made at four times the rate and
// decimated with an anti-alias filter flat to 45 % of the rate, so that a
// broadcast's spectrum, wider than a low rate, is cut rather than folded.
IqBlock band_limited(std::uint32_t rate, double seconds, const std::function<IqBlock(double, double)>& make) {
    // The generator is called with the raised rate, not the caller's: for 250000 it makes the
    // signal at 1 MHz. The filter edges then lie at 112.5 and 137.5 kHz, evenly about the 125 kHz
    // that the decimated stream can hold.
    const IqBlock wide = make(4.0 * rate, seconds);
    blocks::IqDecimator radio(blocks::lowpass_taps({0.45 * rate, 0.55 * rate, 4.0 * rate, 90.0, 1.0}), 4);
    // The buffer is sized for the largest count the decimator may write and then cut to the count
    // it reports, so no unwritten samples remain at the end.
    IqBlock out(radio.max_outputs(wide.size()));
    out.resize(radio.process(wide.data(), wide.size(), out.data()));
    return out;
}

// Takes every second value, starting at `which`: 0 for left, 1 for right. From L0 R0 L1 R1,
// `which` = 1 gives R0 R1. The result has half the interleaved length, so measurements on it use
// the plain audio rate.
std::vector<float> channel(const std::vector<float>& interleaved, std::size_t which) {
    std::vector<float> out;
    for (std::size_t i = which; i < interleaved.size(); i += 2) out.push_back(interleaved[i]);
    return out;
}

// Complex noise, each part with the given RMS.
IqBlock noise_block(std::size_t n, float rms, unsigned seed) {
    // A fixed seed makes the noise the same on each run, so a threshold that fails once fails
    // again in the debugger.
    std::mt19937 random(seed);
    std::normal_distribution<float> g(0.0f, rms);
    IqBlock out(n);
    for (auto& v : out) v = IqSample(g(random), g(random));
    return out;
}

// The default squelch of -80 dB lies far below the weakest noise used here, 0.003 RMS in each part
// or about -47 dB, so tests that are not about muting get audio from each block.
Demodulator make(DemodMode mode, std::uint32_t iq_rate, std::uint32_t audio_rate = 48000,
                 float squelch_db = -80.0f) {
    // The fields left out keep their defaults, and tests rely on them: RDS decoding is on and the
    // de-emphasis is 75 us. A test that needs other values builds its DemodulatorConfig directly.
    return Demodulator(DemodulatorConfig{iq_rate, audio_rate, mode, squelch_db, 0.0f});
}

}  // namespace

// ------------------------------------------------------------- detectors

// A carrier off the tuned frequency is a constant deviation: FM reads it in
// units of its 5 kHz full scale (0.5), at every IQ rate.
TEST(Demodulator, FmReadsAConstantOffsetInUnitsOfFullDeviation) {
    for (std::uint32_t rate : {240000u, 2400000u}) {
        for (double offset : {2500.0, -1250.0}) {
            // With no deviation and a zero message only the offset is left. 2500 Hz must read 0.5
            // * 2500 / 5000 = 0.25 and -1250 Hz must read -0.125, so the sign is checked too.
            const IqBlock carrier = fm_signal(rate, 0.1, 0.0, [](double) { return 0.0; }, offset);
            auto demod = make(DemodMode::FM, rate);
            const auto audio = run(demod, carrier);
            // A tenth of a second at 48 kHz is about 4800 values. The last one is read, when the
            // filters have long settled.
            ASSERT_GT(audio.size(), 4000u);
            EXPECT_NEAR(audio.back(), 0.5 * offset / 5000.0, 1e-3) << rate << " " << offset;
        }
    }
}

// The DC blocker's corner is 20 Hz at every rate: a carrier that appears
// gives a step that decays with the time constant 1 / (2 pi 20 Hz) = 8 ms.
TEST(Demodulator, AmConstantCarrierDecaysWithAFixedTimeConstant) {
    for (std::uint32_t rate : {240000u, 2400000u}) {
        auto demod = make(DemodMode::AM, rate);
        // A fifth of a second is 25 time constants of 8 ms, so a step of 0.5 has decayed to
        // nothing measurable by the end, well under the 1e-4 checked last.
        const IqBlock carrier(rate / 5, IqSample(0.5f, 0.0f));
        const auto audio = run(demod, carrier);
        const auto peak = std::max_element(audio.begin(), audio.end());
        ASSERT_NEAR(*peak, 0.5f, 0.05f) << rate;  // the channel filter rings a little on the step
        // The search starts at the peak, because the values before it, while the filter still
        // rises, also lie below 1/e of it. If the level never fell that far, `fallen` would be the
        // end and the time would come out far too long.
        const auto fallen = std::find_if(peak, audio.end(), [&](float v) { return v < *peak / std::exp(1.0f); });
        const double ms = 1000.0 * static_cast<double>(fallen - peak) / 48000.0;
        EXPECT_NEAR(ms, 1000.0 / (kTau * 20.0), 1.0) << rate;
        EXPECT_LT(std::fabs(audio.back()), 1e-4f) << rate;
    }
}

TEST(Demodulator, AmPassesTheModulation) {
    const double fs = 240000.0;
    IqBlock signal(static_cast<std::size_t>(fs));
    for (std::size_t i = 0; i < signal.size(); ++i) {
        // The envelope swings between 0.25 and 0.75 and stays positive, so an envelope detector
        // can follow it without folding. The constant 0.5 is removed by the DC blocker and the
        // sine of 0.25 remains.
        signal[i] = IqSample(static_cast<float>(0.5 * (1.0 + 0.5 * std::sin(kTau * 1000.0 * i / fs))), 0.0f);
    }
    auto demod = make(DemodMode::AM, 240000);
    const auto audio = run(demod, signal);
    // 0.25 modulation amplitude, barely touched by the 5 kHz low-pass.
    EXPECT_NEAR(tone_amplitude(audio, 48000.0, 1000.0, 4800), 0.25, 0.02);
}

// Tones on both sides of the carrier: each sideband mode plays its own side
// at the tone's amplitude and rejects the other by at least 50 dB.
TEST(Demodulator, UsbAndLsbSelectTheirSideband) {
    for (std::uint32_t rate : {250000u, 2400000u}) {
        // The two sides use different frequencies. A tone that leaks from the rejected side
        // therefore appears where the wanted side has nothing, and its level can be measured by
        // itself.
        const double upper[] = {300.0, 1200.0, 2700.0};
        const double lower[] = {450.0, 1700.0, 2500.0};
        IqBlock signal(rate / 2);
        for (std::size_t i = 0; i < signal.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            std::complex<double> v = 0.0;
            // A single complex exponential lies on one side of the carrier only: a positive angle
            // puts it above, a negative one below. Six tones of 0.02 add up to 0.12 at most.
            for (double f : upper) v += std::polar(0.02, kTau * f * t);
            for (double f : lower) v += std::polar(0.02, -kTau * f * t);
            signal[i] = IqSample(v);
        }
        for (DemodMode mode : {DemodMode::USB, DemodMode::LSB}) {
            auto demod = make(mode, rate);
            const auto audio = run(demod, signal);
            const bool usb = mode == DemodMode::USB;
            // Both arrays must keep the same length. The conditional then yields an array that the
            // loop can walk; with different lengths it would decay to a pointer and no longer
            // compile.
            for (double f : usb ? upper : lower) {
                EXPECT_NEAR(tone_amplitude(audio, 48000.0, f, 4800), 0.02, 0.001) << rate << " " << f;
            }
            for (double f : usb ? lower : upper) {
                // 50 dB below 0.02 is an amplitude of about 0.00006.
                EXPECT_LT(20.0 * std::log10(tone_amplitude(audio, 48000.0, f, 4800) / 0.02), -50.0)
                    << display_text(mode) << " " << rate << " " << f;
            }
        }
    }
}

// ------------------------------------------------------------- resampling

struct RatePair {
    // Both rates are in Hz. The pairs below include whole ratios, such as 2400000 / 48000 = 50,
    // and fractional ones, such as 2400000 / 44100 = 54.42.
    std::uint32_t iq_rate;
    std::uint32_t audio_rate;
};

class Resampling : public ::testing::TestWithParam<RatePair> {};

// The count and the pitch are checked together, because either could hide an error in the other. A
// resampling ratio that is wrong by 0.2 % would move the 1000 Hz tone by 2 Hz and change the count
// at 48 kHz by 96.
TEST_P(Resampling, OneSecondGivesOneSecondAtTheRightPitch) {
    const auto [iq_rate, audio_rate] = GetParam();
    const IqBlock signal =
        fm_signal(iq_rate, 1.0, 5000.0, [](double t) { return std::sin(kTau * 1000.0 * t); });
    auto demod = make(DemodMode::FM, iq_rate, audio_rate);
    const auto audio = run(demod, signal, 2048);
    // One value of slack covers where the last output falls relative to the end of the input.
    EXPECT_NEAR(static_cast<double>(audio.size()), audio_rate, 1.0);
    EXPECT_NEAR(zero_crossing_frequency(audio, audio_rate, audio_rate / 20), 1000.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    RateSteps, Resampling,
    ::testing::Values(RatePair{250000, 44100}, RatePair{250000, 48000}, RatePair{500000, 44100},
                      RatePair{500000, 48000}, RatePair{1000000, 44100}, RatePair{1000000, 48000},
                      RatePair{2000000, 44100}, RatePair{2000000, 48000}, RatePair{2048000, 44100},
                      RatePair{2400000, 44100}, RatePair{2400000, 48000}, RatePair{3200000, 44100},
                      RatePair{3200000, 48000}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, and they must be
        // unique within the suite. The first pair becomes 250000_to_44100.
        return std::to_string(info.param.iq_rate) + "_to_" + std::to_string(info.param.audio_rate);
    });

// The demodulator does not upsample: with 8000 Hz in and 48000 Hz asked for, 1000 samples give
// 1000 values, not 6000. The parameterised tests are registered as RateSteps/Resampling, so this
// plain suite of the same name does not clash with them, and a filter of Resampling.* selects only
// the plain ones.
TEST(Resampling, IqRateBelowAudioRateGivesOneOutputPerInput) {
    auto demod = make(DemodMode::AM, 8000, 48000);
    std::vector<float> audio;
    const IqBlock block(1000, IqSample(0.5f, 0.0f));
    demod.process(block, audio);
    EXPECT_EQ(audio.size(), 1000u);
}

// The untrimmed ratio is 48000 / 2400000 = 0.02. The second trim is applied to that nominal ratio
// and not to the already trimmed one, otherwise the last value would be 0.02 * 1.002 * 0.998.
TEST(Resampling, TrimIsLimitedToTwoPerMille) {
    auto demod = make(DemodMode::FM, 2400000, 48000);
    EXPECT_DOUBLE_EQ(demod.resample_ratio(), 0.02);
    demod.set_rate_trim(1.5);
    EXPECT_DOUBLE_EQ(demod.resample_ratio(), 0.02 * 1.002);
    demod.set_rate_trim(0.5);
    EXPECT_DOUBLE_EQ(demod.resample_ratio(), 0.02 * 0.998);
}

TEST(Resampling, ToneKeepsItsPitchAcrossASampleRateChange) {
    const auto tone = [](double t) { return std::sin(kTau * 1000.0 * t); };
    auto demod = make(DemodMode::FM, 2400000, 48000);
    // This audio is dropped. The run leaves the filters and the resampler in mid-stream, so that
    // the rate change meets a demodulator with history and not a fresh one.
    run(demod, fm_signal(2400000.0, 0.3, 5000.0, tone));
    demod.apply(cmd::SetSampleRate{1000000.0});
    EXPECT_EQ(demod.iq_rate(), 1000000u);
    const auto audio = run(demod, fm_signal(1000000.0, 1.0, 5000.0, tone));
    // The ratio must go from 0.02 to 0.048. Had the old one stayed in force, the 1000000 samples
    // would give 20000 values instead of 48000.
    EXPECT_NEAR(static_cast<double>(audio.size()), 48000.0, 2.0);
    EXPECT_NEAR(zero_crossing_frequency(audio, 48000.0, 2400), 1000.0, 2.0);
    // Still 5 kHz of deviation at the new rate: full scale, 0.5.
    EXPECT_NEAR(tone_amplitude(audio, 48000.0, 1000.0, 2400), 0.5, 0.005);
}

// ------------------------------------------------------------- squelch and volume

TEST(Squelch, MutedBlockYieldsNothingAndAdvancesNoState) {
    // Two samples of magnitude exactly squelch_lin: their mean is exact.
    const float level = db_to_linear(-20.0f);
    const IqBlock at_threshold(2, IqSample(level, 0.0f));
    // The next smaller float below the threshold, so the two blocks differ by the least possible
    // step. Together they fix that a level equal to the threshold opens the squelch and anything
    // below it mutes.
    const IqBlock below(2, IqSample(std::nextafter(level, 0.0f), 0.0f));
    std::vector<float> audio;

    // With equal IQ and audio rates two samples in give two values out, so the count shows whether
    // the block was processed.
    auto demod = make(DemodMode::AM, 48000, 48000, -20.0f);
    demod.process(at_threshold, audio);
    EXPECT_EQ(audio.size(), 2u);
    demod.process(below, audio);
    EXPECT_TRUE(audio.empty());

    // A muted block in between changes nothing, mixer phase included.
    const IqBlock loud = fm_signal(240000.0, 0.05, 3000.0, [](double t) { return std::sin(kTau * 440 * t); });
    auto plain = make(DemodMode::WBFM, 240000, 48000, -20.0f);
    auto interrupted = make(DemodMode::WBFM, 240000, 48000, -20.0f);
    // The offset makes the mixer turn. At zero offset its phase would have no reason to move and
    // the phase check below would prove nothing.
    for (auto* d : {&plain, &interrupted}) d->apply(cmd::SetDemodOffset{1234.0});
    const auto half = std::span(loud).first(loud.size() / 2);
    const auto rest = std::span(loud).subspan(loud.size() / 2);
    std::vector<float> a;
    std::vector<float> b;
    plain.process(half, a);
    interrupted.process(half, b);
    const float phase = interrupted.mixer().phase();
    // A magnitude of 0.001 is -60 dB, well under the threshold of -20 dB.
    interrupted.process(IqBlock(1000, IqSample(0.001f, 0.0f)), audio);
    EXPECT_TRUE(audio.empty());
    EXPECT_EQ(interrupted.mixer().phase(), phase);
    plain.process(rest, a);
    interrupted.process(rest, b);
    // Exact equality is intended. A filter, resampler or oscillator that had moved during the
    // muted block would make the second half differ at least in the last bits.
    EXPECT_EQ(a, b);
}

// While a scan looks for a channel even a loud block is muted the same way,
// and the audio goes on where it stopped once the scan lets it.
TEST(Squelch, TheScanMutesLikeTheSquelch) {
    const IqBlock loud = fm_signal(240000.0, 0.05, 3000.0, [](double t) { return std::sin(kTau * 440 * t); });
    // The squelch at -60 dB lets the loud signal through, so the silence below can only come from
    // the scan mute.
    auto plain = make(DemodMode::WBFM, 240000, 48000, -60.0f);
    auto scanning = make(DemodMode::WBFM, 240000, 48000, -60.0f);
    const auto half = std::span(loud).first(loud.size() / 2);
    const auto rest = std::span(loud).subspan(loud.size() / 2);
    std::vector<float> a;
    std::vector<float> b;
    plain.process(half, a);
    scanning.process(half, b);
    scanning.apply(cmd::SetScanMute{true});
    // `b` still holds the audio of the first half here, so the check that follows also shows that
    // a muted call empties the vector.
    scanning.process(loud, b);
    EXPECT_TRUE(b.empty());
    scanning.apply(cmd::SetScanMute{false});
    plain.process(rest, a);
    scanning.process(rest, b);
    // Two empty vectors would compare equal too; this makes sure that there is audio to compare.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

TEST(Demodulator, OffAndEmptyBlocksYieldNothing) {
    // The vector starts with one value, so the first check fails if Off returns without clearing
    // it.
    std::vector<float> audio{1.0f};
    auto off = make(DemodMode::Off, 48000);
    off.process(IqBlock(100, IqSample(1.0f, 0.0f)), audio);
    EXPECT_TRUE(audio.empty());
    auto fm = make(DemodMode::FM, 48000);
    fm.process(IqBlock{}, audio);
    EXPECT_TRUE(audio.empty());
}

TEST(Demodulator, VolumeScalesEveryValue) {
    const IqBlock signal = fm_signal(240000.0, 0.05, 3000.0, [](double t) { return std::sin(kTau * 440 * t); });
    auto unity = make(DemodMode::FM, 240000);
    auto louder = make(DemodMode::FM, 240000);
    // 20 dB is a factor of 10^(20/20) = 10. The tone peaks at 0.5 * 3000 / 5000 = 0.3 and comes
    // out at 3.0, so the demodulator must not clip at full scale.
    louder.apply(cmd::SetVolume{20.0f});
    const auto a = run(unity, signal);
    const auto b = run(louder, signal);
    ASSERT_EQ(a.size(), b.size());
    // The tolerance has a fixed part for values near zero and a part that grows with the value, as
    // float rounding does.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(b[i], a[i] * 10.0f, 1e-5f + std::fabs(a[i]) * 1e-5f);
}

// ------------------------------------------------------------- bandwidth

TEST(Bandwidth, IgnoredInWbfmAndOff) {
    const IqBlock signal = fm_signal(480000.0, 0.05, 50000.0,
                                     [](double t) { return stereo_multiplex(std::sin(kTau * 800 * t), 0.0, t); });
    // In the Off case the command arrives before WBFM is chosen, so the test also shows that an
    // ignored bandwidth is not kept and applied after the mode change.
    for (DemodMode mode : {DemodMode::WBFM, DemodMode::Off}) {
        auto plain = make(mode, 480000);
        auto commanded = make(mode, 480000);
        commanded.apply(cmd::SetBandwidth{2000.0f});
        // Both demodulators get the mode command, so whatever it resets is reset in both and the
        // bandwidth stays the only difference.
        for (auto* d : {&plain, &commanded}) d->apply(cmd::SetDemodMode{DemodMode::WBFM});
        EXPECT_EQ(run(plain, signal), run(commanded, signal));
    }
    // In FM it does act.
    auto plain = make(DemodMode::FM, 480000);
    auto narrow = make(DemodMode::FM, 480000);
    narrow.apply(cmd::SetBandwidth{2000.0f});
    // The counterpart of the equalities above: without it, a bandwidth command that did nothing in
    // any mode would pass.
    EXPECT_NE(run(plain, signal), run(narrow, signal));
}

TEST(Bandwidth, EmptyClampRangeStaysFinite) {
    // fs/4 = 250 Hz < 500 Hz: the upper bound wins.
    auto demod = make(DemodMode::AM, 1000, 1000);
    demod.apply(cmd::SetBandwidth{10000.0f});
    // A NaN compares false with both bounds and can slip through a clamp into the filter design.
    // The test asks only that the audio stays finite, not which bandwidth results.
    demod.apply(cmd::SetBandwidth{std::nanf("")});
    std::vector<float> audio;
    IqBlock block(1000);
    // Seven levels from 0.5 to 1.1 in turn keep the envelope moving, so the filters have more to
    // work on than a constant.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = IqSample(0.5f + 0.1f * (i % 7), 0.0f);
    demod.process(block, audio);
    ASSERT_EQ(audio.size(), 1000u);
    for (float v : audio) ASSERT_TRUE(std::isfinite(v));
}

// ------------------------------------------------------------- stereo

struct StereoCase {
    // The gains of the test tone in the two channels; 1 and 0 put it on one side only.
    double left;
    double right;
};

// Separation at 1 and 8 kHz, both directions, at every rate the UI offers,
// of a broadcast as a radio delivers it (band-limited to its sample rate).
// The wanted channel carries the programme at half the composite's level,
// 0.5 * 0.9, less the 75 us de-emphasis at the tone.
class Separation : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(Separation, LeftAndRightStaySeparateBySixtyDecibels) {
    const std::uint32_t rate = GetParam();
    for (double freq : {1000.0, 8000.0}) {
        // Capturing these structured bindings in the lambda below needs C++20.
        for (const auto& [gain_l, gain_r] : {StereoCase{1.0, 0.0}, StereoCase{0.0, 1.0}}) {
            const IqBlock signal = band_limited(rate, 0.4, [&](double fs, double seconds) {
                // `fs` is four times the rate under test, because band_limited() decimates
                // afterwards. Using `rate` here would give the signal the wrong pitch and
                // deviation.
                return fm_signal(fs, seconds, 75000.0, [&](double t) {
                    const double tone = std::sin(kTau * freq * t);
                    return stereo_multiplex(gain_l * tone, gain_r * tone, t);
                });
            });
            auto demod = make(DemodMode::WBFM, rate, 48000);
            const auto audio = run(demod, signal);
            const double left = tone_amplitude(channel(audio, 0), 48000.0, freq, 9600);
            const double right = tone_amplitude(channel(audio, 1), 48000.0, freq, 9600);
            // The channel with the tone is the wanted one, and whatever the other shows at the
            // same frequency is leakage. 60 dB allows it a thousandth of the wanted amplitude.
            const double wanted = gain_l > 0 ? left : right;
            const double leak = gain_l > 0 ? right : left;
            EXPECT_GT(20.0 * std::log10(wanted / leak), 60.0) << rate << " Hz, tone " << freq << (gain_l > 0 ? " left" : " right");
            // At 1 kHz the factor is 1 / hypot(1, 0.471) = 0.905 and the wanted level 0.407; at 8
            // kHz it is 0.256 and the level 0.115.
            const double deemphasis = 1.0 / std::hypot(1.0, kTau * freq * 75e-6);
            EXPECT_NEAR(wanted, 0.5 * 0.9 * deemphasis, 0.01 * wanted) << rate << " Hz, tone " << freq;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RateSteps, Separation,
                         ::testing::Values(250000u, 500000u, 1000000u, 2000000u, 2400000u, 3200000u));

TEST(Stereo, WithoutPilotBothChannelsCarryTheMono) {
    // The tone modulates the carrier directly, with no 19 kHz pilot and no difference signal. The
    // output is still interleaved, so both channels exist and must agree within 1 %.
    const IqBlock signal = fm_signal(2400000.0, 0.2, 75000.0, [](double t) {
        return 0.9 * std::sin(kTau * 1000.0 * t);
    });
    auto demod = make(DemodMode::WBFM, 2400000, 48000);
    const auto audio = run(demod, signal);
    const double left = tone_amplitude(channel(audio, 0), 48000.0, 1000.0, 4800);
    const double right = tone_amplitude(channel(audio, 1), 48000.0, 1000.0, 4800);
    EXPECT_NEAR(left, right, 0.01 * left);
    EXPECT_LT(demod.pilot_level(), 0.02f);
}

class PilotLevel : public ::testing::TestWithParam<std::uint32_t> {};

// The level reads as the RMS of the pilot: an amplitude of 0.1 gives 0.1 / sqrt(2) = 0.0707. The
// programme has both a sum and a difference part, so neither may disturb the reading.
TEST_P(PilotLevel, TenPercentPilotReadsAboutSevenHundredths) {
    const std::uint32_t rate = GetParam();
    const IqBlock stereo = fm_signal(rate, 0.1, 75000.0, [](double t) {
        return stereo_multiplex(std::sin(kTau * 1000.0 * t), 0.3 * std::sin(kTau * 3000.0 * t), t);
    });
    auto demod = make(DemodMode::WBFM, rate, 48000);
    run(demod, stereo);
    EXPECT_NEAR(demod.pilot_level(), 0.0707, 0.008);

    const IqBlock mono = fm_signal(rate, 0.1, 75000.0, [](double t) {
        return std::sin(kTau * 1000.0 * t) * 0.6 + 0.3 * std::sin(kTau * 5000.0 * t);
    });
    // A fresh demodulator, so that no level measured on the stereo signal carries over into the
    // mono check.
    auto plain = make(DemodMode::WBFM, rate, 48000);
    run(plain, mono);
    EXPECT_LT(plain.pilot_level(), 0.02f);
}

INSTANTIATE_TEST_SUITE_P(RateSteps, PilotLevel,
                         ::testing::Values(250000u, 500000u, 1000000u, 2000000u, 2400000u, 3200000u));

// The same samples run through FM after the mode change and the level must stay bit for bit the
// same. It is neither reset by the change nor updated outside WBFM, so a reader of pilot_level()
// has to look at the mode as well.
TEST(Stereo, PilotLevelKeepsItsValueOutsideWbfm) {
    const IqBlock stereo = fm_signal(1000000.0, 0.05, 75000.0, [](double t) { return stereo_multiplex(0, 0, t); });
    auto demod = make(DemodMode::WBFM, 1000000);
    run(demod, stereo);
    const float level = demod.pilot_level();
    EXPECT_GT(level, 0.05f);
    demod.apply(cmd::SetDemodMode{DemodMode::FM});
    run(demod, stereo);
    EXPECT_EQ(demod.pilot_level(), level);
}


// ------------------------------------------------------------- audio figures

// A 5 kHz tone in the left channel at a 44.1 kHz card: everything the stereo
// decoder makes above the audio band (the difference signal's sidebands at
// 33 and 43 kHz, the 76 kHz products, the pilot's products) must stay 70 dB
// below it wherever it would fold to.
TEST(AudioFigures, NoAliasImagesOfAStereoTone) {
    for (std::uint32_t rate : {1000000u, 2400000u}) {
        const IqBlock signal = fm_signal(rate, 0.5, 75000.0, [](double t) {
            return stereo_multiplex(0.9 * std::sin(kTau * 5000.0 * t), 0.0, t);
        });
        auto demod = make(DemodMode::WBFM, rate, 44100);
        const auto audio = run(demod, signal);
        const double tone = tone_amplitude(channel(audio, 0), 44100.0, 5000.0, 8820);
        // The pairs are 5 kHz to each side of 19, 38, 57 and 76 kHz, the multiples of the pilot;
        // 38 and 76 kHz themselves follow. None of them folds onto the 5 kHz tone, which would
        // hide it.
        for (double product : {19000.0 - 5000, 19000.0 + 5000, 33000.0, 43000.0, 57000.0 - 5000, 57000.0 + 5000,
                               71000.0, 81000.0, 38000.0, 76000.0}) {
            // Finds where a frequency lands after sampling at 44.1 kHz: reduce it modulo the rate,
            // then mirror the upper half. 43000 becomes 1100; 71000 leaves 26900, which mirrors to
            // 17200; 14000 is already in the band and stays.
            double folded = std::fmod(product, 44100.0);
            if (folded > 22050.0) folded = 44100.0 - folded;
            for (std::size_t side : {0u, 1u}) {
                const double image = tone_amplitude(channel(audio, side), 44100.0, folded, 8820);
                EXPECT_LT(db(image / tone), -70.0) << rate << " product " << product << " at " << folded << " Hz, channel " << side;
            }
        }
    }
}

// Idle stereo (pilot only): what is left of the 19 kHz pilot in either
// channel, relative to full scale (0.5), at both usual card rates.
TEST(AudioFigures, PilotLeakageSixtyDecibelsBelowFullScale) {
    for (std::uint32_t card : {44100u, 48000u}) {
        const IqBlock signal = fm_signal(2400000, 0.3, 75000.0, [](double t) { return stereo_multiplex(0.0, 0.0, t); });
        auto demod = make(DemodMode::WBFM, 2400000, card);
        const auto audio = run(demod, signal);
        for (std::size_t side : {0u, 1u}) {
            // 19 kHz is below half of either card rate, so the resampler alone cannot be counted
            // on to remove the pilot. The limit of -60 dB against 0.5 is an amplitude of 0.0005.
            // card / 10 is a tenth of a second at either rate.
            EXPECT_LT(db(tone_amplitude(channel(audio, side), card, 19000.0, card / 10) / 0.5), -60.0) << card;
        }
    }
}

TEST(AudioFigures, SinadAtOneKilohertz) {
    struct Case {
        const char* name;
        DemodMode mode;
        double deviation;
        bool stereo;
        double least_db;
    };
    // The mono deviation of 67500 Hz is 0.9 * 75000, so the mono case has the same programme peak
    // as the stereo one, whose tone is scaled by 0.9.
    for (const Case& c : {Case{"NFM", DemodMode::FM, 5000.0, false, 60.0}, Case{"WBFM mono", DemodMode::WBFM, 67500.0, false, 70.0},
                          Case{"WBFM stereo", DemodMode::WBFM, 75000.0, true, 55.0}}) {
        const IqBlock signal = fm_signal(2400000, 0.5, c.deviation, [&](double t) {
            const double tone = std::sin(kTau * 1000.0 * t);
            return c.stereo ? stereo_multiplex(0.9 * tone, 0.0, t) : tone;
        });
        auto demod = make(c.mode, 2400000, 44100);
        auto audio = run(demod, signal);
        // Only WBFM is interleaved. Measured without the split, the other channel's values would
        // count as distortion.
        if (c.mode == DemodMode::WBFM) audio = channel(audio, 0);
        EXPECT_GT(sinad_db(audio, 44100.0, 1000.0, 8820), c.least_db) << c.name;
    }
}

// No pre-emphasis in the signal: the response is the de-emphasis, which must
// follow the analog 75 us curve within 0.5 dB from 30 Hz to 15 kHz.
// 75 µs (the Americas), 50 µs (elsewhere) and none: the one-pole curve each.
TEST(AudioFigures, WbfmResponseFollowsTheDeemphasisCurve) {
    // Eight tones of 0.08 add up to 0.64 at most, so the peak deviation stays within 48 kHz of the
    // 75 kHz allowed and the response can be read at all the frequencies in one run.
    const double tones[] = {30, 100, 1000, 3000, 6000, 10000, 13000, 15000};
    for (double tau : {75e-6, 50e-6, 0.0}) {
        for (std::uint32_t rate : {250000u, 2400000u}) {
            const IqBlock signal = fm_signal(rate, 1.0, 75000.0, [&](double t) {
                double m = 0.0;
                for (double f : tones) m += 0.08 * std::sin(kTau * f * t);
                return m;
            });
            // Built directly because make() has no parameter for the de-emphasis. The sixth field
            // turns RDS on, and the seventh is the time constant in seconds.
            Demodulator demod(DemodulatorConfig{rate, 48000, DemodMode::WBFM, -80.0f, 0.0f, true, tau});
            const auto left = channel(run(demod, signal), 0);
            for (double f : tones) {
                // With a time constant of 0 the divisor is 1 and each tone should read 0.04. At 75
                // us the 15 kHz tone is divided by 7.14 and should read 0.0056.
                const double ideal = 0.5 * 0.08 / std::hypot(1.0, kTau * f * tau);
                EXPECT_NEAR(db(tone_amplitude(left, 48000.0, f, 9600) / ideal), 0.0, 0.5)
                    << tau << " " << rate << " " << f;
            }
        }
    }
}

TEST(AudioFigures, AmAndUsbFlatFromOneHundredHertzToTwoAndAHalfKilohertz) {
    const double tones[] = {100, 200, 500, 1000, 2000, 2500};
    const std::uint32_t rate = 2400000;
    IqBlock am(rate);
    IqBlock usb(rate);
    for (std::size_t i = 0; i < am.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double m = 1.0;
        std::complex<double> u = 0.0;
        for (double f : tones) {
            // Six tones of 0.1 take at most 0.6 from the carrier of 1, so the envelope stays at
            // 0.4 or more. Below zero the detector would fold it and add distortion. After the
            // factor 0.2 each tone has the amplitude 0.02 used as the reference below.
            m += 0.1 * std::sin(kTau * f * t);
            u += std::polar(0.01, kTau * f * t);
        }
        am[i] = IqSample(static_cast<float>(0.2 * m), 0.0f);
        usb[i] = IqSample(u);
    }
    auto am_demod = make(DemodMode::AM, rate);
    auto usb_demod = make(DemodMode::USB, rate);
    const auto a = run(am_demod, am);
    const auto u = run(usb_demod, usb);
    for (double f : tones) {
        // The 1 dB allowance has to cover the DC blocker: a first-order corner at 20 Hz takes
        // about 0.17 dB from the 100 Hz tone.
        EXPECT_NEAR(db(tone_amplitude(a, 48000.0, f, 9600) / 0.02), 0.0, 1.0) << "AM " << f;
        EXPECT_NEAR(db(tone_amplitude(u, 48000.0, f, 9600) / 0.01), 0.0, 1.0) << "USB " << f;
    }
}

// The same station at the lowest and the highest rate the UI offers plays
// at the same level.
TEST(AudioFigures, LevelsDoNotFollowTheIqRate) {
    struct Case {
        DemodMode mode;
        double deviation;
    };
    for (const Case& c : {Case{DemodMode::FM, 3000.0}, Case{DemodMode::WBFM, 50000.0}, Case{DemodMode::AM, 0.0}}) {
        // level[0] belongs to 250000 and level[1] to 3200000, in the order of the loop, and the
        // ratio below depends on that.
        double level[2] = {};
        int k = 0;
        for (std::uint32_t rate : {250000u, 3200000u}) {
            IqBlock signal;
            if (c.mode == DemodMode::AM) {
                signal.resize(rate / 2);
                for (std::size_t i = 0; i < signal.size(); ++i) {
                    signal[i] = IqSample(static_cast<float>(0.1 * (1.0 + 0.5 * std::sin(kTau * 1000.0 * i / rate))), 0.0f);
                }
            } else {
                signal = fm_signal(rate, 0.5, c.deviation, [](double t) { return std::sin(kTau * 1000.0 * t); });
            }
            auto demod = make(c.mode, rate, 48000);
            auto audio = run(demod, signal);
            if (c.mode == DemodMode::WBFM) audio = channel(audio, 0);
            level[k++] = tone_amplitude(audio, 48000.0, 1000.0, 4800);
        }
        EXPECT_NEAR(db(level[1] / level[0]), 0.0, 0.5) << display_text(c.mode);
        if (c.mode == DemodMode::FM) {
            // Equal levels at both rates could still both be wrong, so FM and AM are checked
            // against absolute values too: 0.3 for 3 kHz of deviation, and 0.1 * 0.5 = 0.05 for
            // the AM tone.
            EXPECT_NEAR(level[0], 0.5 * 3000.0 / 5000.0, 0.005);
        }
        if (c.mode == DemodMode::AM) {
            EXPECT_NEAR(level[0], 0.05, 0.001);
        }
    }
}

// ------------------------------------------------------------- stereo indicator

// Noise alone, at several rates and levels, never lights the indicator; it
// is read after every block of 4096 samples, as the thread publishes it.
TEST(StereoIndicator, NoiseAloneNeverLightsIt) {
    for (std::uint32_t rate : {250000u, 1000000u, 3200000u}) {
        for (float rms : {0.003f, 0.3f}) {
            auto demod = make(DemodMode::WBFM, rate, 48000);
            // Three seconds of noise, seeded with the rate so that each rate gets its own
            // sequence. Both levels are above the squelch, so the pilot detector does run on them.
            const IqBlock noise = noise_block(rate * 3, rms, rate);
            std::vector<float> audio;
            int lit = 0;
            // A block of 4096 is 16 ms at 250000 and 1.3 ms at 3200000, so the faster rates are
            // read far more often. An incomplete block at the end is left out.
            for (std::size_t at = 0; at + 4096 <= noise.size(); at += 4096) {
                demod.process(std::span(noise).subspan(at, 4096), audio);
                // Counts readings above 0.02, the limit for a lit indicator in these tests. A
                // single flicker fails the test even if the level has dropped again by the end.
                lit += demod.pilot_level() > 0.02f;
            }
            EXPECT_EQ(lit, 0) << rate << " " << rms;
        }
    }
}

// A station with a 10 % pilot after a stretch of noise: the indicator lights
// within 100 ms of the station's first sample, and stays lit.
TEST(StereoIndicator, TenPercentPilotLightsWithinOneHundredMilliseconds) {
    for (std::uint32_t rate : {250000u, 1000000u, 2400000u, 3200000u}) {
        auto demod = make(DemodMode::WBFM, rate, 48000);
        const IqBlock noise = noise_block(rate / 2, 0.003f, 5);
        run(demod, noise);
        // The level must be exactly zero before the station starts, not merely small, so the time
        // counted below begins from a dark indicator.
        ASSERT_EQ(demod.pilot_level(), 0.0f);
        IqBlock station = fm_signal(rate, 0.3, 75000.0, [](double t) { return stereo_multiplex(std::sin(kTau * 1000.0 * t), 0.0, t); });
        const IqBlock hiss = noise_block(station.size(), 0.003f, 6);
        // The carrier of 0.2 stands about 33 dB above the noise, whose level is the same as before
        // the station came on.
        for (std::size_t i = 0; i < station.size(); ++i) station[i] = 0.2f * station[i] + hiss[i];
        // The number of samples in one millisecond. Blocks of this size let the loop count in
        // milliseconds.
        const std::size_t ms = rate / 1000;
        std::vector<float> audio;
        std::size_t lit_at = 0;
        for (std::size_t at = 0; at + ms <= station.size(); at += ms) {
            demod.process(std::span(station).subspan(at, ms), audio);
            // Counts from 1, so that 0 can mean not lit yet: if the indicator lights after the
            // block that starts at 41 ms, the result is 42.
            if (demod.pilot_level() > 0.02f && lit_at == 0) lit_at = at / ms + 1;
            if (lit_at) {
                // Runs for the block that lights the indicator and for each one after it, so a
                // later dropout stops the test and names the millisecond.
                ASSERT_GT(demod.pilot_level(), 0.02f) << rate << " went out at " << at / ms << " ms";
            }
        }
        EXPECT_GT(lit_at, 0u) << rate;
        EXPECT_LE(lit_at, 100u) << rate;
        EXPECT_NEAR(demod.pilot_level(), 0.0707, 0.005) << rate;
    }
}

// ------------------------------------------------------------- robustness

// Ten NaN samples (and an infinity) in the middle of a stream: the audio stays
// finite, and from the next block on it is what the clean stream gives, in
// every mode.
TEST(NonFinite, AFewBadSamplesDoNotSilenceTheDemodulator) {
    const std::uint32_t rate = 1000000;
    for (DemodMode mode : {DemodMode::AM, DemodMode::FM, DemodMode::WBFM, DemodMode::USB, DemodMode::LSB}) {
        IqBlock clean(rate * 6 / 10);
        for (std::size_t i = 0; i < clean.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            switch (mode) {
                case DemodMode::AM: clean[i] = IqSample(static_cast<float>(0.2 * (1 + 0.5 * std::sin(kTau * 1000.0 * t))), 0.0f); break;
                // The remainder brings the angle into plus or minus pi before it becomes a float.
                // Near the end of the signal the full angle is about 3770, where a float resolves
                // only about 0.0002 rad, which would add phase noise.
                case DemodMode::USB: clean[i] = std::polar(0.1f, static_cast<float>(std::remainder(kTau * 1000.0 * t, kTau))); break;
                case DemodMode::LSB: clean[i] = std::polar(0.1f, static_cast<float>(-std::remainder(kTau * 1000.0 * t, kTau))); break;
                // FM and WBFM are left at zero here, and the whole block is replaced after the
                // loop.
                default: break;
            }
        }
        if (mode == DemodMode::FM || mode == DemodMode::WBFM) {
            clean = fm_signal(rate, 0.6, mode == DemodMode::FM ? 3000.0 : 50000.0, [](double t) {
                return stereo_multiplex(std::sin(kTau * 1000.0 * t), 0.0, t);
            });
        }
        IqBlock bad = clean;
        // NaN goes into the real part and the infinity into the imaginary part, so both kinds of
        // bad value and both components are met.
        for (std::size_t i = 0; i < 10; ++i) bad[300000 + i] = IqSample(std::nanf(""), 0.0f);
        bad[300010] = IqSample(0.0f, std::numeric_limits<float>::infinity());
        // Both demodulators get the same settings and the same block limits, so that only the bad
        // samples can make their outputs differ.
        auto reference = make(mode, rate);
        auto demod = make(mode, rate);
        std::vector<float> expected;
        std::vector<float> audio;
        const std::size_t block = 65536;
        for (std::size_t at = 0; at < bad.size(); at += block) {
            // 600000 is not a multiple of 65536, so the last block is shorter.
            const std::size_t n = std::min(block, bad.size() - at);
            reference.process(std::span(clean).subspan(at, n), expected);
            demod.process(std::span(bad).subspan(at, n), audio);
            for (float v : audio) ASSERT_TRUE(std::isfinite(v)) << display_text(mode) << " block at " << at;
            // The bad samples lie in the block from 262144; the next one is clean again.
            if (at >= 393216) {
                // Values are compared from the block at 393216 on. The block at 327680, the first
                // after the bad samples, is checked only for finite values and its length of 65 ms
                // gives the filters time to settle.
                ASSERT_EQ(audio.size(), expected.size());
                for (std::size_t i = 0; i < audio.size(); ++i) {
                    ASSERT_NEAR(audio[i], expected[i], 1e-3f) << display_text(mode) << " block at " << at << " value " << i;
                }
            }
        }
        if (mode == DemodMode::WBFM) {
            // The pilot measurement has to recover as well: one NaN kept in its averages would
            // make this comparison false for good.
            EXPECT_GT(demod.pilot_level(), 0.02f);
        }
    }
}

// ------------------------------------------------------------- recording and taps

// The recording's audio keeps the nominal rate and the source's pitch
// whatever the card's trim; the card's audio follows the trim.
TEST(RecordingAudio, NominalRateWhateverTheTrim) {
    const std::uint32_t rate = 2400000;
    const IqBlock signal = fm_signal(rate, 1.0, 5000.0, [](double t) { return std::sin(kTau * 1000.0 * t); });
    auto demod = make(DemodMode::FM, rate, 48000);
    demod.set_rate_trim(1.002);
    std::vector<float> card;
    std::vector<float> recorded;
    std::vector<float> audio;
    for (std::size_t at = 0; at < signal.size(); at += 16384) {
        demod.process(std::span(signal).subspan(at, std::min<std::size_t>(16384, signal.size() - at)), audio);
        card.insert(card.end(), audio.begin(), audio.end());
        // recording_audio() belongs to the latest process() call, so it is appended before the
        // next block goes in.
        recorded.insert(recorded.end(), demod.recording_audio().begin(), demod.recording_audio().end());
    }
    // The recording must have exactly 48000 values, while the card's stream has 48000 * 1.002 =
    // 48096 for the same second.
    EXPECT_EQ(recorded.size(), 48000u);
    EXPECT_NEAR(static_cast<double>(card.size()), 48000.0 * 1.002, 2.0);
    EXPECT_NEAR(zero_crossing_frequency(recorded, 48000.0, 4800), 1000.0, 0.05);
    // The card's values are spread over a clock that runs 1.002 times faster, so they are measured
    // at that rate. Read at 48000 the same tone would appear at about 998 Hz.
    EXPECT_NEAR(zero_crossing_frequency(card, 48000.0 * 1.002, 4800), 1000.0, 0.05);
}

// The composite and pilot phasor taps: one value per channel sample, and the
// phasor demodulates the pilot coherently (A = 0.1 of the 75 kHz deviation).
TEST(WbfmTaps, CompositeAndPilotPhasorAtTheChannelRate) {
    const std::uint32_t rate = 2400000;
    const IqBlock signal = fm_signal(rate, 0.3, 75000.0, [](double t) { return stereo_multiplex(std::sin(kTau * 1000.0 * t), 0.0, t); });
    auto demod = make(DemodMode::WBFM, rate, 48000);
    // The first 0.2 s let the pilot tracking settle. The taps are then read from a single block of
    // 0.1 s, since they cover only the last process() call.
    run(demod, IqBlock(signal.begin(), signal.begin() + 480000));
    std::vector<float> audio;
    demod.process(std::span(signal).subspan(480000, 240000), audio);
    const auto composite = demod.composite();
    const auto phasor = demod.pilot_phasor();
    EXPECT_NEAR(static_cast<double>(composite.size()), 240000.0 * demod.channel_rate() / rate, 1.0);
    ASSERT_EQ(phasor.size(), composite.size());
    double coherent = 0.0;
    // The pilot is 0.1 * sin(x) and the imaginary part of a locked unit phasor is sin(x). Twice
    // their product averages to 0.1, because sin squared averages to one half, while the programme
    // averages out. A phase error would lower the result.
    for (std::size_t i = 0; i < composite.size(); ++i) coherent += 2.0 * composite[i] * phasor[i].imag();
    EXPECT_NEAR(coherent / static_cast<double>(composite.size()), 0.1, 0.003);
    auto am = make(DemodMode::AM, rate, 48000);
    // In AM there is no composite, so the tap has to be empty.
    am.process(std::span(signal).first(10000), audio);
    EXPECT_TRUE(am.composite().empty());
}

// ------------------------------------------------------------- RDS

TEST(Rds, DecodedFromTheWbfmCompositeAndNowhereElse) {
    struct Case {
        DemodMode mode;
        bool rds;
        const char* ps;
        const char* radiotext;
    };
    const Case cases[] = {
        {DemodMode::WBFM, true, kRdsPs, kRdsText},
        {DemodMode::WBFM, false, "", ""},
        {DemodMode::FM, true, "", ""},
    };
    for (const Case& c : cases) {
        Demodulator demod(DemodulatorConfig{1024000, 48000, c.mode, -80.0f, 0.0f, c.rds});
        // The same broadcast goes through the three cases. With RDS off or in FM, rds() can still
        // be called but its station stays blank.
        run(demod, rds_station(), 16384);
        EXPECT_EQ(demod.rds().station().ps, c.ps) << display_text(c.mode) << " rds " << c.rds;
        EXPECT_EQ(demod.rds().station().radiotext, c.radiotext) << display_text(c.mode) << " rds " << c.rds;
    }
    // The station off the tuned frequency, brought back by the channel offset.
    const IqBlock& centred = rds_station();
    IqBlock shifted(centred.size());
    for (std::size_t i = 0; i < centred.size(); ++i) {
        // Moves the station 200 kHz up, within the 512 kHz that this rate can hold on each side.
        // The angle is reduced before the cast because it grows with the sample index and a float
        // would lose the fraction of a turn.
        shifted[i] = centred[i] * std::polar(1.0f, static_cast<float>(std::remainder(kTau * 200000.0 * static_cast<double>(i) / 1024000.0, kTau)));
    }
    auto demod = make(DemodMode::WBFM, 1024000);
    demod.apply(cmd::SetDemodOffset{200000.0});
    run(demod, shifted, 10000);
    EXPECT_EQ(demod.rds().station().ps, kRdsPs);
}

TEST(Rds, StationForgottenOnRetuneOffsetModeAndRateButNotOnOtherSettings) {
    struct Case {
        const char* what;
        std::function<void(Demodulator&)> change;
        bool forgets;
    };
    // The cases marked true change which signal is being received or how it is sampled. Setting
    // the offset to the value it already has changes nothing and must not cost the listener the
    // station's name.
    const Case cases[] = {
        {"retune", [](Demodulator& d) { d.retuned(); }, true},
        {"offset", [](Demodulator& d) { d.apply(cmd::SetDemodOffset{25000.0}); }, true},
        {"mode", [](Demodulator& d) { d.apply(cmd::SetDemodMode{DemodMode::FM}); }, true},
        {"rate", [](Demodulator& d) { d.apply(cmd::SetSampleRate{2048000.0}); }, true},
        {"same offset", [](Demodulator& d) { d.apply(cmd::SetDemodOffset{0.0}); }, false},
        {"volume", [](Demodulator& d) { d.apply(cmd::SetVolume{-10.0f}); }, false},
        {"squelch", [](Demodulator& d) { d.apply(cmd::SetSquelch{-70.0f}); }, false},
        {"bandwidth", [](Demodulator& d) { d.apply(cmd::SetBandwidth{50000.0f}); }, false},
    };
    auto decoded = make(DemodMode::WBFM, 1024000);
    run(decoded, rds_station(), 16384);
    ASSERT_EQ(decoded.rds().station().ps, kRdsPs);
    for (const Case& c : cases) {
        // Each case works on its own copy of the decoded state, which saves decoding the station
        // again. The copy has to be independent: with shared state the retune case would already
        // have emptied the text that later cases expect to find.
        Demodulator demod = decoded;
        c.change(demod);
        EXPECT_EQ(demod.rds().station().ps.empty(), c.forgets) << c.what;
        EXPECT_EQ(demod.rds().station().radiotext.empty(), c.forgets) << c.what;
    }
    // The same station again after a retune: it comes back once complete again.
    decoded.retuned();
    run(decoded, rds_station(), 16384);
    EXPECT_EQ(decoded.rds().station().ps, kRdsPs);
    EXPECT_EQ(decoded.rds().station().radiotext, kRdsText);
}

// ------------------------------------------------------------- channel filter

// A stronger station elsewhere in the received band must not capture the
// envelope or FM detector: what comes out is the tuned station's tone.
TEST(ChannelFilter, AStrongerStationElsewhereInTheBandDoesNotCaptureTheDetector) {
    struct Case {
        DemodMode mode;
        double deviation_hz;
        double interferer_offset_hz;
    };
    for (const Case& c : {Case{DemodMode::WBFM, 75000.0, 800000.0}, Case{DemodMode::FM, 3000.0, 300000.0}}) {
        const IqBlock wanted = fm_signal(2400000.0, 0.3, c.deviation_hz, [](double t) {
            return 0.9 * std::sin(kTau * 1000.0 * t);
        });
        const IqBlock other = fm_signal(2400000.0, 0.3, c.deviation_hz, [](double t) {
            return 0.9 * std::sin(kTau * 2500.0 * t);
        }, c.interferer_offset_hz);
        IqBlock band(wanted.size());
        // The interferer is 0.2 against 0.15, or 2.5 dB stronger. An FM detector that saw both
        // would follow the stronger one and play 2500 Hz instead of 1000 Hz, which is why the two
        // stations carry different tones.
        for (std::size_t i = 0; i < band.size(); ++i) band[i] = 0.15f * wanted[i] + 0.2f * other[i];
        auto demod = make(c.mode, 2400000, 48000);
        auto audio = run(demod, band);
        if (c.mode == DemodMode::WBFM) audio = channel(audio, 0);
        const double tuned = tone_amplitude(audio, 48000.0, 1000.0, 4800);
        const double intruder = tone_amplitude(audio, 48000.0, 2500.0, 4800);
        // 30 dB means the wrong station's tone is less than about a thirtieth of the tuned one's.
        EXPECT_GT(20.0 * std::log10(tuned / intruder), 30.0) << display_text(c.mode);
    }
}

TEST(Stereo, NoiseAloneDoesNotLightTheIndicator) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    for (std::uint32_t rate : {250000u, 2400000u, 3200000u}) {
        IqBlock block(rate / 5);
        // The generator runs on from one rate to the next, so each rate gets different noise. The
        // level is read once, after 0.2 s, and not block by block.
        for (auto& sample : block) sample = IqSample(noise(random), noise(random));
        auto demod = make(DemodMode::WBFM, rate, 48000);
        run(demod, block);
        EXPECT_LT(demod.pilot_level(), 0.02f) << rate;
    }
}
