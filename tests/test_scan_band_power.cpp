// Channel power from a spectrum frame: the dB-to-power polynomial against the
// library's pow, sums beside a far stronger bin, the block peaks against a
// plain maximum, the bins against the rig S-meter's, and a real tone through
// the spectrum processor read back at its power in dBFS.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "rigctl.hpp"
#include "scan/band_power.hpp"
#include "scan/scan_list.hpp"
#include "spectrum.hpp"

namespace tidelark {
namespace {

// Largest relative error of db_to_power against 10^(x/10) in double precision
// (5.9e-6 where the compiler does not fuse the multiply-adds, as unoptimised).
constexpr double kPowerTolerance = 1e-5;

// The sweep takes about 43,800 values from -300 to 300 dB. Powers run from 1e-30 to 1e30, so the
// error is measured relative to the exact value; an absolute one would see only the loud end.
TEST(ScanBandPower, DbToPowerMatchesPowOverTheWholeRange) {
    std::vector<float> db;
    for (float x = -300.0f; x <= 300.0f; x += 0.0137f) db.push_back(x);
    std::vector<float> power(db.size());
    db_to_power(db, power);
    double worst = 0.0;
    for (std::size_t i = 0; i < db.size(); ++i) {
        // The reference uses the stored float, so rounding that builds up in the sweep's step does
        // not count as an error of db_to_power.
        const double exact = std::pow(10.0, static_cast<double>(db[i]) / 10.0);
        worst = std::max(worst, std::abs(power[i] / exact - 1.0));
    }
    EXPECT_LT(worst, kPowerTolerance);
    RecordProperty("worst_relative_error", std::to_string(worst));
}

// Input is held to -300..300 dB, so 400 dB gives 1e30 and -400 dB gives 1e-30. NaN takes the lower
// limit, which keeps it from spreading into a channel's sum.
TEST(ScanBandPower, DbToPowerClampsAndTreatsNotANumberAsSilence) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> db = {std::numeric_limits<float>::quiet_NaN(), -inf, inf, 400.0f, -400.0f};
    std::vector<float> power(db.size());
    db_to_power(db, power);
    // Dividing by the expected power makes the tolerance relative. Compared directly with 1e-30,
    // even a result of 1e-6 would pass.
    EXPECT_NEAR(power[0] / 1e-30, 1.0, kPowerTolerance);
    EXPECT_NEAR(power[1] / 1e-30, 1.0, kPowerTolerance);
    EXPECT_NEAR(power[2] / 1e30, 1.0, kPowerTolerance);
    EXPECT_NEAR(power[3] / 1e30, 1.0, kPowerTolerance);
    EXPECT_NEAR(power[4] / 1e-30, 1.0, kPowerTolerance);
}

// Lengths 1 to 19 cover full groups and leftovers for a loop that takes 4, 8 or 16 values at a
// time; 19, for instance, is 16 and 3 over.
TEST(ScanBandPower, EveryLengthMatchesElementByElement) {
    for (std::size_t n = 1; n <= 19; ++n) {
        std::vector<float> db(n);
        for (std::size_t i = 0; i < n; ++i) db[i] = -80.0f + 7.3f * static_cast<float>(i);
        // No power is negative, so an element left unwritten keeps -1 and fails the ratio below.
        std::vector<float> power(n, -1.0f);
        db_to_power(db, power);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(power[i] / std::pow(10.0, db[i] / 10.0), 1.0, kPowerTolerance) << n << " " << i;
        }
    }
}

// Subtracting running totals would fail here. Bin 100 holds 1e12 against at most 1 for a noise
// bin, and near 1e12 neighbouring floats are 65536 apart, so the noise above that bin would vanish
// from the total. Even in double the spacing is about 1e-4, too coarse for a short span of weak
// bins.
TEST(ScanBandPower, SumsKeepAWeakChannelWholeBesideAFarStrongerSignal) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-10.0f, 0.0f);
    std::vector<float> frame(1024);
    for (float& v : frame) v = noise(rng);
    frame[100] = 120.0f;  // 120 dB above the noise
    std::uniform_int_distribution<std::uint32_t> pick(0, 1023);
    for (int trial = 0; trial < 500; ++trial) {
        std::uint32_t a = pick(rng);
        std::uint32_t b = pick(rng);
        if (a > b) std::swap(a, b);
        double direct = 0.0;
        for (std::uint32_t k = a; k <= b; ++k) direct += std::pow(10.0, frame[k] / 10.0);
        // The direct sum includes b while BinSpan ends before its end, hence b + 1. Equal picks
        // give a span of one bin.
        EXPECT_NEAR(bin_power_sum(frame, BinSpan{a, b + 1}) / direct, 1.0, kPowerTolerance) << a << ".." << b;
    }
}

