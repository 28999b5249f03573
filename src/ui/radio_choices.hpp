#pragma once
// The radio's gain stages and antennas as the keys choose them: which stage
// g and G move (key l), the next antenna (key y), and the radio's answers.
// What the user sets is kept in the configuration (`gains`, `antenna`), so
// the next start sets it again.

#include <cstddef>
#include <string>

#include "sdr/stream.hpp"
#include "ui/state.hpp"

namespace tidelark {

// Overall, then each of the radio's named stages in its order, then overall again.
void cycle_gain_stage(AppState& state, UiContext& context);
// Moves the chosen named stage by `delta` dB, at least by the stage's own
// step, within its range; false when the overall gain is chosen.
bool adjust_gain_stage(AppState& state, UiContext& context, double delta);
void take_gain_stage_report(AppState& state, UiContext& context, const GainStageReport& report);

// The antenna after the one in use, in the radio's order.
void cycle_antenna(AppState& state, UiContext& context);
// The radio's antenna at `index` in its order; nothing beyond the list.
void choose_antenna(AppState& state, UiContext& context, std::size_t index);
void take_antenna_report(AppState& state, UiContext& context, const AntennaReport& report);

// The header's gain: "Gain: 30 dB" overall, "Gain LNA: 16 dB" for a stage.
std::string gain_header(const AppState& state);

}  // namespace tidelark
