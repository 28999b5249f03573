/*
 * Turns TOML text into a Config record and back, and guards the file on disk while doing so.
 * Loading runs from read_config_file through read_text_file and parse_config to read_record, which
 * hands keys to typed readers and then to the *_problem checks; a problem is a text for the user,
 * and nullopt means the value passed. Saving puts the record through unwritable_reason first, then
 * serialize_config builds the text and replace_config_file puts it in place. The ConfigFileState
 * that loading reports is what save_keeping reads to decide whether the existing file must be
 * moved aside before a new one is written.
 */
#include "config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <toml++/toml.h>

#include "base/file_io.hpp"
#include "limits.hpp"
#include "settings_rules.hpp"
#include "tui/utf8.hpp"
#include "udp_audio.hpp"

namespace tidelark {
namespace {

namespace fs = std::filesystem;
using tui::is_valid_utf8;
using tui::utf8_sequence_length;

// ---------------------------------------------------------------------------
// Text helpers

bool is_c1_control(std::string_view text, std::size_t at, std::size_t length) {
    // The C1 controls U+0080 to U+009F are the byte pairs C2 80 to C2 9F in UTF-8. U+009B (C2 9B)
    // matches, U+00A0 (C2 A0) does not. `length` must be the sequence length found at `at`:
    // testing it first is what makes reading the byte at at + 1 valid.
    return length == 2 && static_cast<unsigned char>(text[at]) == 0xC2 &&
           static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

std::string hex_escape(const char* prefix, unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
    return buffer;
}

// The reader's messages may quote bytes of the file; those must not reach the
// terminal as control sequences.
std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8_sequence_length(text, at);
        // Length 0 stands for bytes that are no UTF-8 sequence. Newline and tab lie below 0x20 and
        // are escaped too, so a quoted piece of the file cannot break a warning into several
        // lines.
        if (length == 0 || byte < 0x20 || byte == 0x7F || is_c1_control(text, at, length)) {
            out += hex_escape("\\x", byte, 2);
            // One byte at a time, even for a two-byte C1 control: C2 9B comes out as \xC2 here,
            // and 9B, which cannot start a sequence, becomes \x9B in the next round.
            at += 1;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

void print_warning(const std::string& message) {
    // The newline is joined on first so that the whole line goes out in one write. Nothing is
    // escaped here, and as fwrite gets a length and no format, a percent sign in a path is
    // harmless.
    const std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

// ---------------------------------------------------------------------------
// The settings' rules in the file's words, shared by reading and writing, so a
// saved file always loads again; the command line asks the same rules
// (settings_rules.hpp, limits.hpp).

constexpr std::uint64_t kMaxFps = 240;

// Takes 64 bits so that the number from the file is judged before read_record narrows it to
// size_t.
std::optional<std::string> fft_size_problem(std::uint64_t fft_size) {
    const std::optional<Breach> breach = fft_size_breach(fft_size);
    if (!breach) return std::nullopt;
    if (*breach == Breach::TooLow) return "'fft_size' must be at least " + std::to_string(min_fft_size);
    return "'fft_size' must be at most " + std::to_string(max_fft_size);
}

// One message covers each way the value can fail, so only the presence of a breach counts, not
// which one it is.
std::optional<std::string> freq_problem(double freq) {
    if (freq_breach(freq)) return "'freq' must be a finite number of at least 0";
    return std::nullopt;
}

std::optional<std::string> sample_rate_problem(double rate) {
    if (sample_rate_breach(rate)) return "'sample_rate' must be a finite number above 0";
    return std::nullopt;
}

std::optional<std::string> gain_problem(double gain) {
    if (gain_breach(gain)) return "'gain' must be a finite number";
    return std::nullopt;
}

// At -1000000 parts per million a factor of 1 + ppm / 1e6 would be 0, which is why that end itself
// is excluded. A breach other than TooLow is reported as a number that is not finite.
std::optional<std::string> ppm_problem(double ppm) {
    const std::optional<Breach> breach = ppm_breach(ppm);
    if (!breach) return std::nullopt;
    if (*breach == Breach::TooLow) return "'ppm' must be above -1000000";
    return "'ppm' must be a finite number";
}

// The shortest text of a range's end: 0.05f is "0.05", -80.0f is "-80".
std::string end_text(float end) {
    // Six significant digits hide what widening adds: 0.05f is about 0.0500000007 as a double and
    // still prints as 0.05. An end that needs more than six digits would be shown rounded.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(end));
    return buffer;
}

// The message takes its numbers from the same FloatRange that is tested, so it stays right when a
// range is changed. Reading and unwritable_reason both call this.
std::optional<std::string> range_problem(std::string_view key, float value, FloatRange range) {
    if (contains(range, value)) return std::nullopt;
    return quoted(key) + " must be a finite number from " + end_text(range.low) + " to " + end_text(range.high);
}

std::optional<std::string> device_problem(std::string_view device) {
    const std::optional<Breach> breach = device_breach(device);
    if (!breach) return std::nullopt;
    if (*breach == Breach::NotUtf8) return "'device' is not valid UTF-8";
    return "'device' must not contain a NUL character";
}

std::optional<std::string> antenna_problem(const std::string& name) {
    if (!is_valid_utf8(name)) return "'antenna' is not valid UTF-8";
    if (name.find('\0') != std::string::npos) return "'antenna' must not contain a NUL character";
    return std::nullopt;
}

std::optional<std::string> rf_bandwidth_problem(double hz) {
    if (std::isfinite(hz) && hz >= 0.0 && hz <= kMaxRfBandwidthHz) return std::nullopt;
    // The upper limit is typed out in this text, so it has to be changed together with
    // kMaxRfBandwidthHz.
    return "'rf_bandwidth_hz' must be a finite number from 0 to 10000000000";
}

std::optional<std::string> activity_log_problem(const std::string& path) {
    if (!is_valid_utf8(path)) return "'activity_log' is not valid UTF-8";
    if (path.find('\0') != std::string::npos) return "'activity_log' must not contain a NUL character";
    return std::nullopt;
}

// The server binds exactly this address: no name lookup at start, and no
// doubt about which interfaces it listens on.
std::optional<std::string> rigctl_bind_problem(const std::string& bind) {
    unsigned char address[sizeof(in6_addr)];
    const bool numeric = bind.find('\0') == std::string::npos &&
                         (::inet_pton(AF_INET, bind.c_str(), address) == 1 ||
                          ::inet_pton(AF_INET6, bind.c_str(), address) == 1);
    if (!numeric) return "'rigctl_bind' must be a numeric IPv4 or IPv6 address";
    return std::nullopt;
}

std::optional<std::string> deemphasis_problem(std::uint64_t microseconds) {
    // 75 and 50 microseconds are the two time constants in use for FM broadcasting. The list is
    // closed, so a value between them is refused and not rounded to the nearer one.
    if (microseconds == 75 || microseconds == 50 || microseconds == 0) return std::nullopt;
    return "'deemphasis_us' must be 75, 50 or 0";
}

std::optional<std::string> converter_problem(double converter_hz) {
    if (std::isfinite(converter_hz)) return std::nullopt;
    return "'converter_hz' must be a finite number";
}

std::optional<std::string> ctcss_problem(double hz) {
    // The match has a tolerance of 0.05 Hz, so 100.04 is accepted as the 100.0 Hz tone.
    // unwritable_reason relies on this too, because it passes a tone that has been through a
    // float.
    if (ctcss_tone_tenths(hz)) return std::nullopt;
    return "'ctcss_hz' must be a standard CTCSS tone from 67.0 to 254.1";
}

std::optional<std::string> bandwidth_problem(float bandwidth_hz) {
    // NaN and infinity fail the first test, 0 and negative widths the second. No upper limit is
    // applied at this point.
    if (std::isfinite(bandwidth_hz) && bandwidth_hz > 0.0f) return std::nullopt;
    return "'bandwidth_hz' must be a finite number above 0";
}

std::optional<std::string> udp_audio_problem(std::string_view target) {
    // The target is parsed only to learn whether it can be, and the result is dropped; the record
    // keeps the text as the user wrote it.
    auto parsed = parse_udp_target(target);
    if (!parsed.ok()) return "'udp_audio' must be HOST:PORT (" + parsed.error() + ")";
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Reading

using Problem = std::optional<std::string>;

// Gives null for an absent key. The typed readers below use the result without testing it, so they
// may be called only for a key known to be there: through read_key, or after a find of one's own.
const toml::node* find(const toml::table& table, std::string_view key) { return table.get(key); }

Problem missing(std::string_view key) { return "missing key " + quoted(key); }

Problem read_double(const toml::table& table, std::string_view key, double& out) {
    const toml::node* node = find(table, key);
    if (const auto* value = node->as_floating_point()) {
        // TOML has nan and inf as floats, and they pass through here unchanged; refusing them is
        // left to the check that follows the read.
        out = value->get();
    } else if (const auto* integer = node->as_integer()) {
        // Lets the user write `freq = 100000000` without a fraction. Integers beyond 2^53 are
        // rounded to the nearest double.
        out = static_cast<double>(integer->get());
    } else {
        return quoted(key) + " must be a number";
    }
    return std::nullopt;
}

// Rounds to nearest like the hardware conversion, but spelled out so values
// beyond the float range give infinity instead of undefined behaviour.
float narrow_to_float(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // FLT_MAX is 2^128 - 2^104, so this limit is 2^128 - 2^103, which a double holds exactly. A
    // value below it is nearer to FLT_MAX than to the next step: 3.4028235e38 is slightly above
    // FLT_MAX but under the limit, while 3.5e38 is over it.
    const double rounding_limit = kMax + std::ldexp(1.0, 103);  // half an ulp above FLT_MAX
    // NaN and infinity skip this branch and are kept by the plain conversion at the end, so a
    // later range check can still refuse them.
    if (std::isfinite(value) && std::fabs(value) > kMax) {
        if (std::fabs(value) < rounding_limit) return std::copysign(static_cast<float>(kMax), static_cast<float>(value));
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value));
    }
    return static_cast<float>(value);
}

Problem read_float(const toml::table& table, std::string_view key, float& out) {
    double wide = 0.0;
    if (auto problem = read_double(table, key, wide)) return problem;
    out = narrow_to_float(wide);
    return std::nullopt;
}

Problem read_unsigned(const toml::table& table, std::string_view key, std::uint64_t max,
                      std::uint64_t& out) {
    const toml::node* node = find(table, key);
    const auto* integer = node->as_integer();
    // TOML integers are signed, so the sign has to be tested before the cast: -1 would turn into
    // 18446744073709551615. A float is refused even when it is whole, as in `fps = 30.0`.
    if (integer == nullptr || integer->get() < 0)
        return quoted(key) + " must be a non-negative integer";
    const auto value = static_cast<std::uint64_t>(integer->get());
    // `max` is also what lets read_record narrow the value to its field later without losing bits.
    // `out` is untouched when the value is refused.
    if (value > max) return quoted(key) + " must be at most " + std::to_string(max);
    out = value;
    return std::nullopt;
}

Problem read_bool(const toml::table& table, std::string_view key, bool& out) {
    // Only TOML's own true and false count; 1 or "true" in quotes is refused.
    const auto* flag = find(table, key)->as_boolean();
    if (flag == nullptr) return quoted(key) + " must be true or false";
    out = flag->get();
    return std::nullopt;
}

Problem read_text(const toml::table& table, std::string_view key, std::string& out) {
    const auto* text = find(table, key)->as_string();
    if (text == nullptr) return quoted(key) + " must be a string";
    out = text->get();
    return std::nullopt;
}

// Enum is deduced from `out`, and `from_text` is the matching *_from_config function. `out`
// changes only when the text is known. The message quotes the user's text raw, so it has to go
// through terminal_safe before it is printed, as read_config_file does.
template <class Enum, class FromText>
Problem read_choice(const toml::table& table, std::string_view key, FromText from_text, Enum& out) {
    std::string text;
    if (auto problem = read_text(table, key, text)) return problem;
    const std::optional<Enum> choice = from_text(text);
    if (!choice) return "unknown " + std::string(key) + " \"" + text + "\"";
    out = *choice;
    return std::nullopt;
}

// `gains = { LNA = 16.0, VGA = 20.0 }`: finite numbers under names a radio
// could use, in the order of their names.
Problem read_gains(const toml::table& table, std::vector<std::pair<std::string, double>>& out) {
    const toml::table* gains = find(table, "gains")->as_table();
    if (gains == nullptr) return "'gains' must be a table of gain stage names and dB";
    out.clear();
    for (const auto& [name, node] : *gains) {
        const std::string text(name.str());
        if (!is_valid_utf8(text) || text.find('\0') != std::string::npos || text.empty()) {
            return "a gain stage name in 'gains' is empty or not valid text";
        }
        const auto* number = node.as_floating_point();
        const auto* integer = node.as_integer();
        // A value that is neither float nor integer becomes NaN, so the one test below refuses
        // wrong types as well as nan and inf.
        const double db = number ? number->get() : integer ? static_cast<double>(integer->get()) : std::nan("");
        if (!std::isfinite(db)) return "gain stage '" + text + "' must be a finite number of dB";
        out.emplace_back(text, db);
    }
    // Pairs compare by name first, and a table cannot hold the same key twice, so the names alone
    // decide the order.
    std::sort(out.begin(), out.end());
    return std::nullopt;
}

// `[device_settings]`: each value as the text the radio gets; true and false,
// and numbers, are taken as they are written.
Problem read_device_settings(const toml::table& table, std::vector<std::pair<std::string, std::string>>& out) {
    const toml::table* settings = find(table, "device_settings")->as_table();
    if (settings == nullptr) return "'device_settings' must be a table of setting names and values";
    out.clear();
    for (const auto& [name, node] : *settings) {
        const std::string key(name.str());
        if (key.empty() || !is_valid_utf8(key) || key.find('\0') != std::string::npos) {
            return "a setting name in 'device_settings' is empty or not valid text";
        }
        // The type in the file is not kept: `true` becomes the text "true" and 8 becomes "8".
        // serialize_config writes these texts as strings, so after a save the file holds "8" in
        // quotes, which reads back as the same text.
        std::string value;
        if (const auto* text = node.as_string()) {
            value = text->get();
        } else if (const auto* flag = node.as_boolean()) {
            value = flag->get() ? "true" : "false";
        } else if (const auto* integer = node.as_integer()) {
            value = std::to_string(integer->get());
        } else if (const auto* number = node.as_floating_point(); number && std::isfinite(number->get())) {
            char text[64];
            // Without a format, to_chars gives the shortest digits that read back to the same
            // double, whatever the locale: 2.0 becomes "2" and 0.5 stays "0.5". 64 bytes are ample
            // for that form, so the error result is not looked at.
            value.assign(text, std::to_chars(text, text + sizeof text, number->get()).ptr);
        } else {
            return "device setting '" + key + "' must be a string, true or false, or a finite number";
        }
        // A TOML string can carry an escaped NUL, so the value is tested here as its name was
        // above.
        if (!is_valid_utf8(value) || value.find('\0') != std::string::npos) {
            return "device setting '" + key + "' is not valid text";
        }
        out.emplace_back(key, value);
    }
    std::sort(out.begin(), out.end());
    return std::nullopt;
}

// Calls read(table, key, field) when the key is present; a required key that
// is absent is a problem, an optional one keeps the field's default.
template <class Read>
Problem read_key(const toml::table& table, std::string_view key, bool required, Read read) {
    if (find(table, key) == nullptr) return required ? missing(key) : std::nullopt;
    return read(key);
}

// The optional mode and bandwidth a bookmark or a scan range sets with its frequency.
Problem read_channel_keys(const toml::table& table, std::optional<DemodMode>& mode_out,
                          std::optional<float>& bandwidth_out) {
    // An absent key leaves the optional empty, which is not the same as DemodMode::Off: empty
    // means that no mode is set along with the frequency.
    if (find(table, "mode") != nullptr) {
        DemodMode mode = DemodMode::Off;
        if (auto problem = read_choice(table, "mode", demod_mode_from_config, mode)) return problem;
        mode_out = mode;
    }
    if (find(table, "bandwidth_hz") != nullptr) {
        float bandwidth = 0.0f;
        if (auto problem = read_float(table, "bandwidth_hz", bandwidth)) return problem;
        if (auto problem = bandwidth_problem(bandwidth)) return problem;
        bandwidth_out = bandwidth;
    }
    return std::nullopt;
}

Problem read_bookmark_channel(const toml::table& table, Bookmark& out) {
    if (auto problem = read_channel_keys(table, out.mode, out.bandwidth_hz)) return problem;
    // `priority` is read here and not in read_channel_keys because scan ranges share that function
    // and have no such key.
    if (find(table, "priority") != nullptr) return read_bool(table, "priority", out.priority);
    return std::nullopt;
}

// Why a range cannot be scanned, if it cannot.
std::optional<std::string> scan_range_problem(const ScanRange& range) {
    if (!is_valid_frequency(range.start_hz)) return "'start_hz' must be a finite number of at least 0";
    if (!is_valid_frequency(range.stop_hz)) return "'stop_hz' must be a finite number of at least 0";
    // Written as !(step > 0) so that NaN, which fails every comparison, is refused too. The step
    // must be known to be above 0 before it is used as a divisor below.
    if (!(range.step_hz > 0.0) || !std::isfinite(range.step_hz)) return "'step_hz' must be a finite number above 0";
    // Equal ends are allowed and make a range of a single frequency.
    if (range.stop_hz < range.start_hz) return "'stop_hz' must not be below 'start_hz'";
    // A span of n steps has n + 1 channels when both ends count: 146 to 148 MHz in steps of 25 kHz
    // is 2000000 / 25000 = 80 steps and 81 channels. A quotient equal to the limit is thus already
    // one channel too many. The comparison stays in doubles, so a tiny step cannot overflow an
    // integer.
    if ((range.stop_hz - range.start_hz) / range.step_hz >= static_cast<double>(kMaxScanChannels)) {
        return "more than " + std::to_string(kMaxScanChannels) + " channels";
    }
    // On reading, read_channel_keys has already checked this; the test is here for
    // unwritable_reason, which gets a record that may never have been in a file.
    if (range.bandwidth_hz) return bandwidth_problem(*range.bandwidth_hz);
    return std::nullopt;
}

Problem read_scan_range(const toml::node& node, std::size_t index, ScanRange& out) {
    // `index` counts from 0, the message from 1, as a user counts the [[scan_ranges]] blocks.
    const std::string label = "scan range " + std::to_string(index + 1);
    const auto* table = node.as_table();
    if (table == nullptr) return "'scan_ranges' must be an array of tables";
    // The required keys are looked for before any is read, because read_double needs its key to be
    // present.
    for (const char* key : {"start_hz", "stop_hz", "step_hz"}) {
        if (find(*table, key) == nullptr) return label + " lacks " + quoted(key);
    }
    if (auto problem = read_double(*table, "start_hz", out.start_hz)) return label + ": " + *problem;
    if (auto problem = read_double(*table, "stop_hz", out.stop_hz)) return label + ": " + *problem;
    if (auto problem = read_double(*table, "step_hz", out.step_hz)) return label + ": " + *problem;
    if (auto problem = read_channel_keys(*table, out.mode, out.bandwidth_hz)) return label + ": " + *problem;
    // The check comes last because it compares the fields with each other and needs all three
    // numbers.
    if (auto problem = scan_range_problem(out)) return label + ": " + *problem;
    return std::nullopt;
}

Problem read_scan_ranges(const toml::table& table, std::vector<ScanRange>& out) {
    const toml::node* node = find(table, "scan_ranges");
    if (node == nullptr) return std::nullopt;
    const auto* array = node->as_array();
    if (array == nullptr) return "'scan_ranges' must be an array of tables";
    // Replaces what `out` held with default entries that are then filled in place. An empty array
    // gives an empty list, while an absent key returns earlier and leaves `out` alone.
    out.assign(array->size(), ScanRange{});
    for (std::size_t i = 0; i < array->size(); ++i) {
        if (auto problem = read_scan_range((*array)[i], i, out[i])) return problem;
    }
    return std::nullopt;
}

Problem read_bookmark(const toml::node& node, std::size_t index, Bookmark& out) {
    const std::string label = "bookmark " + std::to_string(index + 1);
    const auto* table = node.as_table();
    if (table == nullptr) return "'bookmarks' must be an array of tables";
    // A bookmark needs only these two keys; read_text and read_double below rely on this loop
    // having found them.
    for (const char* key : {"name", "freq_hz"}) {
        if (find(*table, key) == nullptr) return label + " lacks " + quoted(key);
    }
    if (auto problem = read_text(*table, "name", out.name)) return label + ": " + *problem;
    if (auto problem = read_double(*table, "freq_hz", out.freq_hz)) return label + ": " + *problem;
    // Any number: a bookmark below 0 Hz stays the user's, and is refused only when tuned to.
    if (auto problem = read_bookmark_channel(*table, out)) return label + ": " + *problem;
    return std::nullopt;
}

Problem read_bookmarks(const toml::table& table, std::vector<Bookmark>& out) {
    const toml::node* node = find(table, "bookmarks");
    if (node == nullptr) return std::nullopt;
    const auto* array = node->as_array();
    if (array == nullptr) return "'bookmarks' must be an array of tables";
    out.assign(array->size(), Bookmark{});
    for (std::size_t i = 0; i < array->size(); ++i) {
        if (auto problem = read_bookmark((*array)[i], i, out[i])) return problem;
    }
    return std::nullopt;
}

Problem read_record(const toml::table& table, Config& config) {
    // Makes a reader for one float field: read it, then test it against its range. The field is
    // held by reference and the range by value, so the result is valid only while `config` is,
    // which holds as it is used up within this function.
    const auto as_float_in = [&](FloatRange range, float& field) {
        return [&table, range, &field](std::string_view key) {
            if (auto problem = read_float(table, key, field)) return problem;
            return range_problem(key, field, range);
        };
    };
    // Wide copies that start from the record's defaults. read_unsigned fills 64 bits, the fields
    // are narrower, and an absent key leaves the copy alone, so the assignments at the end put the
    // default back.
    std::uint64_t fft_size = config.fft_size;
    std::uint64_t audio_buf_ms = config.audio_buf_ms;
    std::uint64_t fps = config.fps;
    std::uint64_t rigctl_port = config.rigctl_port;
    std::uint64_t deemphasis_us = config.deemphasis_us;
    std::uint64_t scan_settle_ms = config.scan_settle_ms;
    std::uint64_t scan_hang_ms = config.scan_hang_ms;
    std::uint64_t record_hang_ms = config.record_hang_ms;
    std::uint64_t radio_lost_s = config.radio_lost_s;
    // A local keeps config.gain empty until a value has been read and checked, so an absent key
    // can still be told from a gain of 0 dB.
    double gain = 0.0;
    double ctcss_hz = 0.0;
    ChannelControls& channel = config.channel;
    // The entries run in the order written, and all of them run even after one has failed; the
    // loop below then returns the first problem in this order, not in the file's. With both `freq`
    // missing and `fps` out of range, the user hears about `freq`. Keys that no entry reads are
    // ignored, and since serialize_config does not know them, a later save drops them.
    const Problem problems[] = {
        read_key(table, "freq", true,
                 [&](std::string_view key) {
                     if (auto problem = read_double(table, key, config.freq)) return problem;
                     return freq_problem(config.freq);
                 }),
        read_key(table, "sample_rate", true,
                 [&](std::string_view key) {
                     if (auto problem = read_double(table, key, config.sample_rate)) return problem;
                     return sample_rate_problem(config.sample_rate);
                 }),
        read_key(table, "gain", false,
                 [&](std::string_view key) {
                     if (auto problem = read_double(table, key, gain)) return problem;
                     if (auto problem = gain_problem(gain)) return problem;
                     config.gain = gain;
                     return Problem{};
                 }),
        read_key(table, "device", true,
                 [&](std::string_view key) {
                     if (auto problem = read_text(table, key, config.device)) return problem;
                     return device_problem(config.device);
                 }),
        read_key(table, "fft_size", true,
                 [&](std::string_view key) {
                     // The limit here only protects the narrowing to size_t, which matters where
                     // that type has 32 bits; the real bounds come from fft_size_problem.
                     if (auto problem = read_unsigned(table, key, std::numeric_limits<std::size_t>::max(), fft_size))
                         return problem;
                     return fft_size_problem(fft_size);
                 }),
        read_key(table, "color_scheme", true,
                 [&](std::string_view key) {
                     return read_choice(table, key, color_scheme_from_config, config.color_scheme);
                 }),
        read_key(table, "avg_alpha", true, as_float_in(avg_alpha_range, config.avg_alpha)),
        read_bookmarks(table, config.bookmarks),
        read_key(table, "demod_mode", false,
                 [&](std::string_view key) {
                     return read_choice(table, key, demod_mode_from_config, config.demod_mode);
                 }),
        read_key(table, "squelch_db", false, as_float_in(squelch_db_range, config.squelch_db)),
        read_key(table, "volume_db", false, as_float_in(volume_db_range, config.volume_db)),
        read_key(table, "audio_buf_ms", false,
                 [&](std::string_view key) {
                     // The limit is that of the field's type; no tighter rule is applied to this
                     // value here.
                     return read_unsigned(table, key, std::numeric_limits<std::uint32_t>::max(), audio_buf_ms);
                 }),
        read_key(table, "ppm", false,
                 [&](std::string_view key) {
                     if (auto problem = read_double(table, key, config.ppm)) return problem;
                     return ppm_problem(config.ppm);
                 }),
        read_key(table, "fps", false,
                 [&](std::string_view key) { return read_unsigned(table, key, kMaxFps, fps); }),
        read_key(table, "rigctl_port", false,
                 [&](std::string_view key) {
                     return read_unsigned(table, key, std::numeric_limits<std::uint16_t>::max(), rigctl_port);
                 }),
        read_key(table, "rigctl_bind", false,
                 [&](std::string_view key) {
                     if (auto problem = read_text(table, key, config.rigctl_bind)) return problem;
                     return rigctl_bind_problem(config.rigctl_bind);
                 }),
        read_key(table, "udp_audio", false,
                 [&](std::string_view key) {
                     if (auto problem = read_text(table, key, config.udp_audio)) return problem;
                     return udp_audio_problem(config.udp_audio);
                 }),
        read_key(table, "udp_audio_mono", false,
                 [&](std::string_view key) { return read_bool(table, key, config.udp_audio_mono); }),
        read_key(table, "mouse", false, [&](std::string_view key) { return read_bool(table, key, config.mouse); }),
        read_key(table, "deemphasis_us", false,
                 [&](std::string_view key) {
                     if (auto problem = read_unsigned(table, key, std::numeric_limits<std::uint32_t>::max(), deemphasis_us))
                         return problem;
                     return deemphasis_problem(deemphasis_us);
                 }),
        read_key(table, "converter_hz", false,
                 [&](std::string_view key) {
                     if (auto problem = read_double(table, key, config.converter_hz)) return problem;
                     return converter_problem(config.converter_hz);
                 }),
        read_key(table, "iq_correction", false,
                 [&](std::string_view key) { return read_bool(table, key, config.iq_correction); }),
        read_key(table, "agc", false,
                 [&](std::string_view key) { return read_choice(table, key, agc_speed_from_config, channel.agc); }),
        read_key(table, "cw_pitch_hz", false, as_float_in(cw_pitch_hz_range, channel.cw_pitch_hz)),
        read_key(table, "notch", false, [&](std::string_view key) { return read_bool(table, key, channel.notch); }),
        read_key(table, "notch_hz", false, as_float_in(notch_hz_range, channel.notch_hz)),
        read_key(table, "auto_notch", false,
                 [&](std::string_view key) { return read_bool(table, key, channel.auto_notch); }),
        read_key(table, "noise_blanker", false,
                 [&](std::string_view key) { return read_bool(table, key, channel.noise_blanker); }),
        read_key(table, "ctcss_hz", false,
                 [&](std::string_view key) {
                     if (auto problem = read_double(table, key, ctcss_hz)) return problem;
                     if (auto problem = ctcss_problem(ctcss_hz)) return problem;
                     // The presence of the key is itself the switch, so the tone and tone_squelch
                     // are set together: 88.5 gives 885 tenths and turns the squelch on. The
                     // dereference is valid because ctcss_problem has just found the same tone.
                     channel.ctcss_tenth_hz = *ctcss_tone_tenths(ctcss_hz);
                     channel.tone_squelch = true;
                     return Problem{};
                 }),
        read_scan_ranges(table, config.scan_ranges),
        read_key(table, "scan_settle_ms", false,
                 [&](std::string_view key) { return read_unsigned(table, key, kMaxScanSettleMs, scan_settle_ms); }),
        read_key(table, "scan_hang_ms", false,
                 [&](std::string_view key) { return read_unsigned(table, key, kMaxScanHangMs, scan_hang_ms); }),
        read_key(table, "wav_split", false,
                 [&](std::string_view key) { return read_choice(table, key, wav_split_from_config, config.wav_split); }),
        read_key(table, "activity_log", false,
                 [&](std::string_view key) {
                     if (auto problem = read_text(table, key, config.activity_log)) return problem;
                     return activity_log_problem(config.activity_log);
                 }),
        read_key(table, "record_hang_ms", false,
                 [&](std::string_view key) { return read_unsigned(table, key, kMaxRecordHangMs, record_hang_ms); }),
        read_key(table, "radio_lost_s", false,
                 [&](std::string_view key) { return read_unsigned(table, key, kMaxRadioLostS, radio_lost_s); }),
        read_key(table, "iq_format", false,
                 [&](std::string_view key) { return read_choice(table, key, iq_format_from_config, config.iq_format); }),
        read_key(table, "antenna", false,
                 [&](std::string_view key) {
                     if (auto problem = read_text(table, key, config.antenna)) return problem;
                     return antenna_problem(config.antenna);
                 }),
        read_key(table, "gains", false, [&](std::string_view) { return read_gains(table, config.gains); }),
        read_key(table, "device_settings", false,
                 [&](std::string_view) { return read_device_settings(table, config.device_settings); }),
        read_key(table, "rf_bandwidth_hz", false,
                 [&](std::string_view key) {
                     if (auto problem = read_double(table, key, config.rf_bandwidth_hz)) return problem;
                     return rf_bandwidth_problem(config.rf_bandwidth_hz);
                 }),
    };
    for (const Problem& problem : problems) {
        if (problem) return problem;
    }
    // Reached only when no problem was found, so each value is within the limit it was read with
    // and the casts lose nothing; rigctl_port, for one, is at most 65535.
    config.fft_size = static_cast<std::size_t>(fft_size);
    config.audio_buf_ms = static_cast<std::uint32_t>(audio_buf_ms);
    config.fps = static_cast<std::uint32_t>(fps);
    config.rigctl_port = static_cast<std::uint16_t>(rigctl_port);
    config.deemphasis_us = static_cast<std::uint32_t>(deemphasis_us);
    config.scan_settle_ms = static_cast<std::uint32_t>(scan_settle_ms);
    config.scan_hang_ms = static_cast<std::uint32_t>(scan_hang_ms);
    config.record_hang_ms = static_cast<std::uint32_t>(record_hang_ms);
    config.radio_lost_s = static_cast<std::uint32_t>(radio_lost_s);
    return std::nullopt;
}

}  // namespace

// The two texts must match the ones wav_split_from_config accepts, or a saved file would no longer
// load.
std::string_view config_text(WavSplit split) { return split == WavSplit::Transmission ? "transmission" : "file"; }

std::optional<WavSplit> wav_split_from_config(std::string_view text) {
    if (text == "file") return WavSplit::File;
    if (text == "transmission") return WavSplit::Transmission;
    return std::nullopt;
}

std::string_view config_text(IqFormat format) {
    switch (format) {
        case IqFormat::Ci16: return "ci16";
        case IqFormat::Ci8: return "ci8";
        // Cf32 leaves the switch instead of returning, so the function also has a result for a
        // value outside the enum. Leaving out a default case lets the compiler warn when a new
        // format is not handled.
        case IqFormat::Cf32: break;
    }
    return "cf32";
}

std::optional<IqFormat> iq_format_from_config(std::string_view text) {
    // Compares with config_text, so each spelling exists once. A new format has to be added to
    // this list as well, or it would be written to the file and refused when read back.
    for (IqFormat format : {IqFormat::Cf32, IqFormat::Ci16, IqFormat::Ci8}) {
        if (text == config_text(format)) return format;
    }
    return std::nullopt;
}

namespace {

std::string describe(const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return std::string(error.description()) + " at line " + std::to_string(begin.line) +
           ", column " + std::to_string(begin.column);
}

Result<toml::table, std::string> parse_document(std::string_view text) {
#if TOML_EXCEPTIONS
    // toml++ is built either with exceptions, where parse throws, or without, where it returns a
    // result to test; both branches give the caller the same Result. parse_error derives from
    // std::exception, so its handler has to come first or the line and column would be lost.
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        return fail(describe(error));
    } catch (const std::exception& error) {
        return fail(std::string(error.what()));
    }
#else
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) return fail(describe(parsed.error()));
    return std::move(parsed).table();
#endif
}

// Copied into a string at once, because a later strerror call may reuse the buffer.
std::string system_error_text(int error) { return std::strerror(error); }

// The whole file as UTF-8 text, or why it cannot be had. The open never
// waits: a FIFO put in the file's place after it was looked at must not stall
// start-up, and only a regular file is read.
Result<std::string, std::string> read_text_file(const fs::path& path) {
    // O_NOCTTY keeps a terminal at this path from becoming the controlling terminal, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(system_error_text(errno));
    struct stat info {};
    // Asks about the open descriptor and not the path, so the file tested is the file read even if
    // the path is changed in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(std::string("not a regular file"));
    }
    std::string text;
    char buffer[8192];
    int error = 0;
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) break;
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (errno != EINTR) {
            // Kept in a variable because the close below may change errno. A read interrupted by a
            // signal (EINTR) is simply tried again.
            error = errno;
            break;
        }
    }
    ::close(fd);
    if (error != 0) return fail(system_error_text(error));
    if (const std::size_t valid = tui::valid_utf8_prefix(text); valid < text.size()) {
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(valid), '\n');
        return fail("not valid UTF-8 text (line " + std::to_string(line) + ")");
    }
    return text;
}

