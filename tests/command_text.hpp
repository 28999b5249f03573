/*
 * Turns a Command into a short string that tests can compare. show visits the variant and picks a
 * format at compile time from the payload's type or members, while show_mouse formats clicks and
 * wheel turns with their cell and hands every other command to show.
 */
#pragma once
// Commands as readable text, so key and mouse tests compare short strings.

#include <string>
#include <type_traits>
#include <variant>

#include "commands.hpp"

namespace tidelark {

// A command as readable text: its name and payload.
inline std::string show(const Command& command) {
    std::string name(command_name(command));
    return std::visit(
        [&](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // Branch order matters: the named types come before the generic `c.value` branch,
            // which would otherwise claim SetGainStage and lose its key.
            if constexpr (requires { c.text; }) {
                return name + "(" + c.text + ")";
            } else if constexpr (std::is_same_v<T, cmd::SetDemodMode>) {
                return name + "(" + std::string(display_text(c.value)) + ")";
            } else if constexpr (std::is_same_v<T, cmd::SetChannelControls>) {
                return name;
            } else if constexpr (std::is_same_v<T, cmd::WriteRadioSetting>) {
                return name + "(" + c.key + "=" + c.value + ")";
            } else if constexpr (std::is_same_v<T, cmd::SetGainStage>) {
                return name + "(" + c.key + "=" + std::to_string(c.value) + ")";
            } else if constexpr (std::is_same_v<T, cmd::ToggleScan>) {
                return name + (c.value == ScanSource::Bookmarks ? "(bookmarks)" : "(ranges)");
            } else if constexpr (requires { c.value; }) {
                // std::to_string writes floats with six decimals, so 1.5f becomes "1.500000f"; the
                // suffix tells a float payload from an integer one.
                std::string value = std::to_string(c.value);
                if constexpr (std::is_same_v<decltype(c.value), float>) value += "f";
                return name + "(" + value + ")";
            } else {
                return name;
            }
        },
        command);
}

// A mouse command as text: its name, cell and what it carries.
inline std::string show_mouse(const Command& command) {
    // Column comes before row: a single click at column 12, row 5 reads "Click@12,5", a double one
    // "Double@12,5".
    if (const auto* click = std::get_if<cmd::MouseClick>(&command)) {
        return std::string(click->double_click ? "Double" : "Click") + "@" + std::to_string(click->column) + "," +
               std::to_string(click->row);
    }
    if (const auto* wheel = std::get_if<cmd::MouseWheel>(&command)) {
        return "Wheel" + std::to_string(wheel->value) + "@" + std::to_string(wheel->column) + "," +
               std::to_string(wheel->row);
    }
    return show(command);
}

}  // namespace tidelark
