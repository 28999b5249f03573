// The scanner's decisions on synthetic frames in synthetic time: a flat noise
// floor with carriers raised on chosen channels, and for false alarms the
// spectrum processor's own averaged spectra of Gaussian noise.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <cmath>
#include <random>
#include <set>
#include <variant>
#include <vector>

#include "scan/band_power.hpp"
#include "scan/scanner.hpp"
#include "spectrum.hpp"

namespace tidelark {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBins = 1024;
constexpr double kRate = 2.4e6;
constexpr double kCenter = 150e6;
constexpr float kSquelch = -50.0f;
// Each bin of the flat floor holds 1/1024 of -40 dBFS of noise, so a 12.5 kHz
// channel (five bins) reads about -63 dBFS, 13 dB under the squelch.
const double kFloorBinDb = 10.0 * std::log10(0.375 * kBins * kBins) - 40.0 - 10.0 * std::log10(kBins);

ScanClock::time_point at(std::chrono::microseconds t) { return ScanClock::time_point{} + t; }

ScanChannel fm(double freq, bool priority = false) { return ScanChannel{freq, DemodMode::FM, 12500.0f, priority, {}}; }

// Frames of the flat floor with carriers of `dbfs` on given frequencies.
struct Band {
    double center = kCenter;
    std::vector<std::pair<double, double>> carriers;  // frequency, dBFS

    std::vector<float> frame() const {
        std::vector<float> bins(kBins, static_cast<float>(kFloorBinDb));
        for (const auto& [freq, dbfs] : carriers) {
            const double k = std::round((freq - center) / (kRate / kBins)) + kBins / 2;
            if (k < 0 || k >= kBins) continue;
            bins[static_cast<std::size_t>(k)] = static_cast<float>(10.0 * std::log10(0.375 * kBins * kBins) + dbfs);
        }
        return bins;
    }
};

Scanner started(std::vector<ScanChannel> list, double center = kCenter, ScanSettings settings = {}) {
    settings.squelch_dbfs = kSquelch;
    Scanner scanner(settings);
    EXPECT_TRUE(scanner.start(std::move(list), DemodMode::AM, center, kRate, at(0us)));
    return scanner;
}

// Channels inside the band at kCenter only.
std::vector<ScanChannel> in_band() { return {fm(kCenter - 300e3), fm(kCenter + 100e3), fm(kCenter + 600e3)}; }

// Three positions: channels around 150, 152 and 154 MHz.
std::vector<ScanChannel> three_positions() {
    return {fm(150.0e6), fm(150.2e6), fm(152.0e6), fm(152.2e6), fm(154.0e6), fm(154.2e6)};
}

TEST(Scanner, HoldsAChannelAfterTwoFramesAboveSquelch) {
    Scanner scanner = started(in_band());
    ASSERT_EQ(scanner.positions(), 1u);
    Band band{kCenter, {{kCenter + 100e3, -30.0}}};
    EXPECT_TRUE(std::holds_alternative<std::monostate>(scanner.on_frame(band.frame(), kCenter, kRate, at(40ms))));
    const ScanDecision second = scanner.on_frame(band.frame(), kCenter, kRate, at(80ms));
    const auto* hold = std::get_if<ScanHold>(&second);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(hold->channel, 1u);
    EXPECT_DOUBLE_EQ(hold->freq_hz, kCenter + 100e3);
    EXPECT_DOUBLE_EQ(hold->center_hz, kCenter);
    EXPECT_DOUBLE_EQ(hold->offset_hz(), 100e3);
    EXPECT_EQ(hold->mode, DemodMode::FM);
    EXPECT_EQ(hold->bandwidth_hz, 12500.0f);
    EXPECT_EQ(scanner.held(), 1u);
    EXPECT_EQ(scanner.hold_text(), "Scan: 150.100 MHz FM");
}

TEST(Scanner, OneFrameAboveSquelchDoesNotHoldAndOneBandNeverRetunes) {
    Scanner scanner = started(in_band());
    for (int f = 1; f <= 200; ++f) {
        Band band;
        if (f % 2 == 0) band.carriers.push_back({kCenter - 300e3, -30.0});
        const ScanDecision d = scanner.on_frame(band.frame(), kCenter, kRate, at(f * 40ms));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(d)) << "frame " << f;
    }
}

