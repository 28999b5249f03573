/*
 * Draws a frame, a list and a line chart into a cell buffer. The chart first reserves columns and
 * rows for labels and axes, then maps its data onto a braille canvas that covers only the
 * remaining plot. The canvas collects dots as one bit mask per cell, so lines can share a cell,
 * and is copied to the buffer once all datasets are in. Lines are clipped in data coordinates
 * before they are turned into dots, which keeps the stepping within the grid.
 */
#include "tui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tidelark::tui {

// ---- Block -----------------------------------------------------------------

void Block::render(Buffer& buffer, Rect area) const {
    // The frame goes round the visible part, so an area reaching past the buffer still gets all
    // four borders.
    area = area.intersection(buffer.area());
    if (area.empty()) return;
    buffer.set_style(area, style);
    const std::uint32_t l = area.left(), t = area.top();
    // Inclusive last column and row; the check for an empty area above keeps these subtractions
    // from wrapping.
    const std::uint32_t r = area.right() - 1, b = area.bottom() - 1;
    for (std::uint32_t x = l; x <= r; ++x) {
        buffer.put_symbol(x, t, "─", style);
        buffer.put_symbol(x, b, "─", style);
    }
    for (std::uint32_t y = t; y <= b; ++y) {
        buffer.put_symbol(l, y, "│", style);
        buffer.put_symbol(r, y, "│", style);
    }
    // The corners come last because both pairs of loops have already put line pieces in these
    // cells.
    buffer.put_symbol(l, t, "┌", style);
    buffer.put_symbol(r, t, "┐", style);
    buffer.put_symbol(l, b, "└", style);
    buffer.put_symbol(r, b, "┘", style);
    // The title starts after the left corner and stops before the right one, hence two columns
    // less.
    if (area.width > 2 && !title.empty()) buffer.set_string(l + 1, t, title, style, area.width - 2u);
}

// ---- List ------------------------------------------------------------------

std::size_t List::first_shown(std::size_t rows) const {
    if (!selected || rows == 0 || items.empty()) return 0;
    // A selection past the end counts as the last item. With 5 rows and item 7 selected, the first
    // shown is 7 + 1 - 5 = 3, so items 3 to 7 are visible.
    const std::size_t wanted = std::min(*selected, items.size() - 1);
    return wanted < rows ? 0 : wanted + 1 - rows;
}

void List::render(Buffer& buffer, Rect area) const {
    const std::size_t first = first_shown(area.height);
    for (std::size_t row_index = 0; first + row_index < items.size() && row_index < area.height; ++row_index) {
        const std::size_t i = first + row_index;
        Rect row = area.row(static_cast<std::uint16_t>(row_index));
        bool is_selected = selected.has_value() && *selected == i;
        // Styles the full row first, since draw_line reaches only as far as the item's text.
        if (is_selected) buffer.set_style(row, selected_style);
        draw_line(buffer, row, items[i], is_selected ? selected_style : style);
    }
}

// ---- Braille canvas --------------------------------------------------------

namespace {

// Bit of the braille dot at (column 0..1, row 0..3) of a cell.
constexpr std::uint8_t braille_bit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

// Liang-Barsky: clips the segment a-b to the box; false when nothing is left.
bool clip(Point& a, Point& b, std::array<double, 2> xb, std::array<double, 2> yb) {
    // Points on the segment are a + t * (b - a), and t0 to t1 is the part still inside. A negative
    // p means the line enters across that edge and raises t0; a positive one means it leaves and
    // lowers t1. From (0, 0) to (10, 0) with x limits 2 and 6, t runs from 0.2 to 0.6, giving (2,
    // 0) and (6, 0).
    const double dx = b.first - a.first, dy = b.second - a.second;
    double t0 = 0.0, t1 = 1.0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.first - xb[0], xb[1] - a.first, a.second - yb[0], yb[1] - a.second};
    for (int i = 0; i < 4; ++i) {
        // Parallel to this edge: either wholly outside it, or not limited by it. This also avoids
        // a division by zero.
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return false;
            continue;
        }
        double t = q[i] / p[i];
        if (p[i] < 0.0) {
            if (t > t1) return false;
            t0 = std::max(t0, t);
        } else {
            if (t < t0) return false;
            t1 = std::min(t1, t);
        }
    }
    // Both new ends are computed from the old `a`, which the next line overwrites.
    const Point start = a;
    a = {start.first + t0 * dx, start.second + t0 * dy};
    b = {start.first + t1 * dx, start.second + t1 * dy};
    return true;
}

