/*
 * Formats through snprintf into a stack buffer and repeats the call into a string of exact size
 * only when the result does not fit.
 */
#include "ui/format.hpp"

#include <cstdio>

namespace tidelark {

std::string format_number(const char* format, double value) {
    char text[64];
    int length = std::snprintf(text, sizeof text, format, value);
    if (length < 0) return {};
    // Strictly less, because the terminator needs a byte: 63 characters fit, 64 do not.
    if (static_cast<std::size_t>(length) < sizeof text) return std::string(text, static_cast<std::size_t>(length));
    std::string big(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(big.data(), big.size(), format, value);
    big.resize(static_cast<std::size_t>(length));
    return big;
}

std::string gain_text(const std::optional<double>& gain_db) {
    if (!gain_db) return "Auto";
    return format_number("%.0f", *gain_db) + " dB";
}

}  // namespace tidelark
