/*
 * Checks the waterfall from single values to whole pictures: mapping a dB value to a colour,
 * fitting a row to a number of columns, storing pushed rows, letting the dB range follow the
 * signal, and drawing two rows per terminal cell. Each test builds its own Waterfall through
 * make_waterfall and changes its public fields directly, so no state passes between tests. The
 * later tests lean on the earlier rules: a drawn half cell is a pushed row, resampled to the
 * area's width and coloured over a dB range. Expected values are worked out by hand from small or
 * regular inputs.
 */
#include "ui/waterfall.hpp"

#include <gtest/gtest.h>

#include <string>

#include <cmath>
#include <numeric>
#include <vector>

namespace tidelark {
namespace {

// One row of the colour table: a scheme, a position t in the range and the exact colour it must
// give.
struct ColorCase {
    ColorScheme scheme;
    float t;
    Rgb expected;
};

class ColorOfTest : public ::testing::TestWithParam<ColorCase> {};

// With the range 0 … 1 the value is t itself.
TEST_P(ColorOfTest, MatchesTheSchemeTable) {
    const ColorCase& c = GetParam();
    Waterfall waterfall = make_waterfall(c.scheme);
    waterfall.low_db = 0.0f;
    waterfall.high_db = 1.0f;
    EXPECT_EQ(color_of(waterfall, c.t), c.expected) << "t=" << c.t;
}

// Grayscale pins the rounding: 0.1 * 255 = 25.5 gives 25 and 0.7 * 255 = 178.5 gives 178, so
// channels are cut off, not rounded to nearest.
INSTANTIATE_TEST_SUITE_P(
    Schemes, ColorOfTest,
    ::testing::Values(ColorCase{ColorScheme::Classic, 0.0f, {0, 0, 0}},
                      ColorCase{ColorScheme::Classic, 0.1f, {0, 0, 90}},
                      ColorCase{ColorScheme::Classic, 0.5f, {0, 220, 90}},
                      ColorCase{ColorScheme::Classic, 0.7f, {127, 220, 0}},
                      ColorCase{ColorScheme::Classic, 1.0f, {255, 0, 0}},
                      ColorCase{ColorScheme::Classic, 0.3f, {0, 110, 180}},
                      ColorCase{ColorScheme::Grayscale, 0.0f, {0, 0, 0}},
                      ColorCase{ColorScheme::Grayscale, 0.1f, {25, 25, 25}},
                      ColorCase{ColorScheme::Grayscale, 0.5f, {127, 127, 127}},
                      ColorCase{ColorScheme::Grayscale, 0.7f, {178, 178, 178}},
                      ColorCase{ColorScheme::Grayscale, 1.0f, {255, 255, 255}},
                      ColorCase{ColorScheme::Heat, 0.0f, {0, 0, 0}},
                      ColorCase{ColorScheme::Heat, 0.1f, {77, 0, 0}},
                      ColorCase{ColorScheme::Heat, 0.5f, {255, 127, 0}},
                      ColorCase{ColorScheme::Heat, 0.7f, {255, 255, 25}},
                      ColorCase{ColorScheme::Heat, 1.0f, {255, 255, 255}}));

// Values are clamped before the colour is chosen, so -200 looks like -80 and 30 looks like -20.
// NaN has no nearer end and must come out black.
TEST(ColorOf, ValuesOutsideTheRangeTakeTheNearerEnd) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);  // -80 … -20 dB
    EXPECT_EQ(color_of(waterfall, -200.0f), color_of(waterfall, -80.0f));
    EXPECT_EQ(color_of(waterfall, 30.0f), color_of(waterfall, -20.0f));
    EXPECT_EQ(color_of(waterfall, 30.0f), (Rgb{255, 0, 0}));
    EXPECT_EQ(color_of(waterfall, NAN), (Rgb{0, 0, 0}));
}

