/*
 * A state machine that turns key and mouse events into commands. handle_key picks a handler by
 * InputState::mode; the handler may change the mode, the entry text and the mirrored counts, and
 * returns its commands in sending order. The mode changes here at once, so the next key is read in
 * the new mode even if the UI loop has not yet handled the command. Events must therefore come in
 * the order they arrived, and one state must not be used by two threads at once. handle_mouse is a
 * separate path that reads the same mode.
 */
#include "ui/keys.hpp"

#include <chrono>
#include <utility>

#include "tui/text.hpp"

namespace tidelark {
namespace {

using tui::KeyCode;
using tui::KeyEvent;
using tui::Modifiers;
using Commands = std::vector<Command>;

bool is_char(const KeyEvent& key, char32_t ch) { return key.code == KeyCode::Char && key.ch == ch; }

// Surrogates and values above 0x10FFFF have no valid UTF-8 form; letting one through would break
// the rule pop_scalar relies on.
bool is_scalar_value(char32_t ch) { return ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF); }

// The C0 controls, DEL and the C1 controls: 31 and 159 are refused, while 32 (space) and 160 are
// taken.
bool is_entry_control(char32_t ch) { return ch < 32 || (ch >= 127 && ch <= 159); }

// Removes the last whole UTF-8 scalar value; the text only ever holds valid
// UTF-8 appended here.
void pop_scalar(std::string& text) {
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.back());
        text.pop_back();
        // Continuation bytes look like 10xxxxxx; the first byte that does not is the lead byte,
        // and removing it completes the character. For "aé" (61 C3 A9) A9 goes, then C3, and "a"
        // remains.
        if ((byte & 0xC0) != 0x80) return;
    }
}

// Holds the keys that leave the input mode alone; those that open an entry or an overlay are taken
// by normal_key before it calls this.
std::optional<Command> normal_char_command(char32_t ch, Modifiers mods) {
    switch (ch) {
        case U'[': return cmd::AdjustFrequency{-1000000.0};
        case U']': return cmd::AdjustFrequency{+1000000.0};
        case U'{': return cmd::AdjustFrequency{-10000000.0};
        case U'}': return cmd::AdjustFrequency{+10000000.0};
        case U'-': return cmd::SampleRateDown{};
        case U'+':
        case U'=': return cmd::SampleRateUp{};
        case U'g': return cmd::AdjustGain{-3.0};
        case U'G': return cmd::AdjustGain{+3.0};
        case U'r': return cmd::AutoGain{};
        case U'p': return cmd::TogglePeakHold{};
        case U'P': return cmd::ResetPeakHold{};
        case U'a': return cmd::AdjustAvgAlpha{-0.05f};
        case U'A': return cmd::AdjustAvgAlpha{+0.05f};
        case U'm': return cmd::CycleDemodMode{};
        case U's': return cmd::AdjustSquelch{-1.0f};
        case U'S': return cmd::AdjustSquelch{+1.0f};
        case U'v': return cmd::AdjustVolume{-3.0f};
        case U'V': return cmd::AdjustVolume{+3.0f};
        case U'n': return cmd::AdjustBandwidth{-5000.0f};
        case U'N': return cmd::AdjustBandwidth{+5000.0f};
        case U',': return cmd::AdjustDemodOffset{-10000.0};
        case U'.': return cmd::AdjustDemodOffset{+10000.0};
        case U'<': return cmd::AdjustDemodOffset{-100000.0};
        case U'>': return cmd::AdjustDemodOffset{+100000.0};
        // An absolute offset rather than a step like its neighbours, so pressing it twice does the
        // same as once.
        case U'0': return cmd::SetDemodOffset{0.0};
        case U'R': return cmd::ToggleIqRecording{};
        case U'w': return cmd::ToggleWavRecording{};
        case U'c':
            // Modifiers matter for this letter only, and the test has to precede the plain meaning
            // or Ctrl+C would cycle the colours.
            if (mods == Modifiers::Control) return cmd::Quit{};
            return cmd::CycleColorScheme{};
        case U'q': return cmd::Quit{};
        case U'D': return cmd::ToggleDisplayPace{};
        case U'o': return cmd::CycleAgc{};
        case U'C': return cmd::SelectCw{};
        case U'x': return cmd::ToggleNotch{};
        case U'X': return cmd::ToggleAutoNotch{};
        case U'h': return cmd::AdjustNotch{-50.0f};
        case U'H': return cmd::AdjustNotch{+50.0f};
        case U'i': return cmd::ToggleNoiseBlanker{};
        case U't': return cmd::StepToneSquelch{-1};
        case U'T': return cmd::StepToneSquelch{+1};
        case U'I': return cmd::ToggleIqCorrection{};
        case U'e': return cmd::ToggleScan{ScanSource::Bookmarks};
        case U'E': return cmd::ToggleScan{ScanSource::Ranges};
        case U'L': return cmd::LockOutScanChannel{};
        case U'l': return cmd::CycleGainStage{};
        case U'y': return cmd::CycleAntenna{};
        default: return std::nullopt;
    }
}

