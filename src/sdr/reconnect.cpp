/*
 * Keeps the streaming thread going across losses of the radio. One Streamer serves every opening,
 * so what it carries over survives a loss, while params holds the device handle and the settings
 * that the next opening applies. When stream() fails, the handle is released and the UI loop is
 * told; commands then edit those settings until an opening succeeds and streaming resumes with the
 * new handle.
 */
#include "sdr/reconnect.hpp"

#include <cmath>
#include <cstdio>
#include <thread>

#include "safe_text.hpp"
#include "sdr/soapy_calls.hpp"

namespace tidelark {
namespace {

using Clock = std::chrono::steady_clock;
// Commands are taken this often while the radio is away.
constexpr auto kAwayPoll = std::chrono::milliseconds(20);

RadioError neutralized(RadioError error) {
    error.message = neutralize_controls(error.message);
    return error;
}

// Opens the radio again; false on Quit. Commands are taken meanwhile.
bool wait_for_radio(StreamParams& params, Streamer& streamer, Clock::time_point lost_at) {
    // An absence of zero falls in the first minute, so the first attempt comes one second after
    // the loss, not at once.
    Clock::time_point next_try = lost_at + reopen_delay(Clock::duration::zero());
    while (streamer.take_commands_while_away()) {
        const Clock::time_point now = Clock::now();
        if (now >= next_try) {
            // The settings are read anew for each attempt, so commands taken during the wait are
            // already in them.
            auto device = reopen_radio(params.device_args, params.settings);
            if (device.ok()) {
                params.device = std::move(device).value();
                return true;
            }
            // The clock is read again because the attempt itself takes time. One that fails 61 s
            // after the loss is followed by the next at about 66 s.
            next_try = Clock::now() + reopen_delay(Clock::now() - lost_at);
        }
        std::this_thread::sleep_for(kAwayPoll);
    }
    return false;
}

}  // namespace

std::chrono::milliseconds reopen_delay(Clock::duration away) {
    return away < std::chrono::minutes(1) ? std::chrono::seconds(1) : std::chrono::seconds(5);
}

Result<RadioDevice, RadioError> reopen_radio(const std::string& args, const RadioSettings& settings) {
    auto device = open_device(args);
    // An opening counts only as a whole: a failure here or in any setting below returns the error,
    // and wait_for_radio later starts over with a new device.
    if (!device.ok()) return device;
    for (const auto& [key, value] : settings.device_settings) {
        if (auto r = write_setting(*device, key, value); !r.ok()) return fail(r.error());
    }
    const auto known = [](double value) { return !std::isnan(value); };
    if (known(settings.frequency_hz)) {
        if (auto r = soapy::set_frequency(device->get(), settings.frequency_hz); !r.ok()) return fail(r.error());
    }
    if (known(settings.sample_rate_hz)) {
        if (auto r = soapy::set_sample_rate(device->get(), settings.sample_rate_hz); !r.ok()) return fail(r.error());
    }
    // An absent gain means automatic and is applied; only NaN, the mark of an unknown gain, is
    // skipped.
    if (!settings.gain_db || known(*settings.gain_db)) {
        if (auto r = soapy::set_gain(device->get(), settings.gain_db); !r.ok()) return fail(r.error());
    }
    // Stages come after the overall gain, which the radio spreads over them and would otherwise
    // overwrite these values.
    for (const auto& [name, db] : settings.gain_elements) {
        if (auto r = set_gain_element(*device, name, db); !r.ok()) return fail(r.error());
    }
    if (!settings.antenna.empty()) {
        if (auto r = set_antenna(*device, settings.antenna); !r.ok()) return fail(r.error());
    }
    if (settings.rf_bandwidth_hz > 0.0) {
        if (auto r = set_rf_bandwidth(*device, settings.rf_bandwidth_hz); !r.ok()) return fail(r.error());
    }
    return device;
}

void run_stream_thread(StreamParams params) {
    Streamer streamer(params);
    while (true) {
        auto ended = streamer.stream();
        // stream() succeeds only on Quit.
        if (ended.ok()) return;
        // SoapySDR hands out the open device again for the same arguments:
        // the dead handle goes before the radio is made anew.
        params.device = RadioDevice{};
        if (params.device_args.empty()) {
            std::fprintf(stderr, "SDR thread error: %s\n", neutralize_controls(display(ended.error())).c_str());
            return;
        }
        const Clock::time_point lost_at = Clock::now();
        (void)params.events.try_send(RadioLost{neutralized(std::move(ended).error())});
        if (!wait_for_radio(params, streamer, lost_at)) return;
        const std::chrono::duration<double> away = Clock::now() - lost_at;
        (void)params.events.try_send(RadioBack{away.count()});
    }
}

}  // namespace tidelark
