// The scanner on simulated air: 100 channels, transmissions of 0.5 s and more
// at seeded random times, frames at the interface's 25 per second and at the
// spectrum's full 2344 per second, against retuning to every channel in turn.
// bench/bench_scan.cpp --simulate runs the full-rate cases for 10 minutes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "scan_simulation.hpp"

namespace tidelark::testing {
namespace {

// Plays a schedule of transmissions through simulate() against either the real Scanner or a
// NaiveScanner, then checks what was missed, held falsely and how quickly holds came. Both runners
// take their channels, squelch and plan from setup(), whose inputs are only the channel list and
// duration, and both feed the radio from one shared pool of noise frames. That keeps the two
// strategies comparable: a test changes the list, the frame rate or the duration and reads the
// outcome from SimResult.
constexpr double kFullRate = kSimRate / static_cast<double>(kSimBins);  // 2343.75 frames per second

struct Setup {
    std::vector<ResolvedChannel> resolved;
    std::vector<Transmission> plan;
    float squelch;
};

// Built on the first call and kept for the whole test run. The squelch is measured on the same
// frames that the simulated radio is given.
const std::vector<SpectrumFrame>& pool() {
    static const std::vector<SpectrumFrame> frames = noise_frames(128, 5);
    return frames;
}

Setup setup(const std::vector<ScanChannel>& list, double seconds) {
    Setup s;
    for (const ScanChannel& c : list) s.resolved.push_back(resolve(c, DemodMode::FM));
    // The threshold sits 10 dB above the mean noise in a 12.5 kHz channel, so it follows the
    // pool's level instead of being a fixed number.
    s.squelch = static_cast<float>(mean_noise_channel_dbfs(pool(), 12500.0) + 10.0);
    s.plan = schedule(list.size(), seconds, ScanTiming{}.hang.count() / 1000.0, s.squelch, 17);
    return s;
}

SimResult run_scanner(const std::vector<ScanChannel>& list, double center, double fps, double seconds) {
    const Setup s = setup(list, seconds);
    ScanSettings settings;
    settings.squelch_dbfs = s.squelch;
    Scanner scanner(settings);
    // EXPECT rather than ASSERT, because a gtest ASSERT needs a function returning void; after a
    // failed start the simulation still runs.
    EXPECT_TRUE(scanner.start(list, DemodMode::FM, center, kSimRate, sim_time(0.0)));
    SimRadio radio(pool(), center, 0.005, 23);
    return simulate(scanner, radio, s.resolved, s.plan, center, fps, seconds);
}

SimResult run_naive(const std::vector<ScanChannel>& list, double fps, double seconds) {
    const Setup s = setup(list, seconds);
    NaiveScanner naive(s.resolved, ScanTiming{}, s.squelch);
    // The naive scanner picks its own first centre, so the radio must start there too.
    const double center = naive.center_of(0);
    SimRadio radio(pool(), center, 0.005, 23);
    return simulate(naive, radio, s.resolved, s.plan, center, fps, seconds);
}

// Percentiles are in seconds and are scaled to milliseconds here. Names must differ within a test,
// since a repeated property key replaces the earlier value.
void report(const char* name, const SimResult& r) {
    std::printf("%-44s %4zu transmissions, %3zu missed, %zu false holds, hold after median %5.0f ms, "
                "95th percentile %5.0f ms, %zu retunes\n",
                name, r.transmissions, r.missed, r.false_holds, r.percentile(0.5) * 1e3, r.percentile(0.95) * 1e3,
                r.retunes);
    ::testing::Test::RecordProperty(std::string(name) + " missed", std::to_string(r.missed));
    ::testing::Test::RecordProperty(std::string(name) + " median_ms", std::to_string(r.percentile(0.5) * 1e3));
    ::testing::Test::RecordProperty(std::string(name) + " p95_ms", std::to_string(r.percentile(0.95) * 1e3));
}

TEST(ScanSimulation, ThreePositionsMissNothingAtTheInterfaceRate) {
    const auto list = three_band_channels();
    std::vector<ResolvedChannel> resolved;
    for (const ScanChannel& c : list) resolved.push_back(resolve(c, DemodMode::FM));
    // Stops the test unless the plan really needs three tunings, as the results below would
    // otherwise describe another case.
    ASSERT_EQ(plan_scan(resolved, kSimRate, ScanBand{}).centers_hz.size(), 3u);

    const SimResult r = run_scanner(list, 152.5e6, 25.0, 600.0);
    report("three positions, 25 frames/s, 600 s", r);
    // Keeps the zero-missed check from passing on a nearly empty schedule.
    EXPECT_GT(r.transmissions, 100u);
    EXPECT_EQ(r.missed, 0u);
    EXPECT_EQ(r.false_holds, 0u);
    EXPECT_LE(r.percentile(0.95), 0.5);
}

TEST(ScanSimulation, ThreePositionsAtTheFullFrameRate) {
    const SimResult r = run_scanner(three_band_channels(), 152.5e6, kFullRate, 60.0);
    report("three positions, 2344 frames/s, 60 s", r);
    EXPECT_EQ(r.missed, 0u);
    EXPECT_EQ(r.false_holds, 0u);
    EXPECT_LE(r.percentile(0.95), 0.2);
}

TEST(ScanSimulation, InsideOneBandTheHoldComesWithinTheTargetMedian) {
    const double center = 151e6;
    const SimResult slow = run_scanner(one_band_channels(center), center, 25.0, 600.0);
    report("one band, 25 frames/s, 600 s", slow);
    EXPECT_EQ(slow.missed, 0u);
    EXPECT_EQ(slow.false_holds, 0u);
    EXPECT_EQ(slow.retunes, 0u);
    // At 25 frames per second a frame comes every 40 ms, so 150 ms leaves room for three whole
    // frames.
    EXPECT_LE(slow.percentile(0.5), 0.150);
    const SimResult fast = run_scanner(one_band_channels(center), center, kFullRate, 60.0);
    report("one band, 2344 frames/s, 60 s", fast);
    EXPECT_EQ(fast.missed, 0u);
    EXPECT_LE(fast.percentile(0.5), 0.010);
}

TEST(ScanSimulation, RetuningToEveryChannelInTurnMissesMost) {
    const SimResult scanner = run_scanner(three_band_channels(), 152.5e6, 25.0, 600.0);
    const SimResult slow = run_naive(three_band_channels(), 25.0, 600.0);
    report("naive, one channel per retune, 25 frames/s", slow);
    const SimResult fast = run_naive(three_band_channels(), kFullRate, 60.0);
    report("naive, one channel per retune, 2344 frames/s", fast);
    EXPECT_GT(slow.missed, slow.transmissions / 2);
    // Compares plain counts: the naive run must miss more in 60 s than the scanner does in 600 s.
    EXPECT_GT(fast.missed, scanner.missed);
}

}  // namespace
}  // namespace tidelark::testing