Commands normal_key(InputState& state, const KeyEvent& key) {
    if (key.code == KeyCode::Left) return {cmd::AdjustFrequency{-100000.0}};
    if (key.code == KeyCode::Right) return {cmd::AdjustFrequency{+100000.0}};
    if (key.code != KeyCode::Char) return {};
    switch (key.ch) {
        case U'f':
            state.mode = InputMode::FrequencyEntry;
            state.text.clear();
            // An empty text tells the UI loop that an entry has begun, before the first character
            // is typed.
            return {cmd::FrequencyInput{""}};
        case U'b':
            state.mode = InputMode::BookmarkNameEntry;
            state.text.clear();
            return {cmd::BookmarkNameInput{""}};
        case U'B':
            state.mode = InputMode::BookmarkList;
            return {cmd::OpenBookmarks{}};
        case U'?':
            state.mode = InputMode::KeyOverview;
            return {cmd::OpenKeyOverview{}};
        case U'O':
            state.mode = InputMode::RadioSettings;
            return {cmd::OpenRadioSettings{}};
        default:
            break;
    }
    if (auto command = normal_char_command(key.ch, key.mods)) return {std::move(*command)};
    return {};
}

// The two entries differ only in which characters they take and in their
// three commands.
template <class InputCmd, class SubmitCmd, class CancelCmd, class Accepts>
Commands entry_key(InputState& state, const KeyEvent& key, Accepts accepts) {
    switch (key.code) {
        case KeyCode::Char:
            if (!accepts(key.ch)) return {};
            tui::append_utf8(state.text, key.ch);
            // Sends the whole text each time, not the one character, so the receiver needs no
            // editing logic of its own.
            return {InputCmd{state.text}};
        case KeyCode::Backspace:
            // On an empty text this removes nothing, and the entry stays open.
            pop_scalar(state.text);
            return {InputCmd{state.text}};
        case KeyCode::Enter: {
            state.mode = InputMode::Normal;
            std::string text = std::exchange(state.text, std::string{});
            // Enter with nothing typed counts as a cancel, so no empty text is submitted and
            // bookmark_count stays as it is.
            if (text.empty()) return {CancelCmd{}};
            Commands out;
            out.emplace_back(InputCmd{std::move(text)});
            out.emplace_back(SubmitCmd{});
            // Decided at compile time for each kind of entry: only a submitted bookmark name makes
            // the list longer.
            if constexpr (std::is_same_v<SubmitCmd, cmd::BookmarkNameSubmit>) ++state.bookmark_count;
            return out;
        }
        case KeyCode::Esc:
            state.mode = InputMode::Normal;
            state.text.clear();
            return {CancelCmd{}};
        default:
            return {};
    }
}

Commands list_key(InputState& state, const KeyEvent& key) {
    if (key.code == KeyCode::Down || is_char(key, U'j')) return {cmd::MoveBookmarkSelection{+1}};
    if (key.code == KeyCode::Up || is_char(key, U'k')) return {cmd::MoveBookmarkSelection{-1}};
    if (is_char(key, U'd')) {
        // The guard keeps the unsigned count from wrapping below zero; on an empty list the
        // command is still sent.
        if (state.bookmark_count > 0) --state.bookmark_count;
        return {cmd::DeleteBookmark{}};
    }
    if (key.code == KeyCode::Enter) {
        if (state.bookmark_count > 0) state.mode = InputMode::Normal;
        return {cmd::SelectBookmark{}};
    }
    if (key.code == KeyCode::Esc || is_char(key, U'q')) {
        state.mode = InputMode::Normal;
        return {cmd::CloseBookmarks{}};
    }
    return {};
}

