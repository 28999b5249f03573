#pragma once
// The screen: header, spectrum chart, waterfall, bottom line and the windows
// over them, their layout, and what a mouse cell of it stands for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tui/buffer.hpp"
#include "tui/geometry.hpp"
#include "tui/text.hpp"
#include "ui/state.hpp"

namespace tidelark {

// The header line's text for a pilot level read before the frame. In WBFM
// with a complete RDS PS it ends in "  \u2502  RDS " and the PS, sanitised.
std::string header_text(const AppState& state, float pilot_level);

// The bottom line's pieces: the bookmark-name entry, else the frequency entry,
// else `message` (a line from the MessageLog, sanitised) when given, else the
// key help. An entry whose text and cursor would run past `width` columns shows
// the end of its text, where the typing happens, after an ellipsis.
tui::Line bottom_line(const AppState& state, std::optional<std::string_view> message = std::nullopt,
                      std::uint32_t width = UINT32_MAX);

void draw_header(const AppState& state, float pilot_level, tui::Rect area, tui::Buffer& buffer);
void draw_bottom_line(const AppState& state, std::optional<std::string_view> message, tui::Rect area,
                      tui::Buffer& buffer);
// The centred window over `screen`; call only when show_bookmarks is set.
void draw_bookmarks(const AppState& state, tui::Rect screen, tui::Buffer& buffer);
// Spectrum (and peak) trace, channel edges and tuned marker over the
// waterfall's dB range.
void draw_spectrum_chart(const AppState& state, std::span<const float> spectrum, std::span<const float> peak,
                         float low_db, float high_db, tui::Rect area, tui::Buffer& buffer);

// What a mouse cell of `screen` is over, as drawn for `state` with the
// waterfall's dB range (the chart's labels decide where its plot starts).
// - While an entry or the key overview is open: nothing.
// - While the bookmark list is open: the bookmark whose row holds the cell
//   (the list scrolled as drawn), nothing elsewhere.
// - Otherwise the frequency the cell stands for in the chart's plot or the
//   waterfall, rounded to whole kHz: a cell's middle, with the chart's dot grid
//   (the band's edges on the first and last dot) and the waterfall's columns
//   (each the mean of an equal share of the bins). `over_band` is also set
//   over the chart's axes and labels, where the wheel still steps.
struct MouseTarget {
    std::optional<double> freq_hz;
    std::optional<std::size_t> bookmark;
    bool over_band = false;
};
MouseTarget mouse_target(const AppState& state, const UiContext& context, tui::Rect screen, std::uint32_t column,
                         std::uint32_t row);

// The centred window of the bookmark list over `screen`.
tui::Rect bookmarks_window(tui::Rect screen);

// The four areas of the screen, top to bottom: header, chart, waterfall, bottom line.
struct FrameLayout {
    tui::Rect header;
    tui::Rect chart;
    tui::Rect waterfall;
    tui::Rect bottom;
};
FrameLayout frame_layout(tui::Rect screen);

// One whole frame into `buffer` over `screen`.
void draw_frame(const AppState& state, const UiContext& context, float pilot_level,
                std::optional<std::string_view> message, tui::Rect screen, tui::Buffer& buffer);

}  // namespace tidelark