TEST(Scanner, SquelchAboveTheCarrierHoldsNothing) {
    Scanner scanner = started(in_band());
    scanner.set_squelch(-20.0f);
    Band band{kCenter, {{kCenter + 600e3, -30.0}}};
    for (int f = 1; f <= 10; ++f) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(scanner.on_frame(band.frame(), kCenter, kRate, at(f * 40ms))));
    }
    scanner.set_squelch(-40.0f);
    scanner.on_frame(band.frame(), kCenter, kRate, at(440ms));
    EXPECT_TRUE(std::holds_alternative<ScanHold>(scanner.on_frame(band.frame(), kCenter, kRate, at(480ms))));
}

// Runs empty frames from `band` every `step` from `t` until the scanner asks
// for a retune; returns its centre and moves `t` to that frame.
double next_retune(Scanner& scanner, double center, std::chrono::microseconds& t, std::chrono::microseconds step) {
    for (int f = 0; f < 1000; ++f) {
        t += step;
        const ScanDecision d = scanner.on_frame(Band{center, {}}.frame(), center, kRate, at(t));
        if (const auto* r = std::get_if<ScanRetune>(&d)) return r->center_hz;
    }
    ADD_FAILURE() << "no retune";
    return center;
}

TEST(Scanner, CyclesThroughThePositionsAfterTwoMeasuredFramesEach) {
    Scanner scanner = started(three_positions(), 140e6);
    const auto& centers = scanner.plan().centers_hz;
    ASSERT_EQ(centers.size(), 3u);
    std::chrono::microseconds t{0};
    double center = 140e6;
    // The present band shows no channel: the first frame already moves on.
    center = next_retune(scanner, center, t, 40ms);
    EXPECT_EQ(t, 40ms);
    for (int visit = 0; visit < 7; ++visit) {
        const auto before = t;
        const double next = next_retune(scanner, center, t, 40ms);
        EXPECT_DOUBLE_EQ(center, centers[static_cast<std::size_t>(visit) % 3]);
        EXPECT_EQ(t - before, 80ms);  // the 20 ms settle ends before the next 40 ms frame
        center = next;
    }
}

TEST(Scanner, FramesWithinTheSettleTimeAreNotMeasured) {
    Scanner scanner = started(three_positions(), 140e6);
    std::chrono::microseconds t{0};
    const double center = next_retune(scanner, 140e6, t, 5ms);  // to the first position
    const auto retuned = t;
    Band band{center, {{150.2e6, -30.0}}};
    for (auto dt = 5ms; dt < 20ms; dt += 5ms) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(scanner.on_frame(band.frame(), center, kRate, at(retuned + dt))));
    }
    EXPECT_TRUE(std::holds_alternative<std::monostate>(scanner.on_frame(band.frame(), center, kRate, at(retuned + 20ms))));
    const ScanDecision d = scanner.on_frame(band.frame(), center, kRate, at(retuned + 25ms));
    ASSERT_TRUE(std::holds_alternative<ScanHold>(d));
    EXPECT_EQ(std::get<ScanHold>(d).channel, 1u);
}

TEST(Scanner, AChannelRisingInTheLastFrameOfAVisitIsWaitedFor) {
    Scanner scanner = started(three_positions(), 140e6);
    std::chrono::microseconds t{0};
    const double center = next_retune(scanner, 140e6, t, 40ms);
    t += 40ms;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(scanner.on_frame(Band{center, {}}.frame(), center, kRate, at(t))));
    Band band{center, {{150.0e6, -30.0}}};
    t += 40ms;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(scanner.on_frame(band.frame(), center, kRate, at(t))));
    t += 40ms;
    EXPECT_TRUE(std::holds_alternative<ScanHold>(scanner.on_frame(band.frame(), center, kRate, at(t))));
}

// Holds the channel at kCenter + 100e3 of in_band() at 80 ms.
void hold_second_channel(Scanner& scanner) {
    Band band{kCenter, {{kCenter + 100e3, -30.0}}};
    scanner.on_frame(band.frame(), kCenter, kRate, at(40ms));
    ASSERT_TRUE(std::holds_alternative<ScanHold>(scanner.on_frame(band.frame(), kCenter, kRate, at(80ms))));
}

TEST(Scanner, ResumesTheHangAfterTheHeldChannelFallsQuiet) {
    Scanner scanner = started(in_band());
    hold_second_channel(scanner);
    Band on{kCenter, {{kCenter + 100e3, -30.0}}};
    const Band off;
    std::chrono::microseconds t = 80ms;
    // Held while above squelch, and through a pause shorter than the hang.
    for (; t < 3000ms; t += 40ms) {
        const bool pause = t > 1000ms && t < 2500ms;
        const ScanDecision d = scanner.on_frame((pause ? off : on).frame(), kCenter, kRate, at(t));
        ASSERT_TRUE(std::holds_alternative<std::monostate>(d)) << t.count();
    }
    const auto last_above = t - 40ms;
    for (;; t += 40ms) {
        const ScanDecision d = scanner.on_frame(off.frame(), kCenter, kRate, at(t));
        if (std::holds_alternative<ScanResume>(d)) break;
        ASSERT_TRUE(std::holds_alternative<std::monostate>(d));
        ASSERT_LT(t, 10s);
    }
    EXPECT_GE(t - last_above, 2000ms);
    EXPECT_LT(t - last_above, 2040ms);
    EXPECT_FALSE(scanner.held());
}

