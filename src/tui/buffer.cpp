/*
 * Keeps a row-major grid of terminal cells and writes styled text into it without leaving half of
 * a double-width character. Text is decoded one code point at a time: printable ones go through
 * put_symbol, zero-width ones join the cell written last. Styling and filling clip their rectangle
 * first, then index cells directly. The rectangle and the cell vector change together, since
 * index_of relies on them agreeing.
 */
#include "tui/buffer.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "tui/text.hpp"

namespace tidelark::tui {

namespace {

// UTF-8 of one code point into `out` (4 bytes of room); returns the length.
std::size_t encode(char32_t cp, char* out) {
    std::string s;
    append_utf8(s, cp);
    std::memcpy(out, s.data(), s.size());
    return s.size();
}

}  // namespace

void Cell::set_symbol(std::string_view utf8) {
    // An empty symbol would read as a continuation marker, so it becomes a blank.
    if (utf8.empty()) utf8 = " ";
    std::size_t pos = 0;
    char32_t first = decode_utf8(utf8, pos);
    if (is_control(first)) first = replacement_char;
    // Equality compares raw memory, so bytes of a longer old symbol must not stay behind the new
    // one.
    bytes_.fill(0);
    size_ = 0;
    int w = display_width(first);
    if (w == 0) {
        // A mark with nothing to sit on would join the glyph of the cell to the left.
        bytes_[size_++] = ' ';
        w = 1;
        size_ = static_cast<std::uint8_t>(size_ + encode(first, bytes_.data() + size_));
    } else {
        size_ = static_cast<std::uint8_t>(encode(first, bytes_.data()));
    }
    width_ = static_cast<std::uint8_t>(w);
    // Marks join until a second base character, a control character or a mark without room; that
    // ends the loop, so later marks are dropped even if shorter.
    while (pos < utf8.size()) {
        std::size_t start = pos;
        char32_t cp = decode_utf8(utf8, pos);
        if (is_control(cp) || display_width(cp) != 0) break;
        if (!append_mark(utf8.substr(start, pos - start))) break;
    }
}

void Cell::set_char(char32_t code_point) {
    char tmp[4];
    std::size_t n = encode(code_point, tmp);
    set_symbol(std::string_view(tmp, n));
}

bool Cell::append_mark(std::string_view utf8) {
    // With 10 bytes used, a 2-byte mark fits the 12 and a 3-byte one does not. A continuation cell
    // refuses marks because it must stay empty.
    if (size_ == 0 || size_ + utf8.size() > capacity) return false;
    std::memcpy(bytes_.data() + size_, utf8.data(), utf8.size());
    size_ = static_cast<std::uint8_t>(size_ + utf8.size());
    return true;
}

Buffer::Buffer(Rect area) { resize(area); }

Cell* Buffer::cell(std::uint32_t x, std::uint32_t y) {
    // The check comes first because index_of subtracts the origin in unsigned arithmetic, which
    // would wrap left of or above the area.
    return area_.contains(x, y) ? &cells_[index_of(x, y)] : nullptr;
}

const Cell* Buffer::cell(std::uint32_t x, std::uint32_t y) const {
    return area_.contains(x, y) ? &cells_[index_of(x, y)] : nullptr;
}

bool Buffer::put_symbol(std::uint32_t x, std::uint32_t y, std::string_view symbol, Style style) {
    Cell* target = cell(x, y);
    if (target == nullptr) return false;
    // Built first to learn the width, so both refusals come before any cell changes.
    Cell glyph(symbol);
    Cell* right = cell(x + 1, y);
    if (glyph.width() == 2 && right == nullptr) return false;
    // Never leave half of a wide character behind.
    if (target->is_continuation() && x > area_.x) {
        Cell* lead = cell(x - 1, y);
        if (lead->width() == 2) lead->set_symbol(" ");
    }
    if (target->width() == 2 && glyph.width() != 2 && right != nullptr && right->is_continuation()) {
        right->set_symbol(" ");
    }
    if (glyph.width() == 2) {
        // A wide character starting at x + 1 loses its first half to the marker, so its second
        // half at x + 2 is blanked.
        if (right->width() == 2) {
            if (Cell* beyond = cell(x + 2, y); beyond != nullptr && beyond->is_continuation()) {
                beyond->set_symbol(" ");
            }
        }
        right->set_continuation();
        right->apply(style);
    }
    target->set_symbol(symbol);
    target->apply(style);
    return true;
}

std::uint32_t Buffer::set_string(std::uint32_t x, std::uint32_t y, std::string_view utf8, Style style,
                                 std::uint32_t max_width) {
    std::uint32_t limit = std::min<std::uint32_t>(x + max_width, area_.right());
    Cell* last = nullptr;
    for (std::size_t pos = 0; pos < utf8.size();) {
        std::size_t start = pos;
        char32_t cp = decode_utf8(utf8, pos);
        if (is_control(cp)) cp = replacement_char;
        int w = display_width(cp);
        if (w == 0) {
            if (last != nullptr) last->append_mark(utf8.substr(start, pos - start));
            continue;
        }
        // With limit 10 and x 9, a wide character would also need column 10, so drawing stops and
        // 9 is returned.
        if (x + static_cast<std::uint32_t>(w) > limit) break;
        char tmp[4];
        std::size_t n = encode(cp, tmp);
        // x advances even when nothing was drawn, so text starting left of the area is clipped,
        // not shifted; marks of an undrawn character are dropped.
        last = put_symbol(x, y, std::string_view(tmp, n), style) ? cell(x, y) : nullptr;
        x += static_cast<std::uint32_t>(w);
    }
    return x;
}

void Buffer::set_style(Rect area, Style style) {
    Rect r = area.intersection(area_);
    for (std::uint32_t y = r.top(); y < r.bottom(); ++y) {
        for (std::uint32_t x = r.left(); x < r.right(); ++x) cells_[index_of(x, y)].apply(style);
    }
}

void Buffer::fill(Rect area, const Cell& value) {
    Rect r = area.intersection(area_);
    if (r.empty()) return;
    for (std::uint32_t y = r.top(); y < r.bottom(); ++y) {
        // Wide characters cut by the edges of the filled area lose their other half.
        Cell& first = cells_[index_of(r.left(), y)];
        if (first.is_continuation() && r.left() > area_.x) {
            Cell& lead = cells_[index_of(r.left() - 1, y)];
            if (lead.width() == 2) lead.set_symbol(" ");
        }
        if (cells_[index_of(r.right() - 1, y)].width() == 2) {
            if (Cell* after = cell(r.right(), y); after != nullptr && after->is_continuation()) {
                after->set_symbol(" ");
            }
        }
        std::fill_n(cells_.begin() + static_cast<std::ptrdiff_t>(index_of(r.left(), y)), r.width, value);
    }
}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::resize(Rect area) {
    area_ = area;
    // Pointers and spans taken from the buffer earlier are invalid after this.
    cells_.assign(area.area(), Cell{});
}

}  // namespace tidelark::tui
