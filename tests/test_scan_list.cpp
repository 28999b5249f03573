// The scan list: bookmarks and ranges into channels, the guards on ranges,
// the modes and passbands channels resolve to, and the hold's text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "scan/scan_list.hpp"

namespace tidelark {
namespace {

// Checks the scan list in two stages: append_range and build_scan_list gather channels whose mode
// and width may still be unset, and resolve fills those gaps and gives the passband's edges. This
// helper reduces a list to its frequencies, in list order, for the range table. Order matters
// throughout, since bookmarks are expected ahead of range channels and the earlier of two
// duplicates is kept. Each test builds its own list, so none depends on another.
std::vector<double> frequencies(const ScanList& list) {
    std::vector<double> out;
    for (const ScanChannel& c : list.channels) out.push_back(c.freq_hz);
    return out;
}

// An empty expected list has two meanings, told apart by rejected: 0 for a valid range without
// channels, 1 for a range that is refused.
struct RangeCase {
    const char* name;
    ScanRange range;
    std::vector<double> expected;
    std::size_t rejected;
};

// A stop below start is merely empty, while a zero, negative or NaN step or an infinite stop is
// counted as rejected. In the decimal case stop minus start is slightly under 0.3 in double, so
// dividing by 0.1 gives about 2.99999997; plain truncation would lose the fourth channel.
TEST(ScanList, RangesListStartToStopInclusive) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::vector<RangeCase> cases = {
        {"whole steps", {100e6, 100.05e6, 25e3, {}, {}}, {100e6, 100.025e6, 100.05e6}, 0},
        {"stop between steps", {100e6, 100.06e6, 25e3, {}, {}}, {100e6, 100.025e6, 100.05e6}, 0},
        {"decimal step reaching stop", {118e6, 118.0000003e6, 0.1, {}, {}}, {118e6, 118e6 + 0.1, 118e6 + 0.2, 118e6 + 0.3}, 0},
        {"start equals stop", {145.5e6, 145.5e6, 12.5e3, {}, {}}, {145.5e6}, 0},
        {"stop below start", {146e6, 145e6, 12.5e3, {}, {}}, {}, 0},
        {"zero step", {145e6, 146e6, 0.0, {}, {}}, {}, 1},
        {"negative step", {145e6, 146e6, -12.5e3, {}, {}}, {}, 1},
        {"NaN step", {145e6, 146e6, nan, {}, {}}, {}, 1},
        {"infinite stop", {145e6, inf, 12.5e3, {}, {}}, {}, 1},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScanList list;
        append_range(list, c.range);
        const std::vector<double> got = frequencies(list);
        // The loop below indexes both lists by one counter, so a difference in size has to end the
        // test here.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6);
        EXPECT_EQ(list.rejected_ranges, c.rejected);
        EXPECT_FALSE(list.truncated);
    }
}

// The first range alone would give some six billion channels at 1 Hz steps, so the cap has to act
// while the list is being built.
TEST(ScanList, HugeRangeIsCappedAndSaysSo) {
    const std::vector<Bookmark> marks = {Bookmark("Tower", 118.7e6, DemodMode::AM)};
    const std::vector<ScanRange> ranges = {{1e6, 6e9, 1.0, DemodMode::FM, {}}, {7e9, 7.1e9, 1e6, {}, {}}};
    const ScanList list = build_scan_list(marks, {}, ranges);
    ASSERT_EQ(list.channels.size(), kMaxScanChannels);
    EXPECT_TRUE(list.truncated);
    EXPECT_EQ(list.channels.front().label, "Tower");
    // The bookmark takes the first place, leaving kMaxScanChannels - 1 for the range. Its channels
    // count from 0, so the last lies kMaxScanChannels - 2 steps of 1 Hz above 1 MHz.
    EXPECT_DOUBLE_EQ(list.channels.back().freq_hz, 1e6 + static_cast<double>(kMaxScanChannels - 2));
}

// The range yields 118.675, 118.700 and 118.725 MHz. The middle one meets Tower and is dropped, so
// five candidates become four channels and Tower keeps its AM mode and 8000 Hz width.
TEST(ScanList, BookmarksComeFirstWithPriorityAndDuplicatesMerge) {
    const std::vector<Bookmark> marks = {Bookmark("Tower", 118.7e6, DemodMode::AM, 8000.0f),
                                         Bookmark("Ground", 121.9e6, DemodMode::AM)};
    // Flags pair with bookmarks by index, so the second marks Ground.
    const bool priority[] = {false, true};
    const std::vector<ScanRange> ranges = {{118.675e6, 118.725e6, 25e3, DemodMode::FM, {}}};
    const ScanList list = build_scan_list(marks, priority, ranges);
    ASSERT_EQ(list.channels.size(), 4u);
    EXPECT_EQ(list.channels[0], (ScanChannel{118.7e6, DemodMode::AM, 8000.0f, false, "Tower"}));
    EXPECT_EQ(list.channels[1], (ScanChannel{121.9e6, DemodMode::AM, std::nullopt, true, "Ground"}));
    EXPECT_EQ(list.channels[2], (ScanChannel{118.675e6, DemodMode::FM, std::nullopt, false, ""}));
    EXPECT_EQ(list.channels[3], (ScanChannel{118.725e6, DemodMode::FM, std::nullopt, false, ""}));
}

// Frequencies 0.3 Hz apart count as one channel. The first entry keeps its label but takes over
// the priority flag, or the user's priority would be lost with B.
TEST(ScanList, PriorityOfADroppedDuplicatePassesToTheOneKept) {
    const std::vector<Bookmark> marks = {Bookmark("A", 145.5e6), Bookmark("B", 145.5e6 + 0.3)};
    const bool priority[] = {false, true};
    const ScanList list = build_scan_list(marks, priority, {});
    ASSERT_EQ(list.channels.size(), 1u);
    EXPECT_EQ(list.channels[0].label, "A");
    EXPECT_TRUE(list.channels[0].priority);
}

// The present mode is the fallback for a channel without its own; low and high are the passband's
// edges in Hz.
struct ResolveCase {
    const char* name;
    ScanChannel channel;
    DemodMode present;
    DemodMode mode;
    float bandwidth;
    double low;
    double high;
};

// An unset, NaN or zero width falls back to the default of the resolved mode, 10000 Hz for AM. USB
// lies wholly above the frequency and LSB wholly below, while the other modes listed are centred:
// CW at 500 Hz reaches 250 Hz to each side.
TEST(ScanList, ChannelsResolveModeBandwidthAndPassband) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const double f = 100e6;
    const std::vector<ResolveCase> cases = {
        {"own mode and width", {f, DemodMode::AM, 6000.0f, false, {}}, DemodMode::FM, DemodMode::AM, 6000.0f, f - 3000, f + 3000},
        {"mode's default width", {f, DemodMode::FM, {}, false, {}}, DemodMode::AM, DemodMode::FM, 30000.0f, f - 15000, f + 15000},
        {"present mode", {f, {}, {}, false, {}}, DemodMode::AM, DemodMode::AM, 10000.0f, f - 5000, f + 5000},
        {"USB above", {f, DemodMode::USB, {}, false, {}}, DemodMode::AM, DemodMode::USB, 3000.0f, f, f + 3000},
        {"LSB below", {f, {}, 2400.0f, false, {}}, DemodMode::LSB, DemodMode::LSB, 2400.0f, f - 2400, f},
        {"CW centred", {f, DemodMode::CW, {}, false, {}}, DemodMode::AM, DemodMode::CW, 500.0f, f - 250, f + 250},
        {"bad width", {f, DemodMode::AM, nan, false, {}}, DemodMode::FM, DemodMode::AM, 10000.0f, f - 5000, f + 5000},
        {"zero width", {f, DemodMode::AM, 0.0f, false, {}}, DemodMode::FM, DemodMode::AM, 10000.0f, f - 5000, f + 5000},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ResolvedChannel r = resolve(c.channel, c.present);
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.bandwidth_hz, c.bandwidth);
        EXPECT_DOUBLE_EQ(r.low_hz(), c.low);
        EXPECT_DOUBLE_EQ(r.high_hz(), c.high);
    }
}

// The frequency is rounded to whole kilohertz, not cut off: 145.5126 MHz reads 145.513. Trailing
// zeros stay, as in 118.700.
TEST(ScanList, HoldTextShowsMegahertzAndMode) {
    EXPECT_EQ(scan_hold_text(118.7e6, DemodMode::AM), "Scan: 118.700 MHz " + std::string(display_text(DemodMode::AM)));
    EXPECT_EQ(scan_hold_text(145.5126e6, DemodMode::FM),
              "Scan: 145.513 MHz " + std::string(display_text(DemodMode::FM)));
    // The lines above build their expected text with display_text itself, so this one pins an
    // actual mode name.
    EXPECT_EQ(display_text(DemodMode::AM), "AM");
}

}  // namespace
}  // namespace tidelark
