/*
 * Turns arbitrary bytes into valid UTF-8, putting U+FFFD in place of whatever is rejected; both
 * public functions share one decoding loop and differ only in the predicate choosing which decoded
 * characters survive.
 */
#include "text.hpp"

#include <cstdint>

namespace tidelark {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at text[i], or 0 when invalid.
std::size_t valid_sequence_length(std::string_view text, std::size_t i, char32_t& code_point) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    std::uint8_t lead = byte(i);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    // Smallest code point that needs this length; it rejects overlong forms, such as C0 80, which
    // decodes to 0, below 0x80.
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code_point = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code_point = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code_point = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must precede the loop, which would otherwise read past the view on a truncated sequence.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // E2 82 AC goes 0x2, 0x82, 0x20AC.
        code_point = (code_point << 6) | (byte(i + k) & 0x3F);
    }
    bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (code_point < min || code_point > 0x10FFFF || surrogate) return 0;
    return length;
}

// Newline and tab count as controls too, so callers wanting line breaks must split first.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

template <class Keep>
std::string rewrite(std::string_view text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code_point = 0;
        std::size_t length = valid_sequence_length(text, i, code_point);
        if (length == 0) {
            out += kReplacement;
            // Skipping one byte only keeps what follows a broken lead: E2 41 yields U+FFFD, then
            // "A".
            ++i;
            continue;
        }
        if (keep(code_point)) {
            out.append(text.substr(i, length));
        } else {
            out += kReplacement;
        }
        i += length;
    }
    return out;
}

}  // namespace

std::string to_valid_utf8(std::string_view text) {
    return rewrite(text, [](char32_t) { return true; });
}

std::string neutralize_controls(std::string_view text) {
    return rewrite(text, [](char32_t c) { return !is_control(c); });
}

}  // namespace tidelark
