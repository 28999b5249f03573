#include "ui/settings.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "limits.hpp"
#include "ui/format.hpp"
#include "ui/message_log.hpp"

namespace tidelark {
namespace {

// Not a number gives the low end: once in, it would stay through every later
// step (and be saved), so no key could bring the setting back.
template <class T>
T clamp_value(T value, T low, T high) {
    if (!(value >= low)) return low;
    if (value > high) return high;
    return value;
}

float clamp_to(float value, FloatRange range) { return clamp_value(value, range.low, range.high); }

void send(Sender<Command>& to, Command command) { (void)to.try_send(std::move(command)); }

// A CW filter: from a narrow one for a weak signal in a crowd to one that
// still hears a whole CW segment's worth of a contest.
constexpr FloatRange kCwBandwidth{50.0f, 3000.0f};
constexpr float kCwLowestAudioHz = 50.0f;

}  // namespace

unsigned& pending_of(RadioPending& pending, RadioSetting setting) {
    switch (setting) {
        case RadioSetting::Frequency: return pending.frequency;
        case RadioSetting::SampleRate: return pending.sample_rate;
        case RadioSetting::Gain: return pending.gain;
    }
    return pending.gain;
}

void send_setting(UiContext& context, RadioSetting setting, Command command) {
    if (context.radio.try_send(std::move(command)) != SendStatus::Sent) return;
    unsigned& pending = pending_of(context.radio_pending, setting);
    context.rig_acks.sent(setting, pending);
    ++pending;
}

bool tune(AppState& state, UiContext& context, double center_hz) {
    const double hardware_hz = tuned_hardware_frequency(context, center_hz);
    if (!std::isfinite(center_hz) || !std::isfinite(hardware_hz)) {
        say("Frequency refused: not a finite number");
        context.rig_acks.refused();
        return false;
    }
    if (center_hz < 0.0 || hardware_hz < 0.0) {
        // Behind a converter the radio can be asked for less than 0 Hz while
        // the antenna's frequency is positive: say which one it was.
        const std::string what = "Frequency " + format_number("%.3f", center_hz / 1000000.0) + " MHz refused: ";
        say(what + (center_hz < 0.0 ? "below 0 Hz"
                                    : "the radio would tune to " +
                                          format_number("%.3f", hardware_hz / 1000000.0) + " MHz, below 0 Hz"));
        context.rig_acks.refused();
        return false;
    }
    state.center_freq_hz = center_hz;
    send_setting(context, RadioSetting::Frequency, cmd::SetFrequency{hardware_hz});
    return true;
}

void set_sample_rate(AppState& state, UiContext& context, double rate_hz) {
    state.sample_rate_hz = rate_hz;
    send_setting(context, RadioSetting::SampleRate, cmd::SetSampleRate{rate_hz});
}

void set_gain(AppState& state, UiContext& context, double gain_db) {
    const double gain = clamp_value(gain_db, context.gain_range.min_db, context.gain_range.max_db);
    state.gain_db = gain;
    // The radio spreads an overall gain over its stages its own way.
    context.config.gains.clear();
    send_setting(context, RadioSetting::Gain, cmd::SetGain{gain});
}

void set_automatic_gain(AppState& state, UiContext& context) {
    state.gain_db.reset();
    context.config.gains.clear();
    send_setting(context, RadioSetting::Gain, cmd::AutoGain{});
}

void set_offset(AppState& state, UiContext& context, double offset_hz) {
    const double half = std::max(0.0, state.sample_rate_hz / 2.0);
    state.demod_offset_hz = clamp_value(offset_hz, -half, half);
    send(context.demod, cmd::SetDemodOffset{state.demod_offset_hz});
}

void set_demod_mode(AppState& state, UiContext& context, DemodMode mode) {
    state.demod_mode = mode;
    state.bandwidth_hz = default_bandwidth(mode);
    send(context.demod, cmd::SetDemodMode{mode});
}

void set_bandwidth(AppState& state, UiContext& context, float bandwidth_hz) {
    const float upper = std::max(1000.0f, static_cast<float>(state.sample_rate_hz));
    if (is_cw(state.demod_mode)) {
        // Wider than twice the pitch the channel's lower edge would fold over in the audio.
        const float widest = std::min(kCwBandwidth.high, 2.0f * (state.channel.cw_pitch_hz - kCwLowestAudioHz));
        state.bandwidth_hz = clamp_value(bandwidth_hz, kCwBandwidth.low, widest);
    } else {
        state.bandwidth_hz = clamp_value(bandwidth_hz, 1000.0f, upper);
    }
    send(context.demod, cmd::SetBandwidth{state.bandwidth_hz});
}

void set_squelch(AppState& state, UiContext& context, float squelch_db) {
    state.squelch_db = clamp_to(squelch_db, squelch_db_range);
    send(context.demod, cmd::SetSquelch{state.squelch_db});
}

void set_volume(AppState& state, UiContext& context, float volume_db) {
    state.volume_db = clamp_to(volume_db, volume_db_range);
    send(context.demod, cmd::SetVolume{state.volume_db});
}

void set_channel_controls(AppState& state, UiContext& context, ChannelControls controls) {
    controls.cw_pitch_hz = clamp_to(controls.cw_pitch_hz, cw_pitch_hz_range);
    controls.notch_hz = clamp_to(controls.notch_hz, notch_hz_range);
    if (!ctcss_tone_tenths(controls.ctcss_tenth_hz / 10.0)) controls.ctcss_tenth_hz = 0;
    state.channel = controls;
    send(context.demod, cmd::SetChannelControls{controls});
}

void set_iq_correction(AppState& state, UiContext& context, bool on) {
    state.iq_correction = on;
    send(context.radio, cmd::SetIqCorrection{on});
}

// A start or stop for one recorder. When the demodulation thread has gone no
// recorder can run, so the indicator stays as it is.
void set_recording(bool& recording, std::uint32_t& sent, UiContext& context, bool on, Command start, Command stop) {
    if (recording == on) return;
    if (context.demod.try_send(on ? std::move(start) : std::move(stop)) == SendStatus::Closed) return;
    recording = on;
    ++sent;
}

void set_iq_recording(AppState& state, UiContext& context, bool on) {
    set_recording(state.iq_recording, context.iq_commands_sent, context, on,
                  cmd::StartIqRecording{state.center_freq_hz}, cmd::StopIqRecording{});
}

void set_wav_recording(AppState& state, UiContext& context, bool on) {
    set_recording(state.wav_recording, context.wav_commands_sent, context, on,
                  cmd::StartWavRecording{state.center_freq_hz}, cmd::StopWavRecording{});
}

void set_avg_alpha(AppState& state, UiContext& context, float alpha) {
    state.avg_alpha = clamp_to(alpha, avg_alpha_range);
    if (context.shared_alpha) context.shared_alpha->store(state.avg_alpha);
}

}  // namespace tidelark
