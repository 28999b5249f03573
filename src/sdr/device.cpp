/*
 * Wraps SoapySDR's C calls for the receive side of a radio and turns their answers into plain C++
 * values. Opening splits an argument text into pairs, makes a device from them and returns a
 * shared handle that the query and set-up functions take. Queries share one path: call, read the
 * last status before another device call replaces it, copy the strings or arrays out, then free
 * them. They fall back to a default or an empty result when the radio cannot answer, while opening
 * and setting return a RadioError. The frequency arithmetic touches no hardware, and its two
 * directions must change together.
 */
#include "sdr/device.hpp"

#include <SoapySDR/Device.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Logger.h>
#include <SoapySDR/Types.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "safe_text.hpp"
#include "sdr/soapy_calls.hpp"

namespace tidelark {
namespace {

using namespace soapy;

// Indexed by the enum's value, so the order here must match RadioErrorCode and a new code needs
// its name at the same position.
constexpr std::array<std::string_view, kRadioErrorCodes> kCodeNames{
    "Timeout", "StreamError", "Corruption", "Overflow", "NotSupported", "TimeError", "Underflow", "Other"};

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    auto first = text.find_first_not_of(kSpace);
    // Text that is empty or all white space has no first character to keep. Returning here also
    // means the second search below is sure to find something.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

std::string kwargs_text(const SoapySDRKwargs& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size; ++i) {
        if (i > 0) text += ", ";
        text += args.keys[i];
        text += '=';
        text += args.vals[i];
    }
    // Runs once over the joined text, so control characters in keys and values are both covered
    // before the text reaches a terminal.
    return neutralize_controls(text);
}

// Declared early because device_label needs it; the definition is in the reopened unnamed
// namespace at the end.
std::string upper_case(std::string_view utf8);

}  // namespace

std::vector<DeviceArg> stream_args_of(std::string_view device_args) {
    std::vector<DeviceArg> args;
    for (auto& arg : parse_device_args(device_args)) {
        // The key keeps its "remote:" prefix. "remote:driver" is left out because it selects which
        // driver the remote end opens, which concerns the device and not the stream.
        if (arg.first.rfind("remote:", 0) == 0 && arg.first != "remote:driver") args.push_back(std::move(arg));
    }
    return args;
}

void install_radio_log_handler() {
    // The lambda captures nothing, which is what lets it convert to the plain function pointer the
    // C API wants.
    SoapySDR_registerLogHandler([](const SoapySDRLogLevel level, const char* message) {
        // Lower numbers are more severe in SoapySDR, so fatal and critical also print as ERROR,
        // and notice prints as INFO.
        const char* name = level <= SOAPY_SDR_ERROR ? "ERROR" : level <= SOAPY_SDR_WARNING ? "WARNING" : "INFO";
        // Debug, trace and the stream status indicators rank above INFO and are dropped.
        if (level > SOAPY_SDR_INFO) return;
        std::fprintf(stderr, "[%s] %s\n", name, neutralize_controls(message ? message : "").c_str());
    });
}

std::string_view code_name(RadioErrorCode code) { return kCodeNames.at(static_cast<std::size_t>(code)); }

RadioErrorCode code_from_status(int status) {
    // The enum follows SoapySDR's order of negative codes, so -1 becomes 0 (Timeout) and -4
    // becomes 3 (Overflow). Reordering the enum would break this cast.
    if (status >= -7 && status <= -1) return static_cast<RadioErrorCode>(-status - 1);
    return RadioErrorCode::Other;
}

std::string display(const RadioError& error) {
    std::string text(code_name(error.code));
    text += ": ";
    text += error.message;
    return text;
}

RadioDevice::RadioDevice(SoapySDRDevice* device)
    : device_(device, [](SoapySDRDevice* d) {
          // A shared_ptr built from a pointer and a deleter calls the deleter even for a null
          // pointer, hence the test.
          if (d) SoapySDRDevice_unmake(d);
      }) {}

