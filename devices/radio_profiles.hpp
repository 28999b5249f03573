#pragma once
// Radio profiles (device argument profile=NAME): the synthetic band dressed as
// one of the radios SoapySDR usually meets, with that radio's driver name,
// sample rates, gain elements, antennas, native stream format, bandwidths and
// settings, so a program is exercised against the ways real radios differ.

#include <SoapySDR/Types.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tidelark::devices {

// One amplification element: its range in dB, step 0 for continuous.
struct GainElement {
    std::string name;
    double minimum_db = 0;
    double maximum_db = 0;
    double step_db = 0;
};

struct RadioProfile {
    std::string name;    // profile=NAME
    std::string driver;  // getDriverKey, the hardware info's driver
    std::vector<double> rates_hz;    // listSampleRates
    SoapySDR::RangeList rate_ranges; // getSampleRateRange; setSampleRate takes exactly these
    double start_rate_hz = 2.4e6;    // without rate=
    std::vector<GainElement> gains;  // in the order the overall gain fills them
    std::vector<std::string> antennas;  // the first is selected at the start
    std::string native_format;
    double full_scale = 1.0;
    std::vector<double> bandwidths_hz;  // empty: no bandwidth setting
    SoapySDR::ArgInfoList settings;
};

// The profile called `name`, or nullptr.
const RadioProfile* find_radio_profile(std::string_view name);

// "rtlsdr, airspy, hackrf or sdrplay".
std::string radio_profile_names();

// The element's nearest value: clamped to its range, on its step.
double snapped_gain(const GainElement& element, double value_db);

// Whether `rate` lies in one of the profile's rate ranges.
bool rate_offered(const RadioProfile& profile, double rate_hz);

// A rate as refusals name it: whole hertz in plain digits ("2400000").
std::string rate_text(double rate_hz);

// "225001 to 300000 Hz, 900001 to 3200000 Hz": the ranges as refusals name them.
std::string rate_ranges_text(const RadioProfile& profile);

// The listed bandwidth a request selects: the widest one not above it, or the
// narrowest when it is below them all.
double selected_bandwidth(const RadioProfile& profile, double bandwidth_hz);

// Why `value` does not fit the setting, empty when it does: "true or false",
// "a whole number from -60 to 0", "one of Zero-IF, 450kHz, ...".
std::string setting_value_problem(const SoapySDR::ArgInfo& setting, const std::string& value);

}  // namespace tidelark::devices