// With -100 … 0 the value -50 sits at (-50 + 100) / 100 = 0.5, hence mid gray; over the default
// -80 … -20 a t of 0.5 would also need -50, so the scheme's 127 is the same at both.
TEST(ColorOf, UsesTheRangeOfTheWaterfall) {
    Waterfall waterfall = make_waterfall(ColorScheme::Grayscale);
    waterfall.low_db = -100.0f;
    waterfall.high_db = 0.0f;
    EXPECT_EQ(color_of(waterfall, -50.0f), (Rgb{127, 127, 127}));
}

TEST(Resample, WideRowIsAveragedOverEachColumnsSpan) {
    // The row holds its own indices, so the mean of a span is half the sum of its first and last
    // index. Column c starts at c * 1024 / 80 rounded down: column 79 starts at 1011 (from 1011.2)
    // and ends with the row.
    std::vector<float> row(1024);
    std::iota(row.begin(), row.end(), 0.0f);
    std::vector<float> out = resample_row(row, 80);
    ASSERT_EQ(out.size(), 80u);
    // Column 0 covers 0 … 11, column 1 covers 12 … 24.
    EXPECT_FLOAT_EQ(out[0], (0.0f + 11.0f) / 2.0f);
    EXPECT_FLOAT_EQ(out[1], (12.0f + 24.0f) / 2.0f);
    EXPECT_FLOAT_EQ(out[79], (1011.0f + 1023.0f) / 2.0f);
}

// With fewer values than columns a span can be empty: column 3 runs from 3 * 8 / 20 = 1.2 to 4 * 8
// / 20 = 1.6, both cut to 1, and then takes the value at its start.
TEST(Resample, NarrowRowRepeatsValues) {
    std::vector<float> row{0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<float> out = resample_row(row, 20);
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[3], 1.0f);   // s = 1, e = 1
    EXPECT_EQ(out[2], 0.0f);   // s = 0, e = 1: the mean of value 0
    EXPECT_EQ(out[19], 7.0f);
}

// An empty row still fills the requested width, with -100 dB, while width 0 gives an empty result.
TEST(Resample, SameWidthIsTheRowItselfAndEmptyRowIsZeroPower) {
    std::vector<float> row{-3.0f, 5.0f, 1.5f};
    EXPECT_EQ(resample_row(row, 3), row);
    EXPECT_EQ(resample_row({}, 2), (std::vector<float>{-100.0f, -100.0f}));
    EXPECT_TRUE(resample_row(row, 0).empty());
}

TEST(PushRow, NewestFirstAndBoundedByMaxRows) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    // The braces build a row of one value, i; parentheses would build a row of i zeros. Of 205
    // rows the oldest five, 0 to 4, are dropped.
    for (int i = 0; i < 205; ++i) push_row(waterfall, SpectrumFrame{static_cast<float>(i)});
    ASSERT_EQ(waterfall.rows.size(), 200u);
    EXPECT_EQ(waterfall.rows.front()[0], 204.0f);
    EXPECT_EQ(waterfall.rows.back()[0], 5.0f);
}

TEST(PushRow, CopyingFormKeepsTheSameHistory) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    waterfall.max_rows = 3;
    for (int i = 0; i < 5; ++i) {
        // Row i holds i + 1 values equal to i, so both length and content show which row survived;
        // rows of different widths may share one history.
        std::vector<float> row(static_cast<std::size_t>(i + 1), static_cast<float>(i));
        push_row_copy(waterfall, row);
    }
    ASSERT_EQ(waterfall.rows.size(), 3u);
    EXPECT_EQ(waterfall.rows[0], std::vector<float>(5, 4.0f));
    EXPECT_EQ(waterfall.rows[1], std::vector<float>(4, 3.0f));
    EXPECT_EQ(waterfall.rows[2], std::vector<float>(3, 2.0f));
}