std::vector<DeviceArg> parse_device_args(std::string_view text) {
    std::vector<DeviceArg> args;
    while (true) {
        auto comma = text.find(',');
        // Without a comma, find gives npos and substr takes the rest, so the last piece goes
        // through the same code before the loop ends.
        std::string_view piece = text.substr(0, comma);
        // Splits at the first '=' only: "a=b=c" gives key "a" and value "b=c". A value cannot hold
        // a comma, since commas are cut first.
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            args.emplace_back(std::string(trim(piece.substr(0, eq))), std::string(trim(piece.substr(eq + 1))));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return args;
}

std::vector<std::string> list_devices() {
    Kwargs filter;
    std::size_t length = 0;
    SoapySDRKwargs* found = SoapySDRDevice_enumerate(filter.get(), &length);
    if (SoapySDRDevice_lastStatus() != 0) {
        // The error text is fetched before any further device call, which would clear it.
        RadioError error{RadioErrorCode::Other, last_error_text()};
        std::fprintf(stderr, "Warning: device enumeration failed: %s\n", neutralize_controls(display(error)).c_str());
        if (found) SoapySDRKwargsList_clear(found, length);
        return {};
    }
    std::vector<std::string> devices;
    for (std::size_t i = 0; i < length; ++i) devices.push_back(kwargs_text(found[i]));
    if (found) SoapySDRKwargsList_clear(found, length);  // clears each entry, then frees the array
    return devices;
}

std::string format_device_listing(const std::vector<std::string>& devices) {
    if (devices.empty()) return "No SDR devices found.\n";
    std::string text = "Available SDR devices:\n";
    // The number shown is just the position in this list, counted from 0.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        text += "  " + std::to_string(i) + ": " + devices[i] + "\n";
    }
    return text;
}

Result<RadioDevice, RadioError> open_device(std::string_view args) {
    // The pairs go to SoapySDR as C strings, which would end at the first NUL and silently open
    // something other than what was asked for.
    if (args.find('\0') != std::string_view::npos) {
        return fail(RadioError{RadioErrorCode::Other, "device arguments contain a NUL character"});
    }
    Kwargs kwargs;
    for (const auto& [key, value] : parse_device_args(args)) {
        SoapySDRKwargs_set(kwargs.get(), key.c_str(), value.c_str());
    }
    SoapySDRDevice* device = SoapySDRDevice_make(kwargs.get());
    // Both signs of failure are tested, so a RadioDevice returned from here holds a device
    // pointer.
    if (SoapySDRDevice_lastStatus() != 0 || device == nullptr) {
        return fail(RadioError{RadioErrorCode::Other, last_error_text()});
    }
    return RadioDevice(device);
}

std::string device_label(const RadioDevice& device) {
    {
        Kwargs info(SoapySDRDevice_getHardwareInfo(device.get()));
        if (SoapySDRDevice_lastStatus() == 0) {
            // The driver text belongs to info, so it is copied into a new string before info goes
            // out of scope.
            if (const char* driver = SoapySDRKwargs_get(info.get(), "driver")) {
                return upper_case(neutralize_controls(driver));
            }
        }
    }
    char* key = SoapySDRDevice_getHardwareKey(device.get());
    bool ok = SoapySDRDevice_lastStatus() == 0;
    // The status was saved first and the key is copied here, so freeing it on the next line cannot
    // affect the label.
    std::string label = ok && key ? neutralize_controls(key) : "SDR";
    SoapySDR_free(key);
    return label;
}

GainRange gain_range(const RadioDevice& device) {
    SoapySDRRange range = SoapySDRDevice_getGainRange(device.get(), SOAPY_SDR_RX, kChannel);
    // A default GainRange carries the 0 to 60 dB fallback.
    if (SoapySDRDevice_lastStatus() != 0) return GainRange{};
    return GainRange{range.minimum, range.maximum};
}

