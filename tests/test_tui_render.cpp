// The renderer through a tiny terminal emulator: whatever bytes the diff writes,
// the screen must end up exactly as a full redraw leaves it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/terminal.hpp"
#include "tui/text.hpp"

namespace tidelark::tui {
namespace {

// One column of the emulated screen. A wide character takes two: the left one holds the symbol and
// the right one an empty string, with the same colours in both.
struct ScreenCell {
    std::string symbol = " ";
    Color fg, bg;
    bool bold = false;
    bool operator==(const ScreenCell&) const = default;
};

// Understands what the renderer may send: cursor moves, SGR colours and bold,
// clear, cursor visibility, scroll margins with inserted and deleted lines,
// and UTF-8 text with autowrap at the right edge.
class FakeTerminal {
public:
    FakeTerminal(int width, int height) : width_(width), height_(height), cells_(width * height) {}

    // Both branches move pos forward, decode_utf8 by the bytes of the character it read. A raw
    // control character fails the test and ends the feed there, so the rest of the bytes are not
    // shown.
    void feed(std::string_view bytes) {
        for (std::size_t pos = 0; pos < bytes.size();) {
            if (bytes[pos] == '\x1b') {
                pos = escape(bytes, pos);
                continue;
            }
            char32_t cp = decode_utf8(bytes, pos);
            ASSERT_FALSE(is_control(cp)) << "raw control character " << static_cast<unsigned>(cp);
            std::string sym;
            append_utf8(sym, cp);
            put(sym, display_width(cp));
        }
    }

    const ScreenCell& at(int x, int y) const { return cells_[y * width_ + x]; }
    // Just the cells are compared. Cursor, pen and margins may differ between an incremental
    // update and a full redraw that look the same; margins_reset() checks the margins separately.
    bool operator==(const FakeTerminal& o) const { return cells_ == o.cells_; }
    std::string row(int y) const {
        std::string s;
        for (int x = 0; x < width_; ++x) s += at(x, y).symbol;
        return s;
    }
    bool cursor_visible() const { return cursor_visible_; }
    bool margins_reset() const { return top_ == 0 && bottom_ == height_ - 1; }

private:
    // Reads one control sequence starting at pos, applies it and returns the position after its
    // final byte. Parameters are gathered digit by digit and a semicolon opens the next one, so
    // "2;4r" gives {2, 4}; a missing parameter reads as 0.
    std::size_t escape(std::string_view b, std::size_t pos) {
        EXPECT_LT(pos + 1, b.size());
        EXPECT_EQ(b[pos + 1], '[');
        pos += 2;
        bool private_mode = pos < b.size() && b[pos] == '?';
        if (private_mode) ++pos;
        std::vector<int> params{0};
        for (; pos < b.size(); ++pos) {
            char c = b[pos];
            if (c >= '0' && c <= '9') {
                params.back() = params.back() * 10 + (c - '0');
            } else if (c == ';') {
                params.push_back(0);
            } else {
                break;
            }
        }
        char final = b[pos++];
        if (private_mode) {
            // Mode 25 is the cursor's visibility, h for shown and l for hidden. Other private
            // modes are accepted and have no effect here.
            if (params[0] == 25) cursor_visible_ = final == 'h';
        } else if (final == 'H') {
            // Positions are 1-based on the wire: "3;5H" puts the cursor at x 4, y 2.
            y_ = (params.size() > 0 ? params[0] : 1) - 1;
            x_ = (params.size() > 1 ? params[1] : 1) - 1;
            pending_wrap_ = false;
        } else if (final == 'm') {
            sgr(params);
        } else if (final == 'J') {
            // Just the whole-screen clear is expected. It takes the pen's background and leaves
            // the cursor where it was.
            EXPECT_EQ(params[0], 2);
            for (auto& c : cells_) c = ScreenCell{" ", Color::reset(), pen_.bg, false};
        } else if (final == 'r') {
            // A missing or zero parameter means the screen's edge, so a bare "r" restores the full
            // height. On five rows "2;4r" gives top_ 1 and bottom_ 3. A band of less than two
            // rows, or one reaching below the screen, leaves the margins as they were.
            const int top = params[0] == 0 ? 1 : params[0];
            const int bottom = params.size() < 2 || params[1] == 0 ? height_ : params[1];
            if (top < bottom && bottom <= height_) {
                top_ = top - 1;
                bottom_ = bottom - 1;
            }
            x_ = y_ = 0;  // DECSTBM homes the cursor
            pending_wrap_ = false;
        } else if (final == 'L' || final == 'M') {
            // Inserting counts up and deleting counts down, so one routine does both; a missing
            // count means one line.
            move_lines(final == 'L' ? std::max(params[0], 1) : -std::max(params[0], 1));
        } else {
            ADD_FAILURE() << "unexpected escape final " << final;
        }
        return pos;
    }

