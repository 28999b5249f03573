#pragma once
// Pacing of the screen. Unpaced, the UI loop redraws in every pass that brought
// a spectrum frame (and at least every 100 ms) and every frame becomes a
// waterfall row. Paced at `fps`, it redraws at most `fps` times a second and
// the waterfall advances by exactly one terminal line (two history rows) per
// redraw: each row is the per-bin maximum of the frames that arrived during its
// half of the interval, so a short burst between redraws is never lost. Rows
// keep the colours of the dB range in force when they were added
// (Waterfall::keep_row_ranges), so a terminal that can scroll gets a scroll
// plus one new line per redraw.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frame_max.hpp"
#include "ui/waterfall.hpp"

namespace tidelark {

// The pace the toggle key switches to when the configuration sets none.
inline constexpr std::uint32_t kDefaultPaceFps = 20;

struct DisplayPace {
    using Clock = std::chrono::steady_clock;

    std::uint32_t configured_fps = 0;  // the configuration's `fps`; 0 = none
    std::uint32_t fps = 0;             // in force; 0 = unpaced
    FrameMaximum older;                  // frames of the first half of the interval
    FrameMaximum newer;                  // frames of the second half
    bool second_half = false;
    std::optional<Clock::time_point> interval_start;  // the last redraw's start; set by the first pass
    bool command_pending = false;      // a command was applied since the last redraw
};

// Paced at `configured_fps` from the start when it is not 0; the waterfall
// keeps its rows' ranges exactly when paced.
DisplayPace make_display_pace(std::uint32_t configured_fps, Waterfall& waterfall);

// Switches between the configured pace (kDefaultPaceFps when none) and
// unpaced, and gives the pace now in force. Rows gathered so far go into the
// waterfall when pacing ends, so nothing that arrived is dropped; unpaced,
// every row takes the current range again.
std::uint32_t toggle_pace(DisplayPace& pace, Waterfall& waterfall);

// At the start of each loop pass: frames from here on belong to the second
// half once half of the interval has passed.
void start_pass(DisplayPace& pace, DisplayPace::Clock::time_point now);

// One spectrum frame for the waterfall: unpaced, a row of its own; paced,
// merged into the current half's maximum.
void take_waterfall_frame(DisplayPace& pace, Waterfall& waterfall, std::span<const float> frame);

// Whether this pass redraws, after both intakes. Unpaced: a frame arrived or
// 100 ms passed since the last redraw ended. Paced: 1/fps s passed since the
// last redraw began (so drawing time does not lower the rate), and since then
// a frame arrived, a command was applied or 100 ms passed.
bool redraw_due(DisplayPace& pace, DisplayPace::Clock::time_point now,
                DisplayPace::Clock::duration since_last_draw, bool frame_arrived, bool command_applied);

// How long the UI loop may wait for a command before its next pass. Unpaced,
// 5 ms: frames are shown as they come. Paced, until the next redraw is due,
// but no longer than half the interval, so frames still fall in their half,
// nor than 25 ms, so rig control's changes and the radio's reports wait
// little; never less than 5 ms.
DisplayPace::Clock::duration pass_wait(const DisplayPace& pace, DisplayPace::Clock::time_point now);

// Just before a redraw. Paced, when frames arrived since the last redraw, the
// two rows of the interval become the waterfall's newest (a half without a
// frame repeats the other half), so the waterfall moves by one whole line.
void advance_waterfall(DisplayPace& pace, Waterfall& waterfall, DisplayPace::Clock::time_point now);

}  // namespace tidelark