namespace {

std::vector<double> finite_rising(std::vector<double> rates) {
    // Must come before the sort: a NaN compares false with everything and would break the ordering
    // std::sort relies on.
    std::erase_if(rates, [](double rate) { return !std::isfinite(rate) || rate <= 0.0; });
    std::sort(rates.begin(), rates.end());
    // unique merges only neighbours, so it depends on the sort above.
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return rates;
}

// Combines the program's steps that fall inside a range with the ranges' own ends. A single range
// of 300 kHz to 10 MHz gives 300k, 500k, 1M, 2M, 2.4M, 3.2M and 10M.
std::vector<double> steps_within(const std::vector<RateRange>& ranges) {
    std::vector<double> steps;
    for (double step : kRateSteps) {
        if (std::any_of(ranges.begin(), ranges.end(),
                        [&](const RateRange& r) { return step >= r.min_hz && step <= r.max_hz; })) {
            steps.push_back(step);
        }
    }
    for (const RateRange& range : ranges) {
        // Capping the top of such a range would put a rate below its minimum, one the range does
        // not offer.
        if (range.min_hz > kHighestRateStep) continue;
        steps.push_back(range.min_hz);
        // A range of 1 to 61.44 MHz ends at 20 MHz here. A range that is a single point adds the
        // same rate twice, and finite_rising merges the two.
        steps.push_back(std::min(range.max_hz, kHighestRateStep));
    }
    return finite_rising(std::move(steps));
}

std::string driver_key(const RadioDevice& device) {
    char* key = SoapySDRDevice_getDriverKey(device.get());
    // Left as the radio gives it, because rate_steps compares it exactly with "rtlsdr". A failed
    // call gives an empty text, which matches no driver.
    std::string text = SoapySDRDevice_lastStatus() == 0 && key ? key : "";
    SoapySDR_free(key);
    return text;
}

}  // namespace

std::vector<double> rate_steps(std::string_view driver, std::vector<double> listed,
                               const std::vector<RateRange>& ranges) {
    const std::vector<double> described(std::begin(kRateSteps), std::end(kRateSteps));
    if (driver == "rtlsdr") return described;
    // The order sets the priority: listed rates win over ranges, and a list with nothing usable in
    // it counts as no list.
    if (std::vector<double> rates = finite_rising(std::move(listed)); !rates.empty()) return rates;
    if (std::vector<double> rates = steps_within(ranges); !rates.empty()) return rates;
    return described;
}

std::vector<double> rate_steps(const RadioDevice& device) {
    std::vector<double> listed;
    std::size_t length = 0;
    double* rates = SoapySDRDevice_listSampleRates(device.get(), SOAPY_SDR_RX, kChannel, &length);
    // The status has to be read before the range query below, which resets it and also reuses
    // length.
    if (SoapySDRDevice_lastStatus() == 0 && rates) listed.assign(rates, rates + length);
    SoapySDR_free(rates);
    std::vector<RateRange> ranges;
    SoapySDRRange* found = SoapySDRDevice_getSampleRateRange(device.get(), SOAPY_SDR_RX, kChannel, &length);
    if (SoapySDRDevice_lastStatus() == 0 && found) {
        for (std::size_t i = 0; i < length; ++i) ranges.push_back({found[i].minimum, found[i].maximum});
    }
    SoapySDR_free(found);
    return rate_steps(driver_key(device), std::move(listed), ranges);
}

std::vector<std::string> antennas(const RadioDevice& device) {
    std::size_t length = 0;
    char** names = SoapySDRDevice_listAntennas(device.get(), SOAPY_SDR_RX, kChannel, &length);
    std::vector<std::string> out;
    if (SoapySDRDevice_lastStatus() == 0 && names) {
        for (std::size_t i = 0; i < length; ++i) out.push_back(neutralize_controls(to_valid_utf8(names[i])));
    }
    // Frees each string and then the array, so the names must be copied out by now.
    if (names) SoapySDRStrings_clear(&names, length);
    return out;
}

std::string current_antenna(const RadioDevice& device) {
    const std::optional<std::string> name = soapy::read_antenna(device.get());
    return name ? neutralize_controls(to_valid_utf8(*name)) : "";
}

Result<void, RadioError> set_antenna(const RadioDevice& device, const std::string& name) {
    return soapy::set_antenna(device.get(), name);
}

