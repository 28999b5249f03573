/*
 * Turns raw bytes into configuration texts and records, device arguments, display text, drawing
 * operations, key presses and rig control lines, runs the program's own functions on them and
 * compares the results with rules worked out here. Text checks take the bytes as they stand; the
 * others spend them front to back through ByteReader, so the order of the reads is the input
 * format. Drawing and key checks go one step at a time and compare the state before with the state
 * after, which ties a failure to the step that caused it.
 */
#pragma once
// Property checks shared by the libFuzzer targets (fuzz/fuzz_*.cpp) and the
// regression replay test (tests/test_fuzz_regressions.cpp), so a saved input
// fails in the test exactly as it failed in the fuzzer.
//
// Every check takes raw bytes and returns a Verdict: empty when every property
// held, else a description of the first one that did not.

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "channels.hpp"
#include "blocks/ctcss_detector.hpp"
#include "config.hpp"
#include "limits.hpp"
#include "rigctl.hpp"
#include "sdr/stream.hpp"
#include "safe_text.hpp"
#include "tui/buffer.hpp"
#include "tui/text.hpp"
#include "commands.hpp"
#include "ui/dispatch.hpp"
#include "ui/keys.hpp"
#include "ui/screen.hpp"
#include "ui/state.hpp"

namespace tidelark::fuzz {

using Bytes = std::span<const std::uint8_t>;
using Verdict = std::string;

// The view aliases the input instead of copying it, so it and every piece cut from it are valid
// only as long as the caller's bytes. Embedded NUL bytes are kept, because the length comes from
// the span.
inline std::string_view as_text(Bytes data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// ---------------------------------------------------------------------------
// Helpers: an independent strict UTF-8 decoder, so the checks do not trust the
// code they check.

namespace detail {

// Decodes strictly (RFC 3629: no overlongs, no surrogates, nothing above
// U+10FFFF), handing each code point to `visit`; false for invalid input.
template <class Visit>
bool for_each_point(std::string_view text, Visit visit) {
    // Points are handed over while decoding goes on, so a visitor may already have seen a good
    // prefix when the result is false; callers must look at the result first. E2 82 AC goes as
    // follows: the lead leaves 2, then (2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    // Empty text is valid and visits nothing.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1, cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // Leads 0xC0 and 0xC1 are left out because two bytes starting with them could only
            // spell a value below 0x80, an overlong form. They fall through to the final branch
            // together with stray continuation bytes and leads above 0xF4.
            length = 2, cp = lead & 0x1Fu, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, cp = lead & 0x0Fu, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, cp = lead & 0x07u, minimum = 0x10000;
        } else {
            return false;
        }
        // Must come before the continuation loop, which reads up to text[i + length - 1]: a
        // sequence cut off by the end of the text is invalid, not a read past it.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3Fu);
        }
        // Catches what the lead byte alone cannot: E0 80 AF gives 0x2F, below the minimum of
        // 0x800; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, just past the
        // last code point.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        visit(cp);
        i += length;
    }
    return true;
}

// Points collected before an error are dropped with the vector, so a caller gets the whole text or
// nothing. Empty text gives an engaged but empty vector, which is why callers test for a value and
// not for emptiness.
inline std::optional<std::vector<char32_t>> strict_decode(std::string_view text) {
    std::vector<char32_t> out;
    if (!for_each_point(text, [&](char32_t cp) { out.push_back(cp); })) return std::nullopt;
    return out;
}

inline bool is_valid_utf8(std::string_view text) {
    return for_each_point(text, [](char32_t) {});
}