TEST(Scanner, LockedOutChannelIsNeverHeldAgain) {
    Scanner scanner = started(in_band());
    EXPECT_FALSE(scanner.lock_out_held());
    hold_second_channel(scanner);
    EXPECT_TRUE(scanner.lock_out_held());
    EXPECT_EQ(scanner.locked_out(), std::vector<std::size_t>{1});
    EXPECT_FALSE(scanner.held());
    Band band{kCenter, {{kCenter + 100e3, -30.0}}};
    std::chrono::microseconds t = 80ms;
    for (int f = 0; f < 100; ++f) {
        t += 40ms;
        ASSERT_TRUE(std::holds_alternative<std::monostate>(scanner.on_frame(band.frame(), kCenter, kRate, at(t))));
    }
    band.carriers.push_back({kCenter + 600e3, -35.0});
    scanner.on_frame(band.frame(), kCenter, kRate, at(t + 40ms));
    const ScanDecision d = scanner.on_frame(band.frame(), kCenter, kRate, at(t + 80ms));
    ASSERT_TRUE(std::holds_alternative<ScanHold>(d));
    EXPECT_EQ(std::get<ScanHold>(d).channel, 2u);
}

TEST(Scanner, PriorityChannelInTheBandTakesOverAndIsNotTakenFrom) {
    std::vector<ScanChannel> list = in_band();
    list[2].priority = true;
    Scanner scanner = started(list);
    hold_second_channel(scanner);
    Band band{kCenter, {{kCenter + 100e3, -30.0}, {kCenter + 600e3, -45.0}}};
    EXPECT_TRUE(std::holds_alternative<std::monostate>(scanner.on_frame(band.frame(), kCenter, kRate, at(120ms))));
    const ScanDecision d = scanner.on_frame(band.frame(), kCenter, kRate, at(160ms));
    ASSERT_TRUE(std::holds_alternative<ScanHold>(d));
    EXPECT_EQ(std::get<ScanHold>(d).channel, 2u);
    // Held priority: the stronger ordinary channel does not take it back.
    band.carriers.push_back({kCenter - 300e3, -20.0});
    for (auto t = 200ms; t < 1000ms; t += 40ms) {
        ASSERT_TRUE(std::holds_alternative<std::monostate>(scanner.on_frame(band.frame(), kCenter, kRate, at(t))));
    }
    EXPECT_EQ(scanner.held(), 2u);
}

// Drives the scanner like the UI at `step` per frame, applying its retunes,
// with `carriers` on the air from the given times; returns the decisions.
struct Drive {
    Drive(Scanner& s, double c) : scanner(s), center(c) {}
    Scanner& scanner;
    double center;
    std::chrono::microseconds t{0};
    std::vector<std::chrono::microseconds> priority_checks;  // frames measured at `priority_center`
    double priority_center = 0.0;
    std::chrono::microseconds retuned{-1000000};

    ScanDecision step(std::chrono::microseconds dt, const std::vector<std::pair<double, double>>& carriers) {
        t += dt;
        Band band{center, carriers};
        const ScanDecision d = scanner.on_frame(band.frame(), center, kRate, at(t));
        if (center == priority_center && t - retuned >= 20ms) priority_checks.push_back(t);
        double wanted = center;
        if (const auto* r = std::get_if<ScanRetune>(&d)) wanted = r->center_hz;
        if (const auto* h = std::get_if<ScanHold>(&d)) wanted = h->center_hz;
        if (wanted != center) {
            center = wanted;
            retuned = t;
        }
        return d;
    }
};

