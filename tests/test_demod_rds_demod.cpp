/*
 * Tests the RDS demodulator by building the multiplex of a stereo station in software,
 * demodulating it and comparing the bits with those sent. make_mpx does the transmitter's work,
 * through_fm can add an FM path with noise, demodulate feeds the samples in blocks, and
 * compare_bits lines up the result. The received bits often go on to RdsDecoder, so the whole path
 * up to the station name is covered. The demodulator carries state between calls, so the parts of
 * one signal have to be given in order. The last test replaces the synthetic signal with a GNU
 * Radio recording read through SoapySDR.
 */
#include "demod/rds_demod.hpp"
#include "demod/rds_decoder.hpp"

#include <SoapySDR/Device.h>
#include <SoapySDR/Formats.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "blocks/fir_design.hpp"
#include "process.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace tidelark;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;
// Two chips per bit: 2 x 1187.5.
constexpr double kChipRate = 2375.0;

// One chip's shape from its definition in frequency, cos(pi f / 4750 Hz) up to
// 2375 Hz, by numerical integration (Simpson) on a grid of 1/256 chip from -5
// to +5 chips; read back by linear interpolation. Independent of the
// receiver's closed form.
class ChipShape {
public:
    // Fills 2 x 5 x 256 + 1 = 2561 points. Index 1280 is the centre of the chip, as 1280 / 256 - 5
    // = 0.
    ChipShape() {
        values_.resize(static_cast<std::size_t>(2 * kSpan * kPerChip + 1));
        for (std::size_t i = 0; i < values_.size(); ++i) {
            const double t = (static_cast<double>(i) / kPerChip - kSpan) / kChipRate;  // seconds
            // At t = 0 the integral is 2 x (2 x 2375 / pi), so dividing by 2375 leaves 4/pi.
            values_[i] = integrate(t) / kChipRate;  // scaled so the peak is 4/pi
        }
    }
    // `chips` from the chip's centre.
    double operator()(double chips) const {
        // Half a chip from the centre gives x = 5.5 x 256 = 1408.
        const double x = (chips + kSpan) * kPerChip;
        // Beyond five chips the tail is taken as zero. The upper limit also keeps i + 1 inside the
        // table.
        if (x <= 0.0 || x >= static_cast<double>(values_.size() - 1)) return 0.0;
        const auto i = static_cast<std::size_t>(x);
        const double f = x - static_cast<double>(i);
        return values_[i] + f * (values_[i + 1] - values_[i]);
    }

private:
    static constexpr double kSpan = 5.0;
    static constexpr double kPerChip = 256.0;
    // Inverse Fourier transform of an even spectrum, so a cosine integral over the positive
    // frequencies is enough. Even five chips out, the cosine makes only five turns over the band,
    // 80 steps for each.
    static double integrate(double t) {
        constexpr int kSteps = 400;
        const double top = kChipRate;
        const double h = top / kSteps;
        double sum = 0.0;
        for (int k = 0; k <= kSteps; ++k) {
            const double f = k * h;
            const double v = std::cos(std::numbers::pi * f / (2.0 * kChipRate)) * std::cos(kTau * f * t);
            // Simpson's weights 1, 4, 2, ..., 4, 1 need an even number of steps, so kSteps must
            // stay even.
            sum += v * (k == 0 || k == kSteps ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0));
        }
        // The factor 2 brings in the negative frequencies; h / 3 belongs to Simpson's rule.
        return 2.0 * sum * h / 3.0;
    }
    std::vector<double> values_;
};

// The table costs about a million cosine pairs, so it is built once, on first use, and then
// shared.
const ChipShape& chip_shape() {
    static const ChipShape shape;
    return shape;
}

// The defaults for audio, pilot and RDS add up to 0.95 of the full deviation.
struct MpxOptions {
    double rate = 250000.0;
    double injection = 0.05;      // RDS peak share of the full deviation
    double stereo_audio = 0.8;    // L+R and L-R tones
    double pilot = 0.1;
    double clock_error = 0.0;     // relative error of the transmitter's clock
    double carrier_phase = 0.7;   // radians, of the 57 kHz against 3x the pilot
    double start_bits = 0.37;     // where the first bit begins, in bits
};

