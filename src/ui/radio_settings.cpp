/*
 * Runs the overlay of the radio's own settings: moving the selection, stepping through options,
 * typing a value, and taking in the radio's reports. Both ways of changing a setting end in write,
 * which updates the shown value and the configuration and then sends the command without waiting
 * for an answer. A report that comes later puts the radio's actual value in place of the assumed
 * one. Typed text lives in state.radio_setting_input, and an empty optional there means that no
 * entry is open.
 */
#include "ui/radio_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/named_values.hpp"
#include "ui/format.hpp"
#include "ui/message_log.hpp"

namespace tidelark {
namespace {

// Null when the list is empty or the selection lies beyond it, so callers test it before use. The
// pointer goes into context.radio_settings.
DeviceSetting* selected(const AppState& state, UiContext& context) {
    if (state.radio_setting_selected >= context.radio_settings.size()) return nullptr;
    return &context.radio_settings[state.radio_setting_selected];
}

// Kept in the configuration by name, so the next start writes it again.
void keep_in_config(Config& config, const std::string& key, const std::string& value) {
    set_named(config.device_settings, key, value);
    // Sorted after each change, so the order of the entries does not depend on which setting was
    // changed first.
    std::sort(config.device_settings.begin(), config.device_settings.end());
}

// Taken by value because it is needed three times: copied into the setting and the configuration,
// and moved into the command last, when nothing here reads it any more.
void write(UiContext& context, DeviceSetting& setting, std::string value) {
    setting.value = value;
    keep_in_config(context.config, setting.key, value);
    (void)context.radio.try_send(cmd::WriteRadioSetting{setting.key, std::move(value)});
}

void submit(AppState& state, UiContext& context) {
    // Taking the text out closes the entry whatever follows, so a value that is turned down has to
    // be typed anew.
    const std::optional<std::string> text = std::exchange(state.radio_setting_input, std::nullopt);
    DeviceSetting* setting = selected(state, context);
    if (!text || setting == nullptr) return;
    if (auto problem = entry_problem(*setting, *text)) {
        say("Setting " + setting->name + " not changed: " + *problem);
        return;
    }
    write(context, *setting, *text);
}

std::optional<double> number_of(std::string_view text, bool whole) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    if (whole) {
        long long integer = 0;
        auto [ptr, error] = std::from_chars(text.data(), end, integer);
        // from_chars stops at the first character it cannot use, so the test against the end turns
        // down "12x", and also "2.5" where a whole number is wanted.
        if (error != std::errc{} || ptr != end || text.empty()) return std::nullopt;
        return static_cast<double>(integer);
    }
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    // from_chars also reads "inf" and "nan" as numbers; neither may pass, and NaN would slip
    // through the range test in entry_problem.
    if (error != std::errc{} || ptr != end || text.empty() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

// Tells the two ways of changing a setting apart: a Bool or one with options steps through
// next_value, the rest need typed text.
bool needs_entry(const DeviceSetting& setting) {
    return setting.type != SettingType::Bool && setting.options.empty();
}

std::string next_value(const DeviceSetting& setting) {
    if (setting.type == SettingType::Bool) return setting.value == "true" ? "false" : "true";
    if (setting.options.empty()) return setting.value;
    const auto at = std::find(setting.options.begin(), setting.options.end(), setting.value);
    // A value that is not among the options starts again at the first, just as the last one does.
    if (at == setting.options.end() || at + 1 == setting.options.end()) return setting.options.front();
    return *(at + 1);
}

std::optional<std::string> entry_problem(const DeviceSetting& setting, std::string_view text) {
    if (setting.type == SettingType::String) return std::nullopt;
    const bool whole = setting.type == SettingType::Int;
    const std::optional<double> number = number_of(text, whole);
    if (!number) return whole ? "not a whole number" : "not a number";
    // A range counts only when min is below max; with both at 0, for example, any number is
    // accepted.
    if (setting.min < setting.max && (*number < setting.min || *number > setting.max)) {
        return "outside " + format_number("%g", setting.min) + " to " + format_number("%g", setting.max);
    }
    return std::nullopt;
}

std::string shown_value(const DeviceSetting& setting) {
    // Values and names are paired by position. The loop ends with the shorter list, so an option
    // without a name is shown by its plain value.
    for (std::size_t i = 0; i < setting.options.size() && i < setting.option_names.size(); ++i) {
        if (setting.options[i] == setting.value) return setting.option_names[i];
    }
    return setting.value;
}

void apply_radio_settings_command(AppState& state, UiContext& context, Command& command) {
    if (std::holds_alternative<cmd::OpenRadioSettings>(command)) {
        state.show_radio_settings = true;
    } else if (std::holds_alternative<cmd::CloseRadioSettings>(command)) {
        state.show_radio_settings = false;
        state.radio_setting_input.reset();
    } else if (const auto* move = std::get_if<cmd::MoveRadioSettingSelection>(&command)) {
        const std::size_t last = context.radio_settings.empty() ? 0 : context.radio_settings.size() - 1;
        // Signed, because a move up from the first setting gives -1, which an unsigned size would
        // turn into a huge index; the clamp makes it 0 again. With three settings, 2 plus 1 is
        // held at 2.
        const long long wanted = static_cast<long long>(state.radio_setting_selected) + move->value;
        state.radio_setting_selected = static_cast<std::size_t>(std::clamp<long long>(wanted, 0, static_cast<long long>(last)));
    } else if (std::holds_alternative<cmd::ChangeRadioSetting>(command)) {
        // A setting that needs typed text is left alone here; its value comes through
        // RadioSettingInput and RadioSettingSubmit.
        if (DeviceSetting* setting = selected(state, context); setting && !needs_entry(*setting)) {
            write(context, *setting, next_value(*setting));
        }
    } else if (auto* input = std::get_if<cmd::RadioSettingInput>(&command)) {
        // Each command carries the whole text so far and replaces what was there, which also opens
        // the entry if none was open.
        state.radio_setting_input = std::move(input->text);
    } else if (std::holds_alternative<cmd::RadioSettingSubmit>(command)) {
        submit(state, context);
    } else if (std::holds_alternative<cmd::RadioSettingCancel>(command)) {
        state.radio_setting_input.reset();
    }
}

void take_radio_setting_report(UiContext& context, const RadioSettingReport& report) {
    auto& settings = context.radio_settings;
    const auto at = std::find_if(settings.begin(), settings.end(), [&](const DeviceSetting& s) { return s.key == report.key; });
    if (report.refused) {
        const std::string name = at != settings.end() ? at->name : report.key;
        say("Setting " + name + " refused by the radio: " + report.message);
    }
    // A refusal under an unknown key has been told by now, under the key itself, but there is no
    // setting to update.
    if (at == settings.end()) return;
    if (report.actual) at->value = *report.actual;
    // The configuration keeps what the radio has, not a value it refused.
    if (report.refused && report.actual) keep_in_config(context.config, report.key, *report.actual);
}

}  // namespace tidelark