// 200 rows of 2^20 bins would be 800 MB; stored reduced, the history stays
// within 200 x kMaxRowValues values and draws as the full rows would.
TEST(PushRow, WideFramesAreStoredReducedSoTheHistoryStaysBounded) {
    constexpr std::size_t kBins = std::size_t{1} << 20;
    std::vector<float> frame(kBins);
    // A ramp from -100 in steps of 1/64 dB that restarts after 4096 bins, so group means are easy
    // to work out by hand.
    for (std::size_t i = 0; i < kBins; ++i) frame[i] = -100.0f + static_cast<float>(i % 4096) / 64.0f;
    // Bin 524288 is the first of group 524288 / 256 = 2048, the middle stored value; there the
    // ramp is at -100, which 40 replaces.
    frame[kBins / 2] = 40.0f;  // one strong bin
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    for (int i = 0; i < 205; ++i) {
        // Alternating the two forms puts 100 rows from each among the 200 kept, so the size check
        // below covers both.
        if (i % 2 == 0) {
            push_row_copy(waterfall, frame);
        } else {
            push_row(waterfall, SpectrumFrame(frame));
        }
    }
    ASSERT_EQ(waterfall.rows.size(), 200u);
    std::size_t stored = 0;
    for (const SpectrumFrame& row : waterfall.rows) {
        EXPECT_EQ(row.size(), kMaxRowValues);
        // Capacity is summed, not size, so a row shortened in place but still holding its full
        // allocation would break the bound.
        stored += row.capacity();
    }
    EXPECT_LE(stored, 200 * kMaxRowValues);
    // Each stored value is the mean of the 256 bins it covers.
    const SpectrumFrame& row = waterfall.rows.front();
    EXPECT_FLOAT_EQ(row[0], -100.0f + (255.0f / 2.0f) / 64.0f);
    // The strong bin lifts the mean of its group: (40 - 100 * 255 + (1 + ... + 255) / 64) / 256.
    EXPECT_FLOAT_EQ(row[kMaxRowValues / 2], (40.0f - 25500.0f + 510.0f) / 256.0f);
    // Drawn at widths that divide the stored width, the columns are the means
    // of the full frame's bins.
    for (std::size_t width : {256u, 1024u}) {
        // A column at width 256 averages 16 stored values, at 1024 four. Means of equal groups
        // average to the mean of all their bins; the tolerance covers float rounding, as the sums
        // are taken in a different order.
        const std::vector<float> full = resample_row(frame, width);
        const std::vector<float> reduced = resample_row(row, width);
        for (std::size_t c = 0; c < width; ++c) EXPECT_NEAR(reduced[c], full[c], 1e-3f) << width << " " << c;
    }
    // Frames no wider than the bound are kept exactly.
    push_row_copy(waterfall, std::span<const float>(frame.data(), kMaxRowValues));
    EXPECT_EQ(waterfall.rows.front(), std::vector<float>(frame.begin(), frame.begin() + kMaxRowValues));
}

// Sixteen values are the least that move the range; a shorter frame leaves both ends untouched.
TEST(UpdateRange, FifteenValuesLeaveTheRangeSixteenMoveIt) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    update_range(waterfall, std::vector<float>(15, -60.0f));
    EXPECT_EQ(waterfall.low_db, -80.0f);
    EXPECT_EQ(waterfall.high_db, -20.0f);
    update_range(waterfall, std::vector<float>(16, -60.0f));
    EXPECT_NE(waterfall.low_db, -80.0f);
    EXPECT_NE(waterfall.high_db, -20.0f);
}

TEST(UpdateRange, FlatFrameMovesTwoPercentTowardsNoiseAndTarget) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    std::vector<float> flat(1024, -60.0f);
    update_range(waterfall, flat);
    // noise -65, top -55, target max(-45, -55) = -45.
    EXPECT_EQ(waterfall.low_db, 0.98f * -80.0f + 0.02f * -65.0f);
    // One step gives -79.7 for the low end and -20.5 for the high end.
    EXPECT_EQ(waterfall.high_db, 0.98f * -20.0f + 0.02f * -45.0f);
    // The gap shrinks by a factor of 0.98 per call, so after 2000 calls practically nothing is
    // left of the initial 15 and 25 dB.
    for (int i = 0; i < 2000; ++i) update_range(waterfall, flat);
    EXPECT_NEAR(waterfall.low_db, -65.0f, 0.01f);
    EXPECT_NEAR(waterfall.high_db, -45.0f, 0.01f);
}