    // Applies the parameters from left to right, since one sequence may set several things:
    // "1;31;44" is bold, red on blue. The codes 90 to 97 and 100 to 107 are the bright colours,
    // numbers 8 to 15 of NamedColor. A code the renderer isn't expected to send fails the test.
    void sgr(const std::vector<int>& p) {
        for (std::size_t i = 0; i < p.size(); ++i) {
            int v = p[i];
            if (v == 0) pen_ = ScreenCell{};
            else if (v == 1) pen_.bold = true;
            else if (v == 22) pen_.bold = false;
            else if (v >= 30 && v <= 37) pen_.fg = Color::named(static_cast<NamedColor>(v - 30));
            else if (v >= 90 && v <= 97) pen_.fg = Color::named(static_cast<NamedColor>(v - 90 + 8));
            else if (v >= 40 && v <= 47) pen_.bg = Color::named(static_cast<NamedColor>(v - 40));
            else if (v >= 100 && v <= 107) pen_.bg = Color::named(static_cast<NamedColor>(v - 100 + 8));
            else if (v == 39) pen_.fg = Color::reset();
            else if (v == 49) pen_.bg = Color::reset();
            else if ((v == 38 || v == 48) && i + 4 < p.size() && p[i + 1] == 2) {
                Color c = Color::rgb(static_cast<std::uint8_t>(p[i + 2]), static_cast<std::uint8_t>(p[i + 3]),
                                     static_cast<std::uint8_t>(p[i + 4]));
                (v == 38 ? pen_.fg : pen_.bg) = c;
                // Skips the 2 and the three colour parts; the loop's own step passes the 38 or 48.
                // In "38;2;255;0;0;48;2;0;0;255" the next code looked at is therefore 48.
                i += 4;
            } else ADD_FAILURE() << "unexpected SGR " << v;
        }
    }

    // Writes a glyph of w columns at the cursor in the pen's style and moves on. It must leave
    // what a real terminal leaves, even over halves of wide characters and at the right edge,
    // since the tests trust its cells.
    void put(const std::string& sym, int w) {
        if (w == 0) {
            // A combining mark takes no column. It joins the glyph written last, whose place is
            // remembered because x_ has already moved past it.
            at_mut(last_x_, last_y_).symbol += sym;
            return;
        }
        // Wraps for two reasons: the last glyph filled the row, or a wide one doesn't fit in the
        // one column left. On the bottom row y_ stays put, as this screen doesn't scroll by
        // itself.
        if (pending_wrap_ || x_ + w > width_) {
            x_ = 0;
            y_ = std::min(y_ + 1, height_ - 1);
            pending_wrap_ = false;
        }
        // Overwriting half of a wide character erases its other half, as xterm does.
        auto erase_wide_at = [&](int x) {
            // An empty symbol is a right half, so the cell to its left is blanked; a wide symbol
            // is a left half, so the cell to its right is. The surviving cell keeps its colours
            // and loses just its symbol.
            ScreenCell& c = at_mut(x, y_);
            if (c.symbol.empty() && x > 0) at_mut(x - 1, y_).symbol = " ";
            if (!c.symbol.empty() && display_width(c.symbol) == 2 && x + 1 < width_) at_mut(x + 1, y_).symbol = " ";
        };
        // A wide glyph may cut into two others, one on each side, so each column it will cover is
        // checked before anything is written.
        for (int i = 0; i < w; ++i) erase_wide_at(x_ + i);
        ScreenCell cell = pen_;
        cell.symbol = sym;
        at_mut(x_, y_) = cell;
        last_x_ = x_;
        last_y_ = y_;
        if (w == 2) {
            // The right half: same colours, no symbol.
            cell.symbol.clear();
            at_mut(x_ + 1, y_) = cell;
        }
        x_ += w;
        // A full row doesn't wrap at once. The cursor stays on the last column with the wrap
        // pending, and a cursor move before the next glyph cancels it. Wrapping here instead would
        // put the cursor one row too low.
        if (x_ >= width_) {
            x_ = width_ - 1;
            pending_wrap_ = true;
        }
    }

    ScreenCell& at_mut(int x, int y) { return cells_[y * width_ + x]; }

    // Insert (count > 0) or delete (count < 0) lines at the cursor's row, within
    // the margins; lines that come in are blank in the pen's background.
    void move_lines(int count) {
        // Terminals ignore both commands when the cursor is outside the margins.
        if (y_ < top_ || y_ > bottom_) return;
        const ScreenCell blank{" ", Color::reset(), pen_.bg, false};
        // A copy, because the loop writes over rows that it still has to read from.
        std::vector<ScreenCell> band(cells_.begin() + y_ * width_, cells_.begin() + (bottom_ + 1) * width_);
        const int lines = bottom_ - y_ + 1;
        for (int line = 0; line < lines; ++line) {
            const int from = line - count;
            for (int x = 0; x < width_; ++x) {
                at_mut(x, y_ + line) = (from >= 0 && from < lines) ? band[from * width_ + x] : blank;
            }
        }
        // Inserting or deleting lines also takes the cursor to the first column, so text written
        // next must not count on the old one.
        x_ = 0;
        pending_wrap_ = false;
    }

