// One frame of a 200 x 60 terminal: bytes written and time, against a memcpy of the cells.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/layout.hpp"
#include "tui/terminal.hpp"
#include "tui/text.hpp"
#include "tui/widgets.hpp"

namespace {

using namespace tidelark::tui;

// Times turning the difference between two screen buffers into terminal output, for an unchanged
// frame, a scrolled waterfall and a full redraw. Each diff benchmark sets up a front buffer as the
// frame already shown and a back buffer as the next one, then has append_diff write the change
// into a string cleared on every pass. Front is never brought up to date with back, so each
// iteration repeats the same work. The results go through report, which puts them on one
// throughput basis.
constexpr Rect screen{0, 0, 200, 60};
// Reaches the last screen row, 59; at two history rows per cell its 40 rows show 80 of them.
constexpr Rect waterfall{0, 20, 200, 40};

// Waterfall history rows of random 24-bit colours: row r of the screen shows rows 2r, 2r+1.
std::vector<std::vector<Color>> history(std::size_t rows) {
    // The fixed seed gives each benchmark the same colours, so their byte counts can be compared.
    std::mt19937 rng(1);
    std::vector<std::vector<Color>> h(rows, std::vector<Color>(waterfall.width));
    for (auto& row : h) {
        for (auto& c : row) c = Color::rgb(static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), 90);
    }
    return h;
}

// Reads h from newest to newest + 79 with no bounds check, so h needs at least newest + 80 rows.
void draw_waterfall(Buffer& buffer, const std::vector<std::vector<Color>>& h, std::size_t newest) {
    for (std::uint16_t r = 0; r < waterfall.height; ++r) {
        for (std::uint16_t c = 0; c < waterfall.width; ++c) {
            Cell* cell = buffer.cell(waterfall.x + c, waterfall.y + r);
            // The glyph fills the lower half of the cell with fg and leaves bg above it: with
            // newest 0, r = 3 shows h[6] over h[7].
            cell->set_symbol("▄");
            cell->bg = h[newest + 2u * r][c];
            cell->fg = h[newest + 2u * r + 1][c];
        }
    }
}

// The counter holds one frame's output, while the throughput counts the memory of all the cells,
// whatever was written.
void report(benchmark::State& state, std::size_t bytes) {
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * screen.area() * sizeof(Cell)));
}

void BM_FloorMemcpyCells(benchmark::State& state) {
    Buffer a(screen), b(screen);
    for (auto _ : state) {
        std::memcpy(static_cast<void*>(b.content().data()), a.content().data(), a.content().size_bytes());
        benchmark::DoNotOptimize(b.content().data());
        // Makes the copied cells count as observed, or the compiler could drop the memcpy.
        benchmark::ClobberMemory();
    }
    report(state, 0);
}
BENCHMARK(BM_FloorMemcpyCells);

void BM_UnchangedFrame(benchmark::State& state) {
    auto h = history(82);
    Buffer front(screen), back(screen);
    draw_waterfall(front, h, 0);
    draw_waterfall(back, h, 0);
    std::string out;
    for (auto _ : state) {
        // append_diff adds to the end, so without this the reported size would grow with the
        // iterations.
        out.clear();
        append_diff(front, back, ColorMode::TrueColor, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out.size());
}
BENCHMARK(BM_UnchangedFrame);

void BM_WaterfallScrolledOneRow(benchmark::State& state) {
    // Starting at row 2 the waterfall reads up to 2 + 79 = 81, hence 82 rows.
    auto h = history(82);
    Buffer front(screen), back(screen);
    draw_waterfall(front, h, 2);  // the previous frame
    // Row 5 of back shows h[10] and h[11], which front has in row 4.
    draw_waterfall(back, h, 0);   // two newer half-rows: every cell moved down one row
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_diff(front, back, ColorMode::TrueColor, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out.size());
}
BENCHMARK(BM_WaterfallScrolledOneRow);

void render_screen(Buffer& buffer, const std::vector<Point>& spectrum, const std::vector<std::vector<Color>>& h) {
    auto areas = split_vertical(screen, {Constraint::length(1), Constraint::percentage(40), Constraint::min(5),
                                         Constraint::length(1)});
    buffer.set_style(areas[0], Style{Color::Black, Color::Cyan, true});
    draw_line(buffer, areas[0], {{" tidelark  │  100.000 MHz  │  Gain: Auto  │  BW: 2.40 MHz  │  α:0.30", {}}});
    Chart chart;
    chart.datasets = {{spectrum, Color::Cyan}};
    chart.x = Axis{{98.8, 101.2}, {"98.80", "100.000", "101.20"}, Style{}.with_fg(Color::DarkGray)};
    chart.y = Axis{{-80.0, -20.0}, {"-80", "-50", "-20"}, Style{}.with_fg(Color::DarkGray)};
    chart.render(buffer, areas[1]);
    // Drawn before the bottom line, which would otherwise be covered by the waterfall's last row.
    draw_waterfall(buffer, h, 0);
    buffer.set_style(areas[3], Style{}.with_bg(Color::DarkGray));
    draw_line(buffer, areas[3], {{" ←/→", Style{}.with_fg(Color::Yellow)}, {" 100k  ", {}}, {"[/]", Style{}.with_fg(Color::Yellow)}, {" 1M  ", {}}});
}

void BM_FullRedrawWithChart(benchmark::State& state) {
    auto h = history(82);
    std::vector<Point> spectrum(1024);
    // Keeps the curve inside the chart's axes: x runs from 98.8 to just under 101.2, y from -75 to
    // -45.
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
        spectrum[i] = {98.8 + 2.4 * static_cast<double>(i) / 1024.0, -60.0 + 15.0 * std::sin(static_cast<double>(i) * 0.05)};
    }
    Buffer front(screen), back(screen);
    front.fill(screen, Cell("x", Style{Color::Red, Color::Blue, true}));  // every cell differs
    std::string out;
    for (auto _ : state) {
        // Blanks the previous pass's drawing; this is timed along with the render.
        back.reset();
        render_screen(back, spectrum, h);
        out.clear();
        append_diff(front, back, ColorMode::TrueColor, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out.size());
}
BENCHMARK(BM_FullRedrawWithChart);

// The same full redraw, only the diff (the drawing done once).
void BM_FullRedrawDiffOnly(benchmark::State& state) {
    auto h = history(82);
    std::vector<Point> spectrum(1024);
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
        spectrum[i] = {98.8 + 2.4 * static_cast<double>(i) / 1024.0, -60.0 + 15.0 * std::sin(static_cast<double>(i) * 0.05)};
    }
    Buffer front(screen), back(screen);
    front.fill(screen, Cell("x", Style{Color::Red, Color::Blue, true}));
    // Stays outside the loop, so the gap to BM_FullRedrawWithChart is the cost of reset and
    // drawing.
    render_screen(back, spectrum, h);
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_diff(front, back, ColorMode::TrueColor, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out.size());
}
BENCHMARK(BM_FullRedrawDiffOnly);

}  // namespace

BENCHMARK_MAIN();
