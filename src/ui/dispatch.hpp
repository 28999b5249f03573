#pragma once
// The dispatch of what reaches the UI loop into the state: the input thread's
// commands, the streaming thread's reports, the recorders' state, the RDS
// updates and the spectrum frames.

#include "commands.hpp"
#include "sdr/stream.hpp"
#include "ui/state.hpp"

namespace tidelark {

// Applies one command from the input thread to the state and sends the
// absolute commands it implies, through the setters of settings.hpp and their
// clamps. Sends that fail are ignored. Commands meant for the workers (Set…,
// Start…, Stop…) are dropped.
//
// Defined behaviour beyond the setters' clamps:
// - a frequency below 0 Hz or not a finite number (a step below 0, a typed or
//   bookmarked one) is refused with a message on standard error and never
//   reaches the radio; the centre stays as it was;
// - ToggleDisplayPace switches the paced display on or off and says so in
//   the bottom line; the configuration's `fps` stays as it is.
// - MouseClick and MouseWheel act on what the last frame (context.screen)
//   showed at their cell, through the same steps and clamps as the keys:
//   see mouse_target; both clicks of a double click in the bookmark list act
//   on the row under the first. With config.mouse false they do nothing. OpenKeyOverview and CloseKeyOverview show and hide
//   the key overview.
// The demodulation thread learns of a new sample rate from the radio's stream
// (TuningMark), not from here.
void apply_command(AppState& state, UiContext& context, Command command);

// Takes in one report of the streaming thread. A refused setting is said on
// standard error (so it shows in the bottom line), and once no command for it
// is outstanding the state takes the value the radio actually has, so the
// header shows it. Overflows are said as "Radio overflow: samples lost (N times)".
void apply_radio_event(AppState& state, UiContext& context, const RadioEvent& event);

// Lets [REC] and [WAV] follow the recorders: once the demodulation thread has
// handled every start and stop command sent, its report is what the header
// shows (a start that failed, a recording a full disk ended). While a command
// is on its way the indicator shows what was asked for.
void follow_recorders(AppState& state, const UiContext& context);

// Takes in what the demodulation thread says of the station's RDS: the PS
// for the header, and a new radiotext for the bottom line's message slot
// ("Radiotext: ...", through `context.messages` when there is one).
void apply_rds_update(AppState& state, UiContext& context, const RdsUpdate& update);

// One spectrum frame taken in: peak hold, waterfall row (paced: merged into
// the row being gathered), latest spectrum.
void take_spectrum(const AppState& state, UiContext& context, SpectrumFrame frame);

}  // namespace tidelark
