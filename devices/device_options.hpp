#pragma once
// Device arguments of the tidelark module, parsed once when a device is made.

#include <SoapySDR/Types.hpp>

#include <complex>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "keyed_stations.hpp"
#include "radio_profiles.hpp"

namespace tidelark::devices {

enum class SignalKind { Band, Counter };

// How reads of an unplugged radio fail: with a stream error, or (as an
// unplugged RTL-SDR does) by waiting out every time-out.
enum class UnplugKind { Error, Timeout };

// The automatic corrections the device offers as a radio's own
// (hasDCOffsetMode, hasIQBalanceMode).
struct OwnCorrection {
    bool dc_offset = false;
    bool iq_balance = false;
};

// A setter that fails with `text` once it has succeeded `succeed_first` times.
struct SetterFault {
    std::optional<std::string> text;
    uint64_t succeed_first = 0;
};

struct DeviceOptions {
    // stream
    bool pace = true;
    uint64_t seed = 0x7D1E1A4C5EEDULL;
    SignalKind signal = SignalKind::Band;
    uint64_t samples_per_read = 0;  // 0: as many as asked for
    double rate_hz = 2.4e6;
    double freq_hz = 100e6;
    double gain_db = 30.0;
    // replay
    std::string file;
    bool loop = true;
    // faults
    std::optional<std::string> fail_open;
    SetterFault fail_frequency;
    SetterFault fail_sample_rate;
    SetterFault fail_gain_mode;
    SetterFault fail_gain;
    bool no_gain_range = false;
    bool hw_info_without_driver = false;
    bool fail_hw_info = false;
    std::optional<std::string> hw_key;
    bool fail_hw_key = false;
    std::optional<int> read_error;
    uint64_t read_error_after = 0;
    std::optional<uint64_t> read_error_count;  // empty: every read from then on
    double freq_max_hz = 6e9;                  // the top of the tuning range
    std::string read_error_text = "injected read error";
    std::optional<uint64_t> timeout_after;
    std::optional<uint64_t> timeout_count;  // empty: every read after timeout_after
    uint64_t timeout_wait_ms = 1000;
    std::optional<uint64_t> overflow_every;  // every Nth delivering read overflows
    std::optional<uint64_t> overflow_after;  // one overflow after N successful reads
    std::string unplug;                      // while this file exists the radio is gone
    UnplugKind unplug_kind = UnplugKind::Error;
    // signals and radio impairments
    double impulses_per_s = 0;           // synth: impulse noise, 0 for none
    std::complex<double> dc_offset{};    // of full scale
    double iq_gain = 0;                  // Q's gain relative to I, minus 1
    double iq_phase_deg = 0;             // Q's phase error
    std::optional<unsigned> bits;        // quantise I and Q to this many bits
    // synth: stations keying up and down on a seeded schedule (keyed_stations.hpp)
    unsigned keyed = 0;
    uint64_t keyed_seed = 1;
    double keyed_base_hz = 100.9e6;
    double keyed_step_hz = 12.5e3;
    KeyedRange keyed_on_s = keyed_on_default;    // durations of their transmissions
    KeyedRange keyed_off_s = keyed_off_default;  // and of their silences
    OwnCorrection hw_correction;         // offered; while switched on, that impairment is left out
    // The radio the device presents itself as (profile=NAME); none: the plain
    // synthetic radio. Without rate= and gain= a profile starts at its own
    // start rate and at 60 % of its overall gain range.
    const RadioProfile* profile = nullptr;
    // call log
    std::string call_log;
    bool call_log_reads = false;
    // A line every 20 ms of stream time: how far the stream is (seconds of
    // samples handed out since it started) and the steady clock when that
    // sample was handed out, so a test can tell when the band's schedule
    // reached the receiver.
    std::string clock_log;
};

// True for the keys parse_device_options understands.
bool is_device_option(const std::string& key);

// Unknown keys are ignored (SoapySDR adds its own, such as label); a known key
// with a malformed value is an error naming the key and the value.
Result<DeviceOptions, std::string> parse_device_options(const SoapySDR::Kwargs& args);

}  // namespace tidelark::devices
