/*
 * Reads the terminal in short waits, turns each report into commands through handle_key or
 * handle_mouse, and sends them in order to the UI loop. The InputState belongs to the reading loop
 * alone and needs no lock. Stopping is a handshake over two atomics: stop_and_wait raises the
 * request, the loop sees it between waits, and run_input_thread answers once reading has ended.
 */
#include "ui/input_thread.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "ui/job_control.hpp"
#include "ui/keys.hpp"

namespace tidelark {
namespace {

// Bounds how late a stop request is seen, so a shorter limit in stop_and_wait can expire on an
// idle thread.
constexpr auto kWaitTime = std::chrono::milliseconds(50);

// Reads keys until the UI loop is gone or asks it to stop.
void read_keys(Sender<Command>& ui_commands, tui::KeyInput& keys, InputState state, const InputStop* stop) {
    while (stop == nullptr || !stop->requested()) {
        const auto started = std::chrono::steady_clock::now();
        tui::KeyWait waited = keys.wait(kWaitTime);
        if (waited.status == tui::KeyWait::Status::Error) {
            std::this_thread::sleep_until(started + kWaitTime);
            continue;
        }
        std::vector<Command> commands;
        if (waited.status == tui::KeyWait::Status::Mouse) {
            commands = handle_mouse(state, waited.mouse, std::chrono::steady_clock::now());
        } else if (waited.status == tui::KeyWait::Status::Event) {
            if (is_suspend_key(waited.event)) request_suspend();
            commands = handle_key(state, waited.event);
        }
        for (Command& command : commands) {
            if (ui_commands.try_send(std::move(command)) == SendStatus::Closed) return;
        }
    }
}

}  // namespace

bool InputStop::stop_and_wait(std::chrono::milliseconds limit) {
    requested_.store(true, std::memory_order_release);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopped_.load(std::memory_order_acquire)) {
        // Tested after the flag, so a limit of zero still gives true for a thread that has already
        // ended.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void run_input_thread(Sender<Command> ui_commands, tui::KeyInput& keys, std::size_t bookmark_count,
                      SharedInputStop stop, std::vector<bool> setting_needs_entry) {
    read_keys(ui_commands, keys, make_input_state(bookmark_count, std::move(setting_needs_entry)), stop.get());
    if (stop) stop->stopped();
}

}  // namespace tidelark