    // Declared ahead of bottom_, whose initialiser reads height_; members are initialised in the
    // order of declaration.
    int width_, height_;
    int top_ = 0, bottom_ = height_ - 1;
    std::vector<ScreenCell> cells_;
    int x_ = 0, y_ = 0;
    int last_x_ = 0, last_y_ = 0;  // where the last glyph went: combining marks join it
    bool pending_wrap_ = false;
    bool cursor_visible_ = true;
    ScreenCell pen_;
};

// Gives the reference the other tests compare with: an empty Buffer as the old frame, and a new
// emulator that starts out blank.
FakeTerminal full_redraw(const Buffer& buffer) {
    FakeTerminal screen(buffer.area().width, buffer.area().height);
    screen.feed(diff_bytes(Buffer{}, buffer, ColorMode::TrueColor));
    return screen;
}

// Few colours, so neighbouring cells often share a style and the diff gets to reuse the one
// already set. Terminal default, named and RGB colours are all present.
const std::vector<Color> palette{Color::reset(),   Color::Red,    Color::DarkGray, Color::White,
                                 Color::rgb(1, 2, 3), Color::rgb(200, 100, 0)};
// Covers a blank, plain ASCII, narrow characters of two and three bytes, a wide character, and a
// letter with a combining mark.
const std::vector<std::string> glyphs{" ", "a", "b", "é", "中", "▄", "⠿", "e\u0301"};

Style random_style(std::mt19937& rng) {
    std::uniform_int_distribution<std::size_t> pick(0, palette.size() - 1);
    // The parts of a braced list are evaluated from left to right, so the draws from rng keep a
    // fixed order.
    return Style{palette[pick(rng)], palette[pick(rng)], (rng() & 1) != 0};
}

// Random edits, mostly through the wide-character-safe path, some raw.
void scribble(Buffer& buffer, std::mt19937& rng, int edits) {
    const Rect a = buffer.area();
    std::uniform_int_distribution<int> px(0, a.width - 1), py(0, a.height - 1);
    std::uniform_int_distribution<std::size_t> pg(0, glyphs.size() - 1);
    for (int i = 0; i < edits; ++i) {
        int x = px(rng), y = py(rng);
        switch (rng() % 5) {
            case 0: {
                // The raw path: it replaces one cell and leaves its neighbours alone, so a wide
                // glyph may lack its right half or leave an old half behind. The diff has to cope
                // with such buffers too.
                Cell* c = buffer.cell(x, y);
                *c = Cell(glyphs[pg(rng)]);
                c->fg = palette[rng() % palette.size()];
                break;
            }
            case 1: buffer.set_string(x, y, glyphs[pg(rng)] + glyphs[pg(rng)], random_style(rng)); break;
            // x and y may be the last column and row, so this rectangle can reach past the buffer,
            // and so can the strings and the fill.
            case 2: buffer.set_style(Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), 3, 2}, random_style(rng)); break;
            case 3: buffer.fill(Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), 2, 1}, Cell{}); break;
            default: buffer.put_symbol(x, y, glyphs[pg(rng)], random_style(rng)); break;
        }
    }
}

// An RGB colour shows just its red part, which is 1 for one of the two in palette and 200 for the
// other.
std::string attributes(const ScreenCell& c) {
    auto color = [](Color k) {
        return std::to_string(int(k.kind)) + "/" + std::to_string(int(k.name)) + "/" + std::to_string(k.r);
    };
    return "fg " + color(c.fg) + " bg " + color(c.bg) + (c.bold ? " bold" : "");
}

// Draws both screens side by side, then names the first cell that differs with its attributes,
// because a difference in colour or bold can't be seen in the rows.
std::string describe(const FakeTerminal& a, const FakeTerminal& b, Rect area) {
    std::string out;
    for (int y = 0; y < area.height; ++y) out += "|" + a.row(y) + "|  |" + b.row(y) + "|\n";
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            if (!(a.at(x, y) == b.at(x, y))) {
                out += "first difference at " + std::to_string(x) + "," + std::to_string(y) + ": '" +
                       a.at(x, y).symbol + "' vs '" + b.at(x, y).symbol + "'; " + attributes(a.at(x, y)) +
                       " vs " + attributes(b.at(x, y)) + "\n";
                return out;
            }
        }
    }
    return out;
}

TEST(TuiRender, IncrementalUpdateLeavesTheScreenAFullRedrawLeaves) {
    // A fixed seed repeats the same rounds on each run of one build, so the round number in a
    // failure can be looked up again.
    std::mt19937 rng(20240611);
    // An odd width, so a row of wide characters can't fill it evenly and the last column gets its
    // share of awkward cases.
    const Rect area{0, 0, 17, 6};
    for (int round = 0; round < 400; ++round) {
        Buffer before(area), after(area);
        scribble(before, rng, 30);
        // Starting from a copy keeps the frames equal except for the 0 to 11 edits that follow;
        // with 0 the update has nothing to change.
        after = before;
        scribble(after, rng, static_cast<int>(rng() % 12));
        // The incremental screen starts from the old frame, as a real terminal would, and gets the
        // diff on top.
        FakeTerminal incremental = full_redraw(before);
        incremental.feed(diff_bytes(before, after, ColorMode::TrueColor));
        FakeTerminal fresh = full_redraw(after);
        ASSERT_EQ(incremental, fresh) << "round " << round << "\n" << describe(incremental, fresh, area) << testing::PrintToString(diff_bytes(before, after, ColorMode::TrueColor));
    }
}

