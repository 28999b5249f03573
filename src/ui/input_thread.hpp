#pragma once
// The input thread: reads the terminal's keys and mouse reports and sends
// their commands (keys.hpp) to the UI loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "channels.hpp"
#include "commands.hpp"
#include "tui/input.hpp"

namespace tidelark {

// Lets the UI loop end the input thread's reading before it gives the
// terminal back: what the user types at the shell after quitting must reach
// the shell, not vanish into a thread that reads until the process ends.
class InputStop {
public:
    // Asks the thread to stop and waits up to `limit` until it no longer
    // reads; true once it has stopped (also when it had ended already).
    bool stop_and_wait(std::chrono::milliseconds limit);
    // For the input thread: whether to stop, and that it has.
    bool requested() const { return requested_.load(std::memory_order_acquire); }
    void stopped() { stopped_.store(true, std::memory_order_release); }

private:
    std::atomic<bool> requested_{false};
    std::atomic<bool> stopped_{false};
};
using SharedInputStop = std::shared_ptr<InputStop>;

// Thread body. Waits up to 50 ms for a key or mouse report, maps it and sends the commands in
// order on `ui_commands`; returns at the first failed send (the UI loop has
// gone) and, before its next read, once `stop` asks it to. Input errors are
// ignored; after one the loop waits out the rest of the 50 ms so a closed
// input cannot make it spin.
// `setting_needs_entry`: see make_input_state.
void run_input_thread(Sender<Command> ui_commands, tui::KeyInput& keys, std::size_t bookmark_count,
                      SharedInputStop stop = nullptr, std::vector<bool> setting_needs_entry = {});

}  // namespace tidelark
