#pragma once
// The persisted settings record and its TOML file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "types.hpp"

namespace tidelark {

// Declaration order is the order the keys are written in.
struct Config {
    double freq = 100000000.0;             // Hz, as shown (not ppm-corrected)
    double sample_rate = 2400000.0;        // Hz
    std::optional<double> gain;            // dB; absent = automatic gain
    std::string device = "driver=rtlsdr";  // SoapySDR argument string
    std::size_t fft_size = 1024;           // bins per spectrum, at least 2
    ColorScheme color_scheme = ColorScheme::Classic;
    float avg_alpha = 0.3f;
    std::vector<Bookmark> bookmarks;
    DemodMode demod_mode = DemodMode::Off;
    float squelch_db = -60.0f;
    float volume_db = 0.0f;
    std::uint32_t audio_buf_ms = 500;
    double ppm = 0.0;                      // above -1000000
    std::uint32_t fps = 0;                 // redraws per second, at most 240; 0 = every frame
    bool operator==(const Config&) const = default;
};

// $XDG_CONFIG_HOME/tidelark/config.toml (an empty value gives the relative
// path tidelark/config.toml), else $HOME/.config/tidelark/config.toml, else
// /tmp/.config/tidelark/config.toml. Only reads the environment.
std::filesystem::path config_path();

// Reads the file at config_path(). Never fails: an absent or unreadable file
// gives the defaults silently; a broken one gives the defaults and one warning
// on stderr.
Config load();

// Writes the record to config_path(), creating missing directories. Problems
// are reported on stderr; the previous file stays whole when writing fails.
void save(const Config& config);

// The whole document as a record, or a description of why it is unusable.
Result<Config, std::string> parse_config(std::string_view toml_text);

// The document as written to disk. Strings must be valid UTF-8 (invalid bytes
// are replaced by U+FFFD); save_to refuses a record that would not read back.
std::string serialize_config(const Config& config);

// load() and save() for an explicit path.
Config load_from(const std::filesystem::path& path);
void save_to(const std::filesystem::path& path, const Config& config);

}  // namespace tidelark