// A picture from text rows: each letter a cell in a colour of its own (so a
// row costs real bytes to write), '.' a blank cell, '#' a wide character.
Buffer picture(const std::vector<std::string>& rows) {
    // The first row sets the width for the whole picture, so there must be at least one row, and
    // the others should be no longer than it.
    const auto width = static_cast<std::uint16_t>(rows.at(0).size());
    Buffer buffer(Rect{0, 0, width, static_cast<std::uint16_t>(rows.size())});
    for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t x = 0; x < rows[y].size(); ++x) {
            const char c = rows[y][x];
            if (c == '.') continue;
            // The cast keeps the low 8 bits: 'a' is 97, 97 * 37 = 3589, and that leaves 5. As 37
            // is odd, two different letters never end up with the same shade.
            const auto shade = static_cast<std::uint8_t>(c * 37);
            const Style style{Color::rgb(shade, 255 - shade, 9), Color::rgb(9, shade, 200), c % 2 == 0};
            if (c == '#') {
                buffer.put_symbol(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), "中", style);
                // The wide character takes the next column too, so whatever the text has there is
                // not drawn: "x#y#z." shows x and two wide characters, but neither y nor z.
                ++x;
            } else {
                buffer.put_symbol(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), std::string(1, c), style);
            }
        }
    }
    return buffer;
}

TEST(TuiLineMove, FindsTheBandThatMovedAndOnlyWhenItSavesBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> before, after;
        // First and last row of the band, 0-based and both included, then the distance, positive
        // for down. In the first case "abcdef" goes from row 1 to row 2 and "yzABCD" is pushed out
        // at row 5, so the move is {1, 5, 1}. A default LineMove means that nothing is moved.
        LineMove expected;
    };
    // Each row uses letters of its own, so a row found elsewhere in the new frame can have come
    // from one place only.
    const std::vector<std::string> band{"HHHHHH", "abcdef", "ghijkl", "mnopqr", "stuvwx", "yzABCD", "FFFFFF"};
    const Case cases[] = {
        {"down one inside fixed lines", band,
         {"HHHHHH", "EFGHIJ", "abcdef", "ghijkl", "mnopqr", "stuvwx", "FFFFFF"}, {1, 5, 1}},
        {"down two", band, {"HHHHHH", "EFGHIJ", "KLMNOP", "abcdef", "ghijkl", "mnopqr", "FFFFFF"}, {1, 5, 2}},
        {"up one", band, {"HHHHHH", "ghijkl", "mnopqr", "stuvwx", "yzABCD", "EFGHIJ", "FFFFFF"}, {1, 5, -1}},
        {"up three", band, {"HHHHHH", "stuvwx", "yzABCD", "EFGHIJ", "KLMNOP", "QRSTUV", "FFFFFF"}, {1, 5, -3}},
        {"the whole screen", band, {"EFGHIJ", "HHHHHH", "abcdef", "ghijkl", "mnopqr", "stuvwx", "yzABCD"}, {0, 6, 1}},
        {"moved and changed around it", band,
         {"HHHxHH", "EFGHIJ", "abcdef", "ghijkl", "mnopqr", "stuvwx", "FFyFFF"}, {1, 5, 1}},
        {"wide characters move whole", {"HHHHHH", "a#.b#.", "c#d#..", "ee#ee.", "FFFFFF", "......", "......"},
         {"HHHHHH", "x#y#z.", "a#.b#.", "c#d#..", "ee#ee.", "......", "......"}, {1, 4, 1}},
        {"nothing moved", band, {"HHHHHH", "abcdeX", "ghijkl", "mnYpqr", "stuvwx", "yzABCD", "FFFFFF"}, {}},
        {"unchanged", band, band, {}},
        {"blank lines moving save nothing", {"HHHHHH", "......", "......", "......", "ab....", "......", "FFFFFF"},
         {"HHHHHH", "......", "......", "......", "......", "ab....", "FFFFFF"}, {}},
        {"one cell saved is not worth the margins",
         {"HHHHHH", "a.....", "b.....", "......", "......", "......", "FFFFFF"},
         {"HHHHHH", "b.....", "......", "......", "......", "......", "FFFFFF"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_line_move(picture(c.before), picture(c.after)), c.expected) << c.name;
        // Whatever was chosen, the screen ends up as the frame.
        FakeTerminal screen = full_redraw(picture(c.before));
        // Run for the cases without a move as well: declining one must still give the right screen
        // through the plain diff.
        const std::string bytes = diff_bytes(picture(c.before), picture(c.after), ColorMode::TrueColor);
        screen.feed(bytes);
        EXPECT_EQ(screen, full_redraw(picture(c.after))) << c.name;
        EXPECT_TRUE(screen.margins_reset()) << c.name;
    }
}

