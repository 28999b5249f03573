#pragma once
// Safe text: controls, display widths and styled lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/color.hpp"
#include "tui/geometry.hpp"
#include "tui/utf8.hpp"

namespace tidelark::tui {

// C0 controls (below U+0020), DEL and the C1 controls (U+0080..U+009F); also the
// line/paragraph separators and the bidirectional embedding, override and isolate
// controls, which could move or reorder text on some terminals.
bool is_control(char32_t cp);
// Columns a code point takes: 0 for combining marks and zero-width characters,
// 2 for wide East Asian characters and emoji, 1 otherwise. Controls count 1
// because they are shown as U+FFFD.
int display_width(char32_t cp);
// Columns `text` takes once sanitized.
std::size_t display_width(std::string_view text);

// The text as it may be written to a terminal: every control character
// (including ESC, so an escape sequence loses its introducer and shows as
// U+FFFD followed by its plain characters) and every invalid byte becomes U+FFFD.
std::string sanitize(std::string_view text);

// The longest end of `text`, sanitized, that takes at most `columns`: whole
// characters only, and never a combining mark without the character it marks.
std::string tail_fitting(std::string_view text, std::size_t columns);

struct Span {
    std::string text;
    Style style;
};
using Line = std::vector<Span>;

// Draws `line` on the first row of `area`, from its left edge, cut at its right
// edge; nothing wraps and a wide character that does not fit whole is not drawn.
// Each span's style is laid over `base` (Reset colours in a span take the base's)
// and the result over the cells. Returns the column after the last one written.
std::uint32_t draw_line(Buffer& buffer, Rect area, const Line& line, Style base = {});

}  // namespace tidelark::tui
