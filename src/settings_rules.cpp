/*
 * Maps one setting's value to the first breach found, or to nothing when it is acceptable; no
 * state is kept between calls.
 */
#include "settings_rules.hpp"

#include "commands.hpp"
#include "limits.hpp"
#include "tui/utf8.hpp"

namespace tidelark {

std::optional<Breach> fft_size_breach(std::uint64_t bins) {
    if (bins < min_fft_size) return Breach::TooLow;
    if (bins > max_fft_size) return Breach::TooHigh;
    return std::nullopt;
}

std::optional<Breach> freq_breach(double hz) {
    if (is_valid_frequency(hz)) return std::nullopt;
    // NaN compares false with everything, so it ends up as NotFinite, while minus infinity is
    // TooLow.
    return hz < 0.0 ? Breach::TooLow : Breach::NotFinite;
}

std::optional<Breach> sample_rate_breach(double hz) {
    if (is_valid_sample_rate(hz)) return std::nullopt;
    return hz <= 0.0 ? Breach::TooLow : Breach::NotFinite;
}

std::optional<Breach> gain_breach(double db) {
    if (is_valid_gain(db)) return std::nullopt;
    return Breach::NotFinite;
}

std::optional<Breach> ppm_breach(double ppm) {
    if (is_valid_ppm(ppm)) return std::nullopt;
    // A rejected value equal to ppm_floor counts as TooLow.
    return ppm <= ppm_floor ? Breach::TooLow : Breach::NotFinite;
}

std::optional<Breach> device_breach(std::string_view args) {
    if (!tui::is_valid_utf8(args)) return Breach::NotUtf8;
    // NUL is itself valid UTF-8, so it needs its own search.
    if (args.find('\0') != std::string_view::npos) return Breach::HasNul;
    return std::nullopt;
}

}  // namespace tidelark
