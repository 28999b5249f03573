#pragma once
// The SoapySDR calls the device set-up and the streaming thread share: the
// status of the last call as a RadioError, and receive channel 0's settings.

#include <SoapySDR/Device.h>
#include <SoapySDR/Types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sdr/device.hpp"

namespace tidelark::soapy {

inline constexpr std::size_t kChannel = 0;

std::string last_error_text();
RadioError error_from_status(int status);
// Judges a call without a return code: a non-zero lastStatus is a failure.
Result<void, RadioError> check_last_status();
// Judges a call that returns 0 or a count on success and a negative code otherwise.
Result<void, RadioError> check_return(int ret, bool positive_is_error);

// Owns a SoapySDRKwargs and clears it once.
class Kwargs {
public:
    Kwargs() = default;
    explicit Kwargs(SoapySDRKwargs raw) : args_(raw) {}
    Kwargs(const Kwargs&) = delete;
    Kwargs& operator=(const Kwargs&) = delete;
    ~Kwargs() { SoapySDRKwargs_clear(&args_); }
    SoapySDRKwargs* get() { return &args_; }
    const SoapySDRKwargs* get() const { return &args_; }

private:
    SoapySDRKwargs args_{};
};

Result<void, RadioError> set_frequency(SoapySDRDevice* device, double hz);
Result<void, RadioError> set_sample_rate(SoapySDRDevice* device, double rate);
// Gain mode, then the gain when manual.
Result<void, RadioError> set_gain(SoapySDRDevice* device, std::optional<double> gain_db);
std::optional<double> read_frequency(SoapySDRDevice* device);
std::optional<double> read_sample_rate(SoapySDRDevice* device);
// The radio's gain: nothing when it cannot say; inside, absent for automatic gain.
std::optional<std::optional<double>> read_gain(SoapySDRDevice* device);
Result<void, RadioError> set_gain_element(SoapySDRDevice* device, const std::string& name, double db);
std::optional<double> read_gain_element(SoapySDRDevice* device, const std::string& name);
// The radio's named gain elements, in its order.
std::vector<std::string> gain_element_names(SoapySDRDevice* device);
Result<void, RadioError> set_antenna(SoapySDRDevice* device, const std::string& name);
// The antenna in use; nothing when the radio cannot say.
std::optional<std::string> read_antenna(SoapySDRDevice* device);
// The radio's own settings (writeSetting, readSetting), as the radio holds them.
Result<void, RadioError> write_setting(SoapySDRDevice* device, const std::string& key, const std::string& value);
std::optional<std::string> read_setting(SoapySDRDevice* device, const std::string& key);

}  // namespace tidelark::soapy
