#pragma once
// The rules of the settings that both the command line and the configuration
// file set, one function per setting. Each tells what is wrong with a value;
// the option's usage error and the key's complaint word it in their own way,
// but ask the same function, so an option never sets what the file refuses
// and a file never holds what the option refuses.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tidelark {

// What is wrong with a value.
enum class Breach {
    NotFinite,  // not a number, or infinite beyond the end the range leaves open
    TooLow,
    TooHigh,
    NotUtf8,
    HasNul,
};

// min_fft_size to max_fft_size bins.
std::optional<Breach> fft_size_breach(std::uint64_t bins);
// The ranges and finiteness of limits.hpp; an infinity on the side of a
// bound is TooLow or TooHigh, the other infinity and not-a-number NotFinite.
std::optional<Breach> freq_breach(double hz);
std::optional<Breach> sample_rate_breach(double hz);
std::optional<Breach> gain_breach(double db);
std::optional<Breach> ppm_breach(double ppm);
// Saved in the configuration file, which holds UTF-8 only, and handed to the
// radio library as a C string, which a NUL would cut short.
std::optional<Breach> device_breach(std::string_view args);

}  // namespace tidelark
