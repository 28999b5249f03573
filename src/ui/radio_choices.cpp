/*
 * Applies the gain stage and antenna keys to the state, the configuration and the radio, and takes
 * in the radio's reports. A choice is stored and shown at once, before the radio has answered. A
 * later report puts in the actual value where it carries one, and on a refusal also corrects the
 * configuration. Hints for the user go straight to the message log, while refusals go through
 * standard error.
 */
#include "ui/radio_choices.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/named_values.hpp"
#include "safe_text.hpp"
#include "tui/text.hpp"
#include "ui/format.hpp"
#include "ui/message_log.hpp"

namespace tidelark {
namespace {

void post(UiContext& context, std::string text) {
    if (context.messages) context.messages->post(std::move(text));
}

// The choice is stored as 0 for the overall gain and n for the nth stage, hence the index n - 1. A
// number beyond the list counts as overall. The pointer goes into state.gain_stages, so it lasts
// only while that vector is not resized.
GainStage* chosen_stage(AppState& state) {
    if (state.gain_stage == 0 || state.gain_stage > state.gain_stages.size()) return nullptr;
    return &state.gain_stages[state.gain_stage - 1];
}

GainStage* stage_named(AppState& state, const std::string& name) {
    auto found = std::find_if(state.gain_stages.begin(), state.gain_stages.end(),
                              [&](const GainStage& stage) { return stage.name == name; });
    return found == state.gain_stages.end() ? nullptr : &*found;
}

// A value the stage can take: inside its range, on its steps counted from the low end.
double stage_value(const GainStage& stage, double db) {
    // Written as a negation so that NaN, which fails every comparison, also ends at the low end.
    if (!(db >= stage.range.min_db)) return stage.range.min_db;
    if (db > stage.range.max_db) return stage.range.max_db;
    if (stage.step_db <= 0.0) return db;
    // From 0 dB in steps of 8, 19 dB is 2.375 steps, rounded to 2, so 16 dB.
    const double stepped = stage.range.min_db + std::round((db - stage.range.min_db) / stage.step_db) * stage.step_db;
    // Rounding can pass the top when the range is no whole number of steps: 0 to 20 dB in steps of
    // 8 turns 20 into 24, which is cut back to 20.
    return std::min(stepped, stage.range.max_db);
}

std::string db_text(double db) { return format_number("%.0f", db) + " dB"; }

}  // namespace

void cycle_gain_stage(AppState& state, UiContext& context) {
    if (state.gain_stages.empty()) {
        post(context, "This radio has no separate gain stages");
        return;
    }
    // One more position than there are stages, for the overall gain: with two stages the choice
    // runs 0, 1, 2, 0.
    state.gain_stage = (state.gain_stage + 1) % (state.gain_stages.size() + 1);
    const GainStage* stage = chosen_stage(state);
    post(context, stage == nullptr ? std::string("g and G move the overall gain")
                                   : "g and G move " + tui::sanitize(stage->name) + " (" +
                                         db_text(stage->range.min_db) + " to " + db_text(stage->range.max_db) + ")");
}

bool adjust_gain_stage(AppState& state, UiContext& context, double delta) {
    GainStage* stage = chosen_stage(state);
    if (stage == nullptr) return false;
    // A stage that moves in steps bigger than the keys' moves at least one of them.
    const double move = std::copysign(std::max(std::fabs(delta), stage->step_db), delta);
    // With a step of 8 dB, a delta of -1 becomes a move of -8, so 24 dB goes to 16 dB.
    stage->db = stage_value(*stage, stage->db + move);
    set_named(context.config.gains, stage->name, stage->db);
    (void)context.radio.try_send(cmd::SetGainStage{stage->name, stage->db});
    return true;
}

void take_gain_stage_report(AppState& state, UiContext& context, const GainStageReport& report) {
    GainStage* stage = stage_named(state, report.name);
    // The stage is null for a name not in the list; a refusal under such a name is still told and
    // still removed from the configuration.
    if (stage != nullptr && report.actual) stage->db = *report.actual;
    if (!report.refused) return;
    say("Gain stage " + neutralize_controls(report.name) + " " + db_text(report.requested.value_or(0.0)) +
        " refused by the radio: " + report.message);
    // Without its entry, a value the radio refused is not set again at the next start.
    std::erase_if(context.config.gains, [&](const auto& entry) { return entry.first == report.name; });
}

void cycle_antenna(AppState& state, UiContext& context) {
    if (context.antennas.size() < 2) {
        post(context, "This radio has no antennas to choose from");
        return;
    }
    auto now = std::find(context.antennas.begin(), context.antennas.end(), state.antenna);
    // An antenna not in the list leads to the first one, and the last wraps round to the first.
    const std::size_t next = now == context.antennas.end()
                                 ? 0
                                 : (static_cast<std::size_t>(now - context.antennas.begin()) + 1) % context.antennas.size();
    choose_antenna(state, context, next);
}

void choose_antenna(AppState& state, UiContext& context, std::size_t index) {
    if (index >= context.antennas.size()) return;
    state.antenna = context.antennas[index];
    context.config.antenna = state.antenna;
    (void)context.radio.try_send(cmd::SetAntenna{state.antenna});
}

void take_antenna_report(AppState& state, UiContext& context, const AntennaReport& report) {
    // Nothing to do on success, as choose_antenna has already stored the name in the state and the
    // configuration.
    if (!report.refused) return;
    say("Antenna " + neutralize_controls(report.requested) + " refused by the radio: " + report.message);
    if (report.actual) state.antenna = *report.actual;
    // The configuration names the antenna the radio really has, or none.
    context.config.antenna = report.actual.value_or(std::string());
}

std::string gain_header(const AppState& state) {
    // The same test as in chosen_stage, which cannot be called here because it takes a mutable
    // state.
    if (state.gain_stage == 0 || state.gain_stage > state.gain_stages.size()) {
        return "Gain: " + gain_text(state.gain_db);
    }
    const GainStage& stage = state.gain_stages[state.gain_stage - 1];
    return "Gain " + tui::sanitize(stage.name) + ": " + db_text(stage.db);
}

}  // namespace tidelark
