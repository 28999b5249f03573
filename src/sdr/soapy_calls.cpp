/*
 * Turns SoapySDR's C calls for one receive channel into Result and optional values. Calls without
 * a return code leave their outcome in the library's last status, so each wrapper reads it right
 * after its call, before another device call replaces it. Setters pass a failure on as a
 * RadioError with the library's text, while readers give no value. Strings and lists allocated by
 * the library are copied and then freed here, so callers own what they get.
 */
#include "sdr/soapy_calls.hpp"

#include <cmath>

#include <SoapySDR/Errors.h>

#include "safe_text.hpp"

namespace tidelark::soapy {

std::string last_error_text() {
    const char* text = SoapySDRDevice_lastError();
    return to_valid_utf8(text ? text : "");
}

// The text belongs to the latest device call, so this must run before any other call is made.
RadioError error_from_status(int status) { return RadioError{code_from_status(status), last_error_text()}; }

Result<void, RadioError> check_last_status() {
    if (SoapySDRDevice_lastStatus() != 0) return fail(RadioError{RadioErrorCode::Other, last_error_text()});
    return Ok{};
}

// A negative code is mapped to its own error code. A positive one depends on the call: 3 is a
// count when positive_is_error is false, and a failure of kind Other when it is true.
Result<void, RadioError> check_return(int ret, bool positive_is_error) {
    if (ret < 0) return fail(error_from_status(ret));
    if (ret > 0 && positive_is_error) return fail(RadioError{RadioErrorCode::Other, last_error_text()});
    return Ok{};
}

Result<void, RadioError> set_frequency(SoapySDRDevice* device, double hz) {
    // Left empty, so the tuning carries no extra arguments; its destructor clears it on return.
    Kwargs tune_args;
    SoapySDRDevice_setFrequency(device, SOAPY_SDR_RX, kChannel, hz, tune_args.get());
    return check_last_status();
}

Result<void, RadioError> set_sample_rate(SoapySDRDevice* device, double rate) {
    SoapySDRDevice_setSampleRate(device, SOAPY_SDR_RX, kChannel, rate);
    return check_last_status();
}

Result<void, RadioError> set_gain(SoapySDRDevice* device, std::optional<double> gain_db) {
    SoapySDRDevice_setGainMode(device, SOAPY_SDR_RX, kChannel, !gain_db.has_value());
    // Automatic gain ends here, as does a refused mode. With 20.0 the mode is first set to manual,
    // and only then is 20.0 written as the gain.
    if (auto mode = check_last_status(); !mode.ok() || !gain_db) return mode;
    SoapySDRDevice_setGain(device, SOAPY_SDR_RX, kChannel, *gain_db);
    return check_last_status();
}

std::optional<double> read_frequency(SoapySDRDevice* device) {
    const double hz = SoapySDRDevice_getFrequency(device, SOAPY_SDR_RX, kChannel);
    if (SoapySDRDevice_lastStatus() != 0) return std::nullopt;
    return hz;
}

std::optional<double> read_sample_rate(SoapySDRDevice* device) {
    const double rate = SoapySDRDevice_getSampleRate(device, SOAPY_SDR_RX, kChannel);
    if (SoapySDRDevice_lastStatus() != 0) return std::nullopt;
    return rate;
}

std::optional<std::optional<double>> read_gain(SoapySDRDevice* device) {
    const bool automatic = SoapySDRDevice_getGainMode(device, SOAPY_SDR_RX, kChannel);
    if (SoapySDRDevice_lastStatus() != 0) return std::nullopt;
    // The explicit type matters: this is a known answer holding no number, whereas a bare
    // std::nullopt would tell the caller that the read failed.
    if (automatic) return std::optional<double>{};
    const double db = SoapySDRDevice_getGain(device, SOAPY_SDR_RX, kChannel);
    if (SoapySDRDevice_lastStatus() != 0) return std::nullopt;
    return std::optional<double>{db};
}

Result<void, RadioError> set_gain_element(SoapySDRDevice* device, const std::string& name, double db) {
    SoapySDRDevice_setGainElement(device, SOAPY_SDR_RX, kChannel, name.c_str(), db);
    return check_last_status();
}

std::optional<double> read_gain_element(SoapySDRDevice* device, const std::string& name) {
    const double db = SoapySDRDevice_getGainElement(device, SOAPY_SDR_RX, kChannel, name.c_str());
    // A NaN or infinite gain counts as no reading, even when the status reports success.
    if (SoapySDRDevice_lastStatus() != 0 || !std::isfinite(db)) return std::nullopt;
    return db;
}

// A failed listing gives an empty vector, the same as a radio without named elements.
std::vector<std::string> gain_element_names(SoapySDRDevice* device) {
    std::size_t length = 0;
    char** names = SoapySDRDevice_listGains(device, SOAPY_SDR_RX, kChannel, &length);
    std::vector<std::string> out;
    if (SoapySDRDevice_lastStatus() == 0 && names) out.assign(names, names + length);
    // The list is freed even when the status was a failure, and only after its names were copied.
    if (names) SoapySDRStrings_clear(&names, length);
    return out;
}

Result<void, RadioError> set_antenna(SoapySDRDevice* device, const std::string& name) {
    SoapySDRDevice_setAntenna(device, SOAPY_SDR_RX, kChannel, name.c_str());
    return check_last_status();
}

std::optional<std::string> read_antenna(SoapySDRDevice* device) {
    char* name = SoapySDRDevice_getAntenna(device, SOAPY_SDR_RX, kChannel);
    std::optional<std::string> out;
    if (SoapySDRDevice_lastStatus() == 0 && name) out = std::string(name);
    // Runs on the failure path too, so a string returned along with an error status is not leaked.
    SoapySDR_free(name);
    return out;
}

// Success only means that the call reported no error; read_setting tells what value the radio then
// holds.
Result<void, RadioError> write_setting(SoapySDRDevice* device, const std::string& key, const std::string& value) {
    SoapySDRDevice_writeSetting(device, key.c_str(), value.c_str());
    return check_last_status();
}

std::optional<std::string> read_setting(SoapySDRDevice* device, const std::string& key) {
    char* value = SoapySDRDevice_readSetting(device, key.c_str());
    std::optional<std::string> out;
    if (SoapySDRDevice_lastStatus() == 0 && value) out = std::string(value);
    SoapySDR_free(value);
    return out;
}

}  // namespace tidelark::soapy
