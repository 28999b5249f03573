#include "ui/pace.hpp"

#include <cstring>


namespace tidelark {
namespace {

using Clock = DisplayPace::Clock;

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

Clock::duration interval_of(std::uint32_t fps) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
}

void push_gathered(Waterfall& waterfall, RowMaximum& row) {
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

void merge_max(RowMaximum& row, std::span<const float> frame) {
    if (row.frames == 0 || row.values.size() != frame.size()) {
        row.values.assign(frame.begin(), frame.end());
        row.frames = 1;
        return;
    }
    float* kept = row.values.data();
    const float* incoming = frame.data();
    const std::size_t n = frame.size();
    std::size_t i = 0;
    // Four bins at a time (every x86-64 has the 128-bit registers); the
    // compiler does not vectorise the plain loop at -O2.
    using Floats = float __attribute__((vector_size(16)));
    for (; i + 4 <= n; i += 4) {
        Floats k, v;
        std::memcpy(&k, kept + i, sizeof k);
        std::memcpy(&v, incoming + i, sizeof v);
        const Floats merged = ((v > k) | (k != k)) ? v : k;
        std::memcpy(kept + i, &merged, sizeof merged);
    }
    for (; i < n; ++i) {
        const float k = kept[i];
        const float v = incoming[i];
        kept[i] = (v > k || k != k) ? v : k;
    }
    ++row.frames;
}

DisplayPace make_display_pace(std::uint32_t configured_fps, Waterfall& waterfall) {
    DisplayPace pace;
    pace.configured_fps = configured_fps;
    pace.fps = configured_fps;
    set_keep_row_ranges(waterfall, pace.fps != 0);
    return pace;
}

std::uint32_t toggle_pace(DisplayPace& pace, Waterfall& waterfall) {
    if (pace.fps != 0) {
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
    if (!pace.second_half && now - *pace.interval_start >= interval_of(pace.fps) / 2) pace.second_half = true;
}

void take_waterfall_frame(DisplayPace& pace, Waterfall& waterfall, std::span<const float> frame) {
    if (pace.fps == 0) {
        push_row_copy(waterfall, frame);
        return;
    }
    merge_max(pace.second_half ? pace.newer : pace.older, frame);
}

bool redraw_due(DisplayPace& pace, Clock::time_point now, Clock::duration since_last_draw, bool frame_arrived,
                bool command_applied) {
    if (pace.fps == 0) return frame_arrived || since_last_draw >= kRedrawInterval;
    pace.command_pending = pace.command_pending || command_applied;
    const Clock::duration elapsed = pace.interval_start ? now - *pace.interval_start : since_last_draw;
    if (elapsed < interval_of(pace.fps)) return false;
    const bool frames_waiting = pace.older.frames + pace.newer.frames > 0;
    return frames_waiting || pace.command_pending || elapsed >= kRedrawInterval;
}

void advance_waterfall(DisplayPace& pace, Waterfall& waterfall, Clock::time_point now) {
    pace.command_pending = false;
    if (pace.fps == 0) return;
    RowMaximum& older = pace.older.frames != 0 ? pace.older : pace.newer;
    RowMaximum& newer = pace.newer.frames != 0 ? pace.newer : pace.older;
    if (older.frames != 0) {
        push_row_copy(waterfall, older.values);
        push_row_copy(waterfall, newer.values);
    }
    restart_interval(pace, now);
}

}  // namespace tidelark
