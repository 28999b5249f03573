#pragma once
// The keys and the mouse: what each press means, as commands for the UI loop.
// The input thread keeps this state (the dialog mode and the entry text);
// every effect happens in the UI loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/input.hpp"
#include "commands.hpp"

namespace tidelark {

enum class InputMode {
    Normal, FrequencyEntry, BookmarkNameEntry, BookmarkList, KeyOverview, RadioSettings, RadioSettingEntry
};

struct InputState {
    InputMode mode = InputMode::Normal;
    // The text typed so far in FrequencyEntry or BookmarkNameEntry; empty otherwise.
    std::string text;
    // How many bookmarks the UI loop holds. The UI loop's list changes only
    // through commands sent from here (BookmarkNameSubmit adds one,
    // DeleteBookmark removes one from a non-empty list), so counting them
    // mirrors it exactly, in order, without any state shared between threads.
    // It decides the mode after Enter in the list: SelectBookmark hides the
    // list only when it holds a bookmark, so the mode returns to Normal only
    // then and otherwise stays BookmarkList, as the empty list stays on screen.
    std::size_t bookmark_count = 0;
    // The last left press that counted as a single click, for telling a
    // double click (a second press on the same cell soon after) from two.
    struct Press {
        std::chrono::steady_clock::time_point at;
        std::uint32_t column = 0;
        std::uint32_t row = 0;
    };
    std::optional<Press> last_click;
    // The radio's settings never change while the program runs: which of them
    // take typed values (numbers and text without a choice) and which one is
    // selected, mirroring the UI loop's selection as the bookmark count does.
    std::vector<bool> setting_needs_entry;
    std::size_t setting_selected = 0;
};

// Two left presses on the same cell at most this far apart make a double click.
inline constexpr std::chrono::milliseconds kDoubleClickTime{400};

// `bookmark_count`: the number of bookmarks the UI loop starts with (those of
// the configuration); `setting_needs_entry`: for each of the radio's own
// settings, in the overlay's order, whether Enter opens an entry for it.
InputState make_input_state(std::size_t bookmark_count, std::vector<bool> setting_needs_entry = {});

// The commands for one key press in the current mode, in sending order, and
// the state's next mode and text. Pure: no I/O.
std::vector<Command> handle_key(InputState& state, const tui::KeyEvent& key);

// The commands for one mouse report at `now`: a left press is a MouseClick
// (a double click when it follows a single one on the same cell within
// kDoubleClickTime), a wheel step a MouseWheel of +1 (up) or -1 (down), both
// with the cell; anything else gives nothing. Only the main screen and the
// bookmark list take the mouse; the UI loop decides what the cell holds.
std::vector<Command> handle_mouse(InputState& state, const tui::MouseEvent& mouse,
                                  std::chrono::steady_clock::time_point now);

// Ctrl+Z, which suspends in every mode as it would in a cooked terminal; it is
// never text. handle_key gives no command for it: the input thread asks for
// the suspend (SIGTSTP), which the UI loop carries out.
bool is_suspend_key(const tui::KeyEvent& key);

}  // namespace tidelark
