#pragma once
// UTF-8, strictly: the one place that says which bytes are well-formed text.
// Overlong forms, surrogates and values beyond U+10FFFF are not.

#include <cstddef>
#include <string>
#include <string_view>

namespace tidelark::tui {

inline constexpr char32_t replacement_char = U'\uFFFD';

// Length of the well-formed sequence starting at text[at] (1 to 4), or 0 when
// the bytes there are not one. `at` must be inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);
// Bytes from the start of `text` that are well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Decodes one code point at `pos` and advances `pos` (always by at least one
// byte). Invalid, overlong or truncated sequences and surrogates give U+FFFD
// for one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
// Appends the UTF-8 encoding of `cp` (U+FFFD for values that are not scalar values).
void append_utf8(std::string& out, char32_t cp);

}  // namespace tidelark::tui
