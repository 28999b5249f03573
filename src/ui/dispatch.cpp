/*
 * Changes the application's state in answer to user commands, radio events, recorder status, RDS
 * updates and spectrum frames. apply_command ends a running scan if the command tunes, then picks
 * one handler by the command's type; handlers edit AppState directly or go through shared setters
 * such as tune and set_bandwidth. Mouse actions are translated into ordinary commands and fed back
 * into apply_command, so they obey the same rules as keys. apply_radio_event closes the loop by
 * reconciling the state with what the radio answered. AppState and UiContext are changed without a
 * lock, so these calls must not overlap.
 */
#include "ui/dispatch.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "limits.hpp"
#include "ui/format.hpp"
#include "ui/message_log.hpp"
#include "ui/pace.hpp"
#include "ui/radio_choices.hpp"
#include "ui/radio_settings.hpp"
#include "ui/scan_control.hpp"
#include "ui/screen.hpp"
#include "ui/settings.hpp"

namespace tidelark {
namespace {

constexpr float kCwBandwidthStepHz = 50.0f;

// Joins several lambdas into one visitor for std::visit. A lambda that names a type exactly is
// preferred to a generic one taking auto&, which therefore acts only as the fallback.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The result of try_send is discarded, so callers get no word of whether the command was taken.
void send(Sender<Command>& to, Command command) { (void)to.try_send(std::move(command)); }

// Needs a non-empty list in ascending order. The last step more than 1 Hz below the rate wins:
// with steps of 1.0, 2.0 and 2.4 MHz, both 2.4 and 2.2 MHz go to 2.0. At or below the lowest step,
// the lowest is returned.
double step_below(const std::vector<double>& steps, double rate) {
    double chosen = steps.front();
    for (double step : steps) {
        // The 1 Hz margin keeps a rate the radio reports slightly off its step, such as 2400000.4,
        // from counting as a different step and making the key appear to do nothing.
        if (step < rate - 1.0) chosen = step;
    }
    return chosen;
}

// Mirror of step_below with the same needs: the first step more than 1 Hz above the rate, or the
// highest when there is none. A rate between two steps, say 2.2 MHz, goes up to 2.4.
double step_above(const std::vector<double>& steps, double rate) {
    for (double step : steps) {
        if (step > rate + 1.0) return step;
    }
    return steps.back();
}

// Whole text as a decimal number; "1.2.3", "." and "" are not.
std::optional<double> parse_mhz(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    // from_chars stops at the first character it cannot use, so "1.2.3" parses as 1.2 and is
    // caught by ptr falling short of the end. It also accepts "inf" and "nan", which the isfinite
    // test turns away. A minus sign gets through here.
    if (error != std::errc{} || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

void submit_frequency(AppState& state, UiContext& context) {
    // Taking the text out closes the input whatever follows, so a text that is not a number ends
    // the entry without tuning.
    std::optional<std::string> text = std::exchange(state.freq_input, std::nullopt);
    if (!text) return;
    std::optional<double> mhz = parse_mhz(*text);
    if (!mhz) return;
    tune(state, context, *mhz * 1000000.0);
}

void submit_bookmark_name(AppState& state, UiContext& context) {
    std::optional<std::string> name = std::exchange(state.bookmark_name_input, std::nullopt);
    if (!name) return;
    // The bookmark takes the centre frequency at the moment the name is submitted, not when typing
    // began. Mode and bandwidth are not filled in here, so choosing it later leaves those two as
    // they are.
    state.bookmarks.push_back(Bookmark{std::move(*name), state.center_freq_hz});
    save_config(context.config, state, context.save);
}

// The selection wraps at both ends, so any row count is valid. With 5 bookmarks and the first
// selected, -1 gives index 4; with the last selected, +1 gives 0.
void move_selection(AppState& state, std::int32_t rows) {
    if (state.bookmarks.empty()) return;
    const auto length = static_cast<long long>(state.bookmarks.size());
    // The sum is formed in a signed type because a size_t would wrap below zero. The remainder in
    // C++ keeps the sign of the dividend, hence the correction after it.
    long long index = (static_cast<long long>(state.bookmark_selected) + rows) % length;
    if (index < 0) index += length;
    state.bookmark_selected = static_cast<std::size_t>(index);
}

// The bookmark's frequency, then its mode and bandwidth where it has them;
// nothing changes when the frequency is refused.
void tune_to_bookmark(AppState& state, UiContext& context, const Bookmark& bookmark) {
    // Stopped here as well as in apply_command, because a double click reaches this function
    // without a SelectBookmark command.
    stop_scan(state, context, "Scan stopped: tuned");
    if (!tune(state, context, bookmark.freq_hz)) return;
    // The mode is set before the bandwidth, so the bookmark's own bandwidth has the last word over
    // anything the mode change does to it.
    if (bookmark.mode) set_demod_mode(state, context, *bookmark.mode);
    if (bookmark.bandwidth_hz) set_bandwidth(state, context, *bookmark.bandwidth_hz);
}

void select_bookmark(AppState& state, UiContext& context) {
    // Covers an empty list too, since the selected index is then not below the size. The list
    // stays open in that case.
    if (state.bookmark_selected >= state.bookmarks.size()) return;
    state.show_bookmarks = false;
    tune_to_bookmark(state, context, state.bookmarks[state.bookmark_selected]);
}

void delete_bookmark(AppState& state, UiContext& context) {
    if (state.bookmark_selected >= state.bookmarks.size()) return;
    state.bookmarks.erase(state.bookmarks.begin() + static_cast<std::ptrdiff_t>(state.bookmark_selected));
    // After deleting the last row the selection moves to the new last one; elsewhere it stays and
    // so lands on the following bookmark. When the list becomes empty it remains 0.
    if (state.bookmark_selected > 0 && state.bookmark_selected >= state.bookmarks.size()) {
        --state.bookmark_selected;
    }
    save_config(context.config, state, context.save);
}

// Puts the peak trace on its floor, from which take_spectrum raises each bin again as higher
// values arrive.
void clear_peak(UiContext& context) { std::fill(context.peak.begin(), context.peak.end(), kZeroPowerDb); }

void adjust_gain(AppState& state, UiContext& context, double delta) {
    // A true result means the change was dealt with as a gain stage, and the overall gain is then
    // left alone.
    if (adjust_gain_stage(state, context, delta)) return;
    // Under automatic gain there is no number to add to, so the first step starts from the
    // midpoint: with a midpoint of 25 and a delta of +1, manual gain begins at 26.
    set_gain(state, context, state.gain_db.value_or(context.gain_midpoint) + delta);
}

void toggle_iq(AppState& state, UiContext& context) { set_iq_recording(state, context, !state.iq_recording); }

void toggle_wav(AppState& state, UiContext& context) { set_wav_recording(state, context, !state.wav_recording); }

void toggle_display_pace(UiContext& context) {
    // Zero is the answer for pacing switched off; any other value is the redraw limit shown in the
    // message.
    const std::uint32_t fps = toggle_pace(context.pace, context.waterfall);
    if (!context.messages) return;
    context.messages->post(fps != 0 ? "Display paced: at most " + std::to_string(fps) + " redraws per second"
                                    : std::string("Display unpaced: every frame drawn"));
}

// Corrects the recording flag to what the recorder really did, for instance when a file could not
// be opened. It does so only once the recorder has handled as many commands as were sent; until
// then the flag keeps the value the user asked for, and an older reading cannot flip it back.
void follow_recorder(bool& recording, std::uint32_t sent, const RecorderStatus& status) {
    const RecorderStatus::Reading reading = status.read();
    // The recorder's count is kept in fewer bits than the sender's, so the latter is masked before
    // the two are compared.
    if (reading.handled == (sent & RecorderStatus::count_mask)) recording = reading.open;
}

// A clicked frequency: the demodulator's offset goes there when one is on,
// else the centre; as the offset and tuning keys do, with their clamps.
void tune_by_mouse(AppState& state, UiContext& context, double freq_hz) {
    if (state.demod_mode != DemodMode::Off) {
        const double offset = freq_hz - state.center_freq_hz;
        // The command carries a difference, not a target. With the centre at 100.00 MHz, an offset
        // of 20 kHz and a click at 100.05 MHz, the adjustment is 30 kHz and the offset becomes 50
        // kHz, subject to its clamp.
        apply_command(state, context, cmd::AdjustDemodOffset{offset - state.demod_offset_hz});
    } else {
        apply_command(state, context, cmd::AdjustFrequency{freq_hz - state.center_freq_hz});
    }
}

// The bookmark a click in the list acts on. The first click may scroll the
// list, so the second click of a double click, on the same cell, acts on the
// row that was under the first.
std::optional<std::size_t> clicked_bookmark(const MouseTarget& target, UiContext& context,
                                            const cmd::MouseClick& click) {
    // The remembered click is taken out at once, so it can serve only the very next click in the
    // list. If the first click hit index 7 and scrolled the list, a double click on the same cell
    // still returns 7, whatever row is drawn there now.
    const std::optional<UiContext::BookmarkClick> first = std::exchange(context.bookmark_click, std::nullopt);
    if (click.double_click && first && first->column == click.column && first->row == click.row) {
        return first->index;
    }
    if (target.bookmark && !click.double_click) {
        context.bookmark_click = UiContext::BookmarkClick{click.column, click.row, *target.bookmark};
    }
    return target.bookmark;
}

void mouse_click(AppState& state, UiContext& context, const cmd::MouseClick& click) {
    const MouseTarget target = mouse_target(state, context, context.screen, click.column, click.row);
    const std::optional<std::size_t> bookmark =
        state.show_bookmarks ? clicked_bookmark(target, context, click) : std::nullopt;
    if (bookmark) {
        // A remembered index may be older than the list, which can have shrunk since the first
        // click.
        if (*bookmark >= state.bookmarks.size()) return;
        // Sent as a relative move so that the same command serves keys and mouse: going from row 5
        // to row 2 is -3, which move_selection resolves without wrapping.
        const auto rows = static_cast<long long>(*bookmark) - static_cast<long long>(state.bookmark_selected);
        apply_command(state, context, cmd::MoveBookmarkSelection{static_cast<std::int32_t>(rows)});
        // Tuned without closing: the input thread cannot know the click hit a
        // row, so the list stays as its keys expect (Esc or q closes it).
        if (click.double_click) tune_to_bookmark(state, context, state.bookmarks[*bookmark]);
        return;
    }
    if (target.freq_hz) tune_by_mouse(state, context, *target.freq_hz);
}

void mouse_wheel(AppState& state, UiContext& context, const cmd::MouseWheel& wheel) {
    const MouseTarget target = mouse_target(state, context, context.screen, wheel.column, wheel.row);
    if (!target.over_band) return;
    // One unit of wheel value is 10 kHz; its sign gives the direction. As with a click, it moves
    // the offset while a demodulator is on and the centre otherwise.
    const double step = 10000.0 * wheel.value;
    if (state.demod_mode != DemodMode::Off) {
        apply_command(state, context, cmd::AdjustDemodOffset{step});
    } else {
        apply_command(state, context, cmd::AdjustFrequency{step});
    }
}

// In CW a bandwidth key moves by 50 Hz, as fine as the filter's narrowest.
void adjust_bandwidth(AppState& state, UiContext& context, float delta) {
    // Only the sign of the delta survives in CW, so a key worth 1000 Hz elsewhere moves by 50
    // here. A delta of 0 stays 0 and does not become a step down.
    if (is_cw(state.demod_mode) && delta != 0.0f) delta = delta > 0.0f ? kCwBandwidthStepHz : -kCwBandwidthStepHz;
    set_bandwidth(state, context, state.bandwidth_hz + delta);
}

void post(UiContext& context, std::string text) {
    if (context.messages) context.messages->post(std::move(text));
}

// What a channel control now does, said on the bottom line: the header shows
// only what acts in the present mode.
std::string channel_message(const ChannelControls& before, const ChannelControls& now) {
    const auto on_off = [](bool on) { return std::string(on ? "on" : "off"); };
    if (now.agc != before.agc) return "AGC " + std::string(display_text(now.agc)) + " (AM, USB, LSB, CW)";
    if (now.notch != before.notch || now.notch_hz != before.notch_hz) {
        return "Notch " + (now.notch ? "at " + format_number("%.0f", now.notch_hz) + " Hz" : on_off(false)) +
               " (AM, USB, LSB, CW)";
    }
    if (now.auto_notch != before.auto_notch) return "Automatic notch " + on_off(now.auto_notch) + " (AM, USB, LSB, CW)";
    if (now.noise_blanker != before.noise_blanker) {
        return "Noise blanker " + on_off(now.noise_blanker) + " (AM, USB, LSB, CW)";
    }
    // The effective tone is compared, not the stored one, so a tone kept while the squelch is off
    // causes no message.
    if (now.tone_squelch_hz() != before.tone_squelch_hz()) {
        return "Tone squelch " + (now.tone_squelch_hz() != 0.0f ? format_number("%.1f", now.tone_squelch_hz()) + " Hz"
                                                                : on_off(false)) + " (FM)";
    }
    return {};
}

// Common path of the channel keys: the change is made on a copy, which set_channel_controls then
// applies. The message is built from the state afterwards rather than from the copy, so it tells
// what was accepted and nothing is posted when the controls end up as they were.
template <class Change>
void change_channel(AppState& state, UiContext& context, Change change) {
    const ChannelControls before = state.channel;
    ChannelControls wanted = before;
    change(wanted);
    set_channel_controls(state, context, wanted);
    if (std::string text = channel_message(before, state.channel); !text.empty()) post(context, std::move(text));
}

// Off lies between the highest tone and the lowest; turning it off keeps the
// tone for rig control's TSQL to turn on again.
void step_tone_squelch(AppState& state, UiContext& context, std::int32_t steps) {
    change_channel(state, context, [steps](ChannelControls& c) {
        // Zero stands for off in both directions. With the squelch off, stepping starts from 0 and
        // not from the stored tone; a result of 0 clears only the flag and leaves ctcss_tenth_hz
        // alone.
        const std::uint16_t tone = step_ctcss_tone(c.tone_squelch ? c.ctcss_tenth_hz : 0, steps);
        c.tone_squelch = tone != 0;
        if (tone != 0) c.ctcss_tenth_hz = tone;
    });
}

void toggle_iq_correction(AppState& state, UiContext& context) {
    set_iq_correction(state, context, !state.iq_correction);
    // The flag is read again after the setter, so the words match the state that resulted.
    post(context, std::string("IQ correction ") + (state.iq_correction ? "on" : "off"));
}

// Words a refused setting with the value that was asked for, in MHz for frequency and sample rate.
// A gain request without a value means automatic gain, so it needs its own wording.
std::string refusal_text(const SettingReport& report) {
    std::string what;
    switch (report.setting) {
        case RadioSetting::Frequency:
            what = "Frequency " + format_number("%.3f", report.requested.value_or(0.0) / 1000000.0) + " MHz";
            break;
        case RadioSetting::SampleRate:
            what = "Sample rate " + format_number("%.2f", report.requested.value_or(0.0) / 1000000.0) + " MHz";
            break;
        case RadioSetting::Gain:
            what = report.requested ? "Gain " + gain_text(report.requested) : "Automatic gain";
            break;
    }
    return what + " refused by the radio: " + report.message;
}

// The radio's own value after a refusal, when it could say.
// A value the radio gives that no setting could hold (a rate of 0, a
// negative frequency) is not taken: it could not be saved.
void take_actual(AppState& state, const SettingReport& report) {
    switch (report.setting) {
        case RadioSetting::Frequency:
            if (report.actual && is_valid_frequency(*report.actual)) state.center_freq_hz = *report.actual;
            break;
        case RadioSetting::SampleRate:
            if (report.actual && is_valid_sample_rate(*report.actual)) state.sample_rate_hz = *report.actual;
            break;
        case RadioSetting::Gain:
            // Unlike the other two settings, a missing gain is taken over, because an empty
            // gain_db stands for automatic gain.
            if (!report.actual || is_valid_gain(*report.actual)) state.gain_db = report.actual;
            break;
    }
}

// Keeps count of commands the radio has not answered yet. One report may answer several: with 3
// pending and a report for 2, one remains. A refusal is announced at once, but the radio's value
// is taken only when none remain, since a newer request still on its way would otherwise be
// overwritten on screen by an older answer.
void take_setting_report(AppState& state, UiContext& context, const SettingReport& report) {
    unsigned& pending = pending_of(context.radio_pending, report.setting);
    // A report counts for at least one command, and never for more than are pending; without the
    // upper bound the unsigned count would wrap to a huge number and never reach zero again.
    const unsigned answered = std::min(pending, std::max<unsigned>(report.commands, 1));
    pending -= answered;
    if (report.refused) {
        say(refusal_text(report));
        if (pending == 0) take_actual(state, report);
    }
    // After the state took the radio's value: the verdict goes out with it.
    context.rig_acks.reported(report.setting, answered, report.refused);
}

// The user's own tuning, which ends a scan: the scanner would take the band
// away from under them.
bool tunes(const Command& command) {
    return std::holds_alternative<cmd::AdjustFrequency>(command) ||
           std::holds_alternative<cmd::FrequencyInputSubmit>(command) ||
           std::holds_alternative<cmd::SelectBookmark>(command) ||
           std::holds_alternative<cmd::AdjustDemodOffset>(command) ||
           std::holds_alternative<cmd::SetDemodOffset>(command);
}

void toggle_scan(AppState& state, UiContext& context, ScanSource source) {
    // A running scan is stopped whatever its source, so asking for the other source takes two
    // presses: one to stop, one to start.
    if (context.scan.source) {
        stop_scan(state, context, "Scan stopped");
    } else {
        start_scan(state, context, source, ScanClock::now());
    }
}

}  // namespace

// The command is passed by value so that handlers can move text out of it. Types without a handler
// of their own fall to the generic one at the end and do nothing, so a newly added command
// compiles even before it is handled here. The scan check comes first, so a tuning handler runs
// with the scan already ended.
void apply_command(AppState& state, UiContext& context, Command command) {
    if (tunes(command)) stop_scan(state, context, "Scan stopped: tuned");
    std::visit(
        Overloaded{
            [&](cmd::AdjustFrequency& c) { tune(state, context, state.center_freq_hz + c.value); },
            [&](cmd::SampleRateDown&) {
                set_sample_rate(state, context, step_below(context.rate_steps, state.sample_rate_hz));
            },
            [&](cmd::SampleRateUp&) {
                set_sample_rate(state, context, step_above(context.rate_steps, state.sample_rate_hz));
            },
            [&](cmd::AdjustGain& c) { adjust_gain(state, context, c.value); },
            [&](cmd::AutoGain&) { set_automatic_gain(state, context); },
            [&](cmd::FrequencyInput& c) { state.freq_input = std::move(c.text); },
            [&](cmd::FrequencyInputSubmit&) { submit_frequency(state, context); },
            [&](cmd::FrequencyInputCancel&) { state.freq_input.reset(); },
            [&](cmd::BookmarkNameInput& c) { state.bookmark_name_input = std::move(c.text); },
            [&](cmd::BookmarkNameSubmit&) { submit_bookmark_name(state, context); },
            [&](cmd::BookmarkNameCancel&) { state.bookmark_name_input.reset(); },
            [&](cmd::OpenBookmarks&) {
                state.show_bookmarks = true;
                state.bookmark_selected = 0;
            },
            [&](cmd::CloseBookmarks&) { state.show_bookmarks = false; },
            [&](cmd::MoveBookmarkSelection& c) { move_selection(state, c.value); },
            [&](cmd::SelectBookmark&) { select_bookmark(state, context); },
            [&](cmd::DeleteBookmark&) { delete_bookmark(state, context); },
            [&](cmd::TogglePeakHold&) {
                // Peaks are not updated while the hold is off, so the trace is cleared on
                // switching on; otherwise old peaks would reappear.
                if (!state.peak_hold) clear_peak(context);
                state.peak_hold = !state.peak_hold;
            },
            [&](cmd::ResetPeakHold&) { clear_peak(context); },
            [&](cmd::CycleColorScheme&) {
                state.color_scheme = next(state.color_scheme);
                // The waterfall holds its own copy of the scheme, which must change together with
                // the one in the state.
                context.waterfall.color_scheme = state.color_scheme;
            },
            [&](cmd::AdjustAvgAlpha& c) { set_avg_alpha(state, context, state.avg_alpha + c.value); },
            [&](cmd::CycleDemodMode&) { set_demod_mode(state, context, next(state.demod_mode)); },
            [&](cmd::AdjustSquelch& c) { set_squelch(state, context, state.squelch_db + c.value); },
            [&](cmd::AdjustDemodOffset& c) { set_offset(state, context, state.demod_offset_hz + c.value); },
            // The key that brings the channel back to the centre: 0 is in every band.
            [&](cmd::SetDemodOffset& c) {
                state.demod_offset_hz = c.value;
                send(context.demod, c);
            },
            [&](cmd::AdjustBandwidth& c) { adjust_bandwidth(state, context, c.value); },
            [&](cmd::CycleAgc&) { change_channel(state, context, [](ChannelControls& c) { c.agc = next(c.agc); }); },
            [&](cmd::SelectCw&) {
                // From any mode but CW the key selects CW; pressed again it goes to CWR, and then
                // back.
                set_demod_mode(state, context, state.demod_mode == DemodMode::CW ? DemodMode::CWR : DemodMode::CW);
            },
            [&](cmd::ToggleNotch&) { change_channel(state, context, [](ChannelControls& c) { c.notch = !c.notch; }); },
            [&](cmd::AdjustNotch& c) {
                change_channel(state, context, [&](ChannelControls& controls) {
                    // Moving the notch also switches it on, so the adjustment is heard without a
                    // second key.
                    controls.notch = true;
                    controls.notch_hz += c.value;
                });
            },
            [&](cmd::ToggleAutoNotch&) {
                change_channel(state, context, [](ChannelControls& c) { c.auto_notch = !c.auto_notch; });
            },
            [&](cmd::ToggleNoiseBlanker&) {
                change_channel(state, context, [](ChannelControls& c) { c.noise_blanker = !c.noise_blanker; });
            },
            [&](cmd::StepToneSquelch& c) { step_tone_squelch(state, context, c.value); },
            [&](cmd::ToggleIqCorrection&) { toggle_iq_correction(state, context); },
            [&](cmd::ToggleScan& c) { toggle_scan(state, context, c.value); },
            [&](cmd::LockOutScanChannel&) { lock_out_scan_channel(state, context); },
            [&](cmd::ToggleIqRecording&) { toggle_iq(state, context); },
            [&](cmd::ToggleWavRecording&) { toggle_wav(state, context); },
            [&](cmd::AdjustVolume& c) { set_volume(state, context, state.volume_db + c.value); },
            [&](cmd::Quit&) {
                // Ends the interface's own running state, then asks the demodulator and the radio
                // to finish as well.
                state.running = false;
                send(context.demod, cmd::Quit{});
                send(context.radio, cmd::Quit{});
            },
            [&](cmd::ToggleDisplayPace&) { toggle_display_pace(context); },
            // With the mouse left to the terminal, reports that arrive anyway
            // (another program switched reporting on) do nothing.
            [&](cmd::MouseClick& c) {
                if (context.config.mouse) mouse_click(state, context, c);
            },
            [&](cmd::MouseWheel& c) {
                if (context.config.mouse) mouse_wheel(state, context, c);
            },
            [&](cmd::OpenRadioSettings&) { apply_radio_settings_command(state, context, command); },
            [&](cmd::CloseRadioSettings&) { apply_radio_settings_command(state, context, command); },
            [&](cmd::MoveRadioSettingSelection&) { apply_radio_settings_command(state, context, command); },
            [&](cmd::ChangeRadioSetting&) { apply_radio_settings_command(state, context, command); },
            [&](cmd::RadioSettingInput&) { apply_radio_settings_command(state, context, command); },
            [&](cmd::RadioSettingSubmit&) { apply_radio_settings_command(state, context, command); },
            [&](cmd::RadioSettingCancel&) { apply_radio_settings_command(state, context, command); },
            [&](cmd::CycleGainStage&) { cycle_gain_stage(state, context); },
            [&](cmd::CycleAntenna&) { cycle_antenna(state, context); },
            [&](cmd::OpenKeyOverview&) { state.show_key_overview = true; },
            [&](cmd::CloseKeyOverview&) { state.show_key_overview = false; },
            [](auto&) {},
        },
        command);
}

// Unlike apply_command, this visitor has no generic fallback, so adding an event type without a
// handler here fails to compile.
void apply_radio_event(AppState& state, UiContext& context, const RadioEvent& event) {
    std::visit(Overloaded{
                   [&](const SettingReport& report) { take_setting_report(state, context, report); },
                   [](const OverflowReport& report) {
                       say("Radio overflow: samples lost (" + std::to_string(report.total) + " times)");
                   },
                   [](const HiccupReport& report) {
                       say("Radio reported " + display(report.error) + "; reception goes on");
                   },
                   [&](const RadioLost& lost) {
                       // The text stays in the state as well as being announced; it marks the
                       // radio as lost until a RadioBack event clears it.
                       state.radio_lost = "Radio lost: " + display(lost.error) + "; trying again";
                       say(state.radio_lost);
                   },
                   [&](const RadioSettingReport& report) { take_radio_setting_report(context, report); },
                   [&](const GainStageReport& report) { take_gain_stage_report(state, context, report); },
                   [&](const AntennaReport& report) { take_antenna_report(state, context, report); },
                   [&](const RadioBack& back) {
                       state.radio_lost.clear();
                       say("Radio back after " + std::to_string(std::lround(back.seconds_away)) +
                           " s; reception goes on");
                   },
               },
               event);
}

// Brings both recording flags into line with the recorders. Without a recording status there is
// nothing to compare with, and the flags stay as they are.
void follow_recorders(AppState& state, const UiContext& context) {
    if (!context.recording) return;
    follow_recorder(state.iq_recording, context.iq_commands_sent, context.recording->iq);
    follow_recorder(state.wav_recording, context.wav_commands_sent, context.recording->wav);
    // Relaxed order is enough for a number that is shown by itself and guards no other data.
    state.wav_files = context.recording->wav_files.load(std::memory_order_relaxed);
}

void apply_rds_update(AppState& state, UiContext& context, const RdsUpdate& update) {
    // An update may carry either part alone; a missing station name leaves the last one standing.
    // Radiotext is not kept in the state, only posted as a message.
    if (update.ps) state.rds_ps = *update.ps;
    if (update.radiotext && context.messages) context.messages->post("Radiotext: " + *update.radiotext);
}

void take_spectrum(const AppState& state, UiContext& context, SpectrumFrame frame) {
    if (state.peak_hold) {
        // The frame and the peak trace can differ in length, so only the bins both have are
        // compared.
        const std::size_t n = std::min(frame.size(), context.peak.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (frame[i] > context.peak[i]) context.peak[i] = frame[i];
        }
    }
    // The waterfall must take the frame before the next line moves it away and leaves it without
    // usable contents.
    take_waterfall_frame(context.pace, context.waterfall, frame);
    context.spectrum = std::move(frame);
}

}  // namespace tidelark