Commands settings_key(InputState& state, const KeyEvent& key) {
    const std::size_t count = state.setting_needs_entry.size();
    if (key.code == KeyCode::Down || is_char(key, U'j')) {
        // Adding on the left avoids count - 1, which would wrap when there are no settings. With 3
        // settings the selection stops at 2. The move is sent even at the end, so the UI loop has
        // to stop at the same ends for the two selections to agree.
        if (state.setting_selected + 1 < count) ++state.setting_selected;
        return {cmd::MoveRadioSettingSelection{+1}};
    }
    if (key.code == KeyCode::Up || is_char(key, U'k')) {
        if (state.setting_selected > 0) --state.setting_selected;
        return {cmd::MoveRadioSettingSelection{-1}};
    }
    // With no settings both numbers are 0, so Enter does nothing and the index below stays in
    // range.
    if (key.code == KeyCode::Enter && state.setting_selected < count) {
        // A setting that takes no typed value is changed in place, and the overlay keeps the keys.
        if (!state.setting_needs_entry[state.setting_selected]) return {cmd::ChangeRadioSetting{}};
        state.mode = InputMode::RadioSettingEntry;
        state.text.clear();
        return {cmd::RadioSettingInput{""}};  // an entry, as f opens one
    }
    if (key.code == KeyCode::Esc || is_char(key, U'q') || is_char(key, U'O')) {
        state.mode = InputMode::Normal;
        return {cmd::CloseRadioSettings{}};
    }
    return {};
}

Commands overview_key(InputState& state, const KeyEvent& key) {
    if (key.code == KeyCode::Esc || is_char(key, U'?') || is_char(key, U'q')) {
        state.mode = InputMode::Normal;
        return {cmd::CloseKeyOverview{}};
    }
    return {};
}

bool takes_mouse(InputMode mode) { return mode == InputMode::Normal || mode == InputMode::BookmarkList; }

}  // namespace

InputState make_input_state(std::size_t bookmark_count, std::vector<bool> setting_needs_entry) {
    InputState state;
    state.bookmark_count = bookmark_count;
    state.setting_needs_entry = std::move(setting_needs_entry);
    return state;
}

bool is_suspend_key(const tui::KeyEvent& key) { return is_char(key, U'z') && key.mods == Modifiers::Control; }

std::vector<Command> handle_key(InputState& state, const tui::KeyEvent& key) {
    // Comes before the switch, since the entries look at the character alone and would take the z
    // as text.
    if (is_suspend_key(key)) return {};
    switch (state.mode) {
        case InputMode::Normal: return normal_key(state, key);
        case InputMode::FrequencyEntry:
            return entry_key<cmd::FrequencyInput, cmd::FrequencyInputSubmit, cmd::FrequencyInputCancel>(
                state, key, [](char32_t ch) { return (ch >= U'0' && ch <= U'9') || ch == U'.'; });
        case InputMode::BookmarkNameEntry:
            return entry_key<cmd::BookmarkNameInput, cmd::BookmarkNameSubmit, cmd::BookmarkNameCancel>(
                state, key, [](char32_t ch) { return is_scalar_value(ch) && !is_entry_control(ch); });
        case InputMode::BookmarkList: return list_key(state, key);
        case InputMode::KeyOverview: return overview_key(state, key);
        case InputMode::RadioSettings: return settings_key(state, key);
        // entry_key knows only Normal as the mode to return to, so the right mode is put back
        // after the call.
        case InputMode::RadioSettingEntry: {
            Commands out = entry_key<cmd::RadioSettingInput, cmd::RadioSettingSubmit, cmd::RadioSettingCancel>(
                state, key, [](char32_t ch) { return is_scalar_value(ch) && !is_entry_control(ch); });
            // Enter and Esc end the entry, not the overlay.
            if (state.mode == InputMode::Normal) state.mode = InputMode::RadioSettings;
            return out;
        }
    }
    return {};
}

std::vector<Command> handle_mouse(InputState& state, const tui::MouseEvent& mouse,
                                  std::chrono::steady_clock::time_point now) {
    // Dropping everything but presses keeps a button's release from counting as a second click.
    if (!takes_mouse(state.mode) || mouse.action != tui::MouseAction::Press) return {};
    switch (mouse.button) {
        case tui::MouseButton::Left: {
            const std::optional<InputState::Press> last = std::exchange(state.last_click, std::nullopt);
            // On one cell, presses at 0, 300 and 600 ms give single, double, single. At 0, 500 and
            // 800 ms they give single, single, double, because the late second press becomes the
            // new reference. A gap of exactly 400 ms still counts.
            const bool twice = last && last->column == mouse.column && last->row == mouse.row &&
                               now >= last->at && now - last->at <= kDoubleClickTime;
            // A third press starts over, so every second one in a row is a double click.
            if (!twice) state.last_click = InputState::Press{now, mouse.column, mouse.row};
            // The first press was already sent as a single click, so a double click reaches the UI
            // loop as two commands, with only the second marked.
            return {cmd::MouseClick{mouse.column, mouse.row, twice}};
        }
        case tui::MouseButton::WheelUp: return {cmd::MouseWheel{mouse.column, mouse.row, +1}};
        case tui::MouseButton::WheelDown: return {cmd::MouseWheel{mouse.column, mouse.row, -1}};
        default: return {};
    }
}

}  // namespace tidelark