TEST(UpdateRange, UsesTheFifthAndNinetyFifthPercentiles) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    // Starting both ends at 0 removes the 0.98 share of the old range and leaves 0.02 times the
    // target.
    waterfall.low_db = 0.0f;
    waterfall.high_db = 0.0f;
    // Values 0 … 1023 shuffled; indices 51 and 972 of the sorted copy.
    std::vector<float> frame(1024);
    // 389 is odd and so shares no factor with 1024, which makes this a permutation: each value
    // from 0 to 1023 occurs once.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>((i * 389) % 1024);
    update_range(waterfall, frame);
    EXPECT_EQ(waterfall.low_db, 0.02f * (51.0f - 5.0f));
    // Here the top, 977, wins over noise plus 20, which is 46 + 20 = 66.
    EXPECT_EQ(waterfall.high_db, 0.02f * (972.0f + 5.0f));
}

TEST(UpdateRange, NotANumberAtTheTopFallsBackToTwentyAboveTheNoise) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    waterfall.low_db = 0.0f;
    waterfall.high_db = 0.0f;
    // For 20 values the percentiles fall on indices 1 and 19. With the NaNs ordered last, the
    // lower is -70, giving noise -75, and the upper is NaN, so the high target is -75 + 20 = -55.
    std::vector<float> frame(20, NAN);
    for (std::size_t i = 0; i < 10; ++i) frame[i] = -70.0f;
    update_range(waterfall, frame);
    EXPECT_EQ(waterfall.low_db, 0.02f * -75.0f);
    EXPECT_EQ(waterfall.high_db, 0.02f * -55.0f);
}

// Each cell as two letters: the upper half (background), then the lower half
// (foreground). K black, G mid gray, W white, ? anything else.
std::vector<std::string> halves(const tui::Buffer& buffer) {
    auto letter = [](const tui::Color& c) {
        if (c == tui::Color::rgb(0, 0, 0)) return 'K';
        if (c == tui::Color::rgb(127, 127, 127)) return 'G';
        if (c == tui::Color::rgb(255, 255, 255)) return 'W';
        return '?';
    };
    std::vector<std::string> out;
    const tui::Rect area = buffer.area();
    for (std::uint32_t y = area.top(); y < area.bottom(); ++y) {
        std::string line;
        for (std::uint32_t x = area.left(); x < area.right(); ++x) {
            const tui::Cell* cell = buffer.cell(x, y);
            // The lower half block shows the foreground below and the background above. Cells
            // without it were not painted by the waterfall and are written as dots.
            if (cell->symbol() != "\u2584") {
                line += "..";
            } else {
                line += letter(cell->bg);
                line += letter(cell->fg);
            }
            if (x + 1 < area.right()) line += ' ';
        }
        out.push_back(line);
    }
    return out;
}

// A grayscale waterfall on a buffer of 2 x 3 cells, which has room for six rows, two per cell.
class DrawWaterfall : public ::testing::Test {
protected:
    DrawWaterfall() : waterfall(make_waterfall(ColorScheme::Grayscale)), buffer(tui::Rect{0, 0, 2, 3}) {}
    void push(float db) { push_row(waterfall, SpectrumFrame(4, db)); }  // -20 W, -50 G
    Waterfall waterfall;
    tui::Buffer buffer;
};

TEST_F(DrawWaterfall, EmptyHistoryIsBlack) {
    draw_waterfall(waterfall, buffer.area(), buffer);
    EXPECT_EQ(halves(buffer), (std::vector<std::string>{"KK KK", "KK KK", "KK KK"}));
}

TEST_F(DrawWaterfall, OneRowFillsTheUpperHalfOfTheFirstRow) {
    push(-20.0f);
    draw_waterfall(waterfall, buffer.area(), buffer);
    EXPECT_EQ(halves(buffer), (std::vector<std::string>{"WK WK", "KK KK", "KK KK"}));
}

// Rows 0 and 1 share the first line of cells, so it reads WG; row 2 takes the upper half of the
// second, above black.
TEST_F(DrawWaterfall, ThreeRowsNewestOnTop) {
    push(-20.0f);  // oldest: row 2
    push(-50.0f);  // row 1
    push(-20.0f);  // newest: row 0
    draw_waterfall(waterfall, buffer.area(), buffer);
    EXPECT_EQ(halves(buffer), (std::vector<std::string>{"WG WG", "WK WK", "KK KK"}));
}

