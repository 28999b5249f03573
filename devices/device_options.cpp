/*
 * Turns the device's string arguments into a DeviceOptions value, or into one error text. A Reader
 * looks up each key, converts and checks its value, and leaves the default in place when the key
 * is absent. A bad value does not stop the reading: the Reader keeps the first problem, in the
 * order of the calls and not of the arguments, and parse_device_options returns it at the end.
 * Profile defaults and the checks on the finished values follow the reading, since they need to
 * know what was given.
 */
#include "device_options.hpp"

#include <algorithm>
#include <iterator>
#include <charconv>
#include <string_view>
#include <cmath>

namespace tidelark::devices {
namespace {

std::string bad_value(const std::string& key, const std::string& value, const char* wanted) {
    return "invalid value for " + key + ": '" + value + "' (expected " + wanted + ")";
}

template <class T>
std::optional<T> parse_number(const std::string& text) {
    // The whole text has to be a number: "12x", an empty text, a leading blank or plus sign and a
    // value too large for T all give nullopt. For unsigned types a minus sign is refused too. For
    // double, std::from_chars accepts "inf" and "nan", so callers have to rule those out
    // themselves.
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// "RE", or "RE+IMj" / "RE-IMj" (i for j too).
std::optional<std::complex<double>> parse_complex(const std::string& text) {
    if (auto re = parse_number<double>(text); re && std::isfinite(*re)) return std::complex<double>(*re, 0.0);
    if (text.size() < 2 || (text.back() != 'j' && text.back() != 'i')) return std::nullopt;
    // Searches backwards for the sign between the two parts and passes over signs that belong to
    // an exponent. In "1e-3-2e-4j" the minus after the second e is skipped and the one at index 4
    // is taken, which gives 0.001 and 0.0002 with a minus.
    size_t sign = text.size() - 1;
    while (sign > 0 && !((text[sign] == '+' || text[sign] == '-') && text[sign - 1] != 'e' && text[sign - 1] != 'E'))
        --sign;
    // No sign was found, or just one at the very front, so an imaginary part alone such as "0.5j"
    // or "-0.5j" is refused. It has to be written "0+0.5j".
    if (sign == 0) return std::nullopt;
    const auto re = parse_number<double>(text.substr(0, sign));
    // The part between the sign and the final letter. The sign stays out because std::from_chars
    // does not take a plus; it is applied in the return below.
    auto im = parse_number<double>(text.substr(sign + 1, text.size() - sign - 2));
    if (!re || !im || !std::isfinite(*re) || !std::isfinite(*im)) return std::nullopt;
    return std::complex<double>(*re, text[sign] == '-' ? -*im : *im);
}

std::optional<bool> parse_flag(const std::string& text) {
    if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
    if (text == "0" || text == "false" || text == "no" || text == "off") return false;
    return std::nullopt;
}

// Reads every known key into `options`; returns the first problem found.
class Reader {
public:
    explicit Reader(const SoapySDR::Kwargs& args) : args_(args) {}

    const std::string& error() const { return error_; }

    void flag(const char* key, bool& out) {
        with(key, [&](const std::string& v) {
            if (auto f = parse_flag(v)) out = *f;
            else fail(key, v, "0 or 1");
        });
    }
    void count(const char* key, uint64_t& out) {
        with(key, [&](const std::string& v) {
            if (auto n = parse_number<uint64_t>(v)) out = *n;
            else fail(key, v, "a whole number >= 0");
        });
    }
    void count(const char* key, std::optional<uint64_t>& out) {
        uint64_t n = 0;
        // Tested first so that an absent key leaves the optional empty, which differs from a given
        // 0. After a bad value `out` becomes 0, but the recorded error keeps those options from
        // being returned.
        if (args_.count(key) == 0) return;
        count(key, n);
        out = n;
    }
    void real(const char* key, double& out) {
        with(key, [&](const std::string& v) {
            auto x = parse_number<double>(v);
            if (x && std::isfinite(*x)) out = *x;
            else fail(key, v, "a finite number");
        });
    }
    // A finite number from `low` to `high`.
    void real_within(const char* key, double& out, double low, double high, const char* wanted) {
        with(key, [&](const std::string& v) {
            auto x = parse_number<double>(v);
            // Needs no separate test for finite values: NaN fails both comparisons, and an
            // infinity lies outside finite limits.
            if (x && *x >= low && *x <= high) out = *x;
            else fail(key, v, wanted);
        });
    }
    void whole_within(const char* key, std::optional<unsigned>& out, unsigned low, unsigned high, const char* wanted) {
        with(key, [&](const std::string& v) {
            auto n = parse_number<unsigned>(v);
            if (n && *n >= low && *n <= high) out = *n;
            else fail(key, v, wanted);
        });
    }
    // "LOW:HIGH", or one number for LOW = HIGH; finite, low <= LOW <= HIGH <= high.
    void range_within(const char* key, KeyedRange& out, double low, double high, const char* wanted) {
        with(key, [&](const std::string& v) {
            const size_t colon = v.find(':');
            // Without a colon, `colon` is npos and substr yields the whole text, so "2" becomes 2
            // to 2. "0.5:2" gives 0.5 to 2, while "2:0.5" and "2:" are refused.
            const auto first = parse_number<double>(v.substr(0, colon));
            const auto second = colon == std::string::npos ? first : parse_number<double>(v.substr(colon + 1));
            if (first && second && *first >= low && *first <= *second && *second <= high) out = {*first, *second};
            else fail(key, v, wanted);
        });
    }
    void complex_within(const char* key, std::complex<double>& out, double magnitude, const char* wanted) {
        with(key, [&](const std::string& v) {
            auto z = parse_complex(v);
            // The limit applies to the magnitude and not to each part: with a limit of 1, 0.8+0.8j
            // is refused, as its magnitude is about 1.13.
            if (z && std::abs(*z) <= magnitude) out = *z;
            else fail(key, v, wanted);
        });
    }
    void text(const char* key, std::string& out) {
        with(key, [&](const std::string& v) { out = v; });
    }
    void text(const char* key, std::optional<std::string>& out) {
        with(key, [&](const std::string& v) { out = v; });
    }
    void error_code(const char* key, std::optional<int>& out) {
        with(key, [&](const std::string& v) {
            auto code = parse_number<int>(v);
            // SoapySDR's stream reads report failures as negative numbers and use the others for
            // sample counts, so zero and positive codes are refused.
            if (code && *code < 0) out = *code;
            else fail(key, v, "a negative SoapySDR error code such as -4");
        });
    }
    void fail(const std::string& key, const std::string& value, const char* wanted) {
        // Later problems are dropped, so the message names the first one met.
        if (error_.empty()) error_ = bad_value(key, value, wanted);
    }

private:
    template <class F>
    void with(const char* key, F&& apply) {
        const auto it = args_.find(key);
        if (it != args_.end()) apply(it->second);
    }

    // A reference, not a copy: the arguments have to outlive the Reader.
    const SoapySDR::Kwargs& args_;
    std::string error_;
};

// The keys is_device_option recognises, compared exactly and with case. parse_device_options does
// not consult this list and passes over unknown keys without an error, so a new option has to be
// added in both places.
constexpr std::string_view option_keys[] = {
    "pace", "seed", "signal", "samples_per_read", "rate", "freq", "gain", "file", "loop",
    "fail_open", "fail_frequency", "fail_sample_rate", "fail_gain_mode", "fail_gain", "fail_after",
    "no_gain_range", "hw_info", "fail_hw_info", "hw_key", "fail_hw_key", "read_error",
    "read_error_after", "read_error_count", "read_error_text", "freq_max", "timeout_after", "timeout_count", "timeout_wait_ms",
    "call_log", "call_log_reads", "overflow_every", "overflow_after", "impulses", "dc_offset", "iq_gain",
    "iq_phase_deg", "bits", "hw_correction", "keyed", "keyed_seed", "keyed_base", "keyed_step", "keyed_on_s",
    "keyed_off_s", "clock_log",
    "unplug", "unplug_kind", "profile"};

}  // namespace

bool is_device_option(const std::string& key) {
    return std::find(std::begin(option_keys), std::end(option_keys), key) != std::end(option_keys);
}

Result<DeviceOptions, std::string> parse_device_options(const SoapySDR::Kwargs& args) {
    DeviceOptions o;
    Reader r(args);
    r.flag("pace", o.pace);
    r.count("seed", o.seed);
    if (auto it = args.find("signal"); it != args.end()) {
        if (it->second == "counter") o.signal = SignalKind::Counter;
        else if (it->second == "band") o.signal = SignalKind::Band;
        else r.fail("signal", it->second, "band or counter");
    }
    r.count("samples_per_read", o.samples_per_read);
    r.real("rate", o.rate_hz);
    r.real("freq", o.freq_hz);
    r.real("gain", o.gain_db);
    r.real("freq_max", o.freq_max_hz);
    r.text("file", o.file);
    r.flag("loop", o.loop);

    r.text("fail_open", o.fail_open);
    r.text("fail_frequency", o.fail_frequency.text);
    r.text("fail_sample_rate", o.fail_sample_rate.text);
    r.text("fail_gain_mode", o.fail_gain_mode.text);
    r.text("fail_gain", o.fail_gain.text);
    // One count serves all four setter faults. Without the key it is 0 for each of them.
    uint64_t fail_after = 0;
    r.count("fail_after", fail_after);
    for (SetterFault* f : {&o.fail_frequency, &o.fail_sample_rate, &o.fail_gain_mode, &o.fail_gain})
        f->succeed_first = fail_after;
    r.flag("no_gain_range", o.no_gain_range);
    if (auto it = args.find("hw_info"); it != args.end()) {
        if (it->second == "nodriver") o.hw_info_without_driver = true;
        else r.fail("hw_info", it->second, "nodriver");
    }
    r.flag("fail_hw_info", o.fail_hw_info);
    r.text("hw_key", o.hw_key);
    r.flag("fail_hw_key", o.fail_hw_key);
    r.error_code("read_error", o.read_error);
    r.count("read_error_after", o.read_error_after);
    r.count("read_error_count", o.read_error_count);
    r.text("read_error_text", o.read_error_text);
    r.count("timeout_after", o.timeout_after);
    r.count("timeout_count", o.timeout_count);
    r.count("timeout_wait_ms", o.timeout_wait_ms);
    r.count("overflow_every", o.overflow_every);
    r.count("overflow_after", o.overflow_after);
    r.text("unplug", o.unplug);
    if (auto it = args.find("unplug_kind"); it != args.end()) {
        if (it->second == "error") o.unplug_kind = UnplugKind::Error;
        else if (it->second == "timeout") o.unplug_kind = UnplugKind::Timeout;
        else r.fail("unplug_kind", it->second, "error or timeout");
    }
    r.real_within("impulses", o.impulses_per_s, 0.0, 10000.0, "impulses per second from 0 to 10000");
    r.complex_within("dc_offset", o.dc_offset, 1.0, "a number or a complex number such as 0.03-0.02j, magnitude at most 1");
    r.real_within("iq_gain", o.iq_gain, -0.5, 0.5, "a number from -0.5 to 0.5");
    r.real_within("iq_phase_deg", o.iq_phase_deg, -45.0, 45.0, "degrees from -45 to 45");
    r.whole_within("bits", o.bits, 2, 24, "a whole number from 2 to 24");
    // whole_within writes to an optional, so the value takes a detour through a local one; an
    // absent key ends up as 0.
    std::optional<unsigned> keyed;
    r.whole_within("keyed", keyed, 0, 1000, "a whole number from 0 to 1000");
    o.keyed = keyed.value_or(0);
    r.count("keyed_seed", o.keyed_seed);
    r.real_within("keyed_base", o.keyed_base_hz, 0.0, 1e11, "a frequency from 0 to 100 GHz");
    r.real_within("keyed_step", o.keyed_step_hz, 1.0, 1e9, "a step from 1 Hz to 1 GHz");
    const char* const seconds = "seconds LOW:HIGH or one number, 0.001 <= LOW <= HIGH <= 3600";
    r.range_within("keyed_on_s", o.keyed_on_s, 0.001, 3600.0, seconds);
    r.range_within("keyed_off_s", o.keyed_off_s, 0.001, 3600.0, seconds);
    // The pair is DC first, then IQ. The names "dc" and "iq" switch on one and clear the other; a
    // plain flag such as "1" or "off" sets both alike.
    if (auto it = args.find("hw_correction"); it != args.end()) {
        if (it->second == "dc") o.hw_correction = {true, false};
        else if (it->second == "iq") o.hw_correction = {false, true};
        else if (auto both = parse_flag(it->second)) o.hw_correction = {*both, *both};
        else r.fail("hw_correction", it->second, "0, 1, dc or iq");
    }
    if (auto it = args.find("profile"); it != args.end()) {
        o.profile = find_radio_profile(it->second);
        // The temporary string of names lives until the end of this statement, and fail() copies
        // what it needs into its message before that.
        if (!o.profile) r.fail("profile", it->second, radio_profile_names().c_str());
    }
    // The profile fills in what the caller left out. The test is for the key and not for the
    // value, so a given rate or gain wins even when it equals the default.
    if (o.profile) {
        if (args.count("rate") == 0) o.rate_hz = o.profile->start_rate_hz;
        if (args.count("gain") == 0) {
            double overall = 0;
            for (const GainElement& e : o.profile->gains) overall += e.maximum_db - e.minimum_db;
            // 60 % of the summed spans of the gain elements: with elements of 0 to 40 dB and 0 to
            // 15 dB, 0.6 * 55 gives 33 dB.
            o.gain_db = 0.6 * overall;
        }
    }
    r.text("call_log", o.call_log);
    r.text("clock_log", o.clock_log);
    r.flag("call_log_reads", o.call_log_reads);

    // Problems found while reading come before the checks below, which look at the finished
    // values, so the rate tested may also be the profile's. This fail() makes the error result and
    // is not the Reader's method of that name.
    if (!r.error().empty()) return fail(r.error());
    if (o.rate_hz <= 0) return fail(bad_value("rate", std::to_string(o.rate_hz), "a rate > 0"));
    if (!(o.freq_max_hz > 0)) return fail(bad_value("freq_max", std::to_string(o.freq_max_hz), "a frequency > 0"));
    // count() accepts 0, but an interval of 0 is refused here. Leaving the key out keeps the
    // optional empty and passes.
    if (o.overflow_every && *o.overflow_every == 0) return fail(bad_value("overflow_every", "0", "a whole number >= 1"));
    return o;
}

}  // namespace tidelark::devices