TEST(TuiLineMove, AMovedBandCostsTheMarginsAndTheNewLineOnly) {
    const Buffer before = picture({"HHHHHH", "abcdef", "ghijkl", "mnopqr", "FFFFFF"});
    const Buffer after = picture({"HHHHHH", "......", "abcdef", "ghijkl", "FFFFFF"});
    // Margins around rows 2..4, one line inserted at row 2, margins reset; the
    // new line is blank, as inserted lines are: nothing else to write.
    EXPECT_EQ(diff_bytes(before, after, ColorMode::TrueColor), "\x1b[2;4r\x1b[2;1H\x1b[1L\x1b[r");

    // The same band moved up: deleting row 2 pulls rows 3 and 4 up and leaves row 4 blank, so
    // again no cell has to be written.
    const Buffer up = picture({"HHHHHH", "ghijkl", "mnopqr", "......", "FFFFFF"});
    EXPECT_EQ(diff_bytes(before, up, ColorMode::TrueColor), "\x1b[2;4r\x1b[2;1H\x1b[1M\x1b[r");

    // A buffer that does not start at the left edge never moves lines.
    Buffer inset(Rect{1, 0, 6, 5});
    EXPECT_EQ(find_line_move(inset, inset), LineMove{});
}

// Random pictures whose lines move inside random bands, with random edits on
// top: the moved-and-diffed screen is the frame, and the moves are used.
TEST(TuiLineMove, RandomMovesLeaveTheScreenAFullRedrawLeaves) {
    std::mt19937 rng(9021);
    const Rect area{0, 0, 23, 12};
    int moved = 0;
    const int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        Buffer before(area);
        // 200 edits on 23 * 12 = 276 cells make rows that are costly to write again, so moving
        // them pays.
        scribble(before, rng, 200);
        Buffer after(area);
        const int top = static_cast<int>(rng() % 6);
        // The band has at least three rows and ends on row 11 at the latest: with top 5, bottom is
        // 7 to 11.
        const int bottom = top + 2 + static_cast<int>(rng() % (area.height - top - 2));
        const int distance = 1 + static_cast<int>(rng() % 3);
        // Positive is down, as in LineMove. A shift of three in a band of three rows leaves none
        // of its old lines, which is a valid round too.
        const int shift = (rng() & 1) ? distance : -distance;
        for (int y = 0; y < area.height; ++y) {
            const bool in_band = y >= top && y <= bottom;
            // Looks back to where the line came from: with shift 2, row 5 takes old row 3.
            const int from = in_band ? y - shift : y;
            if (in_band && (from < top || from > bottom)) continue;  // left blank, to be scribbled on
            for (int x = 0; x < area.width; ++x) {
                *after.cell(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) =
                    *before.cell(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(from));
            }
        }
        scribble(after, rng, static_cast<int>(rng() % 10));
        const std::string bytes = diff_bytes(before, after, ColorMode::TrueColor);
        // The r that ends the margins command, with another escape right behind it. No glyph
        // contains the letter r, so text can't match by accident.
        if (bytes.find("r\x1b[") != std::string::npos) ++moved;
        FakeTerminal incremental = full_redraw(before);
        incremental.feed(bytes);
        FakeTerminal fresh = full_redraw(after);
        ASSERT_EQ(incremental, fresh) << "round " << round << "\n" << describe(incremental, fresh, area)
                                      << testing::PrintToString(bytes);
        ASSERT_TRUE(incremental.margins_reset()) << "round " << round;
    }
    // Without this the test would also pass if no move were ever chosen, as the plain diff gives
    // the right screen too.
    EXPECT_GT(moved, rounds / 2);
}

TEST(TuiRender, FullRedrawShowsTheBufferCellForCell) {
    Buffer buffer(Rect{0, 0, 8, 2});
    buffer.set_string(0, 0, "a中b", Style{Color::Red, Color::rgb(0, 0, 90), true});
    buffer.set_string(0, 1, "xyz", Style{}.with_bg(Color::DarkGray));
    FakeTerminal screen = full_redraw(buffer);
    // The right half of the wide character adds nothing to the string, so eight columns read as
    // seven characters.
    EXPECT_EQ(screen.row(0), "a中b    ");
    EXPECT_EQ(screen.row(1), "xyz     ");
    EXPECT_EQ(screen.at(1, 0), (ScreenCell{"中", Color::Red, Color::rgb(0, 0, 90), true}));
    EXPECT_EQ(screen.at(2, 1).bg, Color::DarkGray);
    // The background ends with the text: z is in column 2, and column 3 keeps the default.
    EXPECT_EQ(screen.at(3, 1).bg, Color::reset());
}

TEST(TuiRender, UnchangedFrameWritesNothing) {
    std::mt19937 rng(7);
    Buffer buffer(Rect{0, 0, 30, 10});
    // The scribbled buffer may hold split wide characters; equal cells must count as unchanged
    // even there.
    scribble(buffer, rng, 80);
    EXPECT_EQ(diff_bytes(buffer, buffer, ColorMode::TrueColor), "");
}

