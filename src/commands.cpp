/*
 * Converts modes, AGC speeds, colour schemes and commands to and from text, and steps through
 * their values. Enum values serve directly as table positions, so each table must keep the order
 * of its enum. Parsing searches the same configuration table that config_text() reads, which lets
 * a written value be read back. The CTCSS helpers work on a shared tone table in tenths of a
 * hertz.
 */
#include "commands.hpp"

#include <array>
#include <cmath>

#include "blocks/ctcss_detector.hpp"

namespace tidelark {
namespace {

constexpr std::array<std::string_view, 8> kModeDisplay{"Off", "AM", "FM", "WBFM", "USB", "LSB", "CW", "CWR"};
constexpr std::array<std::string_view, 8> kModeConfig{"off", "am", "fm", "wbfm", "usb", "lsb", "cw", "cwr"};
constexpr std::size_t kModesInCycle = 6;  // Off .. LSB
// Serves as the configuration text too, so rewording an entry also changes which saved values are
// accepted.
constexpr std::array<std::string_view, 4> kAgcDisplay{"off", "fast", "medium", "slow"};
constexpr std::array<std::string_view, 3> kSchemeDisplay{"Classic", "Gray", "Heat"};
constexpr std::array<std::string_view, 3> kSchemeConfig{"classic", "grayscale", "heat"};

// Looked up by the command's index(), so a new command needs its name at the same position. A
// missing name at the end would still compile and leave an empty text.
constexpr std::array<std::string_view, 70> kCommandNames{
    "SetFrequency", "AdjustFrequency", "SampleRateDown", "SampleRateUp", "SetSampleRate",
    "SetGain", "AdjustGain", "AutoGain", "FrequencyInput", "FrequencyInputSubmit",
    "FrequencyInputCancel", "BookmarkNameInput", "BookmarkNameSubmit", "BookmarkNameCancel",
    "OpenBookmarks", "CloseBookmarks", "MoveBookmarkSelection", "SelectBookmark",
    "DeleteBookmark", "TogglePeakHold", "ResetPeakHold", "CycleColorScheme", "AdjustAvgAlpha",
    "CycleDemodMode", "SetDemodMode", "AdjustSquelch", "SetSquelch", "AdjustDemodOffset",
    "SetDemodOffset", "AdjustBandwidth", "SetBandwidth", "ToggleIqRecording",
    "StartIqRecording", "StopIqRecording", "ToggleWavRecording", "StartWavRecording",
    "StopWavRecording", "AdjustVolume", "SetVolume", "Quit", "ToggleDisplayPace",
    "MouseClick", "MouseWheel", "OpenKeyOverview", "CloseKeyOverview", "SetChannelControls",
    "SetIqCorrection", "CycleAgc", "SelectCw", "ToggleNotch", "AdjustNotch", "ToggleAutoNotch",
    "ToggleNoiseBlanker", "StepToneSquelch", "ToggleIqCorrection", "ToggleScan", "LockOutScanChannel",
    "SetScanMute", "OpenRadioSettings", "CloseRadioSettings", "MoveRadioSettingSelection", "ChangeRadioSetting",
    "RadioSettingInput", "RadioSettingSubmit", "RadioSettingCancel", "WriteRadioSetting",
    "CycleGainStage", "SetGainStage", "CycleAntenna", "SetAntenna"};

// The match is exact, case included: "usb" is found in kModeConfig, "USB" is not. The caller must
// name the enum that belongs to the table, since the position is simply cast to it.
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
// LSB goes back to Off. CW and CWR lie beyond the cycle, so stepping from either also gives Off.
DemodMode next(DemodMode mode) {
    if (static_cast<std::size_t>(mode) + 1 >= kModesInCycle) return DemodMode::Off;
    return static_cast<DemodMode>(static_cast<std::size_t>(mode) + 1);
}
bool is_cw(DemodMode mode) { return mode == DemodMode::CW || mode == DemodMode::CWR; }
bool has_audio_controls(DemodMode mode) {
    return mode == DemodMode::AM || mode == DemodMode::USB || mode == DemodMode::LSB || is_cw(mode);
}

float default_bandwidth(DemodMode mode) {
    switch (mode) {
        case DemodMode::Off: return 0.0f;
        case DemodMode::AM: return 10000.0f;
        case DemodMode::FM: return 30000.0f;
        case DemodMode::WBFM: return 180000.0f;
        case DemodMode::USB: return 3000.0f;
        case DemodMode::LSB: return 3000.0f;
        case DemodMode::CW:
        case DemodMode::CWR: return 500.0f;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn about an enumerator left out.
    return 0.0f;
}

std::string_view display_text(AgcSpeed speed) { return kAgcDisplay.at(static_cast<std::size_t>(speed)); }
std::string_view config_text(AgcSpeed speed) { return kAgcDisplay.at(static_cast<std::size_t>(speed)); }
std::optional<AgcSpeed> agc_speed_from_config(std::string_view text) { return parse_exact<AgcSpeed>(kAgcDisplay, text); }
// The remainder takes the last speed, slow, back to off.
AgcSpeed next(AgcSpeed speed) {
    return static_cast<AgcSpeed>((static_cast<std::size_t>(speed) + 1) % kAgcDisplay.size());
}

std::string_view display_text(ColorScheme scheme) { return kSchemeDisplay.at(static_cast<std::size_t>(scheme)); }
std::string_view config_text(ColorScheme scheme) { return kSchemeConfig.at(static_cast<std::size_t>(scheme)); }
std::optional<ColorScheme> color_scheme_from_config(std::string_view text) {
    return parse_exact<ColorScheme>(kSchemeConfig, text);
}
ColorScheme next(ColorScheme scheme) {
    return static_cast<ColorScheme>((static_cast<std::size_t>(scheme) + 1) % kSchemeConfig.size());
}

// Accepts a frequency within half a tenth of a hertz of a tone. For an entry of 1000, 100.04 Hz
// scales to 1000.4 and matches, while 100.06 Hz does not. NaN fails every comparison and yields
// nothing.
std::optional<std::uint16_t> ctcss_tone_tenths(double hz) {
    for (std::uint16_t tone : blocks::kCtcssTonesTenthHz) {
        if (std::fabs(hz * 10.0 - tone) <= 0.5) return tone;
    }
    return std::nullopt;
}

std::uint16_t step_ctcss_tone(std::uint16_t tenth_hz, std::int32_t steps) {
    // Positions 0 (none), 1 .. N (the tones), going round.
    const auto& tones = blocks::kCtcssTonesTenthHz;
    const long long places = static_cast<long long>(tones.size()) + 1;
    // A tone that is not in the table keeps position 0 and steps as if none were set.
    long long at = 0;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        if (tones[i] == tenth_hz) at = static_cast<long long>(i) + 1;
    }
    // The remainder of a negative number is negative in C++, so places is added before a second
    // remainder. With four tones, places is 5: one step down from 0 gives -1, then 4, the last
    // tone. The sum is formed in long long, so a large step count cannot overflow it.
    at = ((at + steps) % places + places) % places;
    return at == 0 ? 0 : tones[static_cast<std::size_t>(at - 1)];
}

// at() throws std::out_of_range for an index past the table.
std::string_view command_name(const Command& command) { return kCommandNames.at(command.index()); }

}  // namespace tidelark