// C0, DEL and C1: what a terminal may act on.
inline bool is_terminal_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The line and paragraph separators and the bidirectional embedding, override
// and isolate controls: they can move or reorder text on some terminals, so the
// sanitizers replace them as well.
inline bool is_reordering_control(char32_t cp) {
    return cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Valid UTF-8 holding no C0, DEL or C1 character.
inline bool is_safe_for_terminal(std::string_view text) {
    // Line separators and bidirectional controls pass this test; a caller that must rule them out
    // asks is_reordering_control as well, as check_text does for tui::sanitize.
    auto decoded = strict_decode(text);
    return decoded && std::none_of(decoded->begin(), decoded->end(), is_terminal_control);
}

// Printable form of arbitrary bytes for failure messages.
inline std::string escaped(std::string_view text, std::size_t limit = 200) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        // The backslash is escaped too, as \x5c, so a literal "\x41" in the input cannot be
        // mistaken for an escaped byte. The limit counts input bytes, and each may take four
        // characters: 200 bytes print as at most 800 characters and the dots.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

// Reads the fuzz input front to back; past the end it yields zeros.
class ByteReader {
public:
    explicit ByteReader(Bytes data) : data_(data) {}
    bool done() const { return pos_ >= data_.size(); }
    // Zeros past the end mean that any input, even an empty one, decodes to something complete.
    // Loops that run until done() still stop, because the position stays at the end.
    std::uint8_t u8() { return done() ? 0 : data_[pos_++]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    // Up to `n` raw bytes.
    std::string_view text(std::size_t n) {
        // Clamps to what is left, so a length byte larger than the rest of the input yields a
        // shorter view, and an exhausted reader yields an empty one. The inner min keeps the
        // unsigned subtraction from wrapping. The view points into the fuzz input and copies
        // nothing.
        n = std::min(n, data_.size() - std::min(pos_, data_.size()));
        std::string_view out = as_text(data_.subspan(pos_, n));
        pos_ += n;
        return out;
    }

private:
    Bytes data_;
    std::size_t pos_ = 0;
};

// Floats equal bit for bit, any NaN equal to any NaN (the written form of a
// NaN does not keep its sign or payload).
template <class F>
bool same_float(F a, F b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    // Bits are compared instead of values because == calls -0.0 and 0.0 equal, and a lost sign
    // would go unnoticed. The integer type follows the size of F, since bit_cast demands equal
    // sizes.
    return std::bit_cast<std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>>(a) ==
           std::bit_cast<std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>>(b);
}

// Names the first field in which two records differ; empty when none does.
inline std::string config_difference(const Config& a, const Config& b) {
    // The first difference ends the comparison, so the order of the tests decides which field a
    // failure names. A field added to Config is compared only once it has a line here.
    if (!same_float(a.freq, b.freq)) return "freq";
    if (!same_float(a.sample_rate, b.sample_rate)) return "sample_rate";
    // Presence is compared first, so by the time both gains are read through the pointer syntax,
    // a.gain being set implies that b.gain is set as well.
    if (a.gain.has_value() != b.gain.has_value() || (a.gain && !same_float(*a.gain, *b.gain))) return "gain";
    if (a.device != b.device) return "device";
    if (a.fft_size != b.fft_size) return "fft_size";
    if (a.color_scheme != b.color_scheme) return "color_scheme";
    if (!same_float(a.avg_alpha, b.avg_alpha)) return "avg_alpha";
    // Both bookmark loops, this next one and the one for priorities further down, index b by a's
    // count and rely on this test having returned for unequal lengths.
    if (a.bookmarks.size() != b.bookmarks.size()) return "bookmarks (count)";
    for (std::size_t i = 0; i < a.bookmarks.size(); ++i) {
        if (a.bookmarks[i].name != b.bookmarks[i].name) return "bookmarks[" + std::to_string(i) + "].name";
        if (!same_float(a.bookmarks[i].freq_hz, b.bookmarks[i].freq_hz))
            return "bookmarks[" + std::to_string(i) + "].freq_hz";
    }
    if (a.demod_mode != b.demod_mode) return "demod_mode";
    if (!same_float(a.squelch_db, b.squelch_db)) return "squelch_db";
    if (!same_float(a.volume_db, b.volume_db)) return "volume_db";
    if (a.audio_buf_ms != b.audio_buf_ms) return "audio_buf_ms";
    if (!same_float(a.ppm, b.ppm)) return "ppm";
    if (a.rigctl_port != b.rigctl_port) return "rigctl_port";
    if (a.rigctl_bind != b.rigctl_bind) return "rigctl_bind";
    if (a.udp_audio != b.udp_audio) return "udp_audio";
    if (a.udp_audio_mono != b.udp_audio_mono) return "udp_audio_mono";
    if (a.iq_correction != b.iq_correction) return "iq_correction";
    if (!(a.channel == b.channel)) return "channel controls";
    for (std::size_t i = 0; i < a.bookmarks.size(); ++i) {
        if (a.bookmarks[i].priority != b.bookmarks[i].priority) return "bookmarks[" + std::to_string(i) + "].priority";
    }
    if (!(a.scan_ranges == b.scan_ranges)) return "scan_ranges";
    if (a.scan_settle_ms != b.scan_settle_ms || a.scan_hang_ms != b.scan_hang_ms) return "scan timing";
    return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// 1. Configuration reader: a text that parses must survive
//    serialize → parse unchanged, and serializing is stable.

inline Verdict check_config(Bytes data) {
    const std::string_view text = as_text(data);
    auto parsed = parse_config(text);
    // A text the reader turns down passes, since random bytes are seldom a configuration. What is
    // judged from here on is only what it let through.
    if (!parsed) return {};
    const Config& config = *parsed;
    // The record's own documented invariants.
    if (config.fft_size < min_fft_size || config.fft_size > max_fft_size)
        return "accepted fft_size outside its bounds: " + std::to_string(config.fft_size);
    // Written as a negated comparison on purpose: every comparison with NaN is false, so !(x >=
    // 0.0) rejects NaN where x < 0.0 would let it pass. The range tests below use the same form.
    // Positive infinity passes the comparison and needs isfinite.
    if (!(config.freq >= 0.0) || !std::isfinite(config.freq)) return "accepted a frequency no radio tunes";
    if (!(config.ppm > -1000000.0)) return "accepted ppm not above -1000000: " + std::to_string(config.ppm);
    if (!(config.sample_rate > 0.0) || !std::isfinite(config.sample_rate)) return "accepted a sample rate not above 0";
    if (config.gain && !std::isfinite(*config.gain)) return "accepted a gain that is not finite";
    // The ranges the keys clamp to, compared as the floats they are stored in.
    if (!(config.avg_alpha >= 0.05f && config.avg_alpha <= 1.0f)) return "accepted avg_alpha outside [0.05, 1]";
    if (!(config.squelch_db >= -80.0f && config.squelch_db <= 0.0f)) return "accepted squelch_db outside [-80, 0]";
    if (!(config.volume_db >= -40.0f && config.volume_db <= 20.0f)) return "accepted volume_db outside [-40, 20]";

    // The second text is compared with this one and not with the input, because an input may spell
    // the same record in another way. Parsing and writing once brings it into the writer's own
    // form, which must then stay put.
    const std::string written = serialize_config(config);
    auto reparsed = parse_config(written);
    if (!reparsed) {
        return "written form does not parse (" + reparsed.error() + "):\n" + detail::escaped(written, 2000);
    }
    if (std::string field = detail::config_difference(config, *reparsed); !field.empty()) {
        return "round trip changed " + field + "; written form:\n" + detail::escaped(written, 2000);
    }
    // Goes further than the field comparison: config_difference treats any two NaNs as equal and
    // sees just the fields it lists, while the text shows every difference that the writer puts
    // down.
    if (serialize_config(*reparsed) != written) return "writing the re-read record gives another text";
    return {};
}

// 1b. Configuration writer: a record built from raw bytes (any float bits,
//     any string bytes) that keeps the record's limits reads back equal, with
//     invalid UTF-8 in its strings read back as U+FFFD.

namespace detail {

template <class T>
T raw_value(ByteReader& in) {
    // The bytes become the object's memory in the order read, so on a little-endian machine 10 00
    // 00 00 read as a 32-bit integer is 16. An input that ends midway leaves the remaining bytes
    // zero. bit_cast limits T to trivially copyable types.
    std::array<std::uint8_t, sizeof(T)> bytes{};
    for (auto& b : bytes) b = in.u8();
    return std::bit_cast<T>(bytes);
}

// Mostly ordinary numbers, sometimes any bit pattern (NaN, infinities,
// subnormals, huge exponents).
inline double some_double(ByteReader& in) {
    // Half of the selector values give a 32-bit integer divided by 1 to 64: selector 0x03 with the
    // integer 16 gives 16 / (1 + 3) = 4.0. The division brings in fractions with no short decimal
    // form, which a writer must print with enough digits to read back equal.
    const std::uint8_t how = in.u8();
    if (how < 0x80) return static_cast<double>(raw_value<std::int32_t>(in)) / (1 + (how & 0x3F));
    return raw_value<double>(in);
}

inline float some_float(ByteReader& in) {
    const std::uint8_t how = in.u8();
    // A 16-bit integer converts to float exactly, and the divisor of 1 to 64 cannot be zero, so
    // this branch yields finite values from -32768 to 32767 that mix whole numbers and fractions.
    if (how < 0x80) return static_cast<float>(raw_value<std::int16_t>(in)) / static_cast<float>(1 + (how & 0x3F));
    return raw_value<float>(in);
}

// Any float folded into [low, high], so the records that the file takes still
// carry odd bits: subnormals, values next to the ends.
inline float folded(float value, float low, float high) {
    // A value already in range keeps its exact bits. NaN fails both comparisons and, like the
    // infinities, becomes low. Others wrap around: 100 folded into [-80, 0] gives -80 + fmod(100,
    // 80) = -60. The min catches a sum that rounding pushes past the upper end.
    if (value >= low && value <= high) return value;
    if (!std::isfinite(value)) return low;
    return std::min(high, low + std::fmod(std::fabs(value), high - low));
}

inline Config record_from(Bytes data) {
    // Each read shifts the position of all later ones, so the sizes and the order here are the
    // format of every saved input. Changing one read in the middle would make old inputs build
    // other records.
    ByteReader in(data);
    Config c;
    c.freq = some_double(in);
    c.sample_rate = some_double(in);
    if (in.u8() & 1) c.gain = some_double(in);
    c.device = std::string(in.text(in.u8() % 64));
    const std::uint8_t fft = in.u8();
    // Most selector bytes give a power of two from 1 to 2^23: 42 gives 1 << (42 % 24) = 262144.
    // From 0xF0 on, any 64-bit number comes in, so sizes far outside the limits reach the writer
    // too.
    c.fft_size = fft < 0xF0 ? std::size_t{1} << (fft % 24) : raw_value<std::uint64_t>(in);
    c.color_scheme = static_cast<ColorScheme>(in.u8() % 3);
    c.avg_alpha = some_float(in);
    c.demod_mode = static_cast<DemodMode>(in.u8() % 8);
    c.squelch_db = some_float(in);
    c.volume_db = some_float(in);
    c.audio_buf_ms = raw_value<std::uint32_t>(in);
    c.ppm = some_double(in);
    for (int n = in.u8() % 4; n > 0; --n) {
        // The name is read in a statement of its own so that its bytes come before the
        // frequency's. With zeros after the end of the input, a missing name is an empty string
        // and a missing frequency is 0.
        std::string name(in.text(in.u8() % 32));
        c.bookmarks.push_back({std::move(name), some_double(in)});
    }
    // Read last, so inputs found before these fields existed keep their meaning.
    const std::uint8_t flags = in.u8();
    c.iq_correction = flags & 1;
    c.channel.notch = flags & 2;
    c.channel.auto_notch = flags & 4;
    c.channel.noise_blanker = flags & 8;
    c.channel.agc = static_cast<AgcSpeed>((flags >> 4) % 4);
    if (flags & 0x40) {
        c.channel.tone_squelch = true;
        // The modulo keeps the index inside the table, so tone squelch is switched on only
        // together with a tone from it. The byte is spent only when the flag is set; without the
        // flag the pitch and notch values begin here.
        c.channel.ctcss_tenth_hz = blocks::kCtcssTonesTenthHz[in.u8() % blocks::kCtcssTonesTenthHz.size()];
    }
    if (flags & 0x80) {
        // Folded while being read, unlike the squelch and volume above, which check_config_record
        // folds itself: the record leaves this function with both frequencies already in their
        // ranges.
        c.channel.cw_pitch_hz = folded(some_float(in), cw_pitch_hz_range.low, cw_pitch_hz_range.high);
        c.channel.notch_hz = folded(some_float(in), notch_hz_range.low, notch_hz_range.high);
    }
    return c;
}

}  // namespace detail

inline Verdict check_config_record(Bytes data) {
    Config record = detail::record_from(data);
    // The file takes only frequencies a radio tunes, FFT sizes and settings
    // within their bounds, and finite numbers; the rest of such a record still
    // makes the trip.
    const auto tunable = [](double hz) { return hz >= 0.0 && std::isfinite(hz) ? hz : 0.0; };
    // Replacing the value instead of giving up keeps the other fields under test. Minus zero
    // satisfies hz >= 0.0 and is kept, so its sign has to survive the trip as well.
    record.freq = tunable(record.freq);
    if (!(record.sample_rate > 0.0) || !std::isfinite(record.sample_rate)) record.sample_rate = 2400000.0;
    // The gain becomes 0 and is not removed, so a record with a gain stays one, and the trip still
    // has to keep the difference between a set and an unset gain.
    if (record.gain && !std::isfinite(*record.gain)) record.gain = 0.0;
    record.avg_alpha = detail::folded(record.avg_alpha, 0.05f, 1.0f);
    record.squelch_db = detail::folded(record.squelch_db, -80.0f, 0.0f);
    record.volume_db = detail::folded(record.volume_db, -40.0f, 20.0f);
    // Sizes too large but still within a signed 64-bit number are pulled down to the maximum, so
    // their records make the whole trip. Those above INT64_MAX and those below the minimum stay as
    // they are and end the check after the write.
    if (record.fft_size > max_fft_size && record.fft_size <= static_cast<std::uint64_t>(INT64_MAX))
        record.fft_size = max_fft_size;
    const bool writable = record.fft_size >= min_fft_size && record.fft_size <= max_fft_size &&
                          record.ppm > -1000000.0 && std::isfinite(record.ppm) && record.device.find('\0') == std::string::npos;
    // The writer runs before the test for writable, so it also has to get through records whose
    // text nobody reads back: a NaN ppm, a NUL in the device or a size beyond the limits.
    const std::string written = serialize_config(record);
    if (!writable) return {};
    auto reparsed = parse_config(written);
    if (!reparsed) {
        return "written form does not parse (" + reparsed.error() + "):\n" + detail::escaped(written, 2000);
    }
    // The device and the bookmark names are the strings that record_from fills with raw bytes, so
    // these are the ones repaired in the expectation. Valid names pass through to_valid_utf8
    // unchanged, which check_text tests on its own.
    Config expected = record;
    expected.device = to_valid_utf8(expected.device);
    for (Bookmark& mark : expected.bookmarks) mark.name = to_valid_utf8(mark.name);
    if (std::string field = detail::config_difference(expected, *reparsed); !field.empty()) {
        return "record changed in " + field + " on the way through its written form:\n" + detail::escaped(written, 2000);
    }
    return {};
}

// ---------------------------------------------------------------------------
// 2. Device argument string: each pair comes from one comma-separated piece
//    holding '=', split at its first '=', both sides trimmed.

inline Verdict check_device_args(Bytes data) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    auto trimmed = [&](std::string_view s) {
        return s.empty() || (kSpace.find(s.front()) == std::string_view::npos &&
                             kSpace.find(s.back()) == std::string_view::npos);
    };
    auto trim = [&](std::string_view s) {
        // A piece of nothing but white space has no first character to keep and gives an empty
        // view; without this return, first would be npos and substr would throw. Once one such
        // character exists, the search from the back finds it at the latest, so the length is at
        // least 1.
        const auto first = s.find_first_not_of(kSpace);
        if (first == std::string_view::npos) return std::string_view{};
        return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
    };

    const std::string_view text = as_text(data);
    const std::vector<DeviceArg> args = parse_device_args(text);

    // The expected pairs are worked out by a second, plainer splitter. "a=1, b = 2=3,c" gives
    // ("a", "1") and ("b", "2=3"): the split is at the first '=', and "c" has none and is dropped.
    // " =x" still counts, with an empty key.
    std::vector<DeviceArg> expected;
    std::string_view rest = text;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            expected.emplace_back(std::string(trim(piece.substr(0, eq))), std::string(trim(piece.substr(eq + 1))));
        }
        // Has to stand before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the
        // loop would go over the last piece forever. The substr above takes npos as "to the end",
        // so that last piece has been handled by now.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }

    // These rules would also follow from the comparison below, but tested first they name the
    // broken one. A value may hold '=', since only the first one splits; a key may not.
    for (const auto& [key, value] : args) {
        if (!trimmed(key)) return "key not trimmed: '" + detail::escaped(key) + "'";
        if (!trimmed(value)) return "value not trimmed: '" + detail::escaped(value) + "'";
        if (key.find_first_of("=,") != std::string::npos) return "key holds '=' or ',': " + detail::escaped(key);
        if (value.find(',') != std::string::npos) return "value holds ',': " + detail::escaped(value);
    }
    if (args.size() != expected.size()) {
        return "pairs: " + std::to_string(args.size()) + ", pieces with '=': " + std::to_string(expected.size());
    }
    // Equal sizes were established just above, so one index serves both lists. Order counts, and a
    // key given twice has to appear twice, in the order of the text.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != expected[i]) {
            return "pair " + std::to_string(i) + " is '" + detail::escaped(args[i].first) + "'='" +
                   detail::escaped(args[i].second) + "', expected '" + detail::escaped(expected[i].first) + "'='" +
                   detail::escaped(expected[i].second) + "'";
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// 3a. Text sanitizers of src/text.hpp and tui::sanitize / decode_utf8.

inline Verdict check_text(Bytes data) {
    const std::string_view text = as_text(data);
    const auto decoded = detail::strict_decode(text);
    const bool valid = decoded.has_value();
    // The optional is read only behind the valid test. Text with a separator or bidirectional
    // control does not count as control-free, because the sanitizers replace those as well and so
    // may change it.
    const bool control_free = valid && std::none_of(decoded->begin(), decoded->end(), [](char32_t cp) {
        return detail::is_terminal_control(cp) || detail::is_reordering_control(cp);
    });

    const std::string utf8 = to_valid_utf8(text);
    if (!detail::is_valid_utf8(utf8)) return "to_valid_utf8 output is not valid UTF-8";
    // Control characters are valid UTF-8, so to_valid_utf8 has to leave them in place; taking them
    // out is the work of the two sanitizers below.
    if (valid && utf8 != text) return "to_valid_utf8 changed valid text";
    if (to_valid_utf8(utf8) != utf8) return "to_valid_utf8 is not idempotent";

    const std::string neutral = neutralize_controls(text);
    if (!detail::is_safe_for_terminal(neutral)) return "neutralize_controls output holds a control or invalid UTF-8";
    if (control_free && neutral != text) return "neutralize_controls changed valid control-free text";
    // Repairing first must make no difference, which holds only if both functions cut broken
    // sequences into the same number of replacements. If one wrote a single U+FFFD where the other
    // wrote two, this comparison would show it.
    if (neutralize_controls(utf8) != neutral) return "neutralize_controls differs after to_valid_utf8";

    const std::string shown = tui::sanitize(text);
    if (!detail::is_safe_for_terminal(shown)) return "tui::sanitize output holds a control or invalid UTF-8";
    if (control_free && shown != text) return "tui::sanitize changed valid control-free text";
    // The optional is read without a test of its own because is_safe_for_terminal has just decoded
    // the same string with success. Moving this above that test would take away the guarantee.
    if (const auto points = detail::strict_decode(shown);
        std::any_of(points->begin(), points->end(), detail::is_reordering_control))
        return "tui::sanitize left a bidirectional or separator control";
    if (tui::sanitize(shown) != shown) return "tui::sanitize is not idempotent";
    // A layout may measure the raw text and draw the sanitized one, so both have to take the same
    // number of columns, also for broken bytes and controls.
    if (tui::display_width(shown) != tui::display_width(text)) return "display width changes with sanitizing";

    // decode_utf8 always advances by one to four bytes and agrees with a strict
    // decoder on valid text.
    std::vector<char32_t> points;
    // The position is moved by decode_utf8 through its reference. A call that stood still would
    // loop forever, so that is reported as a failure, as is a step of more than four bytes or one
    // past the end of the text.
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t before = pos;
        points.push_back(tui::decode_utf8(text, pos));
        if (pos <= before || pos > before + 4 || pos > text.size()) return "decode_utf8 advanced badly";
    }
    if (valid && points != *decoded) return "decode_utf8 disagrees with a strict decoder";
    std::string encoded;
    // The points may come from invalid text, so whatever decode_utf8 gives for broken bytes has to
    // be something append_utf8 can write as valid UTF-8. The text itself comes back only when it
    // was valid to begin with.
    for (char32_t cp : points) tui::append_utf8(encoded, cp);
    if (!detail::is_valid_utf8(encoded)) return "append_utf8 wrote invalid UTF-8";
    if (valid && encoded != text) return "decode/append round trip changed valid text";
    return {};
}

// ---------------------------------------------------------------------------
// 3b. Drawing arbitrary bytes into a small tui::Buffer.

namespace detail {

// Every cell holds one safe grapheme or the continuation marker, and wide
// characters are whole: a width-2 cell is followed by a continuation, and a
// continuation follows a width-2 cell.
inline Verdict check_cells(const tui::Buffer& buffer) {
    const tui::Rect area = buffer.area();
    // Coordinates are those of the screen, not of the buffer: an area at column 3 with width 5 is
    // walked from 3 to 7, since right() and bottom() lie one past the end.
    for (std::uint32_t y = area.top(); y < area.bottom(); ++y) {
        for (std::uint32_t x = area.left(); x < area.right(); ++x) {
            const tui::Cell& cell = *buffer.cell(x, y);
            const std::string where = " at (" + std::to_string(x) + "," + std::to_string(y) + ")";
            // The pairing is tested from both sides. A marker looks left and finds an orphan whose
            // wide character was overwritten; a wide character looks right and finds its second
            // half missing. Either test alone would miss the other kind of damage.
            if (cell.is_continuation()) {
                const tui::Cell* left = buffer.cell(x - 1, y);
                if (x == area.left() || left == nullptr || left->width() != 2)
                    return "continuation without a wide character before it" + where;
                continue;
            }
            if (cell.width() != 1 && cell.width() != 2) return "cell width " + std::to_string(cell.width()) + where;
            // The control test below would catch ESC too; asked first, it gets a message of its
            // own.
            if (cell.symbol().find('\x1b') != std::string_view::npos) return "ESC in a cell" + where;
            if (!is_safe_for_terminal(cell.symbol()))
                return "control or invalid UTF-8 in a cell: " + escaped(cell.symbol()) + where;
            if (cell.width() == 2) {
                const tui::Cell* right = buffer.cell(x + 1, y);
                if (right == nullptr || !right->is_continuation()) return "wide character cut" + where;
            }
        }
    }
    return {};
}

// Cells outside row `row`, columns [first, last] (inclusive, may extend past
// the buffer) must be as they were.
inline Verdict check_untouched(const tui::Buffer& before, const tui::Buffer& after, std::int64_t row,
                               std::int64_t first, std::int64_t last) {
    // Comes first because the loop looks up the same coordinates in both buffers and reads the
    // cells without a null test, which is sound only when their areas agree.
    const tui::Rect area = after.area();
    if (!(before.area() == area) || before.content().size() != after.content().size())
        return "buffer area or size changed";
    for (std::uint32_t y = area.top(); y < area.bottom(); ++y) {
        for (std::uint32_t x = area.left(); x < area.right(); ++x) {
            // Signed 64-bit bounds let the span begin at -1, for an operation at column 0, without
            // wrapping. A span with last below first allows no cell at all, which is how an
            // operation that must change nothing is expressed.
            const bool allowed = y == row && std::int64_t{x} >= first && std::int64_t{x} <= last;
            if (!allowed && !(*before.cell(x, y) == *after.cell(x, y))) {
                return "cell (" + std::to_string(x) + "," + std::to_string(y) + ") changed outside the drawn span";
            }
        }
    }
    return {};
}

inline tui::Style style_from(std::uint8_t b) {
    tui::Style style;
    // Bit 0 turns the foreground on and bits 1 to 4 choose it, bit 5 turns the background on, bit
    // 6 is bold. 0x67 gives named colour 3, the background (103, 53, 209), as 309 and 721 are cut
    // to eight bits, and bold.
    if (b & 1) style.fg = tui::Color::named(static_cast<tui::NamedColor>((b >> 1) & 15));
    if (b & 32) style.bg = tui::Color::rgb(b, static_cast<std::uint8_t>(b * 3), static_cast<std::uint8_t>(b * 7));
    style.bold = (b & 64) != 0;
    return style;
}

}  // namespace detail

inline Verdict check_tui_text(Bytes data) {
    detail::ByteReader in(data);
    // A small buffer somewhere on a screen.
    const tui::Rect area{static_cast<std::uint16_t>(in.u8() % 8), static_cast<std::uint16_t>(in.u8() % 4),
                         static_cast<std::uint16_t>(1 + in.u8() % 24), static_cast<std::uint16_t>(1 + in.u8() % 6)};
    tui::Buffer buffer(area);
    // Positions reach a little beyond the buffer on every side.
    auto coord = [&](std::uint16_t origin, std::uint16_t extent) {
        // Positions run from 8 before the area to 7 past its end. With origin 2 and extent 5, byte
        // 0 gives pos 2, clamped to 0, and byte 20 gives pos 22, hence 14, where the area ends
        // before 7. Adding first and subtracting last keeps the unsigned arithmetic from wrapping.
        const std::uint32_t span = extent + 16u;
        const std::uint32_t pos = origin + in.u8() % span;
        return pos >= 8 ? pos - 8 : 0;
    };
    // At most 64 operations, as each one copies the buffer and compares all its cells. An
    // operation begun with the last bytes of the input gets zeros for what is missing and is still
    // carried out and judged.
    for (int op = 0; op < 64 && !in.done(); ++op) {
        const tui::Buffer before = buffer;
        const std::uint8_t kind = in.u8();
        const tui::Style style = detail::style_from(in.u8());
        std::int64_t row = 0, first = 0, last = -1;
        switch (kind % 4) {
            case 0: {
                const std::uint32_t x = coord(area.x, area.width), y = coord(area.y, area.height);
                const std::uint8_t w = in.u8();
                // Widths of 0 to 31 end the text early, often in the middle of a wide character;
                // 255 stands for a width that only the edge of the buffer limits.
                const std::uint32_t max_width = w == 255 ? 0xffff : w % 32;
                const std::string_view text = in.text(in.u8() % 48);
                const std::uint32_t end = buffer.set_string(x, y, text, style, max_width);
                const std::uint32_t limit = std::min<std::uint32_t>(x + max_width, area.right());
                // A start right of the buffer, or a width of 0, puts the limit at or before x.
                // Nothing can be drawn then, and a result equal to x is accepted.
                if (end > std::max(x, limit)) return "set_string went past its limit";
                // One column more on each side is allowed: starting on the second half of a wide
                // character forces its first half at x - 1 to change, and ending on a first half
                // does the same to the column after the text. The inclusive last is therefore the
                // exclusive limit.
                row = y, first = std::int64_t{x} - 1, last = limit;
                break;
            }
            case 1: {
                const std::uint32_t x = coord(area.x, area.width), y = coord(area.y, area.height);
                const std::string_view symbol = in.text(in.u8() % 16);
                (void)buffer.put_symbol(x, y, symbol, style);
                // A symbol covers at most x and x + 1. The columns x - 1 and x + 2 may change as
                // well, because a wide character that loses one half there cannot keep the other.
                row = y, first = std::int64_t{x} - 1, last = std::int64_t{x} + 2;
                break;
            }
            case 2: {
                const tui::Rect target{static_cast<std::uint16_t>(coord(area.x, area.width)),
                                       static_cast<std::uint16_t>(coord(area.y, area.height)),
                                       static_cast<std::uint16_t>(in.u8() % 32), static_cast<std::uint16_t>(in.u8() % 3)};
                tui::Line line;
                for (int spans = 1 + in.u8() % 3; spans > 0; --spans) {
                    const tui::Style span_style = detail::style_from(in.u8());
                    line.push_back({std::string(in.text(in.u8() % 24)), span_style});
                }
                // The target may be up to two rows high, yet only its first row may change: one
                // line of spans never wraps into the next row.
                const std::uint32_t end = tui::draw_line(buffer, target, line, style);
                if (!target.empty() && end > target.right()) return "draw_line went past its area";
                row = target.y, first = std::int64_t{target.x} - 1, last = target.right();
                // An area without width or height gets an empty span, so drawing into it has to
                // leave every cell alone, the neighbours included.
                if (target.empty()) last = first - 1;
                break;
            }
            default: {
                const tui::Rect target{static_cast<std::uint16_t>(coord(area.x, area.width)),
                                       static_cast<std::uint16_t>(coord(area.y, area.height)), 1, 1};
                // A single blank is the smallest way to cut a wide character in half. It may hit
                // either half, so the cells on both sides of it are allowed to change, and
                // check_cells then demands that no orphan is left.
                buffer.fill(target, tui::Cell(" ", style));
                row = target.y, first = std::int64_t{target.x} - 1, last = target.right();
                break;
            }
        }
        // Both checks run after each operation, because a later one could paint over the damage.
        // The first finds writes in the wrong place, the second finds broken cells within the
        // allowed span.
        if (Verdict v = detail::check_untouched(before, buffer, row, first, last); !v.empty())
            return v + " (operation " + std::to_string(op) + ")";
        if (Verdict v = detail::check_cells(buffer); !v.empty()) return v + " (operation " + std::to_string(op) + ")";
    }
    return {};
}

// ---------------------------------------------------------------------------
// 4. Key sequences through handle_key and apply_command.

struct KeyScenario {
    Config config;
    GainRange gain_range;
    std::vector<tui::KeyEvent> keys;
};

namespace detail {

using tui::KeyCode;
using tui::KeyEvent;
using tui::Modifiers;

inline KeyEvent char_key(char32_t ch, Modifiers mods = Modifiers::None) { return {KeyCode::Char, ch, mods}; }

// Every key with a meaning in some mode, plus a few without one.
inline const std::vector<KeyEvent>& key_table() {
    // Built once, on first use. Size and order are part of the input format, since the decoder
    // picks entry k % size: with the 76 entries here, byte 80 gives entry 4, the '-'. Any added or
    // moved entry gives saved inputs other keys.
    static const std::vector<KeyEvent> table = [] {
        std::vector<KeyEvent> keys;
        for (char ch : std::string_view("[]{}-+=gGrpPaAmsSvVnN,.<>0Rwcqfb" "BjkdQ1234567.9xz ~")) {
            keys.push_back(char_key(static_cast<char32_t>(static_cast<unsigned char>(ch))));
        }
        keys.push_back(char_key(U'c', Modifiers::Control));
        keys.push_back(char_key(U'c', Modifiers::Control | Modifiers::Shift));
        keys.push_back(char_key(U'q', Modifiers::Control));
        keys.push_back(char_key(U'm', Modifiers::Alt));
        // Characters of two, three and four UTF-8 bytes and a combining mark exercise text entry
        // and Backspace on whole characters. The two after them, ESC and a C1 control sent as
        // characters, must never end up in an entry text, which check_dialogs verifies.
        keys.push_back(char_key(U'\u00e9'));
        keys.push_back(char_key(U'\u4e2d'));
        keys.push_back(char_key(U'\U0001F600'));
        keys.push_back(char_key(U'\u0301'));
        keys.push_back(char_key(0x1b));
        keys.push_back(char_key(0x85));
        for (KeyCode code : {KeyCode::Enter, KeyCode::Esc, KeyCode::Backspace, KeyCode::Left, KeyCode::Right,
                             KeyCode::Up, KeyCode::Down, KeyCode::Tab, KeyCode::Delete}) {
            keys.push_back({code, 0, Modifiers::None});
        }
        // Entering and leaving dialogs matters most: weigh those keys up.
        for (KeyCode code : {KeyCode::Enter, KeyCode::Esc, KeyCode::Backspace}) keys.push_back({code, 0, Modifiers::None});
        for (char ch : std::string_view("fbBd")) keys.push_back(char_key(static_cast<char32_t>(ch)));
        return keys;
    }();
    return table;
}

// A list of its own, compared exactly with the rate in the state. Whoever changes the steps of the
// program has to change them here too, or check_effect reports each new rate.
inline constexpr std::array<double, 6> kRateSteps{250000.0, 500000.0, 1000000.0, 2000000.0, 2400000.0, 3200000.0};

}  // namespace detail

// Byte 0 and 1 choose the start (rate, bookmarks, mode, gain range, start
// values); every later byte is one key: below 0xE0 an entry of the key table,
// from 0xE0 on a raw event from the next four bytes (code, 21-bit character)
// with the low three bits as modifiers.
inline KeyScenario decode_key_scenario(Bytes data) {
    detail::ByteReader in(data);
    KeyScenario s;
    const std::uint8_t a = in.u8();
    const std::uint8_t b = in.u8();
    static constexpr std::array<double, 8> kStartRates{2400000.0, 2048000.0, 250000.0, 3200000.0,
                                                       1000000.0, 500.0, 0.0, -1000.0};
    // The low three bits of the first byte choose the rate. Several values lie on no step, and 0
    // and -1000 could not come from a file that check_config accepts; they show how the clamps
    // behave when half the rate is nothing or negative.
    s.config.sample_rate = kStartRates[a & 7];
    // Bits 3 and 4 give none to three bookmarks, bits 5 to 7 the mode, where 5, 6 and 7 all mean
    // 5. First byte 0xE9: rate 2048000, one bookmark "mark 0" at 90 MHz, mode value 5.
    for (int i = 0; i < ((a >> 3) & 3); ++i) {
        s.config.bookmarks.push_back({"mark " + std::to_string(i), 90000000.0 + 1000000.0 * i});
    }
    s.config.demod_mode = static_cast<DemodMode>(std::min((a >> 5) & 7, 5));
    static constexpr std::array<GainRange, 4> kRanges{GainRange{0.0, 60.0}, GainRange{-10.0, 49.6},
                                                      GainRange{5.0, 5.0}, GainRange{60.0, 0.0}};
    s.gain_range = kRanges[b & 3];
    if (b & 4) s.config.gain = 20.0;
    // Two of the four values in each table sit on the ends of the range and the last one close to
    // an end, so even a short key sequence runs into the clamps that check_effect tests.
    static constexpr std::array<float, 4> kSquelch{-60.0f, -80.0f, 0.0f, -79.5f};
    static constexpr std::array<float, 4> kVolume{0.0f, -40.0f, 20.0f, 19.0f};
    s.config.squelch_db = kSquelch[(b >> 3) & 3];
    s.config.volume_db = kVolume[(b >> 5) & 3];
    s.config.avg_alpha = (b & 128) ? 0.05f : 0.3f;

    const auto& table = detail::key_table();
    while (!in.done()) {
        const std::uint8_t k = in.u8();
        if (k < 0xE0) {
            // Entries near the front of the table have one byte value more than the last few, as
            // 224 is no multiple of the table size; the bias does no harm, since every entry stays
            // reachable.
            s.keys.push_back(table[k % table.size()]);
            continue;
        }
        tui::KeyEvent key;
        // The modulo keeps the code between 0 and KeyCode::Other. The character below has 21 bits
        // and can reach 0x1FFFFF, past the last code point, or be a surrogate, so the key handler
        // also meets characters that have no UTF-8 form.
        key.code = static_cast<tui::KeyCode>(in.u8() % (static_cast<unsigned>(tui::KeyCode::Other) + 1));
        key.ch = static_cast<char32_t>(((in.u8() & 0x1Fu) << 16) | (in.u8() << 8) | in.u8());
        key.mods = static_cast<tui::Modifiers>(k & 7);
        s.keys.push_back(key);
    }
    return s;
}

namespace detail {

inline bool is_absolute(const Command& c) {
    // Commands that carry their complete result or need no earlier value. A worker has no view of
    // the UI state, so an "adjust by" sent to it could drift from what the screen shows. A new
    // command meant for a worker has to be listed here, or check_key_sequence rejects it.
    return std::holds_alternative<cmd::SetFrequency>(c) || std::holds_alternative<cmd::SetSampleRate>(c) ||
           std::holds_alternative<cmd::SetGain>(c) || std::holds_alternative<cmd::AutoGain>(c) ||
           std::holds_alternative<cmd::SetDemodMode>(c) || std::holds_alternative<cmd::SetSquelch>(c) ||
           std::holds_alternative<cmd::SetDemodOffset>(c) || std::holds_alternative<cmd::SetBandwidth>(c) ||
           std::holds_alternative<cmd::StartIqRecording>(c) || std::holds_alternative<cmd::StopIqRecording>(c) ||
           std::holds_alternative<cmd::StartWavRecording>(c) || std::holds_alternative<cmd::StopWavRecording>(c) ||
           std::holds_alternative<cmd::SetVolume>(c) || std::holds_alternative<cmd::Quit>(c);
}

// Fields of AppState; a command may change only those it names.
enum Field : unsigned {
    kGain = 1u << 0, kBookmarks = 1u << 1, kFreqInput = 1u << 2, kNameInput = 1u << 3, kCenter = 1u << 4,
    kRate = 1u << 5, kSelected = 1u << 6, kOffset = 1u << 7, kAlpha = 1u << 8, kBandwidth = 1u << 9,
    kSquelch = 1u << 10, kVolume = 1u << 11, kRunning = 1u << 12, kShowList = 1u << 13, kPeak = 1u << 14,
    kIq = 1u << 15, kWav = 1u << 16, kScheme = 1u << 17, kMode = 1u << 18, kLabel = 1u << 19,
};

// Gives one bit for each field that differs. Floats go through same_float, so a NaN that stays a
// NaN is no change, while 0.0 turning into -0.0 is one. A field without a line here can change
// unnoticed.
inline unsigned changed_fields(const AppState& a, const AppState& b) {
    unsigned f = 0;
    if (a.gain_db.has_value() != b.gain_db.has_value() || (a.gain_db && !same_float(*a.gain_db, *b.gain_db))) f |= kGain;
    if (a.bookmarks != b.bookmarks) f |= kBookmarks;
    if (a.freq_input != b.freq_input) f |= kFreqInput;
    if (a.bookmark_name_input != b.bookmark_name_input) f |= kNameInput;
    if (!same_float(a.center_freq_hz, b.center_freq_hz)) f |= kCenter;
    if (!same_float(a.sample_rate_hz, b.sample_rate_hz)) f |= kRate;
    if (a.bookmark_selected != b.bookmark_selected) f |= kSelected;
    if (!same_float(a.demod_offset_hz, b.demod_offset_hz)) f |= kOffset;
    if (!same_float(a.avg_alpha, b.avg_alpha)) f |= kAlpha;
    if (!same_float(a.bandwidth_hz, b.bandwidth_hz)) f |= kBandwidth;
    if (!same_float(a.squelch_db, b.squelch_db)) f |= kSquelch;
    if (!same_float(a.volume_db, b.volume_db)) f |= kVolume;
    if (a.running != b.running) f |= kRunning;
    if (a.show_bookmarks != b.show_bookmarks) f |= kShowList;
    if (a.peak_hold != b.peak_hold) f |= kPeak;
    if (a.iq_recording != b.iq_recording) f |= kIq;
    if (a.wav_recording != b.wav_recording) f |= kWav;
    if (a.color_scheme != b.color_scheme) f |= kScheme;
    if (a.demod_mode != b.demod_mode) f |= kMode;
    if (a.device_label != b.device_label) f |= kLabel;
    return f;
}

inline unsigned fields_touched_by(const Command& c) {
    // This is a permission, not a duty: a refused command may change nothing. DeleteBookmark gives
    // 0x42, the bits for the list and the selection, so a change of the centre frequency, 0x10,
    // would be reported. Commands not named get 0 and may change none of these fields.
    return std::visit(
        [](const auto& command) -> unsigned {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, cmd::AdjustFrequency>) return kCenter;
            else if constexpr (std::is_same_v<T, cmd::SampleRateDown> || std::is_same_v<T, cmd::SampleRateUp>) return kRate;
            else if constexpr (std::is_same_v<T, cmd::AdjustGain> || std::is_same_v<T, cmd::AutoGain>) return kGain;
            else if constexpr (std::is_same_v<T, cmd::FrequencyInput> || std::is_same_v<T, cmd::FrequencyInputCancel>) return kFreqInput;
            else if constexpr (std::is_same_v<T, cmd::FrequencyInputSubmit>) return kFreqInput | kCenter;
            else if constexpr (std::is_same_v<T, cmd::BookmarkNameInput> || std::is_same_v<T, cmd::BookmarkNameCancel>) return kNameInput;
            else if constexpr (std::is_same_v<T, cmd::BookmarkNameSubmit>) return kNameInput | kBookmarks;
            else if constexpr (std::is_same_v<T, cmd::OpenBookmarks>) return kShowList | kSelected;
            else if constexpr (std::is_same_v<T, cmd::CloseBookmarks>) return kShowList;
            else if constexpr (std::is_same_v<T, cmd::MoveBookmarkSelection>) return kSelected;
            else if constexpr (std::is_same_v<T, cmd::SelectBookmark>) return kCenter | kShowList;
            else if constexpr (std::is_same_v<T, cmd::DeleteBookmark>) return kBookmarks | kSelected;
            else if constexpr (std::is_same_v<T, cmd::TogglePeakHold>) return kPeak;
            else if constexpr (std::is_same_v<T, cmd::CycleColorScheme>) return kScheme;
            else if constexpr (std::is_same_v<T, cmd::AdjustAvgAlpha>) return kAlpha;
            else if constexpr (std::is_same_v<T, cmd::CycleDemodMode>) return kMode | kBandwidth;
            else if constexpr (std::is_same_v<T, cmd::AdjustSquelch>) return kSquelch;
            else if constexpr (std::is_same_v<T, cmd::AdjustDemodOffset> || std::is_same_v<T, cmd::SetDemodOffset>) return kOffset;
            else if constexpr (std::is_same_v<T, cmd::AdjustBandwidth>) return kBandwidth;
            else if constexpr (std::is_same_v<T, cmd::ToggleIqRecording>) return kIq;
            else if constexpr (std::is_same_v<T, cmd::ToggleWavRecording>) return kWav;
            else if constexpr (std::is_same_v<T, cmd::AdjustVolume>) return kVolume;
            else if constexpr (std::is_same_v<T, cmd::Quit>) return kRunning;
            else return 0u;
        },
        c);
}

// Both ends are included, and NaN is in no range, because each comparison with it is false. Floats
// widen to double without a change of value, so a setting clamped to 0.05f compares equal to a
// bound written as 0.05f.
inline bool within(double v, double low, double high) { return v >= low && v <= high; }

// The clamp or effect of one command, judged on the state after it.
inline Verdict check_effect(const AppState& before, const AppState& after, const UiContext& context,
                            const Command& c, double start_rate) {
    const unsigned changed = changed_fields(before, after);
    // Asked before the rules for the single commands, which look only at the field they are about:
    // a side effect on another field would pass them.
    if (changed & ~fields_touched_by(c)) return "changed a field it does not own";

    // The start value counts because a scenario may begin off the steps and stay there until a
    // rate key is pressed. Exact comparison is right here, as the rate is set from constants and
    // never computed.
    const bool rate_ok = after.sample_rate_hz == start_rate ||
                         std::find(kRateSteps.begin(), kRateSteps.end(), after.sample_rate_hz) != kRateSteps.end();
    if (!rate_ok) return "sample rate " + std::to_string(after.sample_rate_hz) + " is neither a step nor the start value";
    // Zero is accepted even when the list is empty, where no valid index exists; any other
    // selection has to point at a bookmark. This catches a deletion at the end of the list that
    // leaves the selection behind.
    if (after.bookmark_selected != 0 && after.bookmark_selected >= after.bookmarks.size())
        return "bookmark_selected " + std::to_string(after.bookmark_selected) + " of " +
               std::to_string(after.bookmarks.size());
    if (!std::isfinite(after.center_freq_hz)) return "centre frequency not finite";

    if (const auto* adjust = std::get_if<cmd::AdjustFrequency>(&c)) {
        // A step to a frequency no radio tunes is refused and changes nothing.
        const double target = before.center_freq_hz + adjust->value;
        const double hardware = tuned_hardware_frequency(context, target);
        const bool tunable = target >= 0.0 && std::isfinite(target) && hardware >= 0.0 && std::isfinite(hardware);
        // The sum is formed from the same two doubles as the step, so it may be compared bit for
        // bit. From 300 Hz a step of -1000 would lead to -700: refused, and 300 has to remain. The
        // tuned hardware frequency must be acceptable as well, not just the shown one.
        if (!same_float(after.center_freq_hz, tunable ? target : before.center_freq_hz)) return "frequency step wrong";
    } else if (std::holds_alternative<cmd::SampleRateDown>(c) || std::holds_alternative<cmd::SampleRateUp>(c)) {
        // Stricter than the general rate test above: after a rate key the start value no longer
        // counts, so a start at 500 has to land on one of the steps.
        if (std::find(kRateSteps.begin(), kRateSteps.end(), after.sample_rate_hz) == kRateSteps.end())
            return "rate step gave a rate outside the steps";
    } else if (std::holds_alternative<cmd::AdjustGain>(c)) {
        if (!after.gain_db || !within(*after.gain_db, context.gain_range.min_db, context.gain_range.max_db))
            return "gain outside its range";
    } else if (std::holds_alternative<cmd::AutoGain>(c)) {
        // An empty gain means automatic, so the command has to clear the value and not set it to
        // some number.
        if (after.gain_db) return "AutoGain left a manual gain";
    } else if (std::holds_alternative<cmd::AdjustAvgAlpha>(c)) {
        if (!within(after.avg_alpha, 0.05f, 1.0f)) return "avg_alpha " + std::to_string(after.avg_alpha) + " outside [0.05, 1]";
    } else if (std::holds_alternative<cmd::CycleDemodMode>(c)) {
        if (after.demod_mode != next(before.demod_mode)) return "mode did not cycle";
        // A bandwidth chosen by hand does not outlive a change of mode, which is why
        // fields_touched_by allows this command the bandwidth besides the mode.
        if (after.bandwidth_hz != default_bandwidth(after.demod_mode)) return "cycling did not set the mode default bandwidth";
    } else if (std::holds_alternative<cmd::AdjustSquelch>(c)) {
        if (!within(after.squelch_db, -80.0f, 0.0f)) return "squelch outside [-80, 0]";
    } else if (std::holds_alternative<cmd::AdjustVolume>(c)) {
        if (!within(after.volume_db, -40.0f, 20.0f)) return "volume outside [-40, 20]";
    } else if (std::holds_alternative<cmd::AdjustDemodOffset>(c)) {
        // At 2400000 the offset may reach 1200000 either way. The max covers a rate of 0 or below,
        // where the half would be negative and the range reversed: only an offset of 0 is then
        // left.
        const double half = std::max(0.0, after.sample_rate_hz / 2.0);
        if (!within(after.demod_offset_hz, -half, half)) return "demod offset beyond half the sample rate";
    } else if (const auto* set = std::get_if<cmd::SetDemodOffset>(&c)) {
        // Unlike the relative step, the absolute command is expected to store its value as given,
        // without a clamp, hence the comparison of bits.
        if (!same_float(after.demod_offset_hz, set->value)) return "SetDemodOffset not taken";
    } else if (std::holds_alternative<cmd::AdjustBandwidth>(c)) {
        // The upper bound never falls below the lower one: at a rate of 500 the range shrinks to
        // exactly 1000, whereas a plain [1000, 500] would admit nothing.
        const float upper = std::max(1000.0f, static_cast<float>(after.sample_rate_hz));
        if (!within(after.bandwidth_hz, 1000.0f, upper)) return "bandwidth outside [1000, max(1000, rate)]";
    } else if (std::holds_alternative<cmd::Quit>(c)) {
        if (after.running) return "Quit left the loop running";
    }
    return {};
}

// What the input thread believes must match what the UI shows.
inline Verdict check_dialogs(const InputState& input, const AppState& state, std::size_t keys_fed) {
    const bool freq_entry = input.mode == InputMode::FrequencyEntry;
    const bool name_entry = input.mode == InputMode::BookmarkNameEntry;
    // Presence is compared before the texts below are read, so each optional is known to be set
    // when its dialog is open. The input side has a single mode, so together these tests also rule
    // out two dialogs shown at once.
    if (freq_entry != state.freq_input.has_value()) return "frequency entry open in one thread only";
    if (name_entry != state.bookmark_name_input.has_value()) return "bookmark name entry open in one thread only";
    if ((input.mode == InputMode::BookmarkList) != state.show_bookmarks) return "bookmark list shown in one thread only";
    if (freq_entry && *state.freq_input != input.text) return "frequency text differs between the threads";
    if (name_entry && *state.bookmark_name_input != input.text) return "bookmark name differs between the threads";
    // The input thread holds no bookmarks, just their number, which it has to update from the keys
    // alone. A submit or a deletion that the two sides judge differently shows up here.
    if (input.bookmark_count != state.bookmarks.size())
        return "input thread counts " + std::to_string(input.bookmark_count) + " bookmarks, UI holds " +
               std::to_string(state.bookmarks.size());

    std::size_t points = 0;
    bool control = false;
    // Counts characters, not bytes, because one key adds at most one character but up to four
    // bytes. On invalid text the count covers a prefix only, so the validity test has to come
    // first.
    const bool valid = for_each_point(input.text, [&](char32_t cp) {
        ++points;
        control = control || is_terminal_control(cp);
    });
    if (!valid) return "entry text is not valid UTF-8";
    if (points > keys_fed) return "entry text longer than the keys fed";
    // The bookmark name takes any printable character, while the frequency is limited to digits
    // and points here. Several points in a row are allowed; whether the text is a number is
    // decided on submit.
    if (freq_entry && input.text.find_first_not_of("0123456789.") != std::string::npos)
        return "frequency text holds " + escaped(input.text);
    if (control) return "entry text holds a control character";
    for (const Bookmark& mark : state.bookmarks) {
        if (!is_valid_utf8(mark.name)) return "bookmark name is not valid UTF-8";
    }
    return {};
}

}  // namespace detail