// The multiplex of a stereo station carrying `bits` (before the differential
// coding) as RDS, in units of the full deviation.
std::vector<float> make_mpx(const std::vector<std::uint8_t>& bits, const MpxOptions& o) {
    std::vector<double> symbols(bits.size());
    bool level = false;
    for (std::size_t k = 0; k < bits.size(); ++k) {
        // Differential coding: a 1 flips the level and a 0 keeps it. Bits 1, 1, 0, 1 give the
        // symbols +1, -1, -1, +1. The receiver compares neighbours, so a carrier locked half a
        // turn off does no harm.
        level = level != (bits[k] != 0);
        symbols[k] = level ? 1.0 : -1.0;
    }
    const double clock = 1.0 + o.clock_error;
    // The clock error scales the bit rate, the pilot and the subcarrier together, as they share
    // one clock in a transmitter. The audio tones are left alone.
    const double bit_rate = kRdsBitRate * clock;
    // Two bits' time is added after the data so that the last pulses are not cut off at once.
    const auto samples = static_cast<std::size_t>((static_cast<double>(bits.size()) + o.start_bits + 2.0) /
                                                  bit_rate * o.rate);
    std::vector<float> mpx(samples);
    const ChipShape& chip = chip_shape();
    for (std::size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / o.rate;
        const double u = t * bit_rate - o.start_bits;  // bits since the first began
        double rds = 0.0;
        const auto k0 = static_cast<long>(std::floor(u));
        // Pulses overlap their neighbours. With chips cut at five chip lengths, a pulse reaches
        // from 2.5 bits before its first chip's centre to 3 bits after it, so three symbols on
        // each side leave nothing out.
        for (long k = k0 - 3; k <= k0 + 3; ++k) {
            if (k < 0 || k >= static_cast<long>(bits.size())) continue;
            const double x = u - static_cast<double>(k);  // bits into symbol k
            // Biphase symbol: a chip, then the same chip inverted half a bit later.
            rds += symbols[static_cast<std::size_t>(k)] * (chip(2.0 * x) - chip(2.0 * x - 1.0));
        }
        const double pilot_phase = kTau * 19000.0 * clock * t;
        const double left = std::sin(kTau * 1000.0 * t);
        const double right = std::sin(kTau * 2500.0 * t);
        // Where the 38 kHz sine is +1 this equals the left channel, where it is -1 the right one.
        // The audio therefore stays within 1 before it is scaled.
        const double audio = 0.5 * (left + right) + 0.5 * (left - right) * std::sin(2.0 * pilot_phase);
        // The subcarriers at 38 and 57 kHz are taken from the pilot's phase, twice and three
        // times, so they stay in step with it under a clock error too.
        mpx[n] = static_cast<float>(o.stereo_audio * audio + o.pilot * std::sin(pilot_phase) +
                                    o.injection / 1.3 * rds * std::sin(3.0 * pilot_phase + o.carrier_phase));
    }
    return mpx;
}

// The bits of `groups` 0A groups carrying `ps` over and over.
std::vector<std::uint8_t> ps_bits(const char* ps, int groups) {
    std::vector<std::uint8_t> bits;
    for (int g = 0; g < groups; ++g) {
        // The segment repeats every four groups. A name needs two rounds, so fewer than eight
        // groups cannot complete one.
        const unsigned segment = static_cast<unsigned>(g) % 4;
        const std::uint16_t info[4] = {
            0xE123, static_cast<std::uint16_t>((1u << 10) | (10u << 5) | (1u << 3) | segment), 0xE0CD,
            static_cast<std::uint16_t>((static_cast<unsigned char>(ps[2 * segment]) << 8) |
                                       static_cast<unsigned char>(ps[2 * segment + 1]))};
        const RdsOffset places[4] = {RdsOffset::A, RdsOffset::B, RdsOffset::C, RdsOffset::D};
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t block = rds_encode_block(info[i], places[i]);
            for (int b = 25; b >= 0; --b) bits.push_back(static_cast<std::uint8_t>((block >> b) & 1u));
        }
    }
    return bits;
}

// The demodulator is passed by reference so that a test can prepare it beforehand and question it
// afterwards. `block` must not be zero, or the loop would not advance.
std::vector<std::uint8_t> demodulate(RdsDemodulator& demod, const std::vector<float>& mpx, std::size_t block = 4096) {
    std::vector<std::uint8_t> bits;
    for (std::size_t start = 0; start < mpx.size(); start += block) {
        // The last block may be shorter than the others.
        const std::size_t n = std::min(block, mpx.size() - start);
        demod.process(std::span<const float>(mpx).subspan(start, n), bits);
    }
    return bits;
}

