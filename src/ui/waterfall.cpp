/*
 * Keeps a newest-first history of spectrum rows and paints it as coloured half blocks. Frames
 * enter through push_row or push_row_copy, while update_range separately drifts the dB range that
 * new colours are scaled to. draw_waterfall asks row_colours for two history rows per terminal
 * line, and that resamples a row to the width and maps each value through color_in_range. With
 * keep_row_ranges set, kept_rows runs parallel to rows, so both must change together. Drawing
 * fills kept_rows through a const Waterfall, so concurrent draws of the same one need outside
 * locking.
 */
#include "ui/waterfall.hpp"

#include <algorithm>
#include <cmath>

namespace tidelark {
namespace {

constexpr float kZeroPowerDb = -100.0f;

// Values that are not numbers sort after every number, which keeps the
// ordering strict and weak.
bool db_less(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// The negated test sends NaN to 0 along with the negatives. Both bounds are checked before the
// cast because converting an out-of-range float to an integer is undefined.
std::uint8_t trunc_channel(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 255.0f) return 255;
    return static_cast<std::uint8_t>(x);
}

std::uint8_t nearest_channel(float x) { return trunc_channel(std::round(x)); }

float clamp_unit(float x) {
    if (!(x > 0.0f)) return 0.0f;
    return x > 1.0f ? 1.0f : x;
}

Rgb classic_color(float t) {
    if (t < 0.2f) return {0, 0, trunc_channel(t / 0.2f * 180.0f)};
    if (t < 0.4f) return {0, trunc_channel((t - 0.2f) / 0.2f * 220.0f), 180};
    if (t < 0.6f) return {0, 220, trunc_channel(((t - 0.4f) / -0.2f + 1.0f) * 180.0f)};
    if (t < 0.8f) return {trunc_channel((t - 0.6f) / 0.2f * 255.0f), 220, 0};
    return {255, trunc_channel(((t - 0.8f) / -0.2f + 1.0f) * 220.0f), 0};
}

Rgb gray_color(float t) {
    std::uint8_t g = trunc_channel(t * 255.0f);
    return {g, g, g};
}

// Black to red to yellow to white, one channel per third. At t = 0.25 red is 0.75 * 255 = 191.25,
// rounded to 191. The clamp absorbs float rounding at the band edges.
Rgb heat_color(float t) {
    constexpr float third = 1.0f / 3.0f;
    constexpr float two_thirds = 2.0f / 3.0f;
    if (t < third) return {nearest_channel(clamp_unit(3.0f * t) * 255.0f), 0, 0};
    if (t < two_thirds) return {255, nearest_channel(clamp_unit(3.0f * (t - third)) * 255.0f), 0};
    return {255, 255, nearest_channel(clamp_unit(3.0f * (t - two_thirds)) * 255.0f)};
}

// The range of the row just put at the front, when rows keep their own; the
// storage of a dropped row's colours is reused.
void note_row_range(Waterfall& waterfall) {
    if (!waterfall.keep_row_ranges) return;
    KeptRow kept;
    // The new row is already in `rows`, so kept_rows must be one shorter before the push. At
    // capacity, 200 kept against 200 rows drops one, and the push restores 200; while the history
    // is still filling nothing is dropped.
    while (waterfall.kept_rows.size() >= waterfall.rows.size() && !waterfall.kept_rows.empty()) {
        kept = std::move(waterfall.kept_rows.back());
        waterfall.kept_rows.pop_back();
    }
    kept.range = {waterfall.low_db, waterfall.high_db};
    // Recycled colours belong to the dropped row; width 0 marks them as not drawn, so row_colours
    // computes them afresh.
    kept.drawn_width = 0;
    waterfall.kept_rows.push_front(std::move(kept));
}

}  // namespace

Waterfall make_waterfall(ColorScheme scheme) {
    Waterfall waterfall;
    waterfall.color_scheme = scheme;
    // A deque has no reserve; its block map grows once and is then reused
    // as rows rotate, so no per-frame growth happens after the first 200.
    return waterfall;
}

void set_keep_row_ranges(Waterfall& waterfall, bool keep) {
    waterfall.keep_row_ranges = keep;
    // Clearing also discards cached colours, so turning the setting on again resets every held row
    // to the current range.
    waterfall.kept_rows.clear();
    KeptRow kept;
    kept.range = {waterfall.low_db, waterfall.high_db};
    if (keep) waterfall.kept_rows.resize(waterfall.rows.size(), kept);
}

void push_row(Waterfall& waterfall, SpectrumFrame row) {
    if (row.size() > kMaxRowValues) {
        push_row_copy(waterfall, row);
        return;
    }
    // With a capacity of 0 the loop below would never end its condition and would pop from an
    // empty deque.
    if (waterfall.max_rows == 0) return;
    while (waterfall.rows.size() >= waterfall.max_rows) waterfall.rows.pop_back();
    waterfall.rows.push_front(std::move(row));
    note_row_range(waterfall);
}

void push_row_copy(Waterfall& waterfall, std::span<const float> row) {
    if (waterfall.max_rows == 0) return;
    SpectrumFrame storage;
    // The last row popped lends its storage to the new one. `row` must therefore not view a row
    // being dropped, since that storage is overwritten.
    while (waterfall.rows.size() >= waterfall.max_rows) {
        storage = std::move(waterfall.rows.back());
        waterfall.rows.pop_back();
    }
    if (row.size() > kMaxRowValues) {
        storage.resize(kMaxRowValues);
        resample_row_into(row, storage);
    } else {
        storage.assign(row.begin(), row.end());
    }
    waterfall.rows.push_front(std::move(storage));
    note_row_range(waterfall);
}

void update_range(Waterfall& waterfall, std::span<const float> spectrum) {
    const std::size_t n = spectrum.size();
    if (n < 16) return;
    std::vector<float> sorted(spectrum.begin(), spectrum.end());
    // For 1000 values these are indices 50 and 950; for the minimum of 16 they are 0 and 15.
    const std::size_t low_index = n / 20;
    const std::size_t high_index = std::min(n - 1, n * 95 / 100);
    // Only two order statistics are needed; partial selection gives the same
    // values a full sort would.
    auto low_it = sorted.begin() + static_cast<std::ptrdiff_t>(low_index);
    auto high_it = sorted.begin() + static_cast<std::ptrdiff_t>(high_index);
    std::nth_element(sorted.begin(), low_it, sorted.end(), db_less);
    const float noise = *low_it - 5.0f;
    // NaN sorts last, so this means at most low_index values were numbers. Blending it in would
    // leave low_db NaN for good, as each update starts from the previous value.
    if (std::isnan(noise)) return;
    // Everything after the 5th percentile is not below it, so the 95th is
    // selected among those alone.
    if (high_index > low_index) std::nth_element(low_it + 1, high_it, sorted.end(), db_less);
    const float top = *high_it + 5.0f;
    // Keeps the target span at 20 dB or more. A flat spectrum at -90 gives noise -95 and top -85,
    // so the target is -75 rather than -85.
    const float floor_target = noise + 20.0f;
    const float target = std::isnan(top) ? floor_target : std::max(floor_target, top);
    // Both ends move by the same fraction, so a range that starts with a positive span keeps one.
    // From -80 and -20, noise -95 and target -75 give -80.3 and -21.1.
    waterfall.low_db = 0.98f * waterfall.low_db + 0.02f * noise;
    waterfall.high_db = 0.98f * waterfall.high_db + 0.02f * target;
}

Rgb scheme_color(ColorScheme scheme, float t) {
    t = clamp_unit(t);
    switch (scheme) {
        case ColorScheme::Classic: return classic_color(t);
        case ColorScheme::Grayscale: return gray_color(t);
        case ColorScheme::Heat: return heat_color(t);
    }
    return {};
}

Rgb color_in_range(ColorScheme scheme, DbRange range, float value) {
    // -50 in a range of -80 to -20 gives 0.5. If both ends are equal the division yields an
    // infinity or NaN, which scheme_color clamps to an end of the scale.
    const float t = (value - range.low_db) / (range.high_db - range.low_db);
    return scheme_color(scheme, t);
}

Rgb color_of(const Waterfall& waterfall, float value) {
    return color_in_range(waterfall.color_scheme, {waterfall.low_db, waterfall.high_db}, value);
}

void resample_row_into(std::span<const float> row, std::span<float> out) {
    const std::size_t n = row.size();
    const std::size_t w = out.size();
    if (n == 0) {
        std::fill(out.begin(), out.end(), kZeroPowerDb);
        return;
    }
    for (std::size_t c = 0; c < w; ++c) {
        // One column's end is the next one's start, so no value is skipped or averaged twice: 10
        // values over 4 columns split as 0-2, 2-5, 5-7 and 7-10, ends excluded. A width of 0 never
        // reaches the division.
        const std::size_t s = n * c / w;
        const std::size_t e = std::min(n * (c + 1) / w, n);
        if (e > s) {
            // The mean is taken over the dB values themselves, not over linear power.
            float sum = 0.0f;
            for (std::size_t i = s; i < e; ++i) sum += row[i];
            out[c] = sum / static_cast<float>(e - s);
        } else {
            out[c] = row[std::min(s, n - 1)];
        }
    }
}

namespace {

// The colours of history row `index` across `out.size()` columns: from its
// kept colours when they were drawn at this width in this scheme, else
// resampled and coloured (and kept, when rows keep their ranges). Rows beyond
// the history stand for rows of low_db values.
void row_colours(const Waterfall& waterfall, std::size_t index, std::vector<float>& values, std::span<Rgb> out) {
    const std::size_t width = out.size();
    if (index >= waterfall.rows.size()) {
        std::fill(out.begin(), out.end(), color_of(waterfall, waterfall.low_db));
        return;
    }
    KeptRow* kept = waterfall.keep_row_ranges && index < waterfall.kept_rows.size() ? &waterfall.kept_rows[index] : nullptr;
    // A matching drawn_width also means `colours` holds exactly `width` entries, so the copy fits
    // `out`. The range needs no check because a kept row's range stays fixed while it is held.
    if (kept != nullptr && kept->drawn_width == width && kept->drawn_scheme == waterfall.color_scheme) {
        std::copy(kept->colours.begin(), kept->colours.end(), out.begin());
        return;
    }
    const DbRange range = kept != nullptr ? kept->range : DbRange{waterfall.low_db, waterfall.high_db};
    // `values` must have as many elements as `out`: its size sets the number of columns resampled,
    // and the loop below reads `width` of them.
    resample_row_into(waterfall.rows[index], values);
    for (std::size_t c = 0; c < width; ++c) out[c] = color_in_range(waterfall.color_scheme, range, values[c]);
    if (kept != nullptr) {
        kept->colours.assign(out.begin(), out.end());
        kept->drawn_width = width;
        kept->drawn_scheme = waterfall.color_scheme;
    }
}

}  // namespace

void draw_waterfall(const Waterfall& waterfall, tui::Rect area, tui::Buffer& buffer) {
    if (area.empty()) return;
    const std::size_t width = area.width;
    std::vector<float> values(width);
    std::vector<Rgb> newer(width);
    std::vector<Rgb> older(width);
    const tui::Cell blank_half("\u2584");
    for (std::uint32_t r = 0; r < area.height; ++r) {
        // Terminal line r shows history rows 2r and 2r + 1, so 200 rows fill 100 lines.
        row_colours(waterfall, 2 * std::size_t{r}, values, newer);
        row_colours(waterfall, 2 * std::size_t{r} + 1, values, older);
        for (std::uint32_t c = 0; c < width; ++c) {
            tui::Cell* cell = buffer.cell(area.x + c, area.y + r);
            if (cell == nullptr) continue;
            const Rgb top = newer[c];
            const Rgb bottom = older[c];
            *cell = blank_half;
            // Colours are set after the whole-cell assignment, which would otherwise overwrite
            // them.
            cell->fg = tui::Color::rgb(bottom.r, bottom.g, bottom.b);
            cell->bg = tui::Color::rgb(top.r, top.g, top.b);
        }
    }
}

std::vector<float> resample_row(std::span<const float> row, std::size_t width) {
    std::vector<float> out(width);
    resample_row_into(row, out);
    return out;
}

}  // namespace tidelark