inline Verdict check_key_sequence(Bytes data) {
    const KeyScenario scenario = decode_key_scenario(data);
    auto radio = make_channel<Command>(0);
    auto demod = make_channel<Command>(0);
    // Declared before the context, whose save callback holds a reference to it, so that it is
    // destroyed after the callback. It catches the record that would otherwise be written out.
    std::optional<Config> saved;
    UiContext context = make_ui_context(std::move(radio.sender), std::move(demod.sender), scenario.config,
                                        make_shared_float(scenario.config.avg_alpha), scenario.gain_range,
                                        16, [&saved](const Config& c) { saved = c; });
    // Both sides start from the same scenario, the UI with the bookmarks and the input side with
    // their number. From then on they meet only through the commands, as in the running program,
    // but here in one thread and in a fixed order.
    AppState state = make_app_state(scenario.config, "FUZZ");
    InputState input = make_input_state(scenario.config.bookmarks.size());

    std::size_t keys_fed = 0;
    for (const tui::KeyEvent& key : scenario.keys) {
        // Counted before the key is handled, so the number in a message starts at 1 and
        // check_dialogs may allow one character for the key just fed.
        ++keys_fed;
        // Built only for a failure message: most inputs never need it.
        auto key_name = [&] {
            return "key " + std::to_string(keys_fed) + " (code " + std::to_string(static_cast<int>(key.code)) +
                   ", char " + std::to_string(static_cast<std::uint32_t>(key.ch)) + ", mods " +
                   std::to_string(static_cast<int>(key.mods)) + ")";
        };
        for (Command& command : handle_key(input, key)) {
            // The command is moved into apply_command, so what the checks and messages need is
            // copied first. The old state is copied for each command, not for each key, since one
            // key may give several commands and each is judged alone.
            const Command copy = command;
            const AppState before = state;
            // Clears the record saved by an earlier command. Otherwise that one would be compared
            // with a newer state below and reported without cause.
            saved.reset();
            apply_command(state, context, std::move(command));
            if (Verdict v = detail::check_effect(before, state, context, copy, scenario.config.sample_rate); !v.empty())
                return std::string(command_name(copy)) + " at " + key_name() + ": " + v;
            // Most commands save nothing and skip this. When one does save, the record has to hold
            // the bookmarks as they are after the command, so saving before the change is made
            // would be caught.
            if (saved && saved->bookmarks != state.bookmarks)
                return std::string(command_name(copy)) + " saved other bookmarks than it holds";
        }
        // Both queues are emptied after every key, since no worker runs here to read them; that
        // way a forbidden command is reported with the key that sent it.
        for (auto* receiver : {&radio.receiver, &demod.receiver}) {
            while (auto sent = receiver->try_recv()) {
                if (!detail::is_absolute(*sent))
                    return "a worker was sent the relative command " + std::string(command_name(*sent)) + " at " +
                           key_name();
            }
        }
        // Only after all commands of the key have been applied: the input side has already changed
        // its mode when handle_key returns, so in between the two sides may rightly differ.
        if (Verdict v = detail::check_dialogs(input, state, keys_fed); !v.empty()) return key_name() + ": " + v;
        if (!detail::is_valid_utf8(header_text(state, 0.0f))) return "header text is not valid UTF-8";
    }
    return {};
}

