// Drawings as readable tables: braille lines, the chart's layout, text cutting,
// blocks, lists and the constraint layout.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/layout.hpp"
#include "tui/text.hpp"
#include "tui/widgets.hpp"

namespace tidelark::tui {
namespace {

// Draws into in-memory Buffers and compares the resulting cells with rows of text, so a failed
// check prints as a small picture. rows_of flattens the symbols of a Buffer and colours_of its
// foreground colours, and both are read after the drawing under test has finished. Braille lines
// go to a canvas first and must be copied to the buffer before they can be compared, while charts,
// text, blocks and lists draw on the buffer directly. Where a table of cases draws, each case gets
// a fresh Buffer, so nothing is left over from the one before. The layout tests need no Buffer and
// compare the returned rectangles and sizes.
std::vector<std::string> rows_of(const Buffer& buffer) {
    std::vector<std::string> rows;
    const Rect a = buffer.area();
    for (std::uint32_t y = a.top(); y < a.bottom(); ++y) {
        std::string row;
        // cell() returns null outside the buffer, so the loops must stay within area(). The second
        // cell of a wide character adds no text, which is why "中文x" plus three spaces describes
        // eight columns.
        for (std::uint32_t x = a.left(); x < a.right(); ++x) row += buffer.cell(x, y)->symbol();
        rows.push_back(row);
    }
    return rows;
}

// One letter per cell for the foreground colour: C cyan, R red, Y yellow, . default.
std::vector<std::string> colours_of(const Buffer& buffer) {
    std::vector<std::string> rows;
    const Rect a = buffer.area();
    for (std::uint32_t y = a.top(); y < a.bottom(); ++y) {
        std::string row;
        for (std::uint32_t x = a.left(); x < a.right(); ++x) {
            Color c = buffer.cell(x, y)->fg;
            // Any colour without a letter also becomes a dot, so the dark grey labels and axes of
            // the chart look the same as default cells here.
            row += c == Color::Cyan ? 'C' : c == Color::Red ? 'R' : c == Color::Yellow ? 'Y' : '.';
        }
        rows.push_back(row);
    }
    return rows;
}

using Rows = std::vector<std::string>;

// ---- Braille lines on a 4 x 2 cell canvas: 8 x 8 dots, data 0..7 on both axes ----

struct LineCase {
    const char* name;
    // Points are in data coordinates with y growing upwards, whereas the expected rows run from
    // the top down.
    std::vector<Point> points;
    Rows expected;
};

TEST(TuiBraille, LinesJoinPointsInDots) {
    // Eight dots for data 0..7 put one data unit on one dot. The falling diagonal starts at dot
    // (0, 0) and passes (1, 1), which share the first cell as ⠑, then (2, 2) and (3, 3), which
    // form ⢄ in the next. In the NaN case both segments touch the bad point, so nothing is drawn:
    // its neighbours are not joined across it, nor marked as single dots.
    const std::vector<LineCase> cases{
        {"horizontal at the top", {{0, 7}, {7, 7}}, {"⠉⠉⠉⠉", "    "}},
        {"vertical at the left", {{0, 0}, {0, 7}}, {"⡇   ", "⡇   "}},
        {"falling diagonal", {{0, 7}, {7, 0}}, {"⠑⢄  ", "  ⠑⢄"}},
        {"clipped rising diagonal", {{-7, -7}, {14, 14}}, {"  ⡠⠊", "⡠⠊  "}},
        {"clipped horizontal at the bottom", {{-10, 0}, {20, 0}}, {"    ", "⣀⣀⣀⣀"}},
        {"entirely above the bounds", {{0, 8}, {7, 10}}, {"    ", "    "}},
        {"polyline with a peak", {{0, 0}, {3, 7}, {7, 0}}, {" ⡜⢆ ", "⡜ ⠈⢆"}},
        {"a point that is not a number breaks the line", {{0, 7}, {std::numeric_limits<double>::quiet_NaN(), 3}, {7, 0}}, {"    ", "    "}},
    };
    for (const LineCase& c : cases) {
        Buffer buffer(Rect{0, 0, 4, 2});
        BrailleCanvas canvas(buffer.area(), {0, 7}, {0, 7});
        canvas.polyline(c.points, Color::Cyan);
        canvas.copy_to(buffer);
        EXPECT_EQ(rows_of(buffer), c.expected) << c.name;
    }
}

TEST(TuiBraille, LaterDatasetCoversEarlierInSharedCells) {
    Buffer buffer(Rect{0, 0, 4, 2});
    BrailleCanvas canvas(buffer.area(), {0, 7}, {0, 7});
    canvas.polyline(std::vector<Point>{{0, 7}, {7, 7}}, Color::Cyan);
    // The two lines meet in the top left cell. Their dots merge, ⠉ and ⡇ giving ⡏, but a cell has
    // only one foreground colour and the later line sets it. Swapping the two calls would turn
    // that R into a C.
    canvas.polyline(std::vector<Point>{{0, 0}, {0, 7}}, Color::Red);
    canvas.copy_to(buffer);
    EXPECT_EQ(rows_of(buffer), (Rows{"⡏⠉⠉⠉", "⡇   "}));
    EXPECT_EQ(colours_of(buffer), (Rows{"RCCC", "R..."}));
}

TEST(TuiBraille, NothingIsWrittenOutsideTheCanvas) {
    Buffer buffer(Rect{0, 0, 6, 4});
    // The canvas sits one cell in from each side of the buffer, leaving a blank margin where a
    // stray write would show.
    BrailleCanvas canvas(Rect{1, 1, 4, 2}, {0, 7}, {0, 7});
    canvas.polyline(std::vector<Point>{{-100, -50}, {100, 60}, {-3, 1e9}, {1e9, -1e9}}, Color::Cyan);
    // The canvas is 8 dots wide and 8 high, so only 0 to 7 lie on it. Negative and larger
    // positions must be ignored.
    for (std::int64_t d = -5; d < 20; ++d) canvas.set_dot(d, d, Color::Cyan);
    canvas.copy_to(buffer);
    Rows rows = rows_of(buffer);
    EXPECT_EQ(rows[0], "      ");
    EXPECT_EQ(rows[3], "      ");
    for (int y = 1; y <= 2; ++y) {
        // substr counts bytes while a braille symbol takes three. This still works because the
        // outer cells should hold one-byte spaces, and a piece of a braille symbol would not
        // compare equal to one.
        EXPECT_EQ(rows[y].substr(0, 1), " ");
        EXPECT_EQ(rows[y].substr(rows[y].size() - 1), " ");
    }
}

// ---- Chart layout ----

TEST(TuiChart, LabelsAxesAndPlot) {
    Buffer buffer(Rect{0, 0, 30, 6});
    const std::vector<Point> flat{{99.0, -50.0}, {101.0, -50.0}};
    const std::vector<Point> marker{{100.0, -80.0}, {100.0, -20.0}};
    // This vertical line lies at x = 102, past the axis bound of 101. It must vanish rather than
    // be pulled to the right edge.
    const std::vector<Point> outside{{102.0, -80.0}, {102.0, -20.0}};
    Chart chart;
    chart.datasets = {{flat, Color::Cyan}, {marker, Color::Yellow}, {outside, Color::Red}};
    chart.x = Axis{{99.0, 101.0}, {"99.00", "100.000", "101.00"}, Style{}.with_fg(Color::DarkGray)};
    chart.y = Axis{{-80.0, -20.0}, {"-80", "-50", "-20"}, Style{}.with_fg(Color::DarkGray)};
    chart.render(buffer, buffer.area());
    // The widest y label takes 3 columns and the axis 1, leaving 26 of 30 for the plot. The axis
    // and the x labels take a row each, leaving 4 of 6. Across 52 dots, x = 100 falls at 25.5 and
    // lands on dot 26, the left half of plot cell 13.
    EXPECT_EQ(rows_of(buffer), (Rows{
                                   "-20│             ⡇            ",
                                   "   │             ⡇            ",
                                   "-50│⠉⠉⠉⠉⠉⠉⠉⠉⠉⠉⠉⠉⠉⡏⠉⠉⠉⠉⠉⠉⠉⠉⠉⠉⠉⠉",
                                   "-80│             ⡇            ",
                                   "   └──────────────────────────",
                                   "99.00         100.000   101.00",
                               }));
    // The yellow marker comes after the cyan line in datasets, so it colours the cell where they
    // cross.
    EXPECT_EQ(colours_of(buffer)[2], "....CCCCCCCCCCCCCYCCCCCCCCCCCC");
    EXPECT_EQ(buffer.cell(3, 4)->fg, Color::DarkGray);
    EXPECT_EQ(buffer.cell(0, 5)->fg, Color::DarkGray);
    EXPECT_EQ(chart_plot_area(chart, buffer.area()), (Rect{4, 0, 26, 4}));
}

TEST(TuiChart, TooSmallAreasDrawNothing) {
    Chart chart;
    // These labels are 3 columns wide and the axis needs a fourth, so the area 4 columns wide has
    // no room for a plot.
    chart.y.labels = {"-80", "-50", "-20"};
    for (Rect area : {Rect{0, 0, 30, 2}, Rect{0, 0, 4, 6}}) {
        Buffer buffer(Rect{0, 0, 30, 6});
        chart.render(buffer, area);
        // The whole buffer is compared, not just the area, so a write outside the small area fails
        // too.
        EXPECT_EQ(rows_of(buffer), rows_of(Buffer(Rect{0, 0, 30, 6})));
    }
}

// ---- Text ----

TEST(TuiText, LinesAreCutAtTheRightEdgeAndNeverWrap) {
    struct Case {
        const char* name;
        Line line;
        // Width limits the area passed to draw_line, not the buffer, so columns beyond it must
        // stay blank.
        std::uint16_t width;
        std::string expected;  // the row of a 8-cell buffer
    };
    // For "a中" in two columns, one column is left where two are needed. The wide character is
    // dropped, and the "b" of the next span must not slip into the gap. In the escape case only
    // the ESC byte is replaced, and "[31m" stays as ordinary text.
    const std::vector<Case> cases{
        {"cut", {{"hello world", {}}}, 5, "hello   "},
        {"spans continue", {{"ab", {}}, {"cd", {}}}, 8, "abcd    "},
        {"wide characters take two cells", {{"中文x", {}}}, 8, "中文x   "},
        {"a wide character is not drawn half", {{"ab中", {}}}, 3, "ab      "},
        {"nothing after a cut wide character", {{"a中", {}}, {"b", {}}}, 2, "a       "},
        {"escape sequence", {{"a\x1b[31mb", {}}}, 8, "a\uFFFD[31mb "},
        {"bell, C1 and invalid bytes", {{"\x07\xc2\x9b\xff!", {}}}, 8, "\uFFFD\uFFFD\uFFFD!    "},
        {"combining mark joins its letter", {{"e\u0301x", {}}}, 8, "e\u0301x      "},
        {"bidi override", {{"a\u202Eb", {}}}, 8, "a\uFFFDb     "},
    };
    for (const Case& c : cases) {
        Buffer buffer(Rect{0, 0, 8, 1});
        draw_line(buffer, Rect{0, 0, c.width, 1}, c.line);
        EXPECT_EQ(rows_of(buffer)[0], c.expected) << c.name;
    }
}

TEST(TuiText, SpanStylesAreLaidOverTheBase) {
    Buffer buffer(Rect{0, 0, 6, 1});
    buffer.set_style(buffer.area(), Style{Color::reset(), Color::DarkGray, false});
    const Style base{Color::reset(), Color::DarkGray, false};
    // A span overrides only what its style sets: "k" changes the foreground and keeps the grey
    // background, and "l" takes the base unchanged.
    draw_line(buffer, buffer.area(), {{"k", Style{}.with_fg(Color::Yellow)}, {"l", {}}, {"b", Style{}.with_bold()}}, base);
    EXPECT_EQ(buffer.cell(0, 0)->style(), (Style{Color::Yellow, Color::DarkGray, false}));
    EXPECT_EQ(buffer.cell(1, 0)->style(), (Style{Color::reset(), Color::DarkGray, false}));
    EXPECT_EQ(buffer.cell(2, 0)->style(), (Style{Color::reset(), Color::DarkGray, true}));
    // Column 5 lies past the three drawn letters and must still have the background given by
    // set_style.
    EXPECT_EQ(buffer.cell(5, 0)->bg, Color::DarkGray);
}

TEST(TuiText, DisplayWidths) {
    EXPECT_EQ(display_width(U'a'), 1);
    EXPECT_EQ(display_width(U'é'), 1);
    EXPECT_EQ(display_width(U'│'), 1);
    EXPECT_EQ(display_width(U'中'), 2);
    EXPECT_EQ(display_width(U'한'), 2);
    EXPECT_EQ(display_width(char32_t{0x1F600}), 2);
    EXPECT_EQ(display_width(char32_t{0x0301}), 0);
    // Columns are counted, not bytes: 1 for α, 1 for the colon, 4 for the number, 1 for the space
    // and 2 for 中 make 9, although the string is 11 bytes long.
    EXPECT_EQ(display_width(std::string_view("α:0.30 中")), 9u);
    // Line breaks count as control characters here, so CR and LF are each replaced just like ESC.
    EXPECT_EQ(sanitize("ok\r\n\x1b"), "ok\uFFFD\uFFFD\uFFFD");
}

TEST(TuiText, TailFittingKeepsWholeCharactersFromTheEnd) {
    struct Case {
        const char* text;
        // This is an upper limit, not a width to fill: "ab中文" in 3 columns gives "文", which takes
        // only 2.
        std::size_t columns;
        const char* tail;
    };
    const Case cases[] = {
        {"abcdef", 10, "abcdef"},
        {"abcdef", 3, "def"},
        {"abcdef", 0, ""},
        {"ab中文", 3, "文"},     // the wide one before it would need a fourth column
        {"ab中文", 4, "中文"},
        {"xe\u0301y", 2, "e\u0301y"},   // the mark comes with its letter
        {"e\u0301", 0, ""},              // never a mark without its letter
        {"ab\x1b[2J", 3, "[2J"},         // sanitized first, so widths are what is drawn
        {"ab\x1b[2J", 4, "\uFFFD[2J"},
        {"", 5, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tail_fitting(c.text, c.columns), c.tail) << c.text << " in " << c.columns;
}

TEST(TuiBuffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
    Buffer buffer(Rect{0, 0, 6, 1});
    buffer.set_string(0, 0, "中文", {});
    // Column 1 is the right half of 中, so column 0 must become a space. The next call hits the
    // left half of 文 in column 2, which blanks column 3.
    buffer.set_string(1, 0, "x", {});
    buffer.set_string(2, 0, "y", {});
    EXPECT_EQ(rows_of(buffer)[0], " xy   ");
    EXPECT_EQ(buffer.cell(99, 0), nullptr);
    // The return value is the column after the last character drawn: 中 fills columns 4 and 5, so
    // it is 6.
    EXPECT_EQ(buffer.set_string(4, 0, "中文", {}), 6u);
    EXPECT_EQ(rows_of(buffer)[0], " xy 中");  // the second one did not fit
}

// ---- Block and list ----

TEST(TuiWidgets, BlockWithTitleAndListWithSelection) {
    Buffer buffer(Rect{0, 0, 14, 5});
    const Style window{Color::Cyan, Color::Black, false};
    // The block has to be drawn before the list. The list style sets only a foreground, so the
    // black background under its text comes from the block.
    Block{" Marks [x] ", window}.render(buffer, buffer.area());
    Rect inner = Block::inner(buffer.area());
    List list;
    // The inner area has 3 rows, so the fourth item must be left out rather than drawn over the
    // border.
    list.items = {{{"  one", {}}}, {{"  two", {}}}, {{"  three", {}}}, {{"  four", {}}}};
    list.selected = 1;
    list.style = Style{}.with_fg(Color::White);
    list.selected_style = Style{Color::Black, Color::Cyan, true};
    list.render(buffer, inner);
    EXPECT_EQ(rows_of(buffer), (Rows{
                                   "┌ Marks [x] ─┐",
                                   "│  one       │",
                                   "│  two       │",
                                   "│  three     │",
                                   "└────────────┘",
                               }));
    EXPECT_EQ(buffer.cell(0, 0)->style(), window);
    EXPECT_EQ(buffer.cell(3, 1)->style(), (Style{Color::White, Color::Black, false}));
    // The list style covers only the text of an unselected item, so column 10 keeps the window
    // style. The selected style, checked next, fills the row to its end.
    EXPECT_EQ(buffer.cell(10, 1)->style(), window);
    EXPECT_EQ(buffer.cell(10, 2)->style(), (Style{Color::Black, Color::Cyan, true}));
}

// A selection below the last row scrolls the list so that it is the last row
// shown; above that nothing moves.
TEST(TuiWidgets, ListScrollsToKeepTheSelectionShown) {
    List list;
    list.items = {{{"0", {}}}, {{"1", {}}}, {{"2", {}}}, {{"3", {}}}, {{"4", {}}}, {{"5", {}}}};
    list.selected_style = Style{Color::Black, Color::Cyan, true};
    struct Case {
        std::optional<std::size_t> selected;
        Rows shown;
        std::optional<std::uint32_t> highlighted_row;
    };
    // With 3 rows, selecting item 3 makes item 1 the first shown (3 - 3 + 1). Selecting 9 stops at
    // item 3, the last start that still fills the rows (6 - 3).
    const Case cases[] = {
        {std::nullopt, {"0", "1", "2"}, std::nullopt},
        {0, {"0", "1", "2"}, 0},
        {2, {"0", "1", "2"}, 2},
        {3, {"1", "2", "3"}, 2},
        {5, {"3", "4", "5"}, 2},
        {9, {"3", "4", "5"}, std::nullopt},  // beyond the list: its end, nothing highlighted
    };
    for (const Case& c : cases) {
        Buffer buffer(Rect{0, 0, 1, 3});
        list.selected = c.selected;
        list.render(buffer, buffer.area());
        EXPECT_EQ(rows_of(buffer), c.shown) << c.selected.value_or(99);
        for (std::uint32_t y = 0; y < 3; ++y) {
            // An empty optional equals no row number, so the nullopt cases require that no row is
            // highlighted.
            EXPECT_EQ(buffer.cell(0, y)->bg == Color::Cyan, c.highlighted_row == y) << c.selected.value_or(99);
        }
    }
    Buffer none(Rect{0, 0, 1, 0});
    list.selected = 4;
    list.render(none, none.area());  // no rows: nothing drawn, nothing divided by zero
    EXPECT_EQ(list.first_shown(0), 0u);
}

// ---- Layout ----

TEST(TuiLayout, ScreenSplitOnSeveralHeights) {
    const Constraint screen[] = {Constraint::length(1), Constraint::percentage(40), Constraint::min(5),
                                 Constraint::length(1)};
    struct Case {
        std::uint16_t height;
        std::vector<std::uint16_t> sizes;
    };
    // The percentage is taken from the full height, not from what the fixed lengths leave: 40 % of
    // 50 is 20, and the minimum grows to the remaining 28. At height 10 the full 4 rows would
    // leave only 4 for a minimum of 5, so the percentage drops to 3.
    const std::vector<Case> cases{
        {50, {1, 20, 28, 1}},
        {25, {1, 10, 13, 1}},  // 40 % of 25 is a whole 10
        {24, {1, 9, 13, 1}},   // 9.6 rows: floor
        {13, {1, 5, 6, 1}},    // 5.2
        {10, {1, 3, 5, 1}},    // short: the percentage gives way first
        {7, {1, 0, 5, 1}},
        {4, {1, 0, 2, 1}},     // then the minimum
        {1, {1, 0, 0, 0}},     // then the lengths, last first
        {0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        auto rects = split_vertical(Rect{0, 0, 80, c.height}, screen);
        // An assertion rather than an expectation, because the loop below indexes four rectangles.
        ASSERT_EQ(rects.size(), 4u);
        std::uint16_t y = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rects[i], (Rect{0, y, 80, c.sizes[i]})) << "height " << c.height << " area " << i;
            // The running sum gives each expected top edge, so a gap or an overlap between areas
            // fails as well as a wrong size.
            y = static_cast<std::uint16_t>(y + c.sizes[i]);
        }
    }
}

TEST(TuiLayout, CentredPopup) {
    // Splits the height first and then the width of the middle band, keeping the middle part each
    // time.
    auto centred = [](Rect full) {
        Rect middle = split_vertical(full, {Constraint::percentage(22), Constraint::percentage(55),
                                            Constraint::percentage(22)})[1];
        return split_horizontal(middle, {Constraint::percentage(22), Constraint::percentage(55),
                                         Constraint::percentage(22)})[1];
    };
    // Each share is rounded down: 22 % of 24 rows is 5.28, so y is 5, and 55 % is 13.2, so the
    // height is 13. With 4 rows the top margin is 0.88 and rounds to nothing, putting the popup on
    // row 0.
    EXPECT_EQ(centred(Rect{0, 0, 80, 24}), (Rect{17, 5, 44, 13}));
    EXPECT_EQ(centred(Rect{0, 0, 200, 60}), (Rect{44, 13, 110, 33}));
    EXPECT_EQ(centred(Rect{0, 0, 10, 4}), (Rect{2, 0, 5, 2}));
}

TEST(TuiLayout, MinimumsShareTheRest) {
    // The spare space is shared out on top of the minimums, not used to even them out: 1 + 4 and 2
    // + 3 both happen to make 5. The odd one goes to the earlier minimum, so the sizes still add
    // up to 12.
    EXPECT_EQ(split_sizes(12, std::vector<Constraint>{Constraint::min(1), Constraint::length(2), Constraint::min(2)}),
              (std::vector<std::uint16_t>{5, 2, 5}));  // 7 spare: 4 to the first, 3 to the second
}

}  // namespace
}  // namespace tidelark::tui