// Errors of `received` against `sent` after the first `settle` received bits,
// at the best alignment; the alignment search covers the demodulator's delay.
struct Comparison {
    std::size_t errors = 0;
    std::size_t compared = 0;
};
Comparison compare_bits(const std::vector<std::uint8_t>& sent, const std::vector<std::uint8_t>& received,
                        std::size_t settle) {
    // Starts at the largest count so that any real comparison beats it. If nothing overlaps, that
    // count stays and a test expecting no errors fails.
    Comparison best{SIZE_MAX, 0};
    // The PS bits repeat after 416 bits, so a search of eight each way cannot settle on the next
    // round.
    for (long shift = -8; shift <= 8; ++shift) {
        Comparison c;
        for (std::size_t i = settle; i < received.size(); ++i) {
            const long j = static_cast<long>(i) + shift;
            if (j < 0 || j >= static_cast<long>(sent.size())) continue;
            ++c.compared;
            if ((received[i] != 0) != (sent[static_cast<std::size_t>(j)] != 0)) ++c.errors;
        }
        // Without the first condition, a shift with no overlap would win with zero errors out of
        // zero bits.
        if (c.compared > 0 && c.errors < best.errors) best = c;
    }
    return best;
}

// FM modulation of `mpx` at 75 kHz full deviation, complex Gaussian noise for
// the carrier-to-noise ratio over the whole rate, and the discriminator
// (arg of z times the conjugate of the previous sample, over pi).
std::vector<float> through_fm(const std::vector<float>& mpx, double rate, double cnr_db, unsigned seed) {
    std::mt19937 random(seed);
    // The carrier has power 1, and the noise power is split evenly between the real and imaginary
    // parts. For 20 dB that is sqrt(0.01 / 2), about 0.071 for each.
    const double sigma = std::sqrt(std::pow(10.0, -cnr_db / 10.0) / 2.0);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<float> out(mpx.size());
    double phase = 0.0;
    std::complex<double> previous(1.0, 0.0);
    for (std::size_t n = 0; n < mpx.size(); ++n) {
        // Wrapping the phase to within half a turn either way keeps its precision over long
        // signals.
        phase = std::remainder(phase + kTau * 75000.0 * mpx[n] / rate, kTau);
        const std::complex<double> z = std::polar(1.0, phase) + std::complex<double>(noise(random), noise(random));
        // The output is scaled by 2 x 75000 / rate: at 250 kHz, full deviation gives 0.6 rather
        // than 1. The demodulator has to cope with that change of level.
        out[n] = static_cast<float>(std::arg(z * std::conj(previous)) / std::numbers::pi);
        previous = z;
    }
    return out;
}

}  // namespace

TEST(RdsPulse, MatchesTheShapeDefinedByItsSpectrum) {
    const ChipShape& chip = chip_shape();
    // The step is exactly 1/16 bit, which is 32 table points for the chip, so the reads fall on
    // the grid and interpolation adds no error.
    for (double t = -1.5; t <= 2.0; t += 0.0625) {
        const double expected = chip(2.0 * t) - chip(2.0 * t - 1.0);
        EXPECT_NEAR(rds_biphase_pulse(t), expected, 2e-3) << "t = " << t;
    }
    // The chip's peak, 4/pi, less the tail of the negative chip half a bit on.
    EXPECT_NEAR(rds_biphase_pulse(0.0), 4.0 / std::numbers::pi + 4.0 / (15.0 * std::numbers::pi), 1e-12);
}

// The RDS filters' low-pass, from the blocks' design.
TEST(RdsLowPass, PassesTheBandAndStopsBeyond) {
    const double rate = 250000.0;
    const std::vector<double> taps = blocks::lowpass_taps_double({2400.0, 10000.0, rate, 60.0, 1.0});
    // Sums the taps against a rotating phasor to get the gain at one frequency, in dB.
    auto response_db = [&](double f) {
        std::complex<double> sum;
        for (std::size_t k = 0; k < taps.size(); ++k) sum += taps[k] * std::polar(1.0, -kTau * f / rate * k);
        return 20.0 * std::log10(std::abs(sum));
    };
    // The checks include both edges, 2400 and 10000 Hz, where a filter with too few taps would
    // fail first. A tolerance of 0.01 dB is about 0.1 percent in amplitude.
    for (double f : {0.0, 1000.0, 2400.0}) EXPECT_NEAR(response_db(f), 0.0, 0.01) << f;
    for (double f : {10000.0, 12000.0, 30000.0, 57000.0, 120000.0}) EXPECT_LT(response_db(f), -58.0) << f;
}