// The longest time between two measured frames at the position of channel 5
// over 20 s of quiet frames every `frame`, with channel 5 priority or not.
std::chrono::microseconds longest_gap_at_channel_5(std::chrono::microseconds frame, bool priority) {
    std::vector<ScanChannel> list = three_positions();
    for (double f = 156.0e6; f < 230.0e6; f += 0.4e6) list.push_back(fm(f));  // some 40 positions in all
    list[5].priority = priority;
    Scanner scanner = started(list, 140e6);
    EXPECT_GE(scanner.positions(), 40u);
    Drive drive(scanner, 140e6);
    drive.priority_center = scanner.plan().centers_hz[*scanner.plan().home[5]];
    while (drive.t < 20s) drive.step(frame, {});
    EXPECT_GT(drive.priority_checks.size(), 10u);
    std::chrono::microseconds longest{0};
    for (std::size_t i = 1; i < drive.priority_checks.size(); ++i) {
        longest = std::max(longest, drive.priority_checks[i] - drive.priority_checks[i - 1]);
    }
    return longest;
}

TEST(Scanner, PriorityPositionIsVisitedAtLeastOnceASecond) {
    for (auto frame : {40ms, 20ms}) {
        SCOPED_TRACE(frame.count());
        // Without priority the cycle alone comes back later than a second.
        EXPECT_GT(longest_gap_at_channel_5(frame, false), 1000ms);
        const auto longest = longest_gap_at_channel_5(frame, true);
        EXPECT_LE(longest, 1000ms);
        RecordProperty("longest_gap_ms_frames_every_" + std::to_string(frame.count()) + "ms",
                       std::to_string(longest.count() / 1000));
    }
}

TEST(Scanner, PriorityChannelElsewhereTakesOverAHoldWithinASecond) {
    std::vector<ScanChannel> list = three_positions();
    list[5].priority = true;  // 154.2 MHz
    Scanner scanner = started(list, 140e6);
    Drive drive(scanner, 140e6);
    const std::vector<std::pair<double, double>> ordinary = {{150.0e6, -30.0}};
    std::optional<std::size_t> held;
    while (drive.t < 2s && held != 0u) {
        const ScanDecision d = drive.step(40ms, ordinary);
        if (const auto* h = std::get_if<ScanHold>(&d)) held = h->channel;
    }
    ASSERT_EQ(held, 0u);
    // The held channel goes on; the priority channel starts at 3 s.
    const auto priority_on = 3s;
    const double held_center = drive.center;
    std::chrono::microseconds taken_over{0};
    int looks = 0;
    int returns = 0;
    while (drive.t < 8s && taken_over == 0us) {
        auto carriers = ordinary;
        if (drive.t >= priority_on) carriers.push_back({154.2e6, -30.0});
        const ScanDecision d = drive.step(40ms, carriers);
        if (std::holds_alternative<ScanRetune>(d)) ++looks;
        const auto* h = std::get_if<ScanHold>(&d);
        if (h && h->channel == 5) taken_over = drive.t;
        if (h && h->channel == 0) {
            EXPECT_EQ(h->center_hz, held_center);  // back to the held channel's band
            ++returns;
        }
    }
    // A look at the priority channel's band about once a second, each followed
    // by the hold again, until the priority channel transmits.
    EXPECT_GE(looks, 3);
    EXPECT_EQ(returns, looks - 1);
    EXPECT_EQ(scanner.held(), 5u);
    ASSERT_GT(taken_over, 0us);
    EXPECT_LE(taken_over - priority_on, 1000ms + 2 * 40ms);
}

// The bounds that spare most sums must never change a decision: carriers
// putting channels within a decibel of the squelch on a rough floor, against
// every channel summed in double precision with the library's pow.
TEST(Scanner, HoldsWhatSummingEveryChannelWouldHold) {
    std::vector<ScanChannel> list;
    for (double off = -950e3; off <= 950e3; off += 12.5e3) {
        if (std::abs(off) > 20e3) list.push_back(fm(kCenter + off));
    }
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> rough(-3.0, 3.0);
    std::uniform_real_distribution<double> near(-0.8, 0.0);
    std::uniform_int_distribution<std::size_t> pick(0, list.size() - 1);
    const double threshold = 0.375 * kBins * kBins * std::pow(10.0, kSquelch / 10.0);
    int held = 0;
    int quiet = 0;
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<float> frame(kBins);
        for (float& v : frame) v = static_cast<float>(kFloorBinDb + rough(rng));
        for (int c = 0; c < 2; ++c) {  // carriers over three bins: with the floor, about at the squelch
            const double k = std::round((list[pick(rng)].freq_hz - kCenter) / (kRate / kBins)) + kBins / 2;
            const double bin_db = 10.0 * std::log10(threshold / 3.0) + near(rng);
            for (int d = -1; d <= 1; ++d) frame[static_cast<std::size_t>(k) + d] = static_cast<float>(bin_db);
        }
        std::optional<std::size_t> expected;
        double strongest = 0.0;
        bool too_close = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const double off = list[i].freq_hz - kCenter;
            const BinSpan bins = passband_bins(off - 6250, off + 6250, off, kBins, kRate);
            double sum = 0.0;
            for (std::uint32_t k = bins.first; k < bins.end; ++k) sum += std::pow(10.0, frame[k] / 10.0);
            too_close = too_close || std::abs(10.0 * std::log10(sum / threshold)) < 1e-3;
            if (sum > threshold && sum > strongest) {
                expected = i;
                strongest = sum;
            }
        }
        if (too_close) continue;
        Scanner scanner = started(list);
        scanner.on_frame(frame, kCenter, kRate, at(40ms));
        const ScanDecision d = scanner.on_frame(frame, kCenter, kRate, at(80ms));
        if (expected) {
            ASSERT_TRUE(std::holds_alternative<ScanHold>(d)) << "trial " << trial;
            EXPECT_EQ(std::get<ScanHold>(d).channel, *expected) << "trial " << trial;
            ++held;
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(d)) << "trial " << trial;
            ++quiet;
        }
    }
    EXPECT_GT(held, 50);
    EXPECT_GT(quiet, 50);
    RecordProperty("held", held);
    RecordProperty("quiet", quiet);
}

