#pragma once
// Numbers as the screen and the UI's messages write them.

#include <optional>
#include <string>

namespace tidelark {

// `value` through a printf format that takes one double ("%.3f"), however long
// the result.
std::string format_number(const char* format, double value);

// A gain as the header writes it: "Auto", or whole dB ("30 dB").
std::string gain_text(const std::optional<double>& gain_db);

}  // namespace tidelark