bool finite(Point p) { return std::isfinite(p.first) && std::isfinite(p.second); }

}  // namespace

BrailleCanvas::BrailleCanvas(Rect area, std::array<double, 2> x_bounds, std::array<double, 2> y_bounds)
    : area_(area), xb_(x_bounds), yb_(y_bounds), masks_(area.area(), 0), colors_(area.area()) {}

void BrailleCanvas::set_dot(std::int64_t dx, std::int64_t dy, Color color) {
    if (dx < 0 || dy < 0 || dx >= std::int64_t{dots_wide()} || dy >= std::int64_t{dots_high()}) return;
    // In a canvas 10 cells wide, dot (5, 9) falls in column 2 of row 2, so cell 22, and sets bit
    // 0x10 there.
    std::size_t i = static_cast<std::size_t>(dy / 4) * area_.width + static_cast<std::size_t>(dx / 2);
    // Dots add up within a cell, but the cell has one colour, so the latest dot decides it.
    masks_[i] |= braille_bit[dy % 4][dx % 2];
    colors_[i] = color;
}

void BrailleCanvas::line(Point a, Point b, Color color) {
    // A NaN would slip through the comparisons in clip and reach llround, which has no defined
    // result for it.
    if (area_.empty() || !finite(a) || !finite(b)) return;
    // Written as a negated "greater than" so that NaN bounds are refused too, along with equal
    // ones that would divide by zero below.
    if (!(xb_[1] > xb_[0]) || !(yb_[1] > yb_[0])) return;
    if (!clip(a, b, xb_, yb_)) return;
    // One less than the dot count, so that the upper bound lands on the last dot: 20 dots over 0
    // to 1 give a scale of 19, and 1.0 becomes dot 19.
    const double sx = (dots_wide() - 1) / (xb_[1] - xb_[0]);
    const double sy = (dots_high() - 1) / (yb_[1] - yb_[0]);
    // Data y grows upwards while dot rows grow downwards, so y is measured from the upper bound.
    std::int64_t x0 = std::llround((a.first - xb_[0]) * sx), y0 = std::llround((yb_[1] - a.second) * sy);
    const std::int64_t x1 = std::llround((b.first - xb_[0]) * sx), y1 = std::llround((yb_[1] - b.second) * sy);
    // Integer Bresenham over the dot grid.
    const std::int64_t dx = std::llabs(x1 - x0), dy = -std::llabs(y1 - y0);
    const std::int64_t step_x = x0 < x1 ? 1 : -1, step_y = y0 < y1 ? 1 : -1;
    // `dy` is kept negative, so one error term serves both directions. From (0, 0) to (3, 1) it
    // starts at 2 and the dots are (0, 0), (1, 0), (2, 1) and (3, 1).
    std::int64_t err = dx + dy;
    for (;;) {
        set_dot(x0, y0, color);
        // Tested after the dot is set, so a segment of no length still leaves one dot.
        if (x0 == x1 && y0 == y1) break;
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += step_x;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += step_y;
        }
    }
}

void BrailleCanvas::polyline(std::span<const Point> points, Color color) {
    // A lone point has no neighbour to join, so it is drawn as a line to itself.
    if (points.size() == 1) line(points[0], points[0], color);
    for (std::size_t i = 1; i < points.size(); ++i) line(points[i - 1], points[i], color);
}

void BrailleCanvas::copy_to(Buffer& buffer) const {
    for (std::uint32_t row = 0; row < area_.height; ++row) {
        for (std::uint32_t col = 0; col < area_.width; ++col) {
            const std::size_t i = std::size_t{row} * area_.width + col;
            const std::uint8_t mask = masks_[i];
            if (mask == 0) continue;
            // The UTF-8 bytes of U+2800 + mask: the top two mask bits go into the second byte, the
            // low six into the third. Mask 0x41 gives E2 A1 81, which is U+2841.
            const char glyph[3] = {'\xE2', static_cast<char>(0xA0 | (mask >> 6)),
                                   static_cast<char>(0x80 | (mask & 0x3F))};
            buffer.put_symbol(area_.x + col, area_.y + row, std::string_view(glyph, 3),
                              Style{}.with_fg(colors_[i]));
        }
    }
}