TEST(Scanner, StoppedScannerIgnoresFrames) {
    Scanner scanner = started(in_band());
    scanner.stop();
    EXPECT_FALSE(scanner.running());
    Band band{kCenter, {{kCenter + 100e3, -30.0}}};
    for (auto t = 40ms; t < 400ms; t += 40ms) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(scanner.on_frame(band.frame(), kCenter, kRate, at(t))));
    }
}

TEST(Scanner, NothingToPlanDoesNotStart) {
    Scanner scanner;
    EXPECT_FALSE(scanner.start({}, DemodMode::FM, kCenter, kRate, at(0us)));
    EXPECT_FALSE(scanner.start({ScanChannel{kCenter, DemodMode::WBFM, 2e6f, false, {}}}, DemodMode::FM, kCenter,
                               kRate, at(0us)));
}

// The spectrum processor's averaged spectra of Gaussian noise, every block
// handed over (consecutive frames share most of their average, the harder
// case for two frames in a row), against a squelch 10 dB above the mean
// channel power the scanner itself reads from the same noise.
TEST(Scanner, NoFalseHoldOnNoiseWithSquelchTenDecibelsAboveTheFloor) {
    constexpr int kFrames = 10000;
    DspProcessor processor(kBins, 0.3f);
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss(0.0f, 0.01f / std::sqrt(2.0f));  // -40 dBFS
    IqBlock block(kBins);
    auto next_frame = [&] {
        for (auto& s : block) s = {gauss(rng), gauss(rng)};
        return processor.process(block);
    };
    for (int i = 0; i < 20; ++i) next_frame();

    std::vector<ScanChannel> list;  // 12.5 kHz raster over the usable band, clear of DC
    for (double off = -950e3; off <= 950e3; off += 12.5e3) {
        if (std::abs(off) > 20e3) list.push_back(fm(kCenter + off));
    }
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < 200; ++i) {
        const SpectrumFrame frame = next_frame();
        for (const ScanChannel& c : list) {
            sum += bin_power_sum(frame, passband_bins(c.freq_hz - kCenter - 6250, c.freq_hz - kCenter + 6250,
                                           c.freq_hz - kCenter, kBins, kRate));
            ++count;
        }
    }
    const double floor_dbfs = dbfs_of_bin_sum(sum / count, kBins);
    EXPECT_NEAR(floor_dbfs, -40.0 + 10.0 * std::log10(12500.0 / kRate * 5.0 / 5.12) - 2.5, 1.5);

    ScanSettings settings;
    settings.squelch_dbfs = static_cast<float>(floor_dbfs + 10.0);
    Scanner scanner(settings);
    ASSERT_TRUE(scanner.start(list, DemodMode::FM, kCenter, kRate, at(0us)));
    ASSERT_EQ(scanner.positions(), 1u);
    ASSERT_GE(scanner.channels().size(), 150u);
    int holds = 0;
    std::chrono::microseconds t{0};
    for (int i = 0; i < kFrames; ++i) {
        t += 427us;  // 1024 samples at 2.4 Msps
        if (!std::holds_alternative<std::monostate>(scanner.on_frame(next_frame(), kCenter, kRate, at(t)))) ++holds;
    }
    EXPECT_EQ(holds, 0);
    RecordProperty("channel_measurements", std::to_string(kFrames * scanner.channels().size()));
}

}  // namespace
}  // namespace tidelark