std::string read_warning(const fs::path& path, const std::string& reason) {
    return "Warning: failed to read config (" + terminal_safe(path.string()) + ": " + terminal_safe(reason) +
           "), using defaults";
}

// ---------------------------------------------------------------------------
// Writing

// Shortest digits that read back to the same double. Plain decimal notation
// in the usual range (so 1e8 stays 100000000.0), exponent form outside it;
// TOML floats need a fractional part or an exponent, and we always give the
// fractional part.
std::string toml_float(double value) {
    // A bookmark may hold any number, so these values can get here; this is how TOML spells them.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    const double magnitude = std::fabs(value);
    // Zero is named separately because it would fail the lower bound. The upper bound keeps fixed
    // notation to at most 21 digits before the point, well within the buffer.
    const bool plain = magnitude == 0.0 || (magnitude >= 1e-6 && magnitude < 1e21);
    char buffer[64];
    const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
    // No precision is given, which is what asks for the shortest exact digits. A float arrives
    // widened, so 0.05f is written as 0.05000000074505806 and narrows back to the same float.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    std::string text(buffer, written.ptr);
    const std::size_t exponent = text.find('e');
    const std::string_view mantissa = std::string_view(text).substr(0, exponent);
    if (mantissa.find('.') == std::string_view::npos) {
        // The ".0" goes before the exponent if there is one, else at the end: 1e8 is "100000000"
        // and becomes "100000000.0", 1e22 is "1e+22" and becomes "1.0e+22". Without it the first
        // would be read back as an integer.
        text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
    }
    return text;
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD: TOML text must be UTF-8
            at += 1;
            continue;
        }
        // `byte` is the first byte of a sequence. Those of longer sequences are 0xC2 or above and
        // match no case here, so only single ASCII characters get the short escapes.
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // TOML forbids these characters unescaped in a quoted string, tab excepted, which
                // was handled above.
                if (byte < 0x20 || byte == 0x7F) {
                    out += hex_escape("\\u", byte, 4);
                } else if (is_c1_control(text, at, length)) {
                    out += hex_escape("\\u", static_cast<unsigned char>(text[at + 1]), 4);
                } else {
                    out.append(text, at, length);
                }
        }
        at += length;
    }
    out += '"';
    return out;
}

