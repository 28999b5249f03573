#pragma once
// The input thread: key presses become commands for the UI loop. It keeps the
// dialog mode and the entry text; every effect happens in the UI loop.

#include <cstddef>
#include <string>
#include <vector>

#include "channels.hpp"
#include "tui/input.hpp"
#include "types.hpp"

namespace tidelark {

enum class InputMode { Normal, FrequencyEntry, BookmarkNameEntry, BookmarkList };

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
};

// `bookmark_count`: the number of bookmarks the UI loop starts with (those of
// the configuration).
InputState make_input_state(std::size_t bookmark_count);

// The commands for one key press in the current mode, in sending order, and
// the state's next mode and text. Pure: no I/O.
std::vector<Command> handle_key(InputState& state, const tui::KeyEvent& key);

// Ctrl+Z, which suspends in every mode as it would in a cooked terminal; it is
// never text. handle_key gives no command for it: the input thread asks for
// the suspend (SIGTSTP), which the UI loop carries out.
bool is_suspend_key(const tui::KeyEvent& key);

// Thread body. Waits up to 50 ms for a key, maps it and sends the commands in
// order on `ui_commands`; returns at the first failed send (the UI loop has
// gone). Input errors are ignored; after one the loop waits out the rest of
// the 50 ms so a closed input cannot make it spin.
void run_input_thread(Sender<Command> ui_commands, tui::KeyInput& keys, std::size_t bookmark_count);

}  // namespace tidelark
