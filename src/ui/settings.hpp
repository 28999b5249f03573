#pragma once
// The settings the UI changes, each through one setter that holds its clamp
// and tells the thread that carries it out. The keys' relative commands and
// rig control's absolute requests both come through these, so a value lands
// the same way whoever asked for it.
//
// Defined behaviour beyond the plain clamps (whose ranges for averaging,
// squelch and volume are those of limits.hpp, as in the configuration file):
// - a clamp given not a number gives the low end of its range;
// - the bandwidth's upper bound is the sample rate, but never below 1000 Hz;
//   its lower bound is 1000 Hz, 50 Hz in CW and CWR, where it is at most twice
//   the pitch less 100 Hz, and 3000 Hz;
// - the offset's bound is half the sample rate, 0 for a negative rate;
// - a centre below 0 Hz or not a finite number (also once corrected for ppm)
//   is refused with a message on standard error and never reaches the radio.

#include "commands.hpp"
#include "sdr/stream.hpp"
#include "ui/state.hpp"

namespace tidelark {

// A setting command to the radio, counted in context.radio_pending (and for
// the rig control change being applied) until its report comes back. A send
// that fails is not counted.
void send_setting(UiContext& context, RadioSetting setting, Command command);
// The commands for `setting` sent and not yet reported on.
unsigned& pending_of(RadioPending& pending, RadioSetting setting);

// Tunes the centre to `center_hz`; false when it was refused (the centre stays).
bool tune(AppState& state, UiContext& context, double center_hz);
void set_sample_rate(AppState& state, UiContext& context, double rate_hz);
void set_gain(AppState& state, UiContext& context, double gain_db);
void set_automatic_gain(AppState& state, UiContext& context);
void set_offset(AppState& state, UiContext& context, double offset_hz);
// The mode starts with its default bandwidth, as after pressing m.
void set_demod_mode(AppState& state, UiContext& context, DemodMode mode);
void set_bandwidth(AppState& state, UiContext& context, float bandwidth_hz);
void set_squelch(AppState& state, UiContext& context, float squelch_db);
void set_volume(AppState& state, UiContext& context, float volume_db);
// The pitch and the notch's frequency clamped to their ranges, a tone that
// is not a standard one taken as none.
void set_channel_controls(AppState& state, UiContext& context, ChannelControls controls);
void set_iq_correction(AppState& state, UiContext& context, bool on);
// Starts or stops a recorder of the demodulation thread; nothing when it is
// already so, or when that thread has gone.
void set_iq_recording(AppState& state, UiContext& context, bool on);
void set_wav_recording(AppState& state, UiContext& context, bool on);
// Published to the spectrum thread through context.shared_alpha.
void set_avg_alpha(AppState& state, UiContext& context, float alpha);

}  // namespace tidelark
