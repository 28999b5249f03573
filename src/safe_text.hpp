#pragma once
// Text that came from outside (a radio, a file, the user) before it is printed.

#include <string>
#include <string_view>

namespace tidelark {

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Valid UTF-8 with every control character (C0, DEL, C1, and the bidirectional
// and line-separator controls) replaced by U+FFFD,
// so nothing from outside can move the cursor or start an escape sequence.
std::string neutralize_controls(std::string_view text);

}  // namespace tidelark
