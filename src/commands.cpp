#include "commands.hpp"

#include <array>

namespace tidelark {
namespace {

constexpr std::array<std::string_view, 6> kModeDisplay{"Off", "AM", "FM", "WBFM", "USB", "LSB"};
constexpr std::array<std::string_view, 6> kModeConfig{"off", "am", "fm", "wbfm", "usb", "lsb"};
constexpr std::array<std::string_view, 3> kSchemeDisplay{"Classic", "Gray", "Heat"};
constexpr std::array<std::string_view, 3> kSchemeConfig{"classic", "grayscale", "heat"};

constexpr std::array<std::string_view, 45> kCommandNames{
    "SetFrequency", "AdjustFrequency", "SampleRateDown", "SampleRateUp", "SetSampleRate",
    "SetGain", "AdjustGain", "AutoGain", "FrequencyInput", "FrequencyInputSubmit",
    "FrequencyInputCancel", "BookmarkNameInput", "BookmarkNameSubmit", "BookmarkNameCancel",
    "OpenBookmarks", "CloseBookmarks", "MoveBookmarkSelection", "SelectBookmark",
    "DeleteBookmark", "TogglePeakHold", "ResetPeakHold", "CycleColorScheme", "AdjustAvgAlpha",
    "CycleDemodMode", "SetDemodMode", "AdjustSquelch", "SetSquelch", "AdjustDemodOffset",
    "SetDemodOffset", "AdjustBandwidth", "SetBandwidth", "ToggleIqRecording",
    "StartIqRecording", "StopIqRecording", "ToggleWavRecording", "StartWavRecording",
    "StopWavRecording", "AdjustVolume", "SetVolume", "Quit", "ToggleDisplayPace",
    "MouseClick", "MouseWheel", "OpenKeyOverview", "CloseKeyOverview"};

template <class Enum, std::size_t N>
std::optional<Enum> parse_exact(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view display_text(DemodMode mode) { return kModeDisplay.at(static_cast<std::size_t>(mode)); }
std::string_view config_text(DemodMode mode) { return kModeConfig.at(static_cast<std::size_t>(mode)); }
std::optional<DemodMode> demod_mode_from_config(std::string_view text) {
    return parse_exact<DemodMode>(kModeConfig, text);
}
DemodMode next(DemodMode mode) {
    return static_cast<DemodMode>((static_cast<std::size_t>(mode) + 1) % kModeConfig.size());
}

float default_bandwidth(DemodMode mode) {
    switch (mode) {
        case DemodMode::Off: return 0.0f;
        case DemodMode::AM: return 10000.0f;
        case DemodMode::FM: return 30000.0f;
        case DemodMode::WBFM: return 180000.0f;
        case DemodMode::USB: return 3000.0f;
        case DemodMode::LSB: return 3000.0f;
    }
    return 0.0f;
}

std::string_view display_text(ColorScheme scheme) { return kSchemeDisplay.at(static_cast<std::size_t>(scheme)); }
std::string_view config_text(ColorScheme scheme) { return kSchemeConfig.at(static_cast<std::size_t>(scheme)); }
std::optional<ColorScheme> color_scheme_from_config(std::string_view text) {
    return parse_exact<ColorScheme>(kSchemeConfig, text);
}
ColorScheme next(ColorScheme scheme) {
    return static_cast<ColorScheme>((static_cast<std::size_t>(scheme) + 1) % kSchemeConfig.size());
}

std::string_view command_name(const Command& command) { return kCommandNames.at(command.index()); }

}  // namespace tidelark
