#include "ui/loop.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "tui/color.hpp"
#include "tui/terminal.hpp"
#include "ui/dispatch.hpp"
#include "ui/drain.hpp"
#include "ui/rig_link.hpp"
#include "ui/scan_control.hpp"
#include "ui/screen.hpp"
#include "ui/state.hpp"

namespace tidelark {
namespace {

using Clock = std::chrono::steady_clock;
// The input thread looks for the stop at least every 50 ms.
constexpr auto kInputStopLimit = std::chrono::milliseconds(250);

// Gives the terminal back as far as it goes; the first failure is the result.
tui::TermResult restore_terminal(tui::Terminal& terminal) { return terminal.restore(); }

// The suspend requests and continues acted on so far.
struct JobControlSeen {
    std::uint32_t suspends = 0;
    std::uint32_t continues = 0;
    std::uint32_t window_changes = 0;
};

// Carries out a suspend request (terminal back, process stopped, terminal
// taken again once continued) or takes the terminal again after a continue
// that came without one; after a window change, draws the screen whole.
// `redraw` is set when the screen must be drawn whole.
tui::TermResult follow_job_control(tui::Terminal& terminal, const JobControlCell& cell, JobControlSeen& seen,
                                   bool& redraw) {
    if (const std::uint32_t changes = cell.window_changes(); changes != seen.window_changes) {
        // Drawn whole even at the same size: the terminal may have reflowed the old picture.
        seen.window_changes = changes;
        terminal.invalidate();
        redraw = true;
    }
    const std::uint32_t suspends = cell.suspend_requests();
    const std::uint32_t continues = cell.continues();
    if (suspends == seen.suspends && continues == seen.continues) return {};
    if (suspends != seen.suspends) {
        seen.suspends = suspends;
        if (tui::TermResult r = terminal.restore(); !r.ok()) return r;
        stop_process();
    }
    seen.continues = continues;
    redraw = true;
    return terminal.resume();
}

Result<void, std::string> fail_restored(tui::Terminal& terminal, std::string error) {
    (void)restore_terminal(terminal);
    return fail(std::move(error));
}

// Takes the terminal: raw mode, alternate screen, the mouse when configured.
tui::TermResult take_terminal(tui::Terminal& terminal, bool mouse) {
    terminal.set_color_mode(tui::color_mode_from_environment());
    if (tui::TermResult r = terminal.enable_raw_mode(); !r.ok()) return r;
    if (tui::TermResult r = terminal.enter_alternate_screen(); !r.ok()) return r;
    if (auto size = terminal.size(); !size.ok()) return fail(size.error());
    if (mouse) return terminal.enable_mouse();
    return {};
}

// Everything the other threads sent since the last pass, taken in; true when
// anything but a spectrum frame came, which the screen may have to show (a
// refusal may have changed the header, an RDS update the PS).
bool take_messages(AppState& state, UiContext& context, UiInputs& inputs, RigLink& rig) {
    const bool commands_taken =
        drain(inputs.commands, [&](Command command) { apply_command(state, context, std::move(command)); });
    const bool radio_reported = drain(
        inputs.radio_events, [&](const RadioEvent& event) { apply_radio_event(state, context, event); });
    const bool rig_changed = rig.view && serve_rig_control(state, context, rig);
    const bool rds_updated =
        drain(inputs.rds, [&](const RdsUpdate& update) { apply_rds_update(state, context, update); });
    return commands_taken || radio_reported || rig_changed || rds_updated;
}

// A key's command ends the wait at once, so a longer wait between passes
// costs no responsiveness; true when one was applied.
bool wait_for_command(AppState& state, UiContext& context, Receiver<Command>& commands, Clock::duration wait) {
    Command command;
    switch (commands.recv_for(command, wait)) {
        case RecvStatus::Received:
            apply_command(state, context, std::move(command));
            return true;
        case RecvStatus::Closed:
            // Nobody is left to send one: the wait is a plain sleep.
            std::this_thread::sleep_for(wait);
            return false;
        default: return false;
    }
}

}  // namespace

Result<void, std::string> run(UiInputs inputs) {
    tui::Terminal terminal(inputs.out_fd, inputs.in_fd);
    if (tui::TermResult r = take_terminal(terminal, inputs.config.mouse); !r.ok()) {
        return fail_restored(terminal, r.error());
    }

    AppState state = make_app_state(inputs.config, std::move(inputs.device_label));
    state.antenna = std::move(inputs.antenna);
    state.gain_stages = std::move(inputs.gain_stages);
    UiContext context = make_ui_context(std::move(inputs.radio), std::move(inputs.demod), std::move(inputs.config),
                                        std::move(inputs.shared_alpha), inputs.gain_range, inputs.fft_size,
                                        std::move(inputs.save));
    context.messages = inputs.messages;
    if (!inputs.rate_steps.empty()) context.rate_steps = std::move(inputs.rate_steps);
    context.radio_settings = std::move(inputs.radio_settings);
    context.antennas = std::move(inputs.antennas);
    context.recording = std::move(inputs.recording);
    Clock::time_point last_draw = Clock::now();
    JobControlSeen job_control_seen;  // a suspend asked for during the start is carried out now
    RigLink rig{.changes = std::move(inputs.rig_changes),
                .view = std::move(inputs.rig_view),
                .results = std::move(inputs.rig_results)};

    bool command_waited = false;  // applied while waiting between passes
    for (;;) {
        start_pass(context.pace, Clock::now());
        const bool frame_arrived = drain(
            inputs.spectra, [&](SpectrumFrame frame) { take_spectrum(state, context, std::move(frame)); });
        if (frame_arrived) {
            update_range(context.waterfall, context.spectrum);
            follow_scan(state, context, Clock::now());
        }
        const bool command_applied = take_messages(state, context, inputs, rig) || std::exchange(command_waited, false);
        if (!state.running) break;
        if (inputs.shared_rate) inputs.shared_rate->store(static_cast<float>(state.sample_rate_hz));
        follow_recorders(state, context);

        bool redraw = false;
        if (inputs.job_control) {
            tui::TermResult resumed = follow_job_control(terminal, *inputs.job_control, job_control_seen, redraw);
            if (!resumed.ok()) {
                save_config(context.config, state, context.save);
                return fail_restored(terminal, resumed.error());
            }
        }

        const Clock::time_point now = Clock::now();
        // After a continue the screen is drawn whole at once, whatever the pace.
        const bool due = redraw_due(context.pace, now, now - last_draw, frame_arrived, command_applied);
        if (due || redraw) {
            advance_waterfall(context.pace, context.waterfall, now);
            const float pilot = inputs.pilot_level ? inputs.pilot_level->load() : 0.0f;
            std::optional<std::string> message = current_message(inputs.messages, now);
            if (!message && !state.radio_lost.empty()) message = state.radio_lost;
            tui::TermResult drawn = terminal.draw([&](tui::Buffer& buffer, tui::Rect screen) {
                context.screen = screen;
                draw_frame(state, context, pilot, message, screen, buffer);
            });
            if (!drawn.ok()) {
                // The terminal broke or went away (a dropped SSH session): keep
                // what the user set up before giving up on the screen.
                save_config(context.config, state, context.save);
                return fail_restored(terminal, drawn.error());
            }
            last_draw = Clock::now();
        }
        command_waited = wait_for_command(state, context, inputs.commands, pass_wait(context.pace, Clock::now()));
    }

    save_config(context.config, state, context.save);
    // A thread stuck elsewhere must not hold the terminal: after the limit it is given back anyway.
    if (inputs.input_stop) (void)inputs.input_stop->stop_and_wait(kInputStopLimit);
    if (tui::TermResult r = restore_terminal(terminal); !r.ok()) return fail(r.error());
    return Ok{};
}

}  // namespace tidelark