TEST(TuiRender, SmallChangesCostFewBytes) {
    Buffer before(Rect{0, 0, 40, 10});
    Buffer after = before;
    after.set_string(4, 2, "x", {});
    // Column 4, row 2 is "3;5" on the wire. The default style needs no SGR, neither before the x
    // nor after it.
    EXPECT_EQ(diff_bytes(before, after, ColorMode::TrueColor), "\x1b[3;5Hx");

    after.set_string(5, 2, "yz", {});  // directly right: no second move
    EXPECT_EQ(diff_bytes(before, after, ColorMode::TrueColor), "\x1b[3;5Hxyz");

    Buffer styled = before;
    styled.set_string(0, 0, "ab", Style{Color::Red, Color::Blue, true});
    styled.set_string(3, 0, "c", Style{Color::Red, Color::Blue, true});  // same style: no SGR again
    // Bold, red and blue are set once, the style survives the cursor move to column 4, and one
    // reset comes at the end.
    EXPECT_EQ(diff_bytes(before, styled, ColorMode::TrueColor), "\x1b[1;1H\x1b[1;31;44mab\x1b[1;4Hc\x1b[0m");

    Buffer rgb = before;
    rgb.set_string(0, 9, "▄", Style{Color::rgb(255, 0, 0), Color::rgb(0, 0, 255)});
    EXPECT_EQ(diff_bytes(before, rgb, ColorMode::TrueColor), "\x1b[10;1H\x1b[38;2;255;0;0;48;2;0;0;255m▄\x1b[0m");
    // In the 256-colour palette the cube starts at 16, with steps of 36 for red, 6 for green and 1
    // for blue: full red is 16 + 5 * 36 = 196, and full blue is 16 + 5 = 21.
    EXPECT_EQ(diff_bytes(before, rgb, ColorMode::Palette256), "\x1b[10;1H\x1b[38;5;196;48;5;21m▄\x1b[0m");
}

TEST(TuiRender, ControlCharactersNeverReachTheTerminal) {
    Buffer before(Rect{0, 0, 20, 1});
    Buffer after = before;
    // ESC and BEL are control characters, and 0x9b alone is no valid UTF-8; each is expected as
    // one U+FFFD. The "[2J" after the ESC stays as ordinary text.
    after.set_string(0, 0, "a\x1b[2Jb\x07\x9b", {});
    Cell* raw = after.cell(10, 0);
    // Sets the cell directly, without set_string, so replacing control characters in set_string
    // alone would not be enough.
    raw->set_symbol("\x1b");
    std::string bytes = diff_bytes(before, after, ColorMode::TrueColor);
    EXPECT_EQ(bytes.find('\x07'), std::string::npos);
    FakeTerminal screen(20, 1);
    // feed() itself fails on a raw control character, so this also covers the ones not searched
    // for above.
    screen.feed(bytes);
    EXPECT_EQ(screen.row(0), "a\uFFFD[2Jb\uFFFD\uFFFD  \uFFFD         ");
}

TEST(TuiRender, PaletteMappingOfRgb) {
    struct Case { std::uint8_t r, g, b, index; };
    // The cube's levels are 0, 95, 135, 175, 215 and 255, so 95, 135, 175 is 16 + 36 + 2 * 6 + 3 =
    // 67. The grey ramp starts at 232 with 8 and rises by 10, so 128 is 232 + 12 = 244. Black and
    // white go to the cube's corners, 16 and 231.
    const Case cases[] = {
        {0, 0, 0, 16},        {255, 255, 255, 231}, {255, 0, 0, 196}, {0, 0, 255, 21},
        {128, 128, 128, 244}, {8, 8, 8, 232},       {0, 220, 90, 41},  {255, 127, 0, 208},
        {95, 135, 175, 67},   {238, 238, 238, 255},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(palette_index(c.r, c.g, c.b), c.index) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

// ---- The Terminal on a real pseudo-terminal ----------------------------------

class PtyTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        // The size must be set when the pair is opened, since the expected frames are 12 columns
        // by 4 rows.
        winsize ws{};
        ws.ws_col = 12;
        ws.ws_row = 4;
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
        // Keeps a read in drain() from blocking when there is nothing to read.
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        close(master_);
        close(slave_);
    }
    // Collects what the Terminal wrote to the slave side until nothing has come for 50 ms. What it
    // returns is used up, so each call shows just the output since the last one.
    std::string drain() {
        std::string out;
        char buf[4096];
        while (true) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) break;
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Changes the size without telling the Terminal object, which has to notice it at its next
    // draw.
    void resize(int cols, int rows) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ioctl(slave_, TIOCSWINSZ, &ws);
    }
    int master_ = -1, slave_ = -1;
};