// Key and value go out as they are, so the caller must already have them in TOML form: text
// through toml_string, free names through toml_key.
void put(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(" = ").append(value).append("\n");
}

// A bare key when TOML allows one (letters, digits, '_' and '-'), else quoted.
std::string toml_key(std::string_view name) {
    const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    // The quotes matter for more than looks: a bare a.b would mean a key b inside a table a. An
    // empty name is quoted too, as TOML has no empty bare key.
    return bare ? std::string(name) : toml_string(name);
}

// `{ LNA = 16.0, VGA = 20.0 }`
std::string toml_gains(const std::vector<std::pair<std::string, double>>& gains) {
    // An inline table has to stay on one line here and takes no comma after the last entry, hence
    // the separator before each entry but the first.
    std::string text = "{ ";
    for (std::size_t i = 0; i < gains.size(); ++i) {
        if (i > 0) text += ", ";
        text += toml_key(gains[i].first) + " = " + toml_float(gains[i].second);
    }
    return text + " }";
}

// Each only when it differs from its default; the tone only while tone squelch is on.
void put_channel_controls(std::string& out, const ChannelControls& channel) {
    // The defaults come from the type itself. Changing one there also changes what existing files
    // mean that lack the key. The switches below are written only when true, so they depend on a
    // default of false: with a default of true, "off" could not be saved.
    const ChannelControls defaults;
    if (channel.agc != defaults.agc) put(out, "agc", toml_string(config_text(channel.agc)));
    if (channel.cw_pitch_hz != defaults.cw_pitch_hz) put(out, "cw_pitch_hz", toml_float(channel.cw_pitch_hz));
    if (channel.notch) put(out, "notch", "true");
    if (channel.notch_hz != defaults.notch_hz) put(out, "notch_hz", toml_float(channel.notch_hz));
    if (channel.auto_notch) put(out, "auto_notch", "true");
    if (channel.noise_blanker) put(out, "noise_blanker", "true");
    if (const float tone = channel.tone_squelch_hz(); tone != 0.0f) {
        // Taken from the tenths with a double division: 1273 gives 127.3, whereas the float from
        // tone_squelch_hz would be written as 127.30000305175781. A tone chosen while the squelch
        // is off is not written and is gone after a reload.
        put(out, "ctcss_hz", toml_float(channel.ctcss_tenth_hz / 10.0));
    }
}

