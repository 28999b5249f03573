#pragma once
// The persisted settings record and its TOML file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commands.hpp"
#include "recording/iq_format.hpp"
#include "scan/scan_list.hpp"

namespace tidelark {

// Declaration order is the order the keys are written in. In a record read
// from a file, and in one that save_to writes, every number is finite and
// within its range (limits.hpp).
// How WAV recording divides its audio ("file", "transmission").
enum class WavSplit : std::uint8_t { File, Transmission };
std::string_view config_text(WavSplit split);
std::optional<WavSplit> wav_split_from_config(std::string_view text);
// The IQ recording's data format: "cf32", "ci16", "ci8".
std::string_view config_text(IqFormat format);
std::optional<IqFormat> iq_format_from_config(std::string_view text);

struct Config {
    double freq = 100000000.0;             // Hz, as shown (not ppm-corrected)
    double sample_rate = 2400000.0;        // Hz, above 0
    std::optional<double> gain;            // dB; absent = automatic gain
    std::string device = "driver=rtlsdr";  // SoapySDR argument string
    std::size_t fft_size = 1024;           // bins per spectrum, at least 2
    ColorScheme color_scheme = ColorScheme::Classic;
    float avg_alpha = 0.3f;                // avg_alpha_range
    std::vector<Bookmark> bookmarks;
    DemodMode demod_mode = DemodMode::Off;
    float squelch_db = -60.0f;             // squelch_db_range
    float volume_db = 0.0f;                // volume_db_range
    std::uint32_t audio_buf_ms = 500;
    double ppm = 0.0;                      // above -1000000
    std::uint32_t fps = 0;                 // redraws per second, at most 240; 0 = every frame
    // The keys below are written only when they differ from their defaults.
    std::uint16_t rigctl_port = 0;            // rig control server's TCP port; 0: no server
    std::string rigctl_bind = "127.0.0.1";    // numeric IPv4 or IPv6 address it listens on
    std::string udp_audio;                    // "HOST:PORT" the audio is sent to; empty: none
    bool udp_audio_mono = false;              // WBFM stereo sent down-mixed to mono
    bool mouse = true;                     // mouse reporting while the interface runs
    std::uint32_t deemphasis_us = 75;      // WBFM de-emphasis time constant: 75, 50 or 0 (none)
    double converter_hz = 0.0;             // up-converter or LNB offset, finite; see hardware_frequency
    bool iq_correction = false;            // DC offset and IQ imbalance corrected (radio's own, else ours)
    // agc, cw_pitch_hz (cw_pitch_hz_range), notch, notch_hz (notch_hz_range),
    // auto_notch, noise_blanker, and ctcss_hz: the tone squelch's tone, a
    // standard tone, present only while tone squelch is on.
    ChannelControls channel{};
    // The scanner's ranges ([[scan_ranges]] tables after the bookmarks), and
    // its timing: frames after a retune left unmeasured, and how long a
    // channel that went quiet stays held.
    std::vector<ScanRange> scan_ranges;
    std::uint32_t scan_settle_ms = 20;   // at most kMaxScanSettleMs
    std::uint32_t scan_hang_ms = 2000;   // at most kMaxScanHangMs
    // WAV recording: one file from start to stop, or one per transmission,
    // each ending record_hang_ms after the squelch closed.
    WavSplit wav_split = WavSplit::File;
    std::uint32_t record_hang_ms = 1000;  // at most kMaxRecordHangMs
    // One JSON line per transmission is appended to this file; empty: none.
    std::string activity_log;
    // A radio that delivers nothing for this long is taken as lost, released
    // and opened again; 0: only a stream error loses it.
    std::uint32_t radio_lost_s = 5;  // at most kMaxRadioLostS
    IqFormat iq_format = IqFormat::Cf32;  // of the IQ recording's samples
    // The radio's receive antenna by its name; empty: the radio's own choice.
    std::string antenna;
    // The radio's RF bandwidth; 0: the radio's own.
    double rf_bandwidth_hz = 0.0;  // finite, from 0 to kMaxRfBandwidthHz
    // Gains of the radio's named gain stages (SoapySDR's gain elements), in
    // dB, set after the overall gain at the start; by name, each once.
    std::vector<std::pair<std::string, double>> gains;
    // The radio's own settings (SoapySDR's writeSetting: an RTL-SDR's
    // "biastee", "direct_samp"), written right after it opens; by name.
    std::vector<std::pair<std::string, std::string>> device_settings;
    bool operator==(const Config&) const = default;
};

inline constexpr std::uint32_t kMaxScanSettleMs = 10000;
inline constexpr std::uint32_t kMaxRecordHangMs = 600000;
inline constexpr std::uint32_t kMaxRadioLostS = 3600;
inline constexpr double kMaxRfBandwidthHz = 10e9;
inline constexpr std::uint32_t kMaxScanHangMs = 600000;

// $XDG_CONFIG_HOME/tidelark/config.toml (an empty value gives the relative
// path tidelark/config.toml), else $HOME/.config/tidelark/config.toml, else
// /tmp/.config/tidelark/config.toml. Only reads the environment.
std::filesystem::path config_path();

// Reads the file at config_path(). Never fails: an absent file gives the
// defaults silently; one that is there but cannot be used (unreadable, not
// UTF-8, not a regular file, broken) gives the defaults and one warning on
// stderr naming the file.
Config load();

// Writes the record to config_path(), creating missing directories. Problems
// are reported on stderr; the previous file stays whole when writing fails,
// and a file that is not a regular one (a FIFO, a directory) is never replaced.
void save(const Config& config);

// The whole document as a record, or a description of why it is unusable.
Result<Config, std::string> parse_config(std::string_view toml_text);

// The document as written to disk. Strings must be valid UTF-8 (invalid bytes
// are replaced by U+FFFD); save_to refuses a record that would not read back.
std::string serialize_config(const Config& config);

// load() and save() for an explicit path.
Config load_from(const std::filesystem::path& path);
void save_to(const std::filesystem::path& path, const Config& config);

// What a load found at the path.
enum class ConfigFileState {
    Absent,      // nothing there (or a dangling link): the defaults, silently
    Loaded,      // read and used
    Unusable,    // there, but unreadable, not UTF-8 or broken: holds what the user had
    NotRegular,  // a directory, FIFO or device: never opened in a way that blocks, never replaced
};

struct LoadedConfig {
    Config config;  // the defaults unless the state is Loaded
    ConfigFileState state = ConfigFileState::Absent;
    // One line each, naming the file, safe to write to a terminal.
    std::vector<std::string> warnings;
};

// load_from without printing: the record with what went wrong. Only a regular
// file is opened, and without waiting.
LoadedConfig read_config_file(const std::filesystem::path& path);

// Moves the file at `path` (the file a symbolic link leads to, for a link) to
// the same name with ".broken" appended, or ".broken.1", ".broken.2", ... when
// that is taken; never replaces a file. Gives the new path or the reason.
Result<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path);

// save_to for a file that was loaded with `state`: a file that was Unusable is
// first kept aside with keep_aside, once, and the move is reported on stderr
// ("Warning: config {} could not be used; kept it as {}"); while it cannot be
// kept nothing is written, so a broken file is never overwritten. `state`
// follows the file (Absent once kept aside, Loaded once written).
void save_keeping(const std::filesystem::path& path, ConfigFileState& state, const Config& config);

}  // namespace tidelark
