/*
 * Decides when the screen is drawn and which rows the waterfall gains, with DisplayPace holding
 * all that lasts between passes. A pass calls start_pass before taking in frames, so they land in
 * the right half, then redraw_due, and advance_waterfall only if it draws. That last call empties
 * both halves and starts the next interval. With fps at 0 the gathering is bypassed and frames go
 * straight to the waterfall.
 */
#include "ui/pace.hpp"

#include <algorithm>

namespace tidelark {
namespace {

using Clock = DisplayPace::Clock;

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Divides by `fps`, so callers handle 0, the unpaced case, before they get here.
Clock::duration interval_of(std::uint32_t fps) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
}

void push_gathered(Waterfall& waterfall, FrameMaximum& row) {
    if (row.frames == 0) return;
    push_row_copy(waterfall, row.values);
    row.frames = 0;
}

void restart_interval(DisplayPace& pace, std::optional<Clock::time_point> start) {
    pace.older.frames = 0;
    pace.newer.frames = 0;
    pace.second_half = false;
    pace.interval_start = start;
}

}  // namespace

DisplayPace make_display_pace(std::uint32_t configured_fps, Waterfall& waterfall) {
    DisplayPace pace;
    pace.configured_fps = configured_fps;
    pace.fps = configured_fps;
    set_keep_row_ranges(waterfall, pace.fps != 0);
    return pace;
}

std::uint32_t toggle_pace(DisplayPace& pace, Waterfall& waterfall) {
    if (pace.fps != 0) {
        // Older goes first to keep the rows in time order, and both must go before
        // restart_interval sets their counts to 0, which marks them empty.
        push_gathered(waterfall, pace.older);
        push_gathered(waterfall, pace.newer);
        pace.fps = 0;
    } else {
        pace.fps = pace.configured_fps != 0 ? pace.configured_fps : kDefaultPaceFps;
    }
    set_keep_row_ranges(waterfall, pace.fps != 0);
    restart_interval(pace, std::nullopt);
    return pace.fps;
}

void start_pass(DisplayPace& pace, Clock::time_point now) {
    if (pace.fps == 0) return;
    if (!pace.interval_start) pace.interval_start = now;
    // At 20 fps the interval is 50 ms, so frames count as newer from the first pass at least 25 ms
    // after its start.
    if (!pace.second_half && now - *pace.interval_start >= interval_of(pace.fps) / 2) pace.second_half = true;
}

void take_waterfall_frame(DisplayPace& pace, Waterfall& waterfall, std::span<const float> frame) {
    if (pace.fps == 0) {
        push_row_copy(waterfall, frame);
        return;
    }
    merge_max(pace.second_half ? pace.newer : pace.older, frame);
}

Clock::duration pass_wait(const DisplayPace& pace, Clock::time_point now) {
    constexpr Clock::duration kShortest = std::chrono::milliseconds(5);
    constexpr Clock::duration kLongest = std::chrono::milliseconds(25);
    if (pace.fps == 0 || !pace.interval_start) return kShortest;
    const Clock::duration interval = interval_of(pace.fps);
    const Clock::duration until_redraw = *pace.interval_start + interval - now;
    // At 50 fps the upper bound is half of 20 ms, so 10 ms. At 200 fps half is 2.5 ms, and the
    // outer max lifts it to 5 ms, because std::clamp needs an upper bound no lower than the lower
    // one.
    return std::clamp(until_redraw, kShortest, std::max(kShortest, std::min(kLongest, interval / 2)));
}

bool redraw_due(DisplayPace& pace, Clock::time_point now, Clock::duration since_last_draw, bool frame_arrived,
                bool command_applied) {
    if (pace.fps == 0) return frame_arrived || since_last_draw >= kRedrawInterval;
    // Remembered across passes: a command applied too early in the interval still causes a draw
    // once the interval is over.
    pace.command_pending = pace.command_pending || command_applied;
    const Clock::duration elapsed = pace.interval_start ? now - *pace.interval_start : since_last_draw;
    if (elapsed < interval_of(pace.fps)) return false;
    const bool frames_waiting = pace.older.frames + pace.newer.frames > 0;
    return frames_waiting || pace.command_pending || elapsed >= kRedrawInterval;
}

void advance_waterfall(DisplayPace& pace, Waterfall& waterfall, Clock::time_point now) {
    pace.command_pending = false;
    if (pace.fps == 0) return;
    // If only one half has frames, both references name it and its row is pushed twice; if neither
    // has, the count is 0 and the waterfall stays where it is.
    FrameMaximum& older = pace.older.frames != 0 ? pace.older : pace.newer;
    FrameMaximum& newer = pace.newer.frames != 0 ? pace.newer : pace.older;
    if (older.frames != 0) {
        push_row_copy(waterfall, older.values);
        push_row_copy(waterfall, newer.values);
    }
    restart_interval(pace, now);
}

}  // namespace tidelark
