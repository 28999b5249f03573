/*
 * Re-encodes text one code point at a time, or hands it to tui::sanitize.
 */
#include "safe_text.hpp"

#include "tui/text.hpp"
#include "tui/utf8.hpp"

namespace tidelark {

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // No increment here: decode_utf8 itself moves pos forward.
    for (std::size_t pos = 0; pos < text.size();) tui::append_utf8(out, tui::decode_utf8(text, pos));
    return out;
}

std::string neutralize_controls(std::string_view text) { return tui::sanitize(text); }

}  // namespace tidelark
