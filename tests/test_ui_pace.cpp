#include "ui/pace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace tidelark {
namespace {

using namespace std::chrono_literals;
using Clock = DisplayPace::Clock;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MergeMax, KeepsThePerBinMaximumAndNumbersOverNotANumber) {
    // Six bins: four go through the vectorised part, two through the rest.
    FrameMaximum row;
    merge_max(row, std::vector<float>{-50.0f, kNaN, -70.0f, -10.0f, kNaN, -3.0f});
    merge_max(row, std::vector<float>{-60.0f, -40.0f, kNaN, -20.0f, -30.0f, kNaN});
    merge_max(row, std::vector<float>{-55.0f, -45.0f, -65.0f, -5.0f, -35.0f, -4.0f});
    EXPECT_EQ(row.frames, 3u);
    EXPECT_EQ(row.values, (std::vector<float>{-50.0f, -40.0f, -65.0f, -5.0f, -30.0f, -3.0f}));

    // Emptied (frames = 0), the next frame starts the row afresh.
    row.frames = 0;
    merge_max(row, std::vector<float>{-90.0f, -90.0f, -90.0f, -90.0f});
    EXPECT_EQ(row.values, std::vector<float>(4, -90.0f));
    // A frame of another length replaces the row instead of mixing bins.
    merge_max(row, std::vector<float>{-1.0f, -2.0f});
    EXPECT_EQ(row.values, (std::vector<float>{-1.0f, -2.0f}));
    EXPECT_EQ(row.frames, 1u);
}

TEST(DisplayPace, UnpacedEveryFrameIsARowAndRedrawsFollowFramesOr100Ms) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    DisplayPace pace = make_display_pace(0, waterfall);
    const Clock::time_point t0{};
    start_pass(pace, t0);
    for (int i = 0; i < 3; ++i) take_waterfall_frame(pace, waterfall, std::vector<float>(8, static_cast<float>(i)));
    ASSERT_EQ(waterfall.rows.size(), 3u);
    EXPECT_EQ(waterfall.rows.front()[0], 2.0f);

    struct Case {
        Clock::duration since;
        bool frame, command, due;
    };
    const Case cases[] = {
        {0ms, true, false, true},     {0ms, false, true, false},  {99ms, false, false, false},
        {100ms, false, false, true},  {1ms, true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redraw_due(pace, t0 + 1s, c.since, c.frame, c.command), c.due)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.since).count() << " ms " << c.frame << c.command;
    }
    advance_waterfall(pace, waterfall, t0 + 5ms);
    EXPECT_EQ(waterfall.rows.size(), 3u);  // nothing held back
}

// Paced, the interval runs from the start of the last redraw, so the time a
// redraw takes (since_last_draw counts from its end) does not lower the rate.
TEST(DisplayPace, PacedRedrawsAtMostFpsTimesASecond) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    DisplayPace pace = make_display_pace(20, waterfall);  // 50 ms
    const Clock::time_point t0{};
    start_pass(pace, t0);
    // Nothing waiting: only the 100 ms fallback redraws.
    EXPECT_FALSE(redraw_due(pace, t0 + 60ms, 60ms, false, false));
    EXPECT_TRUE(redraw_due(pace, t0 + 100ms, 100ms, false, false));
    // A frame, but the interval has not passed yet.
    take_waterfall_frame(pace, waterfall, std::vector<float>(4, -50.0f));
    EXPECT_TRUE(waterfall.rows.empty());
    EXPECT_FALSE(redraw_due(pace, t0 + 49ms, 49ms, true, false));
    EXPECT_TRUE(redraw_due(pace, t0 + 50ms, 50ms, false, false));  // the frame is still waiting
    advance_waterfall(pace, waterfall, t0 + 50ms);
    // That redraw took 20 ms; a command applied meanwhile is drawn 50 ms
    // after the redraw began.
    EXPECT_FALSE(redraw_due(pace, t0 + 80ms, 10ms, false, true));
    EXPECT_FALSE(redraw_due(pace, t0 + 99ms, 29ms, false, false));
    EXPECT_TRUE(redraw_due(pace, t0 + 100ms, 30ms, false, false));
    advance_waterfall(pace, waterfall, t0 + 100ms);
    EXPECT_FALSE(redraw_due(pace, t0 + 160ms, 60ms, false, false));

    DisplayPace slow = make_display_pace(1, waterfall);  // never more often than once a second
    start_pass(slow, t0);
    EXPECT_FALSE(redraw_due(slow, t0 + 500ms, 500ms, true, true));
    EXPECT_TRUE(redraw_due(slow, t0 + 1000ms, 1000ms, false, false));
}

