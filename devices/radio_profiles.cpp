/*
 * Holds a fixed table of radio descriptions and the rules for checking requests against them. The
 * table is built on first use and shared from then on; find_radio_profile hands out pointers into
 * it, and the other functions take a profile, or one of its gain elements or settings, and snap a
 * value, test it or word a refusal. Rates are tested against the ranges, not the listed rates, and
 * a setting's type decides how its text is checked.
 */
#include "radio_profiles.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "call_log.hpp"

namespace tidelark::devices {
namespace {

SoapySDR::ArgInfo flag_setting(const char* key, const char* name, const char* description) {
    SoapySDR::ArgInfo info;
    info.key = key;
    info.value = "false";
    info.name = name;
    info.description = description;
    info.type = SoapySDR::ArgInfo::BOOL;
    return info;
}

// The first option is also the starting value, so the list must not be empty.
SoapySDR::ArgInfo choice_setting(const char* key, const char* name, const char* description,
                                 std::vector<std::string> options, std::vector<std::string> option_names = {}) {
    SoapySDR::ArgInfo info;
    info.key = key;
    info.value = options.front();
    info.name = name;
    info.description = description;
    info.type = SoapySDR::ArgInfo::STRING;
    // The names, when none are given, are the options themselves: SoapySDR's
    // C layer takes both lists to be as long as the options.
    info.optionNames = option_names.empty() ? options : std::move(option_names);
    // Moved last, because the starting value and perhaps the names are copied from the list above.
    info.options = std::move(options);
    return info;
}

// The starting value is text and should itself pass setting_value_problem for this type and range.
// A range whose maximum is not above its minimum sets no limit.
SoapySDR::ArgInfo number_setting(const char* key, const char* name, const char* description,
                                 SoapySDR::ArgInfo::Type type, const char* start, SoapySDR::Range range,
                                 const char* units) {
    SoapySDR::ArgInfo info;
    info.key = key;
    info.value = start;
    info.name = name;
    info.description = description;
    info.units = units;
    info.type = type;
    info.range = range;
    return info;
}

// Includes `last` when the running sum lands on it exactly, as it does for whole numbers: 1e6 to
// 20e6 by 1e6 gives 20 values. The step must be positive.
std::vector<double> steps(double first, double last, double step) {
    std::vector<double> values;
    for (double v = first; v <= last; v += step) values.push_back(v);
    return values;
}

std::vector<RadioProfile> make_profiles() {
    std::vector<RadioProfile> profiles;

    RadioProfile rtlsdr;
    rtlsdr.name = rtlsdr.driver = "rtlsdr";
    rtlsdr.rates_hz = {250000, 1024000, 1536000, 1792000, 1920000, 2048000, 2160000, 2560000, 2880000, 3200000};
    rtlsdr.rate_ranges = {SoapySDR::Range(225001, 300000), SoapySDR::Range(900001, 3200000)};
    // Step 0 makes the gain continuous: snapped_gain clamps it and does not round.
    rtlsdr.gains = {{"TUNER", 0.0, 49.6, 0.0}};
    rtlsdr.antennas = {"RX"};
    rtlsdr.native_format = "CS8";
    rtlsdr.full_scale = 128;
    rtlsdr.settings = {
        choice_setting("direct_samp", "Direct Sampling", "RTL-SDR direct sampling mode", {"0", "1", "2"},
                       {"Off", "I-ADC", "Q-ADC"}),
        flag_setting("offset_tune", "Offset Tune", "RTL-SDR offset tuning mode"),
        flag_setting("iq_swap", "I/Q Swap", "RTL-SDR I/Q swap mode"),
        flag_setting("digital_agc", "Digital AGC", "RTL-SDR digital AGC mode"),
        flag_setting("biastee", "Bias Tee", "RTL-SDR blog V3 bias tee mode"),
        flag_setting("testmode", "Test Mode", "RTL-SDR test mode (a counter instead of samples)"),
    };
    profiles.push_back(std::move(rtlsdr));

    RadioProfile airspy;
    airspy.name = airspy.driver = "airspy";
    airspy.rates_hz = {2.5e6, 10e6};
    // Ranges of a single point, so rate_offered accepts exactly these two rates and nothing
    // between them.
    airspy.rate_ranges = {SoapySDR::Range(2.5e6, 2.5e6), SoapySDR::Range(10e6, 10e6)};
    // The default start rate of 2.4 MHz lies outside both ranges, so this profile needs its own.
    airspy.start_rate_hz = 2.5e6;
    airspy.gains = {{"LNA", 0, 15, 1}, {"MIX", 0, 15, 1}, {"VGA", 0, 15, 1}};
    airspy.antennas = {"RX"};
    airspy.native_format = "CS16";
    airspy.full_scale = 2048;
    airspy.settings = {
        flag_setting("biastee", "Bias tee", "Enable the 4.5 V DC bias tee"),
        flag_setting("bitpack", "Bit Pack", "Pack 12-bit samples on the USB link"),
    };
    profiles.push_back(std::move(airspy));

    RadioProfile hackrf;
    hackrf.name = hackrf.driver = "hackrf";
    hackrf.rates_hz = steps(1e6, 20e6, 1e6);
    hackrf.rate_ranges = {SoapySDR::Range(1e6, 20e6)};
    // AMP's step is its whole range, leaving 0 and 14 dB as its values; a request for 7 dB rounds
    // up to 14.
    hackrf.gains = {{"AMP", 0, 14, 14}, {"LNA", 0, 40, 8}, {"VGA", 0, 62, 2}};
    hackrf.antennas = {"TX/RX"};
    hackrf.native_format = "CS8";
    hackrf.full_scale = 128;
    // Must stay in ascending order, since selected_bandwidth keeps the last entry that fits.
    hackrf.bandwidths_hz = {1.75e6, 2.5e6, 3.5e6, 5e6,  5.5e6, 6e6,  7e6,  8e6,
                            9e6,    10e6,  12e6,  14e6, 15e6,  20e6, 24e6, 28e6};
    hackrf.settings = {flag_setting("bias_tx", "Antenna Bias", "Antenna port power control")};
    profiles.push_back(std::move(hackrf));

    RadioProfile sdrplay;
    sdrplay.name = sdrplay.driver = "sdrplay";
    sdrplay.rates_hz = {62500, 125000, 250000, 500000, 1e6, 2e6, 2.048e6, 3e6, 4e6, 5e6, 6e6, 7e6, 8e6, 9e6, 10e6};
    for (double rate : {62500.0, 125000.0, 250000.0, 500000.0, 1e6})
        sdrplay.rate_ranges.push_back(SoapySDR::Range(rate, rate));
    // Together with the points above, this leaves a gap between 1 and 2 MHz: 1.5 MHz is refused.
    sdrplay.rate_ranges.push_back(SoapySDR::Range(2e6, 10e6));
    sdrplay.gains = {{"IFGR", 20, 59, 1}, {"RFGR", 0, 9, 1}};
    sdrplay.antennas = {"Antenna A", "Antenna B", "Hi-Z"};
    sdrplay.native_format = "CS16";
    sdrplay.full_scale = 32768;
    sdrplay.settings = {
        flag_setting("rfnotch_ctrl", "RfNotch", "RF notch filter control"),
        flag_setting("dabnotch_ctrl", "DabNotch", "DAB notch filter control"),
        number_setting("agc_setpoint", "AGC Setpoint", "AGC setpoint", SoapySDR::ArgInfo::INT, "-30",
                       SoapySDR::Range(-60, 0, 1), "dBfs"),
        choice_setting("if_mode", "IF Mode", "IF frequency", {"Zero-IF", "450kHz", "1620kHz", "2048kHz"}),
        number_setting("rf_gain_sel", "RF Gain Select", "RF gain reduction step", SoapySDR::ArgInfo::FLOAT, "4",
                       SoapySDR::Range(0, 9), ""),
    };
    profiles.push_back(std::move(sdrplay));
    return profiles;
}

// The table is never changed after it is built, so pointers to its profiles stay valid until the
// program's static objects are destroyed.
const std::vector<RadioProfile>& profiles() {
    static const std::vector<RadioProfile> all = make_profiles();
    return all;
}

// Succeeds only when the number takes up the entire text: from_chars stops at the first character
// it can't use, so "12x" fails the end test. Leading spaces and a plus sign are refused too.
template <class T>
bool parse_whole(const std::string& text, T& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc{} && ptr == end;
}

// Uses the same test as within, so a refusal names limits exactly when limits are applied.
std::string range_words(const SoapySDR::Range& range) {
    if (!(range.maximum() > range.minimum())) return "";
    return " from " + shortest_text(range.minimum()) + " to " + shortest_text(range.maximum());
}

// Whole hertz as plain digits (refusals read "2400000", not "2.4e+06").
std::string hz_text(double hz) {
    // The bound keeps the cast within long long and sends infinities to shortest_text.
    if (hz == std::floor(hz) && std::abs(hz) < 1e15) return std::to_string(static_cast<long long>(hz));
    return shortest_text(hz);
}

bool within(const SoapySDR::Range& range, double value) {
    return !(range.maximum() > range.minimum()) || (value >= range.minimum() && value <= range.maximum());
}

}  // namespace

const RadioProfile* find_radio_profile(std::string_view name) {
    for (const RadioProfile& profile : profiles())
        if (profile.name == name) return &profile;
    return nullptr;
}

std::string radio_profile_names() {
    std::string names;
    const auto& all = profiles();
    for (size_t i = 0; i < all.size(); ++i) {
        if (i > 0) names += i + 1 == all.size() ? " or " : ", ";
        names += all[i].name;
    }
    return names;
}

// On an element from 0 to 40 in steps of 8, 21 dB is 2.625 steps, rounds to 3 and gives 24.
double snapped_gain(const GainElement& element, double value_db) {
    double value = std::clamp(value_db, element.minimum_db, element.maximum_db);
    if (element.step_db > 0) {
        value = element.minimum_db + std::round((value - element.minimum_db) / element.step_db) * element.step_db;
        // Rounding up can pass the maximum when the range is not a whole number of steps.
        value = std::min(value, element.maximum_db);
    }
    return value;
}

// Both ends count, which is what lets a single-point range match its own rate.
bool rate_offered(const RadioProfile& profile, double rate_hz) {
    return std::any_of(profile.rate_ranges.begin(), profile.rate_ranges.end(), [&](const SoapySDR::Range& r) {
        return rate_hz >= r.minimum() && rate_hz <= r.maximum();
    });
}

std::string rate_text(double rate_hz) { return hz_text(rate_hz); }

std::string rate_ranges_text(const RadioProfile& profile) {
    std::string text;
    for (const SoapySDR::Range& r : profile.rate_ranges) {
        if (!text.empty()) text += ", ";
        text += hz_text(r.minimum());
        // A single-point range is written as one number, such as "2500000 Hz".
        if (r.maximum() > r.minimum()) text += " to " + hz_text(r.maximum());
        text += " Hz";
    }
    return text;
}

// Needs a profile with at least one bandwidth, since it starts from the first. In the hackrf list
// 9.5 MHz selects 9 MHz, and 1 MHz falls back to 1.75 MHz.
double selected_bandwidth(const RadioProfile& profile, double bandwidth_hz) {
    double selected = profile.bandwidths_hz.front();
    for (double listed : profile.bandwidths_hz)
        if (listed <= bandwidth_hz) selected = listed;
    return selected;
}

std::string setting_value_problem(const SoapySDR::ArgInfo& setting, const std::string& value) {
    switch (setting.type) {
        case SoapySDR::ArgInfo::BOOL:
            return value == "true" || value == "false" ? "" : "true or false";
        case SoapySDR::ArgInfo::INT: {
            long long n = 0;
            // A number too large for long long fails in parse_whole and gets the same refusal as
            // one out of range.
            if (parse_whole(value, n) && within(setting.range, static_cast<double>(n))) return "";
            return "a whole number" + range_words(setting.range);
        }
        case SoapySDR::ArgInfo::FLOAT: {
            double x = 0;
            // from_chars also reads "inf" and "nan", which would pass a setting without limits if
            // isfinite did not stop them.
            if (parse_whole(value, x) && std::isfinite(x) && within(setting.range, x)) return "";
            return "a number" + range_words(setting.range);
        }
        case SoapySDR::ArgInfo::STRING: {
            // A text setting without a list of options accepts any value.
            if (setting.options.empty() ||
                std::find(setting.options.begin(), setting.options.end(), value) != setting.options.end())
                return "";
            std::string wanted = "one of";
            for (size_t i = 0; i < setting.options.size(); ++i) wanted += (i ? ", " : " ") + setting.options[i];
            return wanted;
        }
    }
    return "";
}

}  // namespace tidelark::devices