TEST(RdsDemodulator, RecoversEveryBitOfACleanStereoMultiplex) {
    struct Case {
        double rate;
        double clock_error;
        double carrier_phase;
        double start_bits;
    };
    const Case cases[] = {
        {250000.0, 0.0, 0.7, 0.37},      // the channel rate of the WBFM chain
        {228000.0, 0.0, -2.0, 0.9},      // twelve times the pilot
        {2400000.0, 0.0, 2.5, 0.1},      // a whole radio rate
        {250000.0, 60e-6, 1.9, 0.55},    // a transmitter clock 60 ppm fast
        {250000.0, -60e-6, -0.4, 0.05},  // and slow
    };
    // 40 groups are 4160 bits, about 3.5 seconds of signal.
    const std::vector<std::uint8_t> sent = ps_bits("TIDELARK", 40);
    for (const Case& c : cases) {
        MpxOptions o;
        o.rate = c.rate;
        o.clock_error = c.clock_error;
        o.carrier_phase = c.carrier_phase;
        o.start_bits = c.start_bits;
        RdsDemodulator demod(c.rate);
        ASSERT_TRUE(demod.usable());
        const std::vector<std::uint8_t> received = demodulate(demod, make_mpx(sent, o));
        // The demodulator may lose or add a few bits at the ends, through its delay and the time
        // around the data.
        EXPECT_NEAR(static_cast<double>(received.size()), static_cast<double>(sent.size()), 8.0) << c.rate;
        // The first 600 bits, about half a second, are left out to let the loops settle.
        const Comparison cmp = compare_bits(sent, received, 600);
        // Without this, a demodulator that gave hardly any bits could pass with zero errors.
        EXPECT_GT(cmp.compared, sent.size() - 700) << c.rate;
        EXPECT_EQ(cmp.errors, 0u) << "rate " << c.rate << " clock " << c.clock_error;

        RdsDecoder decoder;
        // The decoder gets all the bits, including the unsettled ones, and has to find the blocks
        // among them.
        decoder.push_bits(received);
        EXPECT_EQ(decoder.station().ps, "TIDELARK") << c.rate;
    }
}

TEST(RdsDemodulator, APilotPhasorTakesTheClockErrorOffTheCarrierLoop) {
    // A transmitter 60 ppm fast puts its subcarrier 3.42 Hz above 57 kHz; taken
    // down with three times the pilot's own phase it has no error left.
    MpxOptions o;
    o.clock_error = 60e-6;
    const std::vector<std::uint8_t> sent = ps_bits("TIDELARK", 24);
    const std::vector<float> mpx = make_mpx(sent, o);
    std::vector<std::complex<float>> pilot(mpx.size());
    for (std::size_t n = 0; n < pilot.size(); ++n) {
        const double phi = kTau * 19000.0 * (1.0 + o.clock_error) * static_cast<double>(n) / o.rate;
        // The angle is that of the pilot in make_mpx at the same sample. It is wrapped in double
        // first: after two seconds it exceeds 200000 radians, where a float moves in steps of
        // 1/64.
        pilot[n] = std::polar(1.0f, static_cast<float>(std::remainder(phi, kTau)));
    }
    RdsDemodulator fixed(o.rate);
    RdsDemodulator locked(o.rate);
    std::vector<std::uint8_t> fixed_bits;
    std::vector<std::uint8_t> locked_bits;
    for (std::size_t start = 0; start < mpx.size(); start += 3000) {
        // The type is spelled out because std::min needs both arguments to have the same type.
        const std::size_t n = std::min<std::size_t>(3000, mpx.size() - start);
        fixed.process(std::span<const float>(mpx).subspan(start, n), fixed_bits);
        // The phasor is cut at the same place as the multiplex, since the two belong together
        // sample by sample.
        locked.process(std::span<const float>(mpx).subspan(start, n),
                       std::span<const std::complex<float>>(pilot).subspan(start, n), locked_bits);
    }
    // The tolerance of 0.3 Hz is far below 3.42 Hz, so the two results cannot be mistaken for each
    // other.
    EXPECT_NEAR(fixed.carrier_offset_hz(), 57000.0 * 60e-6, 0.3);
    EXPECT_NEAR(locked.carrier_offset_hz(), 0.0, 0.3);
    EXPECT_EQ(compare_bits(sent, fixed_bits, 600).errors, 0u);
    EXPECT_EQ(compare_bits(sent, locked_bits, 600).errors, 0u);
}