// Why the record cannot be written as a file that loads back, if it cannot.
std::optional<std::string> unwritable_reason(const Config& config) {
    // Mirrors the checks of read_record for a record built in memory. A new rule for reading has
    // to be added here as well, or a save could replace a good file with one that is refused at
    // the next start.
    if (auto problem = device_problem(config.device)) return problem;
    if (auto problem = freq_problem(config.freq)) return problem;
    if (auto problem = sample_rate_problem(config.sample_rate)) return problem;
    if (config.gain) {
        if (auto problem = gain_problem(*config.gain)) return problem;
    }
    if (auto problem = fft_size_problem(config.fft_size)) return problem;
    if (auto problem = range_problem("avg_alpha", config.avg_alpha, avg_alpha_range)) return problem;
    if (auto problem = range_problem("squelch_db", config.squelch_db, squelch_db_range)) return problem;
    if (auto problem = range_problem("volume_db", config.volume_db, volume_db_range)) return problem;
    if (auto problem = ppm_problem(config.ppm)) return problem;
    // On reading, this limit is applied by read_unsigned and not by a *_problem function, so it is
    // spelled out again; the same goes for the scan, recording and radio_lost_s limits below.
    if (config.fps > kMaxFps) return "'fps' must be at most " + std::to_string(kMaxFps);
    if (auto problem = rigctl_bind_problem(config.rigctl_bind)) return problem;
    if (auto problem = deemphasis_problem(config.deemphasis_us)) return problem;
    if (auto problem = converter_problem(config.converter_hz)) return problem;
    if (auto problem = range_problem("cw_pitch_hz", config.channel.cw_pitch_hz, cw_pitch_hz_range)) return problem;
    if (auto problem = range_problem("notch_hz", config.channel.notch_hz, notch_hz_range)) return problem;
    if (const float tone = config.channel.tone_squelch_hz(); tone != 0.0f) {
        if (auto problem = ctcss_problem(tone)) return problem;
    }
    if (!is_valid_utf8(config.udp_audio)) return "'udp_audio' is not valid UTF-8";
    // An empty target means none is set; serialize_config leaves the key out then, so there is
    // nothing to parse.
    if (!config.udp_audio.empty()) {
        if (auto problem = udp_audio_problem(config.udp_audio)) return problem;
    }
    if (config.scan_settle_ms > kMaxScanSettleMs) return "'scan_settle_ms' must be at most " + std::to_string(kMaxScanSettleMs);
    if (config.scan_hang_ms > kMaxScanHangMs) return "'scan_hang_ms' must be at most " + std::to_string(kMaxScanHangMs);
    if (auto problem = activity_log_problem(config.activity_log)) return problem;
    if (auto problem = antenna_problem(config.antenna)) return problem;
    if (auto problem = rf_bandwidth_problem(config.rf_bandwidth_hz)) return problem;
    if (config.record_hang_ms > kMaxRecordHangMs) {
        return "'record_hang_ms' must be at most " + std::to_string(kMaxRecordHangMs);
    }
    if (config.radio_lost_s > kMaxRadioLostS) {
        return "'radio_lost_s' must be at most " + std::to_string(kMaxRadioLostS);
    }
    for (std::size_t i = 0; i < config.scan_ranges.size(); ++i) {
        if (auto problem = scan_range_problem(config.scan_ranges[i])) {
            return "scan range " + std::to_string(i + 1) + ": " + *problem;
        }
    }
    for (std::size_t i = 0; i < config.bookmarks.size(); ++i) {
        if (!is_valid_utf8(config.bookmarks[i].name))
            return "name of bookmark " + std::to_string(i + 1) + " is not valid UTF-8";
        if (const auto bandwidth = config.bookmarks[i].bandwidth_hz) {
            if (auto problem = bandwidth_problem(*bandwidth)) return "bookmark " + std::to_string(i + 1) + ": " + *problem;
        }
    }
    return std::nullopt;
}