namespace {

std::string shown(const char* text) { return text ? neutralize_controls(to_valid_utf8(text)) : std::string(); }

SettingType setting_type(SoapySDRArgInfoType type) {
    switch (type) {
        case SOAPY_SDR_ARG_INFO_BOOL: return SettingType::Bool;
        case SOAPY_SDR_ARG_INFO_INT: return SettingType::Int;
        case SOAPY_SDR_ARG_INFO_FLOAT: return SettingType::Float;
        default: return SettingType::String;
    }
}

// Makes a copy that outlives the SoapySDR list. Null texts become empty; the key, value and
// options stay as the radio gives them, while texts meant for display pass through shown.
DeviceSetting setting_of(const SoapySDRArgInfo& info) {
    DeviceSetting setting;
    setting.key = info.key ? info.key : "";
    setting.name = shown(info.name);
    if (setting.name.empty()) setting.name = shown(info.key);
    setting.description = shown(info.description);
    setting.units = shown(info.units);
    setting.type = setting_type(info.type);
    setting.value = info.value ? info.value : "";
    for (std::size_t i = 0; i < info.numOptions; ++i) {
        setting.options.emplace_back(info.options[i] ? info.options[i] : "");
        const char* name = info.optionNames ? info.optionNames[i] : nullptr;
        // An option without a name is shown by its value. One entry is added per option either
        // way, so the two lists can be walked with the same index.
        setting.option_names.push_back(name && *name ? shown(name) : shown(info.options[i]));
    }
    // When either end is infinite or NaN both stay 0, which readers of min < max take as no range.
    if (std::isfinite(info.range.minimum) && std::isfinite(info.range.maximum)) {
        setting.min = info.range.minimum;
        setting.max = info.range.maximum;
    }
    return setting;
}

}  // namespace

std::vector<DeviceSetting> device_settings(const RadioDevice& device) {
    std::size_t length = 0;
    SoapySDRArgInfo* info = SoapySDRDevice_getSettingInfo(device.get(), &length);
    std::vector<DeviceSetting> settings;
    if (SoapySDRDevice_lastStatus() == 0 && info) {
        for (std::size_t i = 0; i < length; ++i) settings.push_back(setting_of(info[i]));
    }
    if (info) SoapySDRArgInfoList_clear(info, length);
    for (DeviceSetting& setting : settings) {
        // Done after the list is freed, working on the copies. A setting that cannot be read back
        // keeps the default from its description.
        if (auto value = read_setting(device, setting.key)) setting.value = *value;
    }
    return settings;
}

std::optional<std::string> read_setting(const RadioDevice& device, const std::string& key) {
    return soapy::read_setting(device.get(), key);
}

std::vector<std::string> setting_names(const RadioDevice& device) {
    std::size_t length = 0;
    SoapySDRArgInfo* info = SoapySDRDevice_getSettingInfo(device.get(), &length);
    std::vector<std::string> names;
    if (SoapySDRDevice_lastStatus() == 0 && info) {
        for (std::size_t i = 0; i < length; ++i) names.emplace_back(info[i].key ? info[i].key : "");
    }
    if (info) SoapySDRArgInfoList_clear(info, length);
    return names;
}

Result<void, RadioError> write_setting(const RadioDevice& device, const std::string& key, const std::string& value) {
    return soapy::write_setting(device.get(), key, value);
}

Result<void, RadioError> set_gain_element(const RadioDevice& device, const std::string& name, double db) {
    return soapy::set_gain_element(device.get(), name, db);
}

std::vector<GainStage> gain_stages(const RadioDevice& device) {
    std::vector<GainStage> stages;
    for (std::string& name : soapy::gain_element_names(device.get())) {
        const SoapySDRRange range =
            SoapySDRDevice_getGainElementRange(device.get(), SOAPY_SDR_RX, kChannel, name.c_str());
        // An element without a readable range is left out of the result.
        if (SoapySDRDevice_lastStatus() != 0) continue;
        // The ends are put in order in case a driver reports them reversed, and a negative step
        // becomes 0. The name is moved only now, after the range query has used it, so later code
        // must use stage.name.
        GainStage stage{std::move(name), {std::min(range.minimum, range.maximum), std::max(range.minimum, range.maximum)},
                        std::max(range.step, 0.0), 0.0};
        stage.db = soapy::read_gain_element(device.get(), stage.name).value_or(stage.range.min_db);
        stages.push_back(std::move(stage));
    }
    return stages;
}

Result<void, RadioError> set_rf_bandwidth(const RadioDevice& device, double hz) {
    SoapySDRDevice_setBandwidth(device.get(), SOAPY_SDR_RX, kChannel, hz);
    return check_last_status();
}

