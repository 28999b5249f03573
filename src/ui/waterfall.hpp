#pragma once
// Spectrum history for the waterfall, the dB range shared with the chart, and
// the three colourings of a dB value.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/geometry.hpp"
#include "commands.hpp"

namespace tidelark {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// Most values a history row keeps. Wider frames are stored reduced to this
// many columns (each the mean of the bins it covers, as drawing does), which
// is finer than any terminal can show, so the history stays within
// 200 x 4096 values whatever the FFT size.
inline constexpr std::size_t kMaxRowValues = 4096;

// The dB values drawn at the bottom and the top of the colour scale.
struct DbRange {
    float low_db = -80.0f;
    float high_db = -20.0f;
    bool operator==(const DbRange&) const = default;
};

// What a row keeps on the paced display: its range, and its colours as last
// drawn (at drawn_width columns in drawn_scheme; drawn_width 0: none yet).
struct KeptRow {
    DbRange range;
    std::size_t drawn_width = 0;
    ColorScheme drawn_scheme = ColorScheme::Classic;
    std::vector<Rgb> colours;
};

struct Waterfall {
    // Newest row first; each row is one spectrum frame in dB (reduced to
    // kMaxRowValues when the frame is wider).
    std::deque<SpectrumFrame> rows;
    std::size_t max_rows = 200;
    float low_db = -80.0f;
    float high_db = -20.0f;
    ColorScheme color_scheme = ColorScheme::Classic;
    // Set for the paced display: each row keeps the range in force when it
    // was added (kept_rows[i] belongs to rows[i]), so lines already on the
    // screen keep their colours as the range drifts and a redraw is one
    // scroll and one new line. A scheme change still recolours every row.
    // Unset (as described): every row takes the current range.
    bool keep_row_ranges = false;
    // Drawing fills in each kept row's colours and reuses them while the
    // width and the scheme stay, so a redraw colours only the new rows.
    mutable std::deque<KeptRow> kept_rows;
};

// Turns keep_row_ranges on (the rows held so far take the current range) or off.
void set_keep_row_ranges(Waterfall& waterfall, bool keep);

// An empty history of `max_rows` capacity in the given scheme.
Waterfall make_waterfall(ColorScheme scheme);

// Adds `row` as the newest row, dropping the oldest when `max_rows` are held.
// A row wider than kMaxRowValues is stored reduced (resample_row_into).
void push_row(Waterfall& waterfall, SpectrumFrame row);
// Same with a copy of `row`; once the history is full the storage of the
// dropped row is reused, so a steady stream of frames allocates nothing.
void push_row_copy(Waterfall& waterfall, std::span<const float> row);

// Moves the range 2 % of the way towards the frame's noise floor and top.
// Frames of fewer than 16 values, or whose 5th percentile is not a number,
// leave it unchanged.
void update_range(Waterfall& waterfall, std::span<const float> spectrum);

// Colour of one dB value in the waterfall's scheme; values outside the range
// take the colour of its nearer end, a value that is not a number the bottom.
Rgb color_of(const Waterfall& waterfall, float value);

// Colour of one dB value on the scheme's scale over `range`.
Rgb color_in_range(ColorScheme scheme, DbRange range, float value);

// Colour of a position t in 0..1 on a scheme's scale (t is clamped; NaN is 0).
Rgb scheme_color(ColorScheme scheme, float t);

// `width` columns from a row of n values: the mean of the values each column
// covers, or the nearest value at or before it when columns outnumber values.
// An empty row gives -100 dB (zero power) in every column.
std::vector<float> resample_row(std::span<const float> row, std::size_t width);
// Same, into `out` (its size is the width); allocates nothing.
void resample_row_into(std::span<const float> row, std::span<float> out);

// Two history rows per terminal row: the newer as the background of a lower
// half block, the older as its foreground. Rows beyond the history are drawn
// at `low_db`. Cells outside the buffer are skipped. With keep_row_ranges,
// each row is coloured over its own range.
void draw_waterfall(const Waterfall& waterfall, tui::Rect area, tui::Buffer& buffer);

}  // namespace tidelark