// Each redraw brings exactly two rows: the maximum of the frames of the first
// half of the interval below the maximum of the second half's.
// Between passes the loop waits for a key: 5 ms unpaced; paced, until the
// next redraw, within 5 ms and the smaller of 25 ms and half the interval.
TEST(DisplayPace, TheWaitBetweenPassesFollowsThePace) {
    using namespace std::chrono_literals;
    Waterfall waterfall;
    const Clock::time_point t0{};
    DisplayPace unpaced = make_display_pace(0, waterfall);
    start_pass(unpaced, t0);
    EXPECT_EQ(pass_wait(unpaced, t0), 5ms);
    DisplayPace paced = make_display_pace(20, waterfall);  // 50 ms
    start_pass(paced, t0);
    advance_waterfall(paced, waterfall, t0);  // the interval starts at t0
    const std::pair<Clock::duration, Clock::duration> cases[] = {
        {0ms, 25ms}, {20ms, 25ms}, {40ms, 10ms}, {48ms, 5ms}, {70ms, 5ms}};
    for (const auto& [since, wait] : cases) {
        EXPECT_EQ(pass_wait(paced, t0 + since), wait) << std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    }
    DisplayPace fast = make_display_pace(100, waterfall);  // 10 ms: half of it is 5 ms
    advance_waterfall(fast, waterfall, t0);
    EXPECT_EQ(pass_wait(fast, t0), 5ms);
}

TEST(DisplayPace, EachRedrawAddsTwoRowsOfPerBinMaxima) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    DisplayPace pace = make_display_pace(10, waterfall);  // 100 ms, halves of 50 ms
    const Clock::time_point t0{};
    auto frame = [](float base, std::size_t spike_at) {
        std::vector<float> f(6, base);
        f[spike_at] = 0.0f;
        return f;
    };
    start_pass(pace, t0);
    take_waterfall_frame(pace, waterfall, frame(-80.0f, 1));
    start_pass(pace, t0 + 20ms);
    take_waterfall_frame(pace, waterfall, frame(-70.0f, 2));  // a one-frame burst at bin 2
    start_pass(pace, t0 + 50ms);
    take_waterfall_frame(pace, waterfall, frame(-90.0f, 4));
    start_pass(pace, t0 + 80ms);
    take_waterfall_frame(pace, waterfall, frame(-85.0f, 5));
    EXPECT_TRUE(waterfall.rows.empty());
    ASSERT_TRUE(redraw_due(pace, t0 + 100ms, 100ms, false, false));
    advance_waterfall(pace, waterfall, t0 + 100ms);
    ASSERT_EQ(waterfall.rows.size(), 2u);
    EXPECT_EQ(waterfall.rows[1], (std::vector<float>{-70.0f, 0.0f, 0.0f, -70.0f, -70.0f, -70.0f}));  // older
    EXPECT_EQ(waterfall.rows[0], (std::vector<float>{-85.0f, -85.0f, -85.0f, -85.0f, 0.0f, 0.0f}));  // newer

    // Frames only in the second half: the line shows them in both halves.
    start_pass(pace, t0 + 160ms);
    take_waterfall_frame(pace, waterfall, frame(-60.0f, 0));
    advance_waterfall(pace, waterfall, t0 + 200ms);
    ASSERT_EQ(waterfall.rows.size(), 4u);
    EXPECT_EQ(waterfall.rows[0], frame(-60.0f, 0));
    EXPECT_EQ(waterfall.rows[1], frame(-60.0f, 0));

    // A redraw without any frame (a key, the 100 ms fallback) does not move it.
    advance_waterfall(pace, waterfall, t0 + 300ms);
    EXPECT_EQ(waterfall.rows.size(), 4u);
}

TEST(DisplayPace, ToggleSwitchesBetweenTheConfiguredPaceOrTwentyAndUnpaced) {
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    DisplayPace unconfigured = make_display_pace(0, waterfall);
    EXPECT_EQ(unconfigured.fps, 0u);
    EXPECT_FALSE(waterfall.keep_row_ranges);
    EXPECT_EQ(toggle_pace(unconfigured, waterfall), kDefaultPaceFps);
    EXPECT_TRUE(waterfall.keep_row_ranges);  // paced rows keep their colours
    EXPECT_EQ(toggle_pace(unconfigured, waterfall), 0u);
    EXPECT_FALSE(waterfall.keep_row_ranges);

    DisplayPace configured = make_display_pace(7, waterfall);
    EXPECT_EQ(configured.fps, 7u);
    const Clock::time_point t0{};
    start_pass(configured, t0);
    take_waterfall_frame(configured, waterfall, std::vector<float>(3, -40.0f));
    start_pass(configured, t0 + 80ms);
    take_waterfall_frame(configured, waterfall, std::vector<float>(3, -30.0f));
    // Leaving the pace hands over what was gathered, oldest first.
    EXPECT_EQ(toggle_pace(configured, waterfall), 0u);
    ASSERT_EQ(waterfall.rows.size(), 2u);
    EXPECT_EQ(waterfall.rows[0], std::vector<float>(3, -30.0f));
    EXPECT_EQ(waterfall.rows[1], std::vector<float>(3, -40.0f));
    take_waterfall_frame(configured, waterfall, std::vector<float>(3, -20.0f));
    EXPECT_EQ(waterfall.rows.size(), 3u);
    EXPECT_EQ(toggle_pace(configured, waterfall), 7u);
    EXPECT_EQ(configured.configured_fps, 7u);
    // Back on the pace, a fresh interval starts at the next pass.
    start_pass(configured, t0 + 10s);
    take_waterfall_frame(configured, waterfall, std::vector<float>(3, -10.0f));
    EXPECT_EQ(waterfall.rows.size(), 3u);
    advance_waterfall(configured, waterfall, t0 + 10s + 143ms);
    ASSERT_EQ(waterfall.rows.size(), 5u);
    EXPECT_EQ(waterfall.rows[0], std::vector<float>(3, -10.0f));
}

}  // namespace
}  // namespace tidelark