double native_full_scale(const RadioDevice& device, std::string_view format) {
    double full_scale = 0.0;
    char* native = SoapySDRDevice_getNativeStreamFormat(device.get(), SOAPY_SDR_RX, kChannel, &full_scale);
    // The text has to be compared before native is freed. The full scale means something only for
    // this format: if the radio's own is CS8, a question about CS16 gets 0.
    const bool same = SoapySDRDevice_lastStatus() == 0 && native && format == native;
    SoapySDR_free(native);
    return same && std::isfinite(full_scale) && full_scale > 0.0 ? full_scale : 0.0;
}

Result<void, RadioError> configure_device(const RadioDevice& device, double frequency_hz, double sample_rate_hz,
                                          std::optional<double> gain_db) {
    // Returns at the first failure without undoing earlier steps, so a failed sample rate leaves
    // the new frequency in place.
    if (auto r = set_frequency(device.get(), frequency_hz); !r.ok()) return r;
    if (auto r = set_sample_rate(device.get(), sample_rate_hz); !r.ok()) return r;
    return set_gain(device.get(), gain_db);
}

double hardware_frequency(double center_hz, double ppm, double converter_hz) {
    // With a converter of -125 MHz and ppm 0, a centre of 100 MHz tunes the radio to 225 MHz. With
    // ppm 50 and no converter, 100 MHz becomes about 99,995,000.25 Hz.
    return (center_hz - converter_hz) * 1000000.0 / (1000000.0 + ppm);
}

double center_frequency(double hardware_hz, double ppm, double converter_hz) {
    // Without a correction the value passes through bit for bit. An infinite or NaN input has no
    // useful neighbours to search.
    if ((ppm == 0.0 && converter_hz == 0.0) || !std::isfinite(hardware_hz)) return hardware_hz;
    const double exact = hardware_hz * (1000000.0 + ppm) / 1000000.0 + converter_hz;
    // The inverse is off by a rounding step or two; among its neighbours that
    // tune to exactly the same hardware frequency, the shortest decimal is the
    // one a person typed.
    constexpr int kSteps = 8;
    // Stays the answer if no neighbour maps back exactly.
    double best = exact;
    std::size_t best_length = std::numeric_limits<std::size_t>::max();
    double candidate = exact;
    // Moves to the lowest candidate, 8 representable values below exact; the next loop climbs
    // through 17 values with exact in the middle.
    for (int i = 0; i < kSteps; ++i) candidate = std::nextafter(candidate, -HUGE_VAL);
    for (int i = 0; i <= 2 * kSteps; ++i, candidate = std::nextafter(candidate, HUGE_VAL)) {
        // Exact comparison is intended: a candidate counts only if it would tune the radio to the
        // identical double.
        if (hardware_frequency(candidate, ppm, converter_hz) != hardware_hz) continue;
        char text[64];
        // to_chars without a precision writes the shortest text that reads back as the same
        // double. 100 MHz is "1e+08", 5 characters, while the next double up needs 18, so the
        // round value wins. 64 bytes are ample for that form.
        const auto length = static_cast<std::size_t>(std::to_chars(text, text + sizeof text, candidate).ptr - text);
        // Among equally short candidates the one nearest to the exact inverse wins.
        if (length < best_length || (length == best_length && std::fabs(candidate - exact) < std::fabs(best - exact))) {
            best = candidate;
            best_length = length;
        }
    }
    return best;
}

namespace {

// Upper-cases ASCII and the Latin-1, Greek and Cyrillic letters a driver name
// could plausibly hold; other characters are kept as they are.
std::string upper_case(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (c == 0xC3 && i + 1 < utf8.size()) {
            unsigned char next = static_cast<unsigned char>(utf8[i + 1]);
            // 0xB7 is the division sign, which has no capital. 0xBF (ÿ) is outside the range
            // because its capital lies beyond this block.
            bool lower = next >= 0xA0 && next <= 0xBE && next != 0xB7;
            out += static_cast<char>(c);
            out += static_cast<char>(lower ? next - 0x20 : next);
            // Skips the second byte, which has already been written.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

}  // namespace tidelark