TEST(RdsDemodulator, DecodesThroughFmWithNoise) {
    // 20 dB carrier-to-noise over 250 kHz (21 dB in 200 kHz): well above the
    // FM threshold, still thousands of noise clicks' worth of weaker errors.
    const double rate = 250000.0;
    const std::vector<std::uint8_t> sent = ps_bits("NOISY FM", 48);
    MpxOptions o;
    o.injection = 0.04;
    // `rate` has to equal o.rate, whose default is also 250 kHz, as make_mpx has already fixed the
    // sample spacing.
    const std::vector<float> mpx = through_fm(make_mpx(sent, o), rate, 20.0, 5);
    RdsDemodulator demod(rate);
    const std::vector<std::uint8_t> received = demodulate(demod, mpx, 1000);
    const Comparison cmp = compare_bits(sent, received, 600);
    // One wrong bit in a hundred would mean about one in every four blocks. Error correction and
    // the 12 rounds of the name leave room for that.
    EXPECT_LT(static_cast<double>(cmp.errors), 0.01 * static_cast<double>(cmp.compared));
    RdsDecoder decoder;
    decoder.push_bits(received);
    EXPECT_EQ(decoder.station().ps, "NOISY FM");
}

TEST(RdsDemodulator, BlockSizeDoesNotChangeTheBits) {
    const std::vector<std::uint8_t> sent = ps_bits("TIDELARK", 8);
    const std::vector<float> mpx = make_mpx(sent, MpxOptions{});
    RdsDemodulator whole(250000.0);
    RdsDemodulator pieces(250000.0);
    // One bit lasts about 210.5 samples, so pieces of 333 end in the middle of bits. Filters and
    // loops must carry over exactly for the two results to be equal.
    EXPECT_EQ(demodulate(whole, mpx, mpx.size()), demodulate(pieces, mpx, 333));
}

TEST(RdsDemodulator, ResetStartsOverLikeANewOne) {
    const std::vector<std::uint8_t> sent = ps_bits("TIDELARK", 8);
    const std::vector<float> mpx = make_mpx(sent, MpxOptions{});
    RdsDemodulator used(250000.0);
    (void)demodulate(used, make_mpx(ps_bits("SOMEONE ", 4), MpxOptions{}));
    // The demodulator has locked to another signal by now; loop or filter state left over from it
    // could change the first bits that follow.
    used.reset();
    RdsDemodulator fresh(250000.0);
    EXPECT_EQ(demodulate(used, mpx), demodulate(fresh, mpx));
    // symbols() has to agree as well, so a remainder that shows there fails the test even if it
    // flips no bit.
    EXPECT_EQ(used.symbols(), fresh.symbols());
}

TEST(RdsDemodulator, RatesTooLowForTheSubcarrierGiveNothing) {
    // 48 and 100 kHz cannot hold a 57 kHz subcarrier, as their halves are 24 and 50 kHz. NaN is a
    // case of its own: every ordering comparison with it is false, so a plain "too low" test would
    // let it through.
    for (double rate : {0.0, 48000.0, 100000.0, std::nan("")}) {
        RdsDemodulator demod(rate);
        EXPECT_FALSE(demod.usable()) << rate;
        std::vector<float> mpx(10000, 0.5f);
        std::vector<std::uint8_t> bits;
        // Calling process on an unusable demodulator is allowed and must add no bits.
        demod.process(mpx, bits);
        EXPECT_TRUE(bits.empty());
    }
    RdsDemodulator demod(48000.0);
    // An object that began unusable must work once it gets a good rate. From 250 kHz it decimates
    // by 20 to 12.5 kHz.
    demod.set_rate(250000.0);
    EXPECT_TRUE(demod.usable());
    EXPECT_NEAR(demod.decimated_rate(), 12500.0, 1e-9);
}