TEST(ScanBandPower, BlockPeaksAreTheLoudestBinOfEachBlock) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> level(-100.0f, 50.0f);
    struct Range {
        std::size_t n;
        std::uint32_t first, end;
    };
    // The ranges cover a whole frame, ends inside the frame, a length of 37 and an end of 5000
    // beyond a 1000-bin frame.
    for (const Range r : {Range{1024, 0, 1024}, Range{1024, 100, 924}, Range{1000, 3, 1000}, Range{37, 0, 37},
                          Range{1000, 970, 5000}}) {
        std::vector<float> frame(r.n);
        for (float& v : frame) v = level(rng);
        BlockPeaks peaks;
        peaks.load(frame, r.first, r.end);
        const std::uint32_t end = std::min<std::uint32_t>(r.end, static_cast<std::uint32_t>(r.n));
        for (std::uint32_t b = r.first / kPeakBlockBins; b * kPeakBlockBins < end; ++b) {
            const std::uint32_t from = b * kPeakBlockBins;
            // A block touched by the range counts in full, even for bins outside first..end; only
            // the end of the frame shortens it.
            const std::uint32_t to = std::min<std::uint32_t>(from + kPeakBlockBins, static_cast<std::uint32_t>(r.n));
            const float expected = *std::max_element(frame.begin() + from, frame.begin() + to);
            // Exact equality holds because a maximum picks one of the stored values and computes
            // nothing new.
            EXPECT_EQ(peaks.block(b), expected) << r.n << " block " << b;
            EXPECT_EQ(loudest_bin(frame, BinSpan{from, to}), expected);
        }
    }
}

// The offset and width are in Hz, the offset counted from the band's centre.
struct BinsCase {
    const char* name;
    double offset;
    float width;
    DemodMode mode;
};

TEST(ScanBandPower, ChannelPowerAgreesWithTheRigSMeter) {
    constexpr double rate = 2.4e6;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> level(-20.0f, 30.0f);
    std::vector<float> frame(1024);
    for (float& v : frame) v = level(rng);
    const std::vector<BinsCase> cases = {
        {"FM", 250e3, 12500.0f, DemodMode::FM},   {"AM", -400e3, 10000.0f, DemodMode::AM},
        {"USB", 30e3, 3000.0f, DemodMode::USB},   {"LSB", -30e3, 3000.0f, DemodMode::LSB},
        {"narrower than a bin", 1e3, 500.0f, DemodMode::CW},
        {"WBFM", 600e3, 180000.0f, DemodMode::WBFM},
    };
    for (const BinsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The channel is given an offset in place of an absolute frequency, so its edges come out
        // as offsets too: USB at 30 kHz spans 30 to 33 kHz.
        const ResolvedChannel channel{c.offset, c.mode, c.width, false};
        const BinSpan bins = passband_bins(channel.low_hz(), channel.high_hz(), c.offset, frame.size(), rate);
        ASSERT_FALSE(bins.empty());
        const double dbfs = dbfs_of_bin_sum(bin_power_sum(frame, bins), frame.size());
        const float s_meter = channel_strength_db(frame, rate, c.offset, c.width, c.mode);
        // The S-meter reads relative to S9, so S9's level in dBFS is taken off before comparing.
        EXPECT_NEAR(dbfs - kRigS9Dbfs, s_meter, 1e-3);
    }
    // At 2.4 MHz the frame reaches 1.2 MHz either side of its centre, so a passband from 2.0 to
    // 2.1 MHz has no bins.
    EXPECT_TRUE(passband_bins(2e6, 2.1e6, 2.05e6, frame.size(), rate).empty());
}

TEST(ScanBandPower, ToneThroughTheSpectrumReadsItsPower) {
    constexpr std::size_t n = 1024;
    constexpr double rate = 2.4e6;
    // Bin 100 is 234375 Hz, exactly 100 turns in 1024 samples.
    const double offset = 100.0 * rate / n;  // on a bin centre
    for (double dbfs : {-10.0, -30.0, -60.0}) {
        SCOPED_TRACE(dbfs);
        // Power is the amplitude squared, hence 20 and not 10: -60 dBFS is an amplitude of 0.001.
        const double amplitude = std::pow(10.0, dbfs / 20.0);
        IqBlock block(n);
        for (std::size_t i = 0; i < n; ++i) {
            block[i] = std::polar(static_cast<float>(amplitude),
                                  static_cast<float>(2.0 * std::numbers::pi * offset * static_cast<double>(i) / rate));
        }
        DspProcessor processor(n, 1.0f);
        const SpectrumFrame frame = processor.process(block);
        const BinSpan bins = passband_bins(offset - 6250.0, offset + 6250.0, offset, n, rate);
        EXPECT_NEAR(dbfs_of_bin_sum(bin_power_sum(frame, bins), n), dbfs, 0.05);
        // This is a round trip between two inverse conversions without a spectrum, so only double
        // rounding is allowed for.
        EXPECT_NEAR(dbfs_of_bin_sum(bin_sum_of_dbfs(dbfs, n), n), dbfs, 1e-9);
    }
}

}  // namespace
}  // namespace tidelark
