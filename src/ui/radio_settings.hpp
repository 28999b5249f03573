#pragma once
// The overlay of the radio's own settings (key O): what Enter does to each
// kind, the typed values it takes, and the keeping of what was written in the
// configuration so it is written again at the next start.

#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "sdr/stream.hpp"
#include "ui/state.hpp"

namespace tidelark {

// Numbers, and text without a list of choices, are typed.
bool needs_entry(const DeviceSetting& setting);
// Enter on the others: true and false swap, a choice moves to the next one.
std::string next_value(const DeviceSetting& setting);
// Why a typed value cannot be the setting's; none when it can.
std::optional<std::string> entry_problem(const DeviceSetting& setting, std::string_view text);
// The value as the overlay shows it: a choice by its name.
std::string shown_value(const DeviceSetting& setting);

// The overlay's commands (OpenRadioSettings ... RadioSettingCancel).
void apply_radio_settings_command(AppState& state, UiContext& context, Command& command);
// The radio's answer to a WriteRadioSetting.
void take_radio_setting_report(UiContext& context, const RadioSettingReport& report);

}  // namespace tidelark