// A recording made by GNU Radio with gr-rds's encoder (tests/e2e/rds_recording.py),
// played by the replay driver through the real SoapySDR library.
TEST(RdsInterop, DecodesAGrRdsRecordingThroughTheReplayDriver) {
    // Both variables must be set before the first SoapySDR call, because the library searches for
    // its modules then. The root that does not exist keeps installed modules out.
    setenv("SOAPY_SDR_PLUGIN_PATH", TIDELARK_PLUGIN_DIR, 1);
    setenv("SOAPY_SDR_ROOT", "/nonexistent", 1);
    // The process id keeps test runs at the same time from sharing a directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tidelark_rds_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "grrds.cf32").string();
    const tidelark::testing::ProcessResult made = tidelark::testing::run_process(
        {"/usr/bin/python3", std::string(TIDELARK_SOURCE_DIR) + "/tests/e2e/rds_recording.py", file, "--seconds",
         "6", "--cnr", "30", "--skip", "0.4"});
    ASSERT_EQ(made.status, 0) << made.err;

    // The read loop below ends only when a read brings no samples, so the recording must not be
    // repeated.
    SoapySDRDevice* device = SoapySDRDevice_makeStrArgs(("driver=replay,pace=0,loop=0,file=" + file).c_str());
    ASSERT_NE(device, nullptr) << SoapySDRDevice_lastError();
    const double rate = SoapySDRDevice_getSampleRate(device, SOAPY_SDR_RX, 0);
    EXPECT_EQ(rate, 250000.0);
    const size_t channel = 0;
    SoapySDRStream* stream = SoapySDRDevice_setupStream(device, SOAPY_SDR_RX, SOAPY_SDR_CF32, &channel, 1, nullptr);
    ASSERT_NE(stream, nullptr) << SoapySDRDevice_lastError();
    ASSERT_EQ(SoapySDRDevice_activateStream(device, stream, 0, 0, 0), 0);

    RdsDemodulator demod(rate);
    RdsDecoder decoder;
    std::vector<std::complex<float>> iq(8192);
    std::vector<float> mpx;
    std::vector<std::uint8_t> bits;
    // Kept outside the loop so that the first sample of each read is compared with the last one of
    // the read before.
    std::complex<float> previous(1.0f, 0.0f);
    std::size_t total = 0;
    for (;;) {
        void* buffers[] = {iq.data()};
        int flags = 0;
        long long time_ns = 0;
        // A read may return fewer samples than asked for, so only n of them are used. The timeout
        // is in microseconds, here a tenth of a second.
        const int n = SoapySDRDevice_readStream(device, stream, buffers, iq.size(), &flags, &time_ns, 100000);
        // The end of the file and an error both leave the loop here; the check of `total` below
        // tells them apart.
        if (n <= 0) break;
        mpx.clear();
        for (int i = 0; i < n; ++i) {
            mpx.push_back(std::arg(iq[static_cast<std::size_t>(i)] * std::conj(previous)) / std::numbers::pi_v<float>);
            previous = iq[static_cast<std::size_t>(i)];
        }
        // process appends, so without this the decoder would get earlier bits again.
        bits.clear();
        demod.process(mpx, bits);
        decoder.push_bits(bits);
        total += static_cast<std::size_t>(n);
    }
    // The stream belongs to the device, so it is stopped and closed before the device is released.
    // The directory goes last, when nothing reads the file any more.
    SoapySDRDevice_deactivateStream(device, stream, 0, 0);
    SoapySDRDevice_closeStream(device, stream);
    SoapySDRDevice_unmake(device);
    std::filesystem::remove_all(dir);

    // Six seconds at 250 kHz, 1,500,000 samples: the recording was read to its end.
    EXPECT_EQ(total, 6u * 250000u);
    EXPECT_EQ(decoder.station().pi, std::optional<std::uint16_t>(0xD2AB));
    EXPECT_EQ(decoder.station().ps, "GRC RDS ");
    EXPECT_EQ(decoder.station().radiotext, "Made by GNU Radio gr-rds for tidelark");
    EXPECT_TRUE(decoder.station().tp);
    EXPECT_EQ(decoder.counts().uncorrectable, 0u);
}
