/*
 * Carries settings between the stored Config, the AppState on screen and the UiContext that
 * commands work through. A setting that must outlast the session has to be copied both in
 * make_app_state and back in save_config. The context keeps its own Config, whose ppm and
 * converter values correct each tuned frequency.
 */
#include "ui/state.hpp"

#include <utility>

namespace tidelark {

AppState make_app_state(const Config& config, std::string device_label) {
    AppState state;
    state.gain_db = config.gain;
    state.device_label = std::move(device_label);
    state.bookmarks = config.bookmarks;
    state.center_freq_hz = config.freq;
    state.sample_rate_hz = config.sample_rate;
    state.avg_alpha = config.avg_alpha;
    // The bandwidth is not saved: it starts at the mode's default, as after set_demod_mode.
    state.bandwidth_hz = default_bandwidth(config.demod_mode);
    state.squelch_db = config.squelch_db;
    state.volume_db = config.volume_db;
    state.color_scheme = config.color_scheme;
    state.demod_mode = config.demod_mode;
    state.channel = config.channel;
    state.iq_correction = config.iq_correction;
    state.wav_per_transmission = config.wav_split == WavSplit::Transmission;
    return state;
}

void save_config(Config& config, const AppState& state, const SaveConfigFn& save) {
    config.freq = state.center_freq_hz;
    config.sample_rate = state.sample_rate_hz;
    config.gain = state.gain_db;
    config.color_scheme = state.color_scheme;
    config.avg_alpha = state.avg_alpha;
    config.bookmarks = state.bookmarks;
    config.demod_mode = state.demod_mode;
    config.squelch_db = state.squelch_db;
    config.volume_db = state.volume_db;
    config.channel = state.channel;
    // The file keeps a tone only while tone squelch is on.
    if (config.channel.tone_squelch_hz() == 0.0f) {
        // Only the saved copy loses the tone; state.channel keeps it for the session.
        config.channel.tone_squelch = false;
        config.channel.ctcss_tenth_hz = 0;
    }
    config.iq_correction = state.iq_correction;
    if (save) {
        save(config);
    } else {
        // Qualified because the parameter `save` hides the function.
        tidelark::save(config);
    }
}

UiContext make_ui_context(Sender<Command> radio, Sender<Command> demod, Config config,
                          SharedFloat shared_alpha, GainRange gain_range, std::size_t fft_size,
                          SaveConfigFn save) {
    UiContext context;
    context.radio = std::move(radio);
    context.demod = std::move(demod);
    // set_gain's clamp needs the ends in order: with 50 to 0, a request for 20 would give 50.
    if (gain_range.min_db > gain_range.max_db) std::swap(gain_range.min_db, gain_range.max_db);
    context.gain_range = gain_range;
    context.gain_midpoint = (gain_range.min_db + gain_range.max_db) / 2.0;
    context.spectrum.assign(fft_size, kZeroPowerDb);
    context.peak.assign(fft_size, kZeroPowerDb);
    // The waterfall and then the pace read config, so both come before it is moved from.
    context.waterfall = make_waterfall(config.color_scheme);
    context.pace = make_display_pace(config.fps, context.waterfall);
    context.config = std::move(config);
    context.shared_alpha = std::move(shared_alpha);
    context.save = save ? std::move(save) : SaveConfigFn([](const Config& c) { tidelark::save(c); });
    return context;
}

// The result can be negative or not finite; tune checks it before sending and keeps the
// uncorrected centre in the state.
double tuned_hardware_frequency(const UiContext& context, double center_hz) {
    return hardware_frequency(center_hz, context.config.ppm, context.config.converter_hz);
}

}  // namespace tidelark