// ---- Chart -----------------------------------------------------------------

namespace {

std::uint32_t widest(const std::array<std::string, 3>& labels) {
    std::size_t w = 0;
    for (const auto& label : labels) w = std::max(w, display_width(label));
    // The cap keeps the sums with this width in chart_plot_area from wrapping.
    return static_cast<std::uint32_t>(std::min<std::size_t>(w, 0xffff));
}

}  // namespace

Rect chart_plot_area(const Chart& chart, Rect area) {
    const std::uint32_t label_width = widest(chart.y.labels);
    // Three rows are one of plot, the axis and the x labels; the 2 is the axis column plus one
    // plot column. A 40 x 10 area at (0, 0) with labels 4 wide gives a plot at x 5, 35 wide and 8
    // high.
    if (area.height < 3 || area.width < label_width + 2) return {area.x, area.y, 0, 0};
    return {static_cast<std::uint16_t>(area.x + label_width + 1), area.y,
            static_cast<std::uint16_t>(area.width - label_width - 1),
            static_cast<std::uint16_t>(area.height - 2)};
}

void Chart::render(Buffer& buffer, Rect area) const {
    const Rect plot = chart_plot_area(*this, area);
    if (plot.empty()) return;
    const std::uint32_t axis_x = plot.left() - 1;
    const std::uint32_t axis_y = plot.bottom();
    const std::uint32_t label_row = axis_y + 1;

    for (std::uint32_t row = plot.top(); row < plot.bottom(); ++row) buffer.put_symbol(axis_x, row, "│", y.style);
    for (std::uint32_t col = plot.left(); col < plot.right(); ++col) buffer.put_symbol(col, axis_y, "─", x.style);
    buffer.put_symbol(axis_x, axis_y, "└", x.style);

    // y labels: middle first so that the ends win when the plot is very low.
    const std::uint32_t label_width = axis_x - area.left();
    const std::uint32_t bottom_row = plot.bottom() - 1;
    buffer.set_string(area.left(), bottom_row - (plot.height - 1u) / 2, y.labels[1], y.style, label_width);
    buffer.set_string(area.left(), bottom_row, y.labels[0], y.style, label_width);
    // Drawn last, so in a plot one row high, where all three labels share the row, the top label
    // lies over the others.
    buffer.set_string(area.left(), plot.top(), y.labels[2], y.style, label_width);

    // x labels: start at the left, end flush right, middle centred under the plot if it has room.
    const auto first_w = static_cast<std::uint32_t>(display_width(x.labels[0]));
    const auto mid_w = static_cast<std::uint32_t>(display_width(x.labels[1]));
    const auto last_w = static_cast<std::uint32_t>(display_width(x.labels[2]));
    const std::uint32_t first_end = area.left() + first_w;
    // Unsigned, so a label wider than the space to its left is held at 0 instead of wrapping.
    const std::uint32_t last_start = area.right() > last_w ? area.right() - last_w : 0;
    const std::uint32_t plot_centre = plot.left() + plot.width / 2u;
    const std::uint32_t mid_start = plot_centre > mid_w / 2 ? plot_centre - mid_w / 2 : 0;
    buffer.set_string(area.left(), label_row, x.labels[0], x.style, area.width);
    // A label wider than the area starts at the area's left edge and is cut on the right.
    buffer.set_string(std::max<std::uint32_t>(last_start, area.left()), label_row, x.labels[2], x.style, area.width);
    // Both comparisons are strict, which leaves at least one free column on either side of the
    // middle label.
    if (mid_start > first_end && mid_start + mid_w < last_start) {
        buffer.set_string(mid_start, label_row, x.labels[1], x.style, mid_w);
    }

    BrailleCanvas canvas(plot, x.bounds, y.bounds);
    // All datasets share one canvas and are drawn in order, which is what lets a later one take
    // over the colour of a shared cell.
    for (const Dataset& dataset : datasets) canvas.polyline(dataset.points, dataset.color);
    canvas.copy_to(buffer);
}

}  // namespace tidelark::tui
