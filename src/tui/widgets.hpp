#pragma once
// The few widgets the program draws with: a bordered block, a list and a line chart.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/color.hpp"
#include "tui/geometry.hpp"
#include "tui/text.hpp"

namespace tidelark::tui {

// A frame with borders on all four sides and a title on the top border at the left.
struct Block {
    std::string title;
    Style style;  // laid over the whole area: borders, title and the cells inside

    // The area inside the borders.
    static Rect inner(Rect area) { return area.inner(1); }
    void render(Buffer& buffer, Rect area) const;
};

// One row per item from the top. When the selected item would fall below the
// last row, the list scrolls so that it is on the last row; items that do not
// fit are not shown. Each item is drawn over `style`, the selected one over
// `selected_style`, which also covers its whole row.
struct List {
    std::vector<Line> items;
    std::optional<std::size_t> selected;
    Style style;
    Style selected_style;

    void render(Buffer& buffer, Rect area) const;
    // Index of the first item shown in `rows` rows.
    std::size_t first_shown(std::size_t rows) const;
};

using Point = std::pair<double, double>;

// Straight lines joining consecutive points, drawn in braille dots (2 x 4 per cell).
// The points are not owned: they must outlive the render call.
struct Dataset {
    std::span<const Point> points;
    Color color;
};

// An axis from bounds[0] to bounds[1] with three labels: start, middle, end.
struct Axis {
    std::array<double, 2> bounds{0.0, 1.0};
    std::array<std::string, 3> labels;
    Style style;  // axis line and labels
};

// Layout inside the area: y labels in a left column as wide as the widest y label
// (bottom, middle and top label at the plot's bottom, middle and top row), then
// the vertical axis line; the bottom row holds the x labels (start under the left
// column, middle centred under the plot, end at the right edge) below a horizontal
// axis line; the plot takes the rest. Nothing is drawn outside the axis bounds;
// a later dataset covers an earlier one where both put dots in the same cell.
// Areas smaller than 3 rows or too narrow for a one-column plot draw nothing.
struct Chart {
    std::vector<Dataset> datasets;
    Axis x;
    Axis y;

    void render(Buffer& buffer, Rect area) const;
};

// Where Chart::render puts the plot inside `area` (empty if nothing fits).
Rect chart_plot_area(const Chart& chart, Rect area);

// A dense braille dot canvas over a rectangle of cells: one dot mask and one
// colour per cell. Exposed for drawing and for tests.
class BrailleCanvas {
public:
    BrailleCanvas(Rect area, std::array<double, 2> x_bounds, std::array<double, 2> y_bounds);

    // Dot grid size: 2 dots per column, 4 per row.
    std::uint32_t dots_wide() const { return 2u * area_.width; }
    std::uint32_t dots_high() const { return 4u * area_.height; }

    // Sets one dot (dot (0, 0) is the top-left one); outside dots are ignored.
    void set_dot(std::int64_t dx, std::int64_t dy, Color color);
    // The line from a to b in data coordinates, clipped to the bounds.
    void line(Point a, Point b, Color color);
    // Lines joining consecutive points.
    void polyline(std::span<const Point> points, Color color);
    // Copies the dot cells (those with at least one dot) into the buffer as
    // U+2800 + mask in their colour; other cells are left untouched.
    void copy_to(Buffer& buffer) const;

private:
    Rect area_;
    std::array<double, 2> xb_, yb_;
    std::vector<std::uint8_t> masks_;
    std::vector<Color> colors_;
};

}  // namespace tidelark::tui