// Follows a chain of symbolic links so that saving replaces the file a link
// points at and keeps the link itself.
fs::path resolve_links(fs::path path) {
    // The bound ends a loop of links; Linux gives up after 40 as well. The path returned then is
    // still a link, which replace_config_file tests for.
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        // A path that does not exist is not a link and comes back as it is, so the first save
        // works. A link to a missing file gives that file's path.
        if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
        const fs::path target = fs::read_symlink(path, error);
        if (error) return path;
        // A relative target counts from the directory of the link and not from the working
        // directory: a link in /a/b to ../c.toml gives /a/b/../c.toml.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// Replaces the file at `path` (the file a symbolic link leads to, for a link)
// so that an interruption leaves either the old file or the new one.
base::IoStatus replace_config_file(const fs::path& path, std::string_view text) {
    // The two tests below look only at what exists, so a missing file passes both and goes on to
    // replace_file.
    const fs::path target = resolve_links(path);
    struct stat info {};
    // A file the user made read-only stays as it is, as an in-place write would.
    if (::stat(target.c_str(), &info) == 0 && ::access(target.c_str(), W_OK) != 0) return base::io_error(errno);
    // Still a link after as many hops as resolve_links takes: a loop.
    if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return base::io_error(ELOOP);
    return base::replace_file(target, text);
}

std::optional<std::string> utf8_environment(const char* name) {
    const char* value = std::getenv(name);
    // A value that is not UTF-8 counts as unset, so config_path goes on to its next choice.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

// XDG_CONFIG_HOME is asked before HOME. With only HOME=/home/user set, the result is
// /home/user/.config/tidelark/config.toml. Nothing is created or looked up on disk here.
fs::path config_path() {
    fs::path base;
    if (auto xdg = utf8_environment("XDG_CONFIG_HOME")) {
        base = *xdg;
    } else if (auto home = utf8_environment("HOME")) {
        base = fs::path(*home) / ".config";
    } else {
        base = fs::path("/tmp") / ".config";
    }
    return base / "tidelark" / "config.toml";
}

// All or nothing: one bad value drops the whole record, including the keys that were read well.
// Absent optional keys keep the defaults of the fresh Config. It touches no file, so it can be
// used on any text.
Result<Config, std::string> parse_config(std::string_view toml_text) {
    auto document = parse_document(toml_text);
    if (!document) return fail(std::move(document).error());
    Config config;
    if (auto problem = read_record(document.value(), config)) return fail(std::move(*problem));
    return config;
}

// Does not check the record; write_config_file asks unwritable_reason first, and another caller
// that wants text that loads again has to do the same.
std::string serialize_config(const Config& config) {
    std::string out;
    put(out, "freq", toml_float(config.freq));
    put(out, "sample_rate", toml_float(config.sample_rate));
    if (config.gain) put(out, "gain", toml_float(*config.gain));
    put(out, "device", toml_string(config.device));
    put(out, "fft_size", std::to_string(config.fft_size));
    put(out, "color_scheme", toml_string(config_text(config.color_scheme)));
    put(out, "avg_alpha", toml_float(config.avg_alpha));
    // Written only for an empty list. Together with the [[bookmarks]] blocks below it would define
    // the key twice, which TOML refuses.
    if (config.bookmarks.empty()) put(out, "bookmarks", "[]");
    put(out, "demod_mode", toml_string(config_text(config.demod_mode)));
    put(out, "squelch_db", toml_float(config.squelch_db));
    put(out, "volume_db", toml_float(config.volume_db));
    put(out, "audio_buf_ms", std::to_string(config.audio_buf_ms));
    put(out, "ppm", toml_float(config.ppm));
    // Absent means unpaced, so files that never set it stay as they were.
    if (config.fps != 0) put(out, "fps", std::to_string(config.fps));
    // Written only when set, so a file written from the defaults stays as it was.
    const Config defaults;
    if (config.rigctl_port != defaults.rigctl_port) put(out, "rigctl_port", std::to_string(config.rigctl_port));
    if (config.rigctl_bind != defaults.rigctl_bind) put(out, "rigctl_bind", toml_string(config.rigctl_bind));
    if (!config.udp_audio.empty()) put(out, "udp_audio", toml_string(config.udp_audio));
    if (config.udp_audio_mono) put(out, "udp_audio_mono", "true");
    if (!config.mouse) put(out, "mouse", "false");
    if (config.deemphasis_us != defaults.deemphasis_us)
        put(out, "deemphasis_us", std::to_string(config.deemphasis_us));
    if (config.converter_hz != defaults.converter_hz) put(out, "converter_hz", toml_float(config.converter_hz));
    if (config.iq_correction) put(out, "iq_correction", "true");
    put_channel_controls(out, config.channel);
    if (config.scan_settle_ms != defaults.scan_settle_ms) put(out, "scan_settle_ms", std::to_string(config.scan_settle_ms));
    if (config.scan_hang_ms != defaults.scan_hang_ms) put(out, "scan_hang_ms", std::to_string(config.scan_hang_ms));
    if (config.wav_split != defaults.wav_split) put(out, "wav_split", toml_string(config_text(config.wav_split)));
    if (config.record_hang_ms != defaults.record_hang_ms) {
        put(out, "record_hang_ms", std::to_string(config.record_hang_ms));
    }
    if (!config.activity_log.empty()) put(out, "activity_log", toml_string(config.activity_log));
    if (config.radio_lost_s != defaults.radio_lost_s) put(out, "radio_lost_s", std::to_string(config.radio_lost_s));
    if (config.iq_format != defaults.iq_format) put(out, "iq_format", toml_string(config_text(config.iq_format)));
    if (!config.antenna.empty()) put(out, "antenna", toml_string(config.antenna));
    if (config.rf_bandwidth_hz != defaults.rf_bandwidth_hz) {
        put(out, "rf_bandwidth_hz", toml_float(config.rf_bandwidth_hz));
    }
    if (!config.gains.empty()) put(out, "gains", toml_gains(config.gains));
    // After a table header, TOML counts every following key as part of that table. Plain top-level
    // keys must therefore all be written above this point; a key added further down would land in
    // [device_settings] or in the last bookmark or scan range.
    if (!config.device_settings.empty()) {
        out += "\n[device_settings]\n";
        for (const auto& [name, value] : config.device_settings) put(out, toml_key(name), toml_string(value));
    }
    for (const Bookmark& bookmark : config.bookmarks) {
        // Each such header appends one entry to the array, so the order of the list survives a
        // save and a load.
        out += "\n[[bookmarks]]\n";
        put(out, "name", toml_string(bookmark.name));
        put(out, "freq_hz", toml_float(bookmark.freq_hz));
        if (bookmark.mode) put(out, "mode", toml_string(config_text(*bookmark.mode)));
        if (bookmark.bandwidth_hz) put(out, "bandwidth_hz", toml_float(*bookmark.bandwidth_hz));
        if (bookmark.priority) put(out, "priority", "true");
    }
    for (const ScanRange& range : config.scan_ranges) {
        out += "\n[[scan_ranges]]\n";
        put(out, "start_hz", toml_float(range.start_hz));
        put(out, "stop_hz", toml_float(range.stop_hz));
        put(out, "step_hz", toml_float(range.step_hz));
        if (range.mode) put(out, "mode", toml_string(config_text(*range.mode)));
        if (range.bandwidth_hz) put(out, "bandwidth_hz", toml_float(*range.bandwidth_hz));
    }
    return out;
}

// loaded.config holds the defaults until parsing has succeeded, so the caller always gets a usable
// record, and `state` and `warnings` tell why it is not the file's.
LoadedConfig read_config_file(const fs::path& path) {
    LoadedConfig loaded;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // No file (or a link to none) is the first run, not a failure.
        if (errno == ENOENT) return loaded;
        // Something may well be there that could not be looked at, so it is marked for
        // save_keeping to move aside and not to overwrite.
        loaded.state = ConfigFileState::Unusable;
        loaded.warnings.push_back(read_warning(path, system_error_text(errno)));
        return loaded;
    }
    if (!S_ISREG(info.st_mode)) {
        // Kept apart from Unusable so that save_keeping does not rename a directory or a device.
        // write_config_file refuses to replace such a thing as long as it is there.
        loaded.state = ConfigFileState::NotRegular;
        loaded.warnings.push_back(read_warning(path, "not a regular file"));
        return loaded;
    }
    // Set ahead of the work so that both early returns below report it; only a complete parse
    // changes it to Loaded.
    loaded.state = ConfigFileState::Unusable;
    auto text = read_text_file(path);
    if (!text) {
        loaded.warnings.push_back(read_warning(path, text.error()));
        return loaded;
    }
    auto parsed = parse_config(*text);
    if (!parsed) {
        loaded.warnings.push_back("Warning: failed to parse config (" + terminal_safe(path.string()) + ": " +
                                  terminal_safe(parsed.error()) + "), using defaults");
        return loaded;
    }
    loaded.config = std::move(parsed).value();
    loaded.state = ConfigFileState::Loaded;
    return loaded;
}

// Prints the warnings and drops the state. A caller that means to save later without losing an
// unreadable file needs read_config_file and save_keeping instead.
Config load_from(const fs::path& path) {
    LoadedConfig loaded = read_config_file(path);
    for (const std::string& warning : loaded.warnings) print_warning(warning);
    return std::move(loaded.config);
}

namespace {

// True when something other than a regular file is at `path` (after links):
// replacing it would take away the user's FIFO, device or directory.
bool is_other_than_regular_file(const fs::path& path) {
    struct stat info {};
    // A path that cannot be looked at gives false, so a missing file does not stop the first save.
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

// Renames without replacing: `to` must not exist.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    // The kernel tests for `to` and renames in one step and gives EEXIST when the name is taken.
    // Testing first and renaming afterwards would leave a gap in which another file could appear
    // and be overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL comes from a file system without the flag and ENOSYS from a kernel without the call;
    // other errors, EEXIST among them, are real answers and go back to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link cannot replace either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // Between link and unlink the file has both names, so it is never without one. If the old name
    // cannot be removed, the new one is taken away again and the file stays where it was; errno is
    // saved first because that second unlink may change it.
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

// Moves the file a path leads to aside, to the first free of NAME.broken,
// NAME.broken.1, ...; gives 0 or the errno of the failing step.
int move_aside(const fs::path& path, fs::path& kept) {
    // With a symbolic link, the file it leads to is renamed next to itself and the link stays. The
    // link then points at nothing until the next write puts a file there.
    const fs::path target = resolve_links(path);
    const std::string base = target.string() + ".broken";
    for (int n = 0; n < 1000; ++n) {
        kept = n == 0 ? fs::path(base) : fs::path(base + "." + std::to_string(n));
        const int error = rename_no_replace(target, kept);
        // Only a taken name leads to another try: config.toml.broken, then config.toml.broken.1,
        // up to config.toml.broken.999. `kept` names the moved file only when the result is 0.
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

// Gives true only when the new file is in place; the reason for a failure is printed here, so
// callers need not report it.
bool write_config_file(const fs::path& path, const Config& config) {
    if (path.has_parent_path()) {
        std::error_code ignored;  // the write below reports what matters
        fs::create_directories(path.parent_path(), ignored);
    }
    // Comes before anything touches the file, so a record that could not be read back leaves the
    // old file as it is.
    if (auto reason = unwritable_reason(config)) {
        print_warning("Warning: failed to serialize config: " + terminal_safe(*reason));
        return false;
    }
    const fs::path target = resolve_links(path);
    if (is_other_than_regular_file(target)) {
        print_warning("Warning: failed to write config: " + terminal_safe(target.string()) + " is not a regular file");
        return false;
    }
    // The status holds a value only on failure. It gets `path` and not `target` because
    // replace_config_file follows the links itself.
    if (const base::IoStatus error = replace_config_file(path, serialize_config(config))) {
        print_warning("Warning: failed to write config: " + error->text);
        return false;
    }
    return true;
}

}  // namespace

// The result can be dropped because a failure has already been printed. An existing regular file
// is replaced without being kept.
void save_to(const fs::path& path, const Config& config) { (void)write_config_file(path, config); }

// Prints nothing and leaves the reporting to the caller. A path with no file gives an error here,
// whereas save_keeping lets that case pass.
Result<fs::path, std::string> keep_aside(const fs::path& path) {
    fs::path kept;
    if (const int error = move_aside(path, kept); error != 0) return fail(system_error_text(error));
    return kept;
}

// `state` must be the one read_config_file gave for this path, and the same variable has to be
// passed to each later save. Only Unusable leads to a move; the other states go straight to the
// write.
void save_keeping(const fs::path& path, ConfigFileState& state, const Config& config) {
    if (state == ConfigFileState::Unusable) {
        fs::path kept;
        const int error = move_aside(path, kept);
        if (error != 0 && error != ENOENT) {  // gone meanwhile: nothing left to keep
            print_warning("Warning: failed to write config: cannot keep " + terminal_safe(path.string()) +
                          " before replacing it: " + system_error_text(error));
            // `state` stays Unusable, so nothing is overwritten and the next save tries again to
            // keep the file.
            return;
        }
        if (error == 0) {
            print_warning("Warning: config " + terminal_safe(path.string()) + " could not be used; kept it as " +
                          terminal_safe(kept.string()));
        }
        // Set before the write, so if that fails the next save does not try to move a file that is
        // already aside.
        state = ConfigFileState::Absent;
    }
    // From here on the file is one this program wrote, and later saves replace it directly. A
    // failed write leaves the state as it was.
    if (write_config_file(path, config)) state = ConfigFileState::Loaded;
}

// The path is worked out anew from the environment at each load and save.
Config load() { return load_from(config_path()); }

void save(const Config& config) { save_to(config_path(), config); }

}  // namespace tidelark
