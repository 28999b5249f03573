#include "tui/widgets.hpp"

namespace tidelark::tui {

void Block::render(Buffer&, Rect) const {}
void List::render(Buffer&, Rect) const {}
void Chart::render(Buffer&, Rect) const {}
Rect chart_plot_area(const Chart&, Rect) { return {}; }

BrailleCanvas::BrailleCanvas(Rect area, std::array<double, 2> x_bounds, std::array<double, 2> y_bounds)
    : area_(area), xb_(x_bounds), yb_(y_bounds), masks_(area.area(), 0), colors_(area.area()) {}
void BrailleCanvas::set_dot(std::int64_t, std::int64_t, Color) {}
void BrailleCanvas::line(Point, Point, Color) {}
void BrailleCanvas::polyline(std::span<const Point>, Color) {}
void BrailleCanvas::copy_to(Buffer&) const {}

}  // namespace tidelark::tui
