// Band positions for a scan list: every channel that fits is shown by the
// position it is given, clear of the band's edges and of its DC strip, and
// the sweep uses no more positions than the cases below need.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "scan/scan_plan.hpp"

namespace tidelark {
namespace {

// Checks band plans with visible() as the judge: its edges are pinned first, then the plan tests
// use it to confirm that each channel is shown from the centre assigned to it. In a plan, home[i]
// is an index into centers_hz, or empty when channel i is listed as uncoverable. Position counts
// are checked as well, because one position per channel would also show everything but make a slow
// sweep.
constexpr double kRate = 2.4e6;
constexpr double kHalf = 960e3;  // half of the usable 80 % of 2.4 MHz

ResolvedChannel fm(double freq, float width = 12500.0f) { return {freq, DemodMode::FM, width, false}; }

// Each frequency is computed from the first, so rounding does not build up over 100000 channels.
std::vector<ResolvedChannel> raster(double first, double step, int count, float width = 12500.0f) {
    std::vector<ResolvedChannel> list;
    for (int i = 0; i < count; ++i) list.push_back(fm(first + step * i, width));
    return list;
}

struct VisibleCase {
    const char* name;
    ResolvedChannel channel;
    bool expected;
};

// The whole passband has to fit, and touching a limit is allowed. A 12.5 kHz channel reaches 6250
// Hz each way, so a centre 6250 Hz inside the edge fits and one 6000 Hz inside sticks out by 250
// Hz. The cases assume that the default ScanBand means 80 % of the rate and 10 kHz either side of
// DC.
TEST(ScanPlan, VisibleMeansInsideTheUsableBandAndClearOfDc) {
    const double c = 100e6;
    const std::vector<VisibleCase> cases = {
        {"well inside", fm(c + 300e3), true},
        {"touching the top edge", fm(c + kHalf - 6250), true},
        {"over the top edge", fm(c + kHalf - 6000), false},
        {"touching the bottom edge", fm(c - kHalf + 6250), true},
        {"touching the DC strip from above", fm(c + 10e3 + 6250), true},
        {"cut by the DC strip", fm(c + 10e3 + 6000), false},
        {"on the centre", fm(c), false},
        {"USB just above the strip", {c + 10e3, DemodMode::USB, 3000.0f, false}, true},
        {"LSB just below the strip", {c - 10e3, DemodMode::LSB, 3000.0f, false}, true},
        {"LSB reaching into the strip", {c + 12e3, DemodMode::LSB, 3000.0f, false}, false},
    };
    for (const VisibleCase& v : cases) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(visible(v.channel, c, kRate, ScanBand{}), v.expected);
    }
}

// The present value is the centre of the band already tuned, if there is one; uncoverable holds
// indices into channels.
struct PlanCase {
    const char* name;
    std::vector<ResolvedChannel> channels;
    std::optional<double> present;
    std::size_t positions;
    std::vector<std::size_t> uncoverable;
    std::vector<double> centers;  // checked when not empty
};

std::vector<PlanCase> plan_cases() {
    // With the first channel at the very bottom of the band, the second would sit 6250 Hz above
    // the centre, inside the DC strip. Lowering the centre by 10 kHz frees it and still leaves the
    // first channel inside the band.
    std::vector<ResolvedChannel> gap_pair = {fm(100e6), fm(100e6 + kHalf)};
    // Between the DC strip and the band's edge there are 950 kHz, so a 1 MHz channel fits on
    // neither side. The other two must still be planned.
    std::vector<ResolvedChannel> too_wide = {fm(100e6), fm(101e6, 1e6f), fm(100.5e6)};
    return {
        {"one channel: at the bottom of the band", {fm(100e6)}, std::nullopt, 1, {}, {100e6 - 6250 + kHalf}},
        {"present band shows them all", raster(99.525e6, 50e3, 20), 100e6, 1, {}, {100e6}},
        {"present band cuts one", raster(99.5e6, 12.5e3, 80), 100e6, 2, {}, {}},
        {"second channel on the first DC strip: the strip moves below it", gap_pair, std::nullopt, 1, {},
         {100e6 + kHalf - 6250 - 10e3}},
        {"100 channels over 4.95 MHz", raster(150e6, 50e3, 100), std::nullopt, 3, {}, {}},
        {"contiguous raster over 1.5 MHz", raster(150e6, 12.5e3, 121), std::nullopt, 2, {}, {}},
        {"a channel wider than half the band", too_wide, std::nullopt, 1, {1}, {}},
        {"two clusters 10 MHz apart", [] {
             // The clusters lie 10 MHz apart and the usable band is 1.92 MHz wide, so no position
             // can serve both.
             auto a = raster(100e6, 25e3, 10);
             auto b = raster(110e6, 25e3, 10);
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }(), std::nullopt, 2, {}, {}},
        {"nothing listed", {}, std::nullopt, 0, {}, {}},
        {"the most channels, 10 Hz apart", raster(150e6, 10.0, 100000, 500.0f), std::nullopt, 2, {}, {}},
    };
}

TEST(ScanPlan, EveryChannelThatFitsIsShownByItsPosition) {
    for (const PlanCase& c : plan_cases()) {
        SCOPED_TRACE(c.name);
        const ScanPlan plan = plan_scan(c.channels, kRate, ScanBand{}, c.present);
        EXPECT_EQ(plan.centers_hz.size(), c.positions);
        EXPECT_EQ(plan.uncoverable, c.uncoverable);
        EXPECT_TRUE(std::is_sorted(plan.centers_hz.begin(), plan.centers_hz.end()));
        // The second bound keeps a plan with too few centres, already reported above, from being
        // read past its end.
        for (std::size_t i = 0; i < c.centers.size() && i < plan.centers_hz.size(); ++i) {
            EXPECT_NEAR(plan.centers_hz[i], c.centers[i], 1e-3);
        }
        ASSERT_EQ(plan.home.size(), c.channels.size());
        for (std::size_t i = 0; i < c.channels.size(); ++i) {
            const bool listed_uncoverable = std::count(c.uncoverable.begin(), c.uncoverable.end(), i) > 0;
            // A channel has a home exactly when it is not listed as uncoverable, so none can be
            // dropped silently.
            ASSERT_EQ(plan.home[i].has_value(), !listed_uncoverable) << "channel " << i;
            if (plan.home[i]) {
                EXPECT_TRUE(visible(c.channels[i], plan.centers_hz[*plan.home[i]], kRate, ScanBand{}))
                    << "channel " << i << " at " << c.channels[i].freq_hz;
            }
        }
    }
}

TEST(ScanPlan, NarrowerUsableShareAndWiderDcStripNeedMorePositions) {
    const auto channels = raster(150e6, 50e3, 100);
    const ScanBand narrow{0.5, 10e3};
    const ScanBand wide_dc{0.8, 30e3};
    // Half of 2.4 MHz leaves 1.2 MHz usable. The channels span 4.9625 MHz with their widths, more
    // than four such bands, so five is the least possible.
    EXPECT_EQ(plan_scan(channels, kRate, narrow).centers_hz.size(), 5u);
    // A strip of 30 kHz either side hides any 12.5 kHz channel centred within 36.25 kHz of the
    // middle. That is wider than the 50 kHz spacing can avoid, so a position amid the raster hides
    // at least one channel, which another position has to show.
    const ScanPlan plan = plan_scan(channels, kRate, wide_dc);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        ASSERT_TRUE(plan.home[i]);
        EXPECT_TRUE(visible(channels[i], plan.centers_hz[*plan.home[i]], kRate, wide_dc));
    }
}

}  // namespace
}  // namespace tidelark