TEST_F(PtyTerminal, DrawsOnlyChangesAndNothingForAnUnchangedFrame) {
    auto terminal = Terminal::create(slave_, slave_);
    ASSERT_TRUE(terminal.ok()) << terminal.error();
    ASSERT_TRUE(terminal->enable_raw_mode().ok());  // so the pty passes bytes through untouched
    terminal->set_color_mode(ColorMode::TrueColor);
    auto paint = [](std::string text) {
        // text is captured by value, as the returned function outlives the call to paint.
        return [text](Buffer& b, Rect area) {
            EXPECT_EQ(area, (Rect{0, 0, 12, 4}));
            b.set_string(1, 1, text, Style{}.with_fg(Color::Cyan));
        };
    };
    ASSERT_TRUE(terminal->draw(paint("hello")).ok());
    FakeTerminal screen(12, 4);
    screen.feed(drain());
    EXPECT_EQ(screen.row(1), " hello      ");
    EXPECT_FALSE(screen.cursor_visible());

    ASSERT_TRUE(terminal->draw(paint("hello")).ok());
    EXPECT_EQ(terminal->last_frame_bytes(), 0u);
    EXPECT_EQ(drain(), "");

    // The painter writes four letters and doesn't erase the old fifth. That the 'o' still goes
    // shows that each frame is painted on a blank buffer.
    ASSERT_TRUE(terminal->draw(paint("help")).ok());
    std::string bytes = drain();
    EXPECT_EQ(bytes, "\x1b[2;5H\x1b[36mp\x1b[39m ");  // 'l' -> 'p', 'o' -> default blank
    screen.feed(bytes);
    EXPECT_EQ(screen.row(1), " help       ");
    ASSERT_TRUE(terminal->disable_raw_mode().ok());
}

TEST_F(PtyTerminal, ResizeClearsAndRedrawsEverything) {
    auto terminal = Terminal::create(slave_, slave_);
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal->enable_raw_mode().ok());
    auto paint = [](Buffer& b, Rect area) { b.set_string(0, area.height - 1, "end", {}); };
    ASSERT_TRUE(terminal->draw(paint).ok());
    // Throws away the first frame, so that the bytes checked below come from the draw after the
    // resize.
    drain();
    resize(6, 2);
    ASSERT_TRUE(terminal->draw(paint).ok());
    std::string bytes = drain();
    EXPECT_NE(bytes.find("\x1b[2J"), std::string::npos);
    // A new, blank emulator of the new size: whatever it shows must have been written after the
    // resize, not kept from the old frame.
    FakeTerminal screen(6, 2);
    screen.feed(bytes);
    EXPECT_EQ(screen.row(1), "end   ");
    EXPECT_EQ(terminal->front().area(), (Rect{0, 0, 6, 2}));
}

TEST_F(PtyTerminal, RawModeIsRestoredAndCursorShownOnRelease) {
    termios before{};
    tcgetattr(slave_, &before);
    {
        // Lives in a block of its own, because here it is the destructor that has to give back the
        // mode and the cursor.
        Terminal terminal(slave_, slave_);
        ASSERT_TRUE(terminal.enable_raw_mode().ok());
        termios raw{};
        tcgetattr(slave_, &raw);
        // Raw mode turns off line editing, echo and the signal keys, so Ctrl+C arrives as a byte
        // instead of interrupting the program.
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
        ASSERT_TRUE(terminal.hide_cursor().ok());
    }
    termios after{};
    tcgetattr(slave_, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    std::string bytes = drain();
    EXPECT_NE(bytes.find("\x1b[?25h"), std::string::npos);
}

// Every way out goes through restore(): margins reset before the alternate
// screen is left, and nothing is written that was not needed.
TEST_F(PtyTerminal, RestoreResetsTheMarginsBeforeLeavingTheAlternateScreen) {
    termios before{};
    tcgetattr(slave_, &before);
    {
        // This one never changed the terminal, so neither restore() nor the destructor may write
        // anything.
        Terminal unused(slave_, slave_);
        EXPECT_TRUE(unused.restore().ok());
    }
    EXPECT_EQ(drain(), "");

    auto terminal = Terminal::create(slave_, slave_);
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal->enable_raw_mode().ok());
    ASSERT_TRUE(terminal->enter_alternate_screen().ok());
    auto rows = [](int first) {
        return [first](Buffer& b, Rect) {
            for (int y = 0; y < 3; ++y) {
                // The rows are filled with 'k', 'l' and 'm' first, then with 'j', 'k' and 'l': k
                // and l go down one row, and the j row is new.
                b.set_string(0, static_cast<std::uint32_t>(y + 1), std::string(12, static_cast<char>('k' + first + y)),
                             Style{}.with_fg(Color::Cyan));
            }
        };
    };
    ASSERT_TRUE(terminal->draw(rows(0)).ok());
    ASSERT_TRUE(terminal->draw(rows(-1)).ok());  // moved down one line
    // One line inserted and the margins reset straight after, which shows that the frame was drawn
    // by moving lines.
    EXPECT_NE(drain().find("\x1b[1L\x1b[r"), std::string::npos);
    EXPECT_TRUE(terminal->restore().ok());
    // Margins first, then the normal screen, then the cursor, which draw() had hidden.
    EXPECT_EQ(drain(), "\x1b[r\x1b[?1049l\x1b[?25h");
    termios after{};
    tcgetattr(slave_, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_TRUE(terminal->restore().ok());  // a second time: nothing left to do
    EXPECT_EQ(drain(), "");
}

// Around a suspend: restore() gives back the mode, the normal screen and the
// cursor; resume() after it reads the mode afresh (the user may have changed
// it with stty meanwhile) and takes raw mode, the alternate screen and a full
// redraw. A resume() without restore() (the process was stopped by SIGSTOP
// and a shell reset the line discipline) makes it raw again and keeps the mode
// to give back.
TEST_F(PtyTerminal, RestoreAndResumeAroundASuspend) {
    termios before{};
    ASSERT_EQ(tcgetattr(slave_, &before), 0);
    auto terminal = Terminal::create(slave_, slave_);
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal->enable_raw_mode().ok());
    ASSERT_TRUE(terminal->enter_alternate_screen().ok());
    auto paint = [](Buffer& b, Rect) { b.set_string(1, 1, "hello", {}); };
    ASSERT_TRUE(terminal->draw(paint).ok());
    drain();

    ASSERT_TRUE(terminal->restore().ok());
    std::string bytes = drain();
    EXPECT_NE(bytes.find("\x1b[?1049l"), std::string::npos);
    EXPECT_NE(bytes.find("\x1b[?25h"), std::string::npos);
    termios now{};
    tcgetattr(slave_, &now);
    EXPECT_EQ(now.c_lflag, before.c_lflag);

    termios changed = before;
    // A flag that differs from the saved mode, so the last check can tell which of the two modes
    // is given back.
    changed.c_lflag &= ~static_cast<tcflag_t>(ECHOK);  // the user's stty while stopped
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &changed), 0);
    ASSERT_TRUE(terminal->resume().ok());
    tcgetattr(slave_, &now);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
    ASSERT_TRUE(terminal->draw(paint).ok());  // the same frame: written whole nonetheless
    bytes = drain();
    // The alternate screen has to come before the clear, or the clear would wipe the user's normal
    // screen. If it were missing, find() would return npos and the check would fail as well.
    EXPECT_LT(bytes.find("\x1b[?1049h"), bytes.find("\x1b[2J"));
    EXPECT_NE(bytes.find("\x1b[?25l"), std::string::npos);
    FakeTerminal screen(12, 4);
    screen.feed(bytes.substr(bytes.find("\x1b[2J")));
    EXPECT_EQ(screen.row(1), " hello      ");

    // The terminal is put back into a normal mode behind the object's back. resume() must not take
    // this for the user's mode, since it still holds the one to give back.
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before), 0);  // a shell's doing, without a restore()
    ASSERT_TRUE(terminal->resume().ok());
    tcgetattr(slave_, &now);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
    ASSERT_TRUE(terminal->restore().ok());
    tcgetattr(slave_, &now);
    // The mode read at the first resume(), with ECHOK off, and neither the original one nor the
    // one set just above.
    EXPECT_EQ(now.c_lflag, changed.c_lflag);
}

