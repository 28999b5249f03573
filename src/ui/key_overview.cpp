/*
 * Keeps the help text in constant tables and draws it as a window over the whole screen.
 * draw_key_overview flattens the groups and the scan lines into one list of rows, measures the
 * widest row, then fills columns from top to bottom and left to right until the rows or the width
 * run out. The measuring has to come first, because both the padding of the keys and the column
 * width depend on it.
 */
#include "ui/key_overview.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tui/text.hpp"
#include "tui/widgets.hpp"

namespace tidelark {
namespace {

using tui::Color;
using tui::Style;

// Short enough that the whole overview fits an 80 x 24 terminal in two columns.
constexpr KeyHelp kMain[] = {
    {"← →", "tune −/+ 100 kHz"},
    {"[ ] { }", "tune −/+ 1 / 10 MHz"},
    {"- + =", "sample rate down / up"},
    {"g G r l", "gain −/+ 3 dB, auto; stage"},
    {"p P c", "peak hold, reset; colours"},
    {"a A", "averaging −/+ 0.05"},
    {"m C", "mode cycle / CW, CWR"},
    {"s S v V", "squelch ±1, volume ±3 dB"},
    {"n N", "bandwidth −/+ 5k (CW 50)"},
    {", . < >", "offset −/+ 10 / 100 kHz"},
    {"0", "offset to the centre"},
    {"o", "AGC off/fast/med/slow"},
    {"x X h H", "notch, auto notch, ±50 Hz"},
    {"t T", "tone squelch −/+ (FM)"},
    {"i I", "blanker / IQ correction"},
    {"R w", "IQ / WAV recording"},
    {"f b", "type MHz / bookmark here"},
    {"B O y", "bookmarks/settings/antenna"},
    {"D", "paced display on/off"},
    {"?", "this overview"},
    {"q Ctrl+C", "quit, settings saved"},
    {"Ctrl+Z", "suspend (fg continues)"},
};

constexpr KeyHelp kScan[] = {
    {"e E", "scan bookmarks / ranges"},
    {"L", "lock out the held channel"},
};

constexpr KeyHelp kBookmarkList[] = {
    {"↑ ↓ k j", "select"},
    {"Enter", "tune to it / change it"},
    {"d", "delete (bookmarks)"},
    {"Esc q", "close"},
};

constexpr KeyHelp kEntries[] = {
    {"0-9 .", "frequency digits"},
    {"Backspace", "remove last character"},
    {"Enter", "tune / add bookmark / set"},
    {"Esc", "cancel"},
};

constexpr KeyHelp kKeyOverview[] = {
    {"Esc ? q", "close"},
};

constexpr KeyHelp kMouse[] = {
    {"click", "band: tune; list: select"},
    {"wheel", "chart/waterfall: ±10 kHz"},
    {"dbl-click", "bookmark row: tune"},
};

// Indexed by KeyHelpPlace, so the order must match the enum: two groups swapped would still
// compile but show the wrong keys, and one left out would leave an empty group at the end.
constexpr std::array<KeyHelpGroup, 6> kGroups{{
    {"Main screen", kMain},
    {"Scan (main screen)", kScan},
    {"Lists (B, O)", kBookmarkList},
    {"Entries (f, b, O)", kEntries},
    {"This overview", kKeyOverview},
    {"Mouse", kMouse},
}};

constexpr Style kWindowStyle{Color::Cyan, Color::Black, false};
constexpr Style kTitleStyle{Color::Yellow, Color::reset(), true};
constexpr Style kKeyStyle{Color::White, Color::reset(), true};
constexpr Style kActionStyle{Color::Gray, Color::reset(), false};
constexpr std::string_view kWindowTitle = "Keys (Esc, ? or q to close)";

// One row of the overlay: a group's title (bold, so no blank line is needed
// between groups), or keys and their action.
struct Row {
    // Both are views into the tables or the caller's scan lines, so a Row must not outlive those
    // strings.
    std::string_view keys;
    std::string_view text;
    bool title = false;
};

// The scan's lines follow its keys.
std::vector<Row> overlay_rows(std::span<const std::string> scan_lines) {
    std::vector<Row> rows;
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
        rows.push_back({{}, kGroups[g].title, true});
        for (const KeyHelp& entry : kGroups[g].entries) rows.push_back({entry.keys, entry.action, false});
        if (g != static_cast<std::size_t>(KeyHelpPlace::Scan)) continue;
        // Empty keys are padded like any others when drawn, so these lines start in the column of
        // the actions.
        for (const std::string& line : scan_lines) rows.push_back({{}, line, false});
    }
    return rows;
}

}  // namespace

std::span<const KeyHelpGroup> key_overview() { return kGroups; }

// No range check: the place must be one of the enum's named values.
const KeyHelpGroup& key_help_group(KeyHelpPlace place) { return kGroups[static_cast<std::size_t>(place)]; }

void draw_key_overview(tui::Rect screen, tui::Buffer& buffer, std::span<const std::string> scan_lines) {
    // Too small a screen leaves the buffer untouched, so whatever was drawn before stays visible.
    if (screen.width < 3 || screen.height < 3) return;
    // The whole screen: on 80 x 24 the two columns need every row of it.
    const tui::Rect window = screen;
    // Blanks what lies underneath, which would otherwise show through wherever no row is drawn.
    buffer.fill(window, tui::Cell{});
    tui::Block{std::string(kWindowTitle), kWindowStyle}.render(buffer, window);
    const tui::Rect inside = tui::Block::inner(window);
    if (inside.empty()) return;

    // The tables give 36 entries and 6 titles, 42 rows; with 22 rows inside the window, two
    // columns hold 44 and leave 2 for scan lines.
    const std::vector<Row> rows = overlay_rows(scan_lines);
    std::size_t key_width = 0;
    std::size_t row_width = 0;
    for (const Row& row : rows) key_width = std::max(key_width, tui::display_width(row.keys));
    for (const Row& row : rows) {
        // The widest key is 9 cells and the widest action 26, so a row takes 1 + 9 + 2 + 26 = 38
        // and a column 40 with its gap. In 78 cells the second column gets the remaining 38, just
        // enough for the row without the gap.
        row_width = std::max(row_width, row.title ? tui::display_width(row.text)
                                                  : 1 + key_width + 2 + tui::display_width(row.text));
    }
    // Columns as wide as the widest row where they fit, else the rows are cut.
    const std::uint32_t column_width =
        static_cast<std::uint32_t>(std::min<std::size_t>(row_width + 2, inside.width));
    std::uint32_t x = inside.x;
    std::uint32_t y = inside.y;
    for (const Row& row : rows) {
        // Wraps only when another row is waiting, so an exactly full column does not open an empty
        // one.
        if (y == inside.bottom()) {
            x += column_width;
            y = inside.y;
        }
        if (x >= inside.right()) return;
        const tui::Rect line_area{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                  static_cast<std::uint16_t>(std::min(column_width, inside.right() - x)), 1};
        if (row.title) {
            tui::draw_line(buffer, line_area, {{std::string(row.text), kTitleStyle}}, kWindowStyle);
        } else {
            std::string keys(row.keys);
            // Padding counts display cells, not bytes, since an arrow takes several bytes of
            // UTF-8. key_width is the maximum over all rows, so the subtraction cannot wrap.
            keys.append(key_width - tui::display_width(row.keys), ' ');
            tui::draw_line(buffer, line_area,
                           {{" " + keys + "  ", kKeyStyle}, {std::string(row.text), kActionStyle}}, kWindowStyle);
        }
        ++y;
    }
}

}  // namespace tidelark