TEST_F(DrawWaterfall, ColumnsAreResampledAndCellsOutsideTheBufferSkipped) {
    SpectrumFrame row{-20.0f, -20.0f, -50.0f, -50.0f};
    push_row(waterfall, row);
    // The area starts at (1, 1) and reaches past the 2 x 3 buffer, so just its first column and
    // first two lines land on cells. The row is still fitted to all three columns, and column 0
    // takes the first value, -20.
    draw_waterfall(waterfall, tui::Rect{1, 1, 3, 5}, buffer);
    EXPECT_EQ(halves(buffer), (std::vector<std::string>{".. ..", ".. WK", ".. KK"}));
    draw_waterfall(waterfall, tui::Rect{0, 0, 2, 0}, buffer);  // zero height: nothing
}

// The paced display keeps each row's range: a range that drifts later leaves
// the colours of rows already drawn as they were; without it every row
// follows the current range.
TEST_F(DrawWaterfall, RowsThatKeepTheirRangeKeepTheirColours) {
    // Must precede the pushes so that a row records the range in force when it arrives.
    set_keep_row_ranges(waterfall, true);
    push(-50.0f);  // over -80 … -20: mid gray
    waterfall.low_db = -50.0f;
    waterfall.high_db = 0.0f;
    push(-50.0f);  // over -50 … 0: black
    draw_waterfall(waterfall, buffer.area(), buffer);
    EXPECT_EQ(halves(buffer), (std::vector<std::string>{"KG KG", "KK KK", "KK KK"}));
    ASSERT_EQ(waterfall.kept_rows.size(), 2u);
    // kept_rows runs parallel to rows, newest first, so index 1 is the older row.
    EXPECT_EQ(waterfall.kept_rows[1].range, (DbRange{-80.0f, -20.0f}));
    // Colours kept from drawing follow a change of scheme and of width.
    waterfall.color_scheme = ColorScheme::Heat;
    draw_waterfall(waterfall, buffer.area(), buffer);
    // The foreground is the lower half, the older row, still at t = 0.5 of its own range.
    EXPECT_EQ(buffer.cell(0, 0)->fg, tui::Color::rgb(255, 127, 0));  // Heat at t = 0.5
    tui::Buffer wide(tui::Rect{0, 0, 3, 1});
    draw_waterfall(waterfall, wide.area(), wide);
    EXPECT_EQ(wide.cell(2, 0)->fg, tui::Color::rgb(255, 127, 0));
    waterfall.color_scheme = ColorScheme::Grayscale;

    // Only as many ranges as rows are kept.
    waterfall.max_rows = 3;
    for (int i = 0; i < 5; ++i) push(-20.0f);
    EXPECT_EQ(waterfall.rows.size(), 3u);
    EXPECT_EQ(waterfall.kept_rows.size(), 3u);

    // Back to the described drawing: every row over the current range.
    set_keep_row_ranges(waterfall, false);
    EXPECT_TRUE(waterfall.kept_rows.empty());
    // Starts from an empty history, so the two rows below are the ones drawn.
    waterfall.rows.clear();
    push(-50.0f);
    waterfall.low_db = -80.0f;
    waterfall.high_db = -20.0f;
    push(-50.0f);
    draw_waterfall(waterfall, buffer.area(), buffer);
    EXPECT_EQ(halves(buffer), (std::vector<std::string>{"GG GG", "KK KK", "KK KK"}));

    // Turned on with rows held, they take the range in force then.
    set_keep_row_ranges(waterfall, true);
    // Over this new range -50 would be black; staying gray shows that the rows took -80 … -20 when
    // keeping was turned on.
    waterfall.low_db = -50.0f;
    waterfall.high_db = 0.0f;
    draw_waterfall(waterfall, buffer.area(), buffer);
    EXPECT_EQ(halves(buffer), (std::vector<std::string>{"GG GG", "KK KK", "KK KK"}));
}

}  // namespace
}  // namespace tidelark
