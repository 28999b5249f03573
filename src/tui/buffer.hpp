#pragma once
// A flat grid of styled cells covering one rectangle of the screen.

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <span>
#include <string_view>
#include <vector>

#include "tui/color.hpp"
#include "tui/geometry.hpp"

namespace tidelark::tui {

// One screen cell. Its symbol is one grapheme in UTF-8 (a base character and any
// combining marks that fit). A wide character (display width 2) lives in the cell
// where it starts; the cell to its right holds the continuation marker (an empty
// symbol) and is never written to the terminal on its own.
class Cell {
public:
    static constexpr std::size_t capacity = 12;

    Color fg;
    Color bg;
    bool bold = false;

    Cell() { set_symbol(" "); }
    explicit Cell(std::string_view symbol, Style style = {}) {
        set_symbol(symbol);
        apply(style);
    }

    std::string_view symbol() const { return {bytes_.data(), size_}; }
    // Display width of the symbol: 0 for the continuation marker, else 1 or 2.
    std::uint8_t width() const { return width_; }
    bool is_continuation() const { return size_ == 0; }

    // Takes the first grapheme of `utf8`; control characters and invalid UTF-8
    // become U+FFFD, and combining marks that do not fit are dropped.
    void set_symbol(std::string_view utf8);
    void set_char(char32_t code_point);
    // Adds a combining mark (zero-width code point, UTF-8) to the symbol if it fits.
    bool append_mark(std::string_view utf8);
    void set_continuation() {
        bytes_.fill(0);
        size_ = 0;
        width_ = 0;
    }
    // Lays `style` over the cell by the patch rule of Style.
    void apply(Style style) {
        if (!style.fg.is_reset()) fg = style.fg;
        if (!style.bg.is_reset()) bg = style.bg;
        if (style.bold) bold = true;
    }
    Style style() const { return {fg, bg, bold}; }

    // Equal symbols, colours and bold. The bytes after the symbol are kept
    // zero, so the cells' bytes compare as a whole: the diff compares every
    // cell of the screen each frame.
    bool operator==(const Cell& other) const { return std::memcmp(this, &other, sizeof(Cell)) == 0; }

private:
    std::array<char, capacity> bytes_{};
    std::uint8_t size_ = 0;
    std::uint8_t width_ = 0;
};

static_assert(std::has_unique_object_representations_v<Cell>, "cells compare by their bytes");

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }
    std::span<const Cell> content() const { return cells_; }
    std::span<Cell> content() { return cells_; }

    // The cell at absolute screen position (x, y), or nullptr outside the area,
    // so writes outside are skipped: `if (Cell* c = buf.cell(x, y)) ...`.
    Cell* cell(std::uint32_t x, std::uint32_t y);
    const Cell* cell(std::uint32_t x, std::uint32_t y) const;

    // Writes `utf8` from (x, y) rightwards, at most `max_width` columns and never
    // past the area's right edge; the text never wraps. Control characters and
    // invalid bytes show as U+FFFD; a wide character that does not fit whole is
    // not drawn. Returns the column after the last one written.
    std::uint32_t set_string(std::uint32_t x, std::uint32_t y, std::string_view utf8, Style style,
                             std::uint32_t max_width = 0xffff);
    // Puts one grapheme (`symbol`, display width `width` 1 or 2) at (x, y), keeping
    // wide characters whole: a wide character half overwritten is blanked.
    // Returns false (writing nothing) when it does not fit.
    bool put_symbol(std::uint32_t x, std::uint32_t y, std::string_view symbol, Style style);

    // Lays `style` over every cell of `area` (clipped to the buffer).
    void set_style(Rect area, Style style);
    // Sets every cell of `area` (clipped to the buffer) to `cell`.
    void fill(Rect area, const Cell& cell);
    // Every cell back to a blank with default colours.
    void reset();
    // Covers `area` from now on; every cell is reset.
    void resize(Rect area);

private:
    std::size_t index_of(std::uint32_t x, std::uint32_t y) const {
        return (y - area_.y) * std::size_t{area_.width} + (x - area_.x);
    }
    Rect area_{};
    std::vector<Cell> cells_;
};

}  // namespace tidelark::tui