// Mouse reporting is switched off on the way out, before the mode is given
// back (reports arriving after that would be echoed into the shell), and on
// again when the terminal is taken back after a suspend; the destructor
// switches it off for a way out that never called restore().
TEST_F(PtyTerminal, MouseReportingIsOffOutsideTheInterface) {
    // Presses and releases, then motion with a button held, then the SGR form of the reports. They
    // are switched off in the reverse order.
    const std::string on = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
    const std::string off = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
    {
        auto terminal = Terminal::create(slave_, slave_);
        ASSERT_TRUE(terminal.ok());
        ASSERT_TRUE(terminal->enable_raw_mode().ok());
        ASSERT_TRUE(terminal->enter_alternate_screen().ok());
        ASSERT_TRUE(terminal->enable_mouse().ok());
        // Nothing has been drawn, so the output is just the two switches, and the checks can
        // compare it whole.
        EXPECT_EQ(drain(), "\x1b[?1049h" + on);

        ASSERT_TRUE(terminal->restore().ok());
        // No cursor sequence at the end, unlike after a draw: the cursor was never hidden here.
        EXPECT_EQ(drain(), off + "\x1b[r\x1b[?1049l");
        ASSERT_TRUE(terminal->resume().ok());
        EXPECT_EQ(drain(), "\x1b[?1049h" + on);
        ASSERT_TRUE(terminal->restore().ok());
        // rfind with position 0 finds a match at the very start or none, so this asks whether the
        // output begins with off.
        EXPECT_EQ(drain().rfind(off, 0), 0u);
        ASSERT_TRUE(terminal->restore().ok());
        EXPECT_EQ(drain(), "");

        // Takes the terminal again without a restore() after it, which leaves the switching off to
        // the destructor at the end of the block.
        ASSERT_TRUE(terminal->resume().ok());
        EXPECT_NE(drain().find(on), std::string::npos);
    }
    EXPECT_EQ(drain().rfind(off, 0), 0u);

    // Never switched on: never switched on by resume() either.
    auto plain = Terminal::create(slave_, slave_);
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(plain->enable_raw_mode().ok());
    ASSERT_TRUE(plain->restore().ok());
    ASSERT_TRUE(plain->resume().ok());
    EXPECT_EQ(drain().find("\x1b[?1000h"), std::string::npos);
    ASSERT_TRUE(plain->restore().ok());
}

TEST(TuiTerminal, ErrorsCarryTheSystemText) {
    // Descriptor -1 makes each system call fail with EBADF; the text in front of the colon tells
    // which step it was.
    Terminal terminal(-1, -1);
    auto size = terminal.size();
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error(), "terminal size: Bad file descriptor");
    auto raw = terminal.enable_raw_mode();
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error(), "read terminal mode: Bad file descriptor");
}

}  // namespace
}  // namespace tidelark::tui