// ---------------------------------------------------------------------------
// Rig control lines: what a network peer sends, split at newlines as the server
// splits it, answered from a fixed view.

namespace detail {

inline bool ends_with(std::string_view text, std::string_view end) {
    // The length test has to stand first: for a shorter text the unsigned difference would wrap
    // and substr would throw.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

inline Verdict check_rig_request(const RigRequest& request, const RigView& view) {
    if (const auto* tune = std::get_if<RigTune>(&request)) {
        // The negated form turns NaN away together with the values out of range, and the upper
        // limit does the same for infinity. The other requests below have no upper limit here and
        // so need isfinite.
        if (!(tune->freq_hz >= 0.0 && tune->freq_hz <= kRigMaxFreqHz)) return "a tuning request out of range";
    } else if (const auto* mode = std::get_if<RigSetMode>(&request)) {
        if (mode->mode == DemodMode::Off || !(mode->passband_hz >= 0.0f) || !std::isfinite(mode->passband_hz))
            return "a mode request with mode Off or a bad passband";
    } else if (const auto* squelch = std::get_if<RigSetSquelch>(&request)) {
        if (!std::isfinite(squelch->level)) return "a squelch request that is not a finite number";
    } else if (const auto* pitch = std::get_if<RigSetCwPitch>(&request)) {
        if (!(pitch->hz >= 0.0f) || !std::isfinite(pitch->hz)) return "a CW pitch that is not a finite number >= 0";
    } else if (const auto* notch = std::get_if<RigSetNotchFrequency>(&request)) {
        if (!(notch->hz >= 0.0f) || !std::isfinite(notch->hz)) return "a notch frequency that is not a finite number >= 0";
    } else if (const auto* tone = std::get_if<RigSetToneSquelch>(&request)) {
        // Zero needs no entry in the tone table; any other value has to come back unchanged from
        // it: 885 is looked up as 88.5 Hz and must give 885 again.
        if (tone->tenth_hz != 0 && ctcss_tone_tenths(tone->tenth_hz / 10.0) != tone->tenth_hz)
            return "a tone squelch request with a tone that is not a standard one";
    }
    // The second stage is checked separately, because a sound request may still turn into bad
    // settings once it is combined with the current view, for instance a channel frequency or a
    // bandwidth taken from there.
    const RigSettings wanted = rig_settings(request, view);
    if (wanted.channel_hz && !std::isfinite(*wanted.channel_hz)) return "a channel frequency that is not finite";
    // The mode is optional, and an empty one compares unequal to Off, so a request that leaves the
    // mode alone passes.
    if (wanted.mode == DemodMode::Off) return "a mode setting that switches the demodulator off";
    if (wanted.bandwidth_hz && !(std::isfinite(*wanted.bandwidth_hz) && *wanted.bandwidth_hz > 0.0f))
        return "a bandwidth that is not a positive finite number";
    if (wanted.squelch_db && !std::isfinite(*wanted.squelch_db)) return "a squelch that is not finite";
    // Turning the tone squelch on while the view has no tone must not get through: zero tenths of
    // a hertz is no tone that a detector could wait for.
    if (wanted.channel && wanted.channel->tone_squelch && wanted.channel->ctcss_tenth_hz == 0)
        return "tone squelch turned on without a tone";
    return {};
}

}  // namespace detail

inline Verdict check_rig_lines(Bytes data) {
    RigView view;
    // Fixed and ordinary values, so the verdict depends on the lines alone. The requests are
    // checked but never applied: every line is answered from the same view, whatever came before
    // it.
    view.freq_hz = 145800000.0;
    view.mode = DemodMode::FM;
    view.bandwidth_hz = 30000.0f;
    view.squelch_db = -60.0f;
    view.strength_db = 3.0f;
    std::string_view rest = as_text(data);
    while (true) {
        // The piece after the last newline is answered too, even when it is empty: "f\n" gives the
        // lines "f" and "", and an empty input gives one blank line.
        const std::size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        const RigAnswer answer = rig_answer(line, view);
        // Asking twice shows whether the answer depends on anything but the line and the view,
        // such as state kept between calls. Of the request just its presence is compared.
        const RigAnswer again = rig_answer(line, view);
        if (answer.reply != again.reply || answer.failed_reply != again.failed_reply ||
            answer.close != again.close || answer.request.has_value() != again.request.has_value())
            return "the same line answered twice differently";
        // The blank test uses its own trimming. A carriage return is dropped at the end only,
        // where clients that send "\r\n" leave one, while spaces and tabs go from both ends.
        std::string_view trimmed = line;
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r'))
            trimmed.remove_suffix(1);
        while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
        if (trimmed.empty()) {
            if (!answer.reply.empty() || answer.request || answer.close) return "a blank line was answered";
        } else {
            if (!detail::ends_with(answer.reply, "\n")) return "a reply without its newline";
            // Wherever a result code occurs, the reply has to close with one of the four named
            // here, so a client that reads up to the code line does not wait for more. Replies
            // without a code, plain values, are left out.
            if (answer.reply.find("RPRT ") != std::string::npos &&
                !detail::ends_with(answer.reply, "RPRT 0\n") && !detail::ends_with(answer.reply, "RPRT -1\n") &&
                !detail::ends_with(answer.reply, "RPRT -9\n") && !detail::ends_with(answer.reply, "RPRT -11\n"))
                return "a reply that does not end in a known result code";
            // A plain reply is ours alone: nothing of the client's line comes back.
            const bool extended = std::string_view("+;|,").find(trimmed.front()) != std::string_view::npos;
            // The newline is the one control allowed, as a reply may have several lines. Lines
            // starting with one of the four extended prefixes are exempt from this test.
            if (!extended && std::any_of(answer.reply.begin(), answer.reply.end(), [](char c) {
                    return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F);
                }))
                return "a plain reply holds a control or non-ASCII byte";
        }
        if (answer.request) {
            // A request leaves with both replies prepared: the one for success, and another to
            // send in its place when the change is not made in time. The two must always come
            // together, so the branch below rejects a time-out reply standing alone.
            if (!detail::ends_with(answer.reply, "RPRT 0\n")) return "a request not acknowledged with RPRT 0";
            if (!detail::ends_with(answer.failed_reply, "RPRT -5\n")) return "a request without its time-out reply";
            if (Verdict v = detail::check_rig_request(*answer.request, view); !v.empty()) return v;
        } else if (!answer.failed_reply.empty()) {
            return "a time-out reply without a request";
        }
        if (answer.close && answer.request) return "a line that both quits and asks for a change";
        // Leaves before remove_prefix for the same reason as in check_device_args: npos + 1 is 0,
        // and the last line would be answered without end.
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return {};
}

}  // namespace tidelark::fuzz
