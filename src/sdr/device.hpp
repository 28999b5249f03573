#pragma once
// The radio: discovery, opening, labelling and set-up through SoapySDR's C API.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

struct SoapySDRDevice;

namespace tidelark {

enum class RadioErrorCode { Timeout, StreamError, Corruption, Overflow, NotSupported, TimeError, Underflow, Other };
inline constexpr std::size_t kRadioErrorCodes = 8;

struct RadioError {
    RadioErrorCode code = RadioErrorCode::Other;
    std::string message;  // SoapySDRDevice_lastError() of the failing call, valid UTF-8
};

std::string_view code_name(RadioErrorCode code);
// SoapySDR status -1 … -7 by name, anything else Other.
RadioErrorCode code_from_status(int status);
// "Overflow: driver text"
std::string display(const RadioError& error);

struct GainRange {
    double min_db = 0.0;
    double max_db = 60.0;
};

// Shared handle to an open device; SoapySDRDevice_unmake runs once, when the
// last holder lets go.
class RadioDevice {
public:
    RadioDevice() = default;
    explicit RadioDevice(SoapySDRDevice* device);
    SoapySDRDevice* get() const { return device_.get(); }
    explicit operator bool() const { return device_ != nullptr; }

private:
    std::shared_ptr<SoapySDRDevice> device_;
};

using DeviceArg = std::pair<std::string, std::string>;

// "driver=rtlsdr, serial = 0001 ,junk" → {driver, rtlsdr}, {serial, 0001}.
// Pieces without '=' are skipped; keys and values are trimmed; later duplicates
// are kept here and replace earlier ones when handed to SoapySDR.
std::vector<DeviceArg> parse_device_args(std::string_view text);

// One text per device SoapySDR sees ("driver=rtlsdr, serial=00000001"); an empty
// list after printing a warning when enumeration fails.
std::vector<std::string> list_devices();
// The listing-mode output, every line ending in a newline.
std::string format_device_listing(const std::vector<std::string>& devices);

Result<RadioDevice, RadioError> open_device(std::string_view args);
// Upper-cased driver from the hardware information, else the hardware key,
// else "SDR". Never fails.
std::string device_label(const RadioDevice& device);
// The receive gain range of channel 0, 0 to 60 dB when the device gives none.
GainRange gain_range(const RadioDevice& device);

// The program's own sample-rate steps, which an RTL-SDR keeps.
inline constexpr double kRateSteps[] = {250000.0, 500000.0, 1000000.0, 2000000.0, 2400000.0, 3200000.0};
// The highest rate a range's end adds to the steps.
inline constexpr double kHighestRateStep = 20e6;

struct RateRange {
    double min_hz = 0.0;
    double max_hz = 0.0;
};

// The rates the rate keys step through, rising: an RTL-SDR's (driver
// "rtlsdr") are kRateSteps; a radio that lists rates, those; one that offers
// only ranges, kRateSteps within them and the ranges' ends, an end beyond
// kHighestRateStep taken there; kRateSteps when it says nothing usable. Rates that are
// not finite and above 0 are left out.
std::vector<double> rate_steps(std::string_view driver, std::vector<double> listed,
                               const std::vector<RateRange>& ranges);
// rate_steps for what channel 0 of the radio says.
std::vector<double> rate_steps(const RadioDevice& device);

// Channel 0's receive antennas as the radio names them, control characters
// neutralised; empty when it names none.
std::vector<std::string> antennas(const RadioDevice& device);
// The antenna channel 0 receives on; empty when the radio cannot say.
std::string current_antenna(const RadioDevice& device);
Result<void, RadioError> set_antenna(const RadioDevice& device, const std::string& name);
// One of the radio's own settings as it describes it (SoapySDR's ArgInfo).
// Texts shown to the user have their control characters neutralised; the key
// is the radio's, for writing.
enum class SettingType { Bool, Int, Float, String };
struct DeviceSetting {
    std::string key;
    std::string name;         // the key when the radio gives none
    std::string description;
    std::string units;
    SettingType type = SettingType::String;
    std::string value;        // what the radio reads back, else its default
    std::vector<std::string> options;       // a choice among these when not empty
    std::vector<std::string> option_names;  // their names, one for each option
    double min = 0.0;  // the numeric range when min < max
    double max = 0.0;
};
std::vector<DeviceSetting> device_settings(const RadioDevice& device);
// What the radio reads back for `key`; absent when it cannot say.
std::optional<std::string> read_setting(const RadioDevice& device, const std::string& key);

// The names of the radio's own settings (getSettingInfo); empty when it lists none.
std::vector<std::string> setting_names(const RadioDevice& device);
Result<void, RadioError> write_setting(const RadioDevice& device, const std::string& key, const std::string& value);
// One named gain stage of channel 0 (SoapySDR's gain element).
Result<void, RadioError> set_gain_element(const RadioDevice& device, const std::string& name, double db);

// One of the radio's named gain elements: its range, the step it moves in
// (0 when any value goes) and what it has now.
struct GainStage {
    std::string name;
    GainRange range;
    double step_db = 0.0;
    double db = 0.0;
};
// Channel 0's gain elements in the radio's order; one whose value cannot be
// read starts at the low end of its range.
std::vector<GainStage> gain_stages(const RadioDevice& device);
// The RF (analogue) bandwidth of channel 0.
Result<void, RadioError> set_rf_bandwidth(const RadioDevice& device, double hz);
// The full scale of the radio's native sample format when that format is
// `format` (SoapySDR's "CS8", "CS16"), else 0.
double native_full_scale(const RadioDevice& device, std::string_view format);
// Frequency, sample rate, then gain mode (and gain), stopping at the first failure.
Result<void, RadioError> configure_device(const RadioDevice& device, double frequency_hz,
                                          double sample_rate_hz, std::optional<double> gain_db);
// The frequency sent to the radio for a wanted centre at the antenna:
// (f - converter) × 1e6 / (1e6 + ppm). The converter offset is what an
// up-converter or LNB adds before the radio (-125 MHz for a 125 MHz
// up-converter, 9.75 GHz for a Ku LNB); every frequency a user sees is the
// antenna's.
double hardware_frequency(double center_hz, double ppm, double converter_hz = 0.0);
// The centre frequency for a hardware frequency: undoes hardware_frequency.
// Of the values within a few rounding steps of the exact inverse that tune the
// radio to exactly `hardware_hz`, the one with the shortest decimal form, so
// that a centre typed, stepped or stored with up to six decimals comes back as
// the very same double. With ppm 0 and no converter it is `hardware_hz` itself.
double center_frequency(double hardware_hz, double ppm, double converter_hz = 0.0);

// The device arguments that belong to the receive stream rather than the
// device: SoapyRemote's `remote:format`, `remote:window`, ... (they choose the
// link's sample format and buffering). Empty for every other radio.
std::vector<DeviceArg> stream_args_of(std::string_view device_args);

// SoapySDR's own log lines go to standard error with control characters
// neutralised (drivers colour them with escape sequences).
void install_radio_log_handler();

}  // namespace tidelark
