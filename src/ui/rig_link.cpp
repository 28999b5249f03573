/*
 * Ties the rig control server to the UI's state. One pass of serve_rig_control() drains the
 * waiting changes, each worked out as wanted settings against a view of the state and applied with
 * the UI's setters, then publishes a new view and sends off the verdicts. link.view is
 * dereferenced on each pass, so it must be set before the call.
 */
#include "ui/rig_link.hpp"

#include <algorithm>
#include <variant>

#include "ui/drain.hpp"
#include "ui/radio_choices.hpp"
#include "ui/scan_control.hpp"
#include "ui/settings.hpp"

namespace tidelark {
namespace {

// A scan that cannot start (nothing to scan) is refused.
void apply_rig_scan(AppState& state, UiContext& context, RigScanAction action) {
    if (action == RigScanAction::Stop) {
        stop_scan(state, context, "Scan stopped");
        return;
    }
    const ScanSource source = action == RigScanAction::Bookmarks ? ScanSource::Bookmarks : ScanSource::Ranges;
    if (!start_scan(state, context, source, ScanClock::now())) context.rig_acks.refused();
}

// The mode before the bandwidth: a new mode starts with its own width.
void apply_rig_settings(AppState& state, UiContext& context, const RigSettings& wanted) {
    if (wanted.scan) apply_rig_scan(state, context, *wanted.scan);
    if (wanted.recording) set_wav_recording(state, context, *wanted.recording);
    // The level is a share of the radio's gain range: 0.4 in a range of 0 to 50 dB sets 20 dB.
    if (wanted.gain_level) {
        const GainRange& gains = context.gain_range;
        set_gain(state, context, gains.min_db + *wanted.gain_level * (gains.max_db - gains.min_db));
    }
    // The channel keeps its offset and the band moves under it: 145.500 MHz wanted at an offset of
    // 25 kHz puts the centre on 145.475 MHz.
    if (wanted.channel_hz) tune(state, context, *wanted.channel_hz - state.demod_offset_hz);
    if (wanted.mode) set_demod_mode(state, context, *wanted.mode);
    if (wanted.bandwidth_hz) set_bandwidth(state, context, *wanted.bandwidth_hz);
    if (wanted.squelch_db) set_squelch(state, context, *wanted.squelch_db);
    if (wanted.channel) set_channel_controls(state, context, *wanted.channel);
    if (wanted.antenna) choose_antenna(state, context, *wanted.antenna);
}

}  // namespace

RigView rig_view_of(const AppState& state, float strength_db, GainRange gains, std::span<const std::string> antennas) {
    const double span = gains.max_db - gains.min_db;
    // The inverse of the gain step in apply_rig_settings(): 20 dB in a range of 0 to 50 reads as
    // 0.4. The test on the span also keeps an empty range from dividing by zero.
    const double level = state.gain_db && span > 0.0 ? (*state.gain_db - gains.min_db) / span : 0.5;
    // Hamlib counts antennas in a 32-bit mask.
    const auto offered = antennas.first(std::min<std::size_t>(antennas.size(), 32));
    // An antenna that is not among those offered is reported as index 0.
    const auto in_use = std::find(offered.begin(), offered.end(), state.antenna);
    return RigView{state.center_freq_hz + state.demod_offset_hz, state.demod_mode, state.bandwidth_hz,
                   state.squelch_db, strength_db, state.channel, state.wav_recording, !state.radio_lost.empty(),
                   static_cast<float>(std::clamp(level, 0.0, 1.0)),
                   static_cast<std::uint8_t>(in_use == offered.end() ? 0 : in_use - offered.begin()),
                   static_cast<std::uint8_t>(offered.size())};
}

void apply_rig_change(AppState& state, UiContext& context, const RigChange& change, float strength_db) {
    // Opened before anything is applied, because refused() has no effect without an open change.
    context.rig_acks.begin(change.seq);
    // Any tuning ends a scan, also one to where the channel already is.
    if (std::holds_alternative<RigTune>(change.request)) stop_scan(state, context, "Scan stopped: tuned");
    // The view is built anew for each change, so the second change of one drain is worked out
    // against what the first one set.
    apply_rig_settings(state, context, rig_settings(change.request, rig_view_of(state, strength_db, context.gain_range, context.antennas)));
    context.rig_acks.end();
}

bool serve_rig_control(AppState& state, UiContext& context, RigLink& link) {
    const bool applied = drain(link.changes, [&](const RigChange& change) {
        apply_rig_change(state, context, change, link.strength_db);
    });
    const auto now = std::chrono::steady_clock::now();
    if (now - link.measured >= RigLink::kStrengthInterval) {
        link.strength_db = channel_strength_db(context.spectrum, state.sample_rate_hz, state.demod_offset_hz,
                                               state.bandwidth_hz, state.demod_mode);
        link.measured = now;
    }
    // Published before the verdicts go out, so whoever receives a verdict can already read a view
    // with that change in it.
    link.view->publish(rig_view_of(state, link.strength_db, context.gain_range, context.antennas));
    for (const RigResult& result : context.rig_acks.take_settled()) (void)link.results.try_send(result);
    return applied;
}

}  // namespace tidelark
