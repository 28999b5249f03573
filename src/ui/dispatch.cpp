#include "ui/state.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "ui/key_overview.hpp"
#include "limits.hpp"
#include "tui/color.hpp"
#include "tui/layout.hpp"
#include "tui/terminal.hpp"
#include "tui/widgets.hpp"

namespace tidelark {
namespace {

constexpr float kZeroPowerDb = -100.0f;
constexpr std::array<double, 6> kSampleRateSteps{250000.0, 500000.0, 1000000.0,
                                                 2000000.0, 2400000.0, 3200000.0};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Not a number gives the low end: once in, it would stay through every later
// step (and be saved), so no key could bring the setting back.
template <class T>
T clamp_value(T value, T low, T high) {
    if (!(value >= low)) return low;
    if (value > high) return high;
    return value;
}

float clamp_to(float value, FloatRange range) { return clamp_value(value, range.low, range.high); }

std::string format_number(const char* format, double value);

void send(Sender<Command>& to, Command command) { (void)to.try_send(std::move(command)); }

unsigned& pending_of(RadioPending& pending, RadioSetting setting) {
    switch (setting) {
        case RadioSetting::Frequency: return pending.frequency;
        case RadioSetting::SampleRate: return pending.sample_rate;
        case RadioSetting::Gain: return pending.gain;
    }
    return pending.gain;
}

// A setting command to the radio, counted until its report comes back.
void send_setting(UiContext& context, RadioSetting setting, Command command) {
    if (context.radio.try_send(std::move(command)) != SendStatus::Sent) return;
    unsigned& pending = pending_of(context.radio_pending, setting);
    context.rig_acks.sent(setting, pending);
    ++pending;
}

// A line on standard error, which the bottom line shows while the screen is up.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

void send_frequency(const AppState& state, UiContext& context) {
    send_setting(context, RadioSetting::Frequency,
                 cmd::SetFrequency{tuned_hardware_frequency(context, state.center_freq_hz)});
}

double step_below(double rate) {
    double chosen = kSampleRateSteps.front();
    for (double step : kSampleRateSteps) {
        if (step < rate - 1.0) chosen = step;
    }
    return chosen;
}

double step_above(double rate) {
    for (double step : kSampleRateSteps) {
        if (step > rate + 1.0) return step;
    }
    return kSampleRateSteps.back();
}

void set_sample_rate(AppState& state, UiContext& context, double rate) {
    state.sample_rate_hz = rate;
    send_setting(context, RadioSetting::SampleRate, cmd::SetSampleRate{rate});
}

// Whole text as a decimal number; "1.2.3", "." and "" are not.
std::optional<double> parse_mhz(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (error != std::errc{} || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Tunes to `center_hz` unless no radio could: below 0 Hz or not a finite
// number (also once corrected for ppm), it is refused with a message.
bool tune(AppState& state, UiContext& context, double center_hz) {
    const double hardware_hz = tuned_hardware_frequency(context, center_hz);
    if (!std::isfinite(center_hz) || !std::isfinite(hardware_hz)) {
        say("Frequency refused: not a finite number");
        context.rig_acks.refused();
        return false;
    }
    if (center_hz < 0.0 || hardware_hz < 0.0) {
        say("Frequency " + format_number("%.3f", center_hz / 1000000.0) + " MHz refused: below 0 Hz");
        context.rig_acks.refused();
        return false;
    }
    state.center_freq_hz = center_hz;
    send_frequency(state, context);
    return true;
}

void submit_frequency(AppState& state, UiContext& context) {
    std::optional<std::string> text = std::exchange(state.freq_input, std::nullopt);
    if (!text) return;
    std::optional<double> mhz = parse_mhz(*text);
    if (!mhz) return;
    tune(state, context, *mhz * 1000000.0);
}

void submit_bookmark_name(AppState& state, UiContext& context) {
    std::optional<std::string> name = std::exchange(state.bookmark_name_input, std::nullopt);
    if (!name) return;
    state.bookmarks.push_back(Bookmark{std::move(*name), state.center_freq_hz});
    save_config(context.config, state, context.save);
}

void move_selection(AppState& state, std::int32_t rows) {
    if (state.bookmarks.empty()) return;
    const auto length = static_cast<long long>(state.bookmarks.size());
    long long index = (static_cast<long long>(state.bookmark_selected) + rows) % length;
    if (index < 0) index += length;
    state.bookmark_selected = static_cast<std::size_t>(index);
}

void select_bookmark(AppState& state, UiContext& context) {
    if (state.bookmark_selected >= state.bookmarks.size()) return;
    state.show_bookmarks = false;
    tune(state, context, state.bookmarks[state.bookmark_selected].freq_hz);
}

void delete_bookmark(AppState& state, UiContext& context) {
    if (state.bookmark_selected >= state.bookmarks.size()) return;
    state.bookmarks.erase(state.bookmarks.begin() + static_cast<std::ptrdiff_t>(state.bookmark_selected));
    if (state.bookmark_selected > 0 && state.bookmark_selected >= state.bookmarks.size()) {
        --state.bookmark_selected;
    }
    save_config(context.config, state, context.save);
}

void clear_peak(UiContext& context) { std::fill(context.peak.begin(), context.peak.end(), kZeroPowerDb); }

void adjust_gain(AppState& state, UiContext& context, double delta) {
    const double base = state.gain_db.value_or(context.gain_midpoint);
    const double gain = clamp_value(base + delta, context.gain_range.min_db, context.gain_range.max_db);
    state.gain_db = gain;
    send_setting(context, RadioSetting::Gain, cmd::SetGain{gain});
}

void adjust_offset(AppState& state, UiContext& context, double delta) {
    const double half = std::max(0.0, state.sample_rate_hz / 2.0);
    state.demod_offset_hz = clamp_value(state.demod_offset_hz + delta, -half, half);
    send(context.demod, cmd::SetDemodOffset{state.demod_offset_hz});
}

void adjust_bandwidth(AppState& state, UiContext& context, float delta) {
    const float upper = std::max(1000.0f, static_cast<float>(state.sample_rate_hz));
    state.bandwidth_hz = clamp_value(state.bandwidth_hz + delta, 1000.0f, upper);
    send(context.demod, cmd::SetBandwidth{state.bandwidth_hz});
}

// A start or stop for one recorder. When the demodulation thread has gone no
// recorder can run, so the indicator stays as it is.
void toggle_recording(bool& recording, std::uint32_t& sent, UiContext& context, Command start, Command stop) {
    if (context.demod.try_send(recording ? std::move(stop) : std::move(start)) == SendStatus::Closed) return;
    recording = !recording;
    ++sent;
}

void toggle_iq(AppState& state, UiContext& context) {
    toggle_recording(state.iq_recording, context.iq_commands_sent, context,
                     cmd::StartIqRecording{state.center_freq_hz}, cmd::StopIqRecording{});
}

void toggle_display_pace(UiContext& context) {
    const std::uint32_t fps = toggle_pace(context.pace, context.waterfall);
    if (!context.messages) return;
    context.messages->post(fps != 0 ? "Display paced: at most " + std::to_string(fps) + " redraws per second"
                                    : std::string("Display unpaced: every frame drawn"));
}

void toggle_wav(AppState& state, UiContext& context) {
    toggle_recording(state.wav_recording, context.wav_commands_sent, context,
                     cmd::StartWavRecording{state.center_freq_hz}, cmd::StopWavRecording{});
}

void follow_recorder(bool& recording, std::uint32_t sent, const RecorderStatus& status) {
    const RecorderStatus::Reading reading = status.read();
    if (reading.handled == (sent & RecorderStatus::count_mask)) recording = reading.open;
}

std::string format_number(const char* format, double value) {
    char text[64];
    int length = std::snprintf(text, sizeof text, format, value);
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < sizeof text) return std::string(text, static_cast<std::size_t>(length));
    std::string big(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(big.data(), big.size(), format, value);
    big.resize(static_cast<std::size_t>(length));
    return big;
}

std::string gain_text(const std::optional<double>& gain_db) {
    if (!gain_db) return "Auto";
    return format_number("%.0f", *gain_db) + " dB";
}

std::string bandwidth_text(float bandwidth_hz) {
    if (bandwidth_hz >= 1000.0f) return format_number("%.0f", bandwidth_hz / 1000.0f) + "k";
    return format_number("%.0f", bandwidth_hz) + "Hz";
}

std::string demod_text(const AppState& state) {
    if (state.demod_mode == DemodMode::Off) return {};
    std::string offset;
    if (state.demod_offset_hz != 0.0) {
        offset = " @" + format_number("%.3f", (state.center_freq_hz + state.demod_offset_hz) / 1000000.0) + "MHz";
    }
    return "  \u2502  " + std::string(display_text(state.demod_mode)) + offset +
           "  BW:" + bandwidth_text(state.bandwidth_hz) + "  SQL:" + format_number("%.0f", state.squelch_db) +
           "  VOL:" + format_number("%+.0f", state.volume_db);
}

// A clicked frequency: the demodulator's offset goes there when one is on,
// else the centre; as the offset and tuning keys do, with their clamps.
void tune_by_mouse(AppState& state, UiContext& context, double freq_hz) {
    if (state.demod_mode != DemodMode::Off) {
        const double offset = freq_hz - state.center_freq_hz;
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
        if (*bookmark >= state.bookmarks.size()) return;
        const auto rows = static_cast<long long>(*bookmark) - static_cast<long long>(state.bookmark_selected);
        apply_command(state, context, cmd::MoveBookmarkSelection{static_cast<std::int32_t>(rows)});
        // Tuned without closing: the input thread cannot know the click hit a
        // row, so the list stays as its keys expect (Esc or q closes it).
        if (click.double_click) tune(state, context, state.bookmarks[*bookmark].freq_hz);
        return;
    }
    if (target.freq_hz) tune_by_mouse(state, context, *target.freq_hz);
}

void mouse_wheel(AppState& state, UiContext& context, const cmd::MouseWheel& wheel) {
    const MouseTarget target = mouse_target(state, context, context.screen, wheel.column, wheel.row);
    if (!target.over_band) return;
    const double step = 10000.0 * wheel.value;
    if (state.demod_mode != DemodMode::Off) {
        apply_command(state, context, cmd::AdjustDemodOffset{step});
    } else {
        apply_command(state, context, cmd::AdjustFrequency{step});
    }
}

}  // namespace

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

AppState make_app_state(const Config& config, std::string device_label) {
    AppState state;
    state.gain_db = config.gain;
    state.device_label = std::move(device_label);
    state.bookmarks = config.bookmarks;
    state.center_freq_hz = config.freq;
    state.sample_rate_hz = config.sample_rate;
    state.avg_alpha = config.avg_alpha;
    state.bandwidth_hz = default_bandwidth(config.demod_mode);
    state.squelch_db = config.squelch_db;
    state.volume_db = config.volume_db;
    state.color_scheme = config.color_scheme;
    state.demod_mode = config.demod_mode;
    return state;
}

void save_config(Config& config, const AppState& state, const SaveConfigFn& save) {
    config.freq = state.center_freq_hz;
    config.sample_rate = state.sample_rate_hz;
    config.gain = state.gain_db;
    config.color_scheme = state.color_scheme;
    config.avg_alpha = state.avg_alpha;
    config.bookmarks = state.bookmarks;
    config.demod_mode = state.demod_mode;
    config.squelch_db = state.squelch_db;
    config.volume_db = state.volume_db;
    if (save) {
        save(config);
    } else {
        tidelark::save(config);
    }
}

UiContext make_ui_context(Sender<Command> radio, Sender<Command> demod, Config config,
                          SharedFloat shared_alpha, GainRange gain_range, std::size_t fft_size,
                          SaveConfigFn save) {
    UiContext context;
    context.radio = std::move(radio);
    context.demod = std::move(demod);
    if (gain_range.min_db > gain_range.max_db) std::swap(gain_range.min_db, gain_range.max_db);
    context.gain_range = gain_range;
    context.gain_midpoint = (gain_range.min_db + gain_range.max_db) / 2.0;
    context.spectrum.assign(fft_size, kZeroPowerDb);
    context.peak.assign(fft_size, kZeroPowerDb);
    context.waterfall = make_waterfall(config.color_scheme);
    context.pace = make_display_pace(config.fps, context.waterfall);
    context.config = std::move(config);
    context.shared_alpha = std::move(shared_alpha);
    context.save = save ? std::move(save) : SaveConfigFn([](const Config& c) { tidelark::save(c); });
    return context;
}

double tuned_hardware_frequency(const UiContext& context, double center_hz) {
    return hardware_frequency(center_hz, context.config.ppm);
}

void apply_command(AppState& state, UiContext& context, Command command) {
    std::visit(
        Overloaded{
            [&](cmd::AdjustFrequency& c) { tune(state, context, state.center_freq_hz + c.value); },
            [&](cmd::SampleRateDown&) { set_sample_rate(state, context, step_below(state.sample_rate_hz)); },
            [&](cmd::SampleRateUp&) { set_sample_rate(state, context, step_above(state.sample_rate_hz)); },
            [&](cmd::AdjustGain& c) { adjust_gain(state, context, c.value); },
            [&](cmd::AutoGain&) {
                state.gain_db.reset();
                send_setting(context, RadioSetting::Gain, cmd::AutoGain{});
            },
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
                if (!state.peak_hold) clear_peak(context);
                state.peak_hold = !state.peak_hold;
            },
            [&](cmd::ResetPeakHold&) { clear_peak(context); },
            [&](cmd::CycleColorScheme&) {
                state.color_scheme = next(state.color_scheme);
                context.waterfall.color_scheme = state.color_scheme;
            },
            [&](cmd::AdjustAvgAlpha& c) {
                state.avg_alpha = clamp_to(state.avg_alpha + c.value, avg_alpha_range);
                if (context.shared_alpha) context.shared_alpha->store(state.avg_alpha);
            },
            [&](cmd::CycleDemodMode&) {
                state.demod_mode = next(state.demod_mode);
                state.bandwidth_hz = default_bandwidth(state.demod_mode);
                send(context.demod, cmd::SetDemodMode{state.demod_mode});
            },
            [&](cmd::AdjustSquelch& c) {
                state.squelch_db = clamp_to(state.squelch_db + c.value, squelch_db_range);
                send(context.demod, cmd::SetSquelch{state.squelch_db});
            },
            [&](cmd::AdjustDemodOffset& c) { adjust_offset(state, context, c.value); },
            [&](cmd::SetDemodOffset& c) {
                state.demod_offset_hz = c.value;
                send(context.demod, c);
            },
            [&](cmd::AdjustBandwidth& c) { adjust_bandwidth(state, context, c.value); },
            [&](cmd::ToggleIqRecording&) { toggle_iq(state, context); },
            [&](cmd::ToggleWavRecording&) { toggle_wav(state, context); },
            [&](cmd::AdjustVolume& c) {
                state.volume_db = clamp_to(state.volume_db + c.value, volume_db_range);
                send(context.demod, cmd::SetVolume{state.volume_db});
            },
            [&](cmd::Quit&) {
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
            [&](cmd::OpenKeyOverview&) { state.show_key_overview = true; },
            [&](cmd::CloseKeyOverview&) { state.show_key_overview = false; },
            [](auto&) {},
        },
        command);
}

namespace {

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
            if (!report.actual || is_valid_gain(*report.actual)) state.gain_db = report.actual;
            break;
    }
}

void take_setting_report(AppState& state, UiContext& context, const SettingReport& report) {
    unsigned& pending = pending_of(context.radio_pending, report.setting);
    const unsigned answered = std::min(pending, std::max<unsigned>(report.commands, 1));
    pending -= answered;
    if (report.refused) {
        say(refusal_text(report));
        if (pending == 0) take_actual(state, report);
    }
    // After the state took the radio's value: the verdict goes out with it.
    context.rig_acks.reported(report.setting, answered, report.refused);
}

}  // namespace

void apply_radio_event(AppState& state, UiContext& context, const RadioEvent& event) {
    std::visit(Overloaded{
                   [&](const SettingReport& report) { take_setting_report(state, context, report); },
                   [](const OverflowReport& report) {
                       say("Radio overflow: samples lost (" + std::to_string(report.total) + " times)");
                   },
                   [](const HiccupReport& report) {
                       say("Radio reported " + display(report.error) + "; reception goes on");
                   },
               },
               event);
}

void follow_recorders(AppState& state, const UiContext& context) {
    if (!context.recording) return;
    follow_recorder(state.iq_recording, context.iq_commands_sent, context.recording->iq);
    follow_recorder(state.wav_recording, context.wav_commands_sent, context.recording->wav);
}

void apply_rds_update(AppState& state, UiContext& context, const RdsUpdate& update) {
    if (update.ps) state.rds_ps = *update.ps;
    if (update.radiotext && context.messages) context.messages->post("Radiotext: " + *update.radiotext);
}

void take_spectrum(const AppState& state, UiContext& context, SpectrumFrame frame) {
    if (state.peak_hold) {
        const std::size_t n = std::min(frame.size(), context.peak.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (frame[i] > context.peak[i]) context.peak[i] = frame[i];
        }
    }
    take_waterfall_frame(context.pace, context.waterfall, frame);
    context.spectrum = std::move(frame);
}

RigView rig_view_of(const AppState& state, float strength_db) {
    return RigView{state.center_freq_hz + state.demod_offset_hz, state.demod_mode, state.bandwidth_hz,
                   state.squelch_db, strength_db};
}

void apply_rig_change(AppState& state, UiContext& context, const RigChange& change, float strength_db) {
    context.rig_acks.begin(change.seq);
    for (Command& command : rig_commands(change.request, rig_view_of(state, strength_db))) {
        apply_command(state, context, std::move(command));
    }
    context.rig_acks.end();
}

// ---- Rig control verdicts -----------------------------------------------------

void RigAcks::begin(std::uint64_t seq) { current_ = Change{seq, 0, false}; }

void RigAcks::sent(RadioSetting setting, unsigned queued_before) {
    if (!current_) return;
    ++current_->awaiting;
    waiters_.push_back(Waiter{setting, queued_before, current_->seq});
}

void RigAcks::refused() {
    if (current_) current_->refused = true;
}

void RigAcks::end() {
    if (!current_) return;
    const Change change = *std::exchange(current_, std::nullopt);
    if (change.awaiting == 0) {
        settled_.push_back(RigResult{change.seq, change.refused ? kRigRejected : kRigOk});
    } else {
        waiting_.push_back(change);
    }
}

void RigAcks::reported(RadioSetting setting, unsigned commands, bool refused) {
    std::vector<std::uint64_t> answered;
    for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
        if (waiter->setting != setting) {
            ++waiter;
            continue;
        }
        if (waiter->position >= commands) {
            waiter->position -= commands;
            ++waiter;
            continue;
        }
        // Its command was the one carried out, or one the newest replaced.
        const bool verdict_refused = refused && waiter->position + 1 == commands;
        for (Change& change : waiting_) {
            if (change.seq != waiter->seq) continue;
            --change.awaiting;
            change.refused = change.refused || verdict_refused;
        }
        answered.push_back(waiter->seq);
        waiter = waiters_.erase(waiter);
    }
    for (std::uint64_t seq : answered) settle_if_done(seq);
}

void RigAcks::settle_if_done(std::uint64_t seq) {
    for (auto change = waiting_.begin(); change != waiting_.end(); ++change) {
        if (change->seq != seq || change->awaiting > 0) continue;
        settled_.push_back(RigResult{seq, change->refused ? kRigRejected : kRigOk});
        waiting_.erase(change);
        return;
    }
}

std::vector<RigResult> RigAcks::take_settled() { return std::exchange(settled_, {}); }

std::string header_text(const AppState& state, float pilot_level) {
    std::string text = " tidelark  \u2502  ";
    text += format_number("%.3f", state.center_freq_hz / 1000000.0);
    text += " MHz  \u2502  Gain: ";
    text += gain_text(state.gain_db);
    text += "  \u2502  BW: ";
    text += format_number("%.2f", state.sample_rate_hz / 1000000.0);
    text += " MHz  \u2502  \u03b1:";
    text += format_number("%.2f", state.avg_alpha);
    text += "  \u2502  ";
    text += display_text(state.color_scheme);
    text += "  ";
    text += state.device_label;
    if (state.peak_hold) text += "  [PKH]";
    if (state.iq_recording) text += "  [REC]";
    if (state.wav_recording) text += "  [WAV]";
    if (state.demod_mode == DemodMode::WBFM && pilot_level > 0.02f) text += "  [ST]";
    text += demod_text(state);
    if (state.demod_mode == DemodMode::WBFM && !state.rds_ps.empty()) {
        text += "  \u2502  RDS " + tui::sanitize(state.rds_ps);
    }
    return text;
}

// ---- Drawing ----------------------------------------------------------------

namespace {

using tui::Color;
using tui::Style;

constexpr Style kHeaderStyle{Color::Black, Color::Cyan, true};
constexpr Style kBottomStyle{Color::reset(), Color::DarkGray, false};
constexpr Style kKeyStyle{Color::Yellow, Color::reset(), false};
constexpr Style kLabelStyle{};
constexpr Style kPromptStyle{Color::Black, Color::Yellow, true};
constexpr Style kEntryStyle{Color::White, Color::DarkGray, true};
constexpr Style kHintStyle{Color::Gray, Color::DarkGray, false};
constexpr Style kWindowStyle{Color::Cyan, Color::Black, false};
constexpr Style kSelectedStyle{Color::Black, Color::Cyan, true};
constexpr Style kRowStyle{Color::White, Color::reset(), false};
constexpr Style kEmptyListStyle{Color::DarkGray, Color::reset(), false};

constexpr std::array<std::pair<const char*, const char*>, 16> kKeyHelp{{
    {" \u2190/\u2192", " 100k  "}, {"[/]", " 1M  "},   {"{/}", " 10M  "},   {"+/-", " span  "},
    {"g/G", " gain  "},             {"p", " peak  "},   {"c", " color  "},   {"a/A", " avg  "},
    {"m", " demod  "},              {"s/S", " sql  "},  {"v/V", " vol  "},   {"R", " iq-rec  "},
    {"w", " wav  "},                {"f", " freq  "},   {"b/B", " bkm  "},   {"q", " quit "},
}};

constexpr const char* kBookmarksTitle =
    " Bookmarks  [\u2191\u2193/jk] navigate  [Enter] tune  [d] delete  [Esc] close ";
constexpr const char* kNoBookmarks = "  No bookmarks yet. Press 'b' to add one.";

constexpr const char* kCursor = "\u2588";
constexpr const char* kCutStart = "\u2026";

// The text runs off the right edge only up to the cursor: beyond that the
// start of the text gives way (behind an ellipsis) and the key hints with it.
tui::Line entry_line(const char* prompt, const std::string& text, const char* hints, std::uint32_t width) {
    const std::size_t prompt_width = tui::display_width(prompt);
    const std::size_t fixed = prompt_width + 1;  // the cursor
    if (width == UINT32_MAX || fixed + tui::display_width(text) <= width) {
        return {{prompt, kPromptStyle}, {text + kCursor, kEntryStyle}, {hints, kHintStyle}};
    }
    const std::size_t room = width > fixed ? width - fixed : 0;
    std::string shown = room >= 2 ? kCutStart + tui::tail_fitting(text, room - 1) : tui::tail_fitting(text, room);
    return {{prompt, kPromptStyle}, {shown + kCursor, kEntryStyle}};
}

tui::Rect middle_of(const std::vector<tui::Rect>& parts) { return parts.size() == 3 ? parts[1] : tui::Rect{}; }

std::vector<tui::Point> trace_points(std::span<const float> values, std::size_t n, double lo, double hi) {
    std::vector<tui::Point> points;
    points.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = lo + (static_cast<double>(i) / static_cast<double>(n)) * (hi - lo);
        points.emplace_back(x, static_cast<double>(values[i]));
    }
    return points;
}

std::array<tui::Point, 2> vertical_line(double x_mhz, double low, double high) {
    return {tui::Point{x_mhz, low}, tui::Point{x_mhz, high}};
}

}  // namespace

tui::Line bottom_line(const AppState& state, std::optional<std::string_view> message, std::uint32_t width) {
    if (state.bookmark_name_input) {
        return entry_line(" Bookmark name: ", *state.bookmark_name_input, "  [Enter] save  [Esc] cancel", width);
    }
    if (state.freq_input) {
        return entry_line(" Freq (MHz): ", *state.freq_input, "  [Enter] confirm  [Esc] cancel", width);
    }
    if (message) return {{" " + tui::sanitize(*message), kLabelStyle}};
    tui::Line line;
    line.reserve(2 * kKeyHelp.size());
    for (const auto& [key, label] : kKeyHelp) {
        line.push_back({key, kKeyStyle});
        line.push_back({label, kLabelStyle});
    }
    return line;
}

void draw_header(const AppState& state, float pilot_level, tui::Rect area, tui::Buffer& buffer) {
    buffer.set_style(area, kHeaderStyle);
    tui::draw_line(buffer, area, {{header_text(state, pilot_level), {}}}, kHeaderStyle);
}

void draw_bottom_line(const AppState& state, std::optional<std::string_view> message, tui::Rect area,
                      tui::Buffer& buffer) {
    buffer.set_style(area, kBottomStyle);
    tui::draw_line(buffer, area, bottom_line(state, message, area.width), kBottomStyle);
}

tui::Rect bookmarks_window(tui::Rect screen) {
    using tui::Constraint;
    const tui::Rect band = middle_of(tui::split_vertical(
        screen, {Constraint::percentage(22), Constraint::percentage(55), Constraint::percentage(22)}));
    return middle_of(tui::split_horizontal(
        band, {Constraint::percentage(22), Constraint::percentage(55), Constraint::percentage(22)}));
}

void draw_bookmarks(const AppState& state, tui::Rect screen, tui::Buffer& buffer) {
    const tui::Rect window = bookmarks_window(screen);
    buffer.fill(window, tui::Cell{});
    tui::Block{kBookmarksTitle, kWindowStyle}.render(buffer, window);
    const tui::Rect inside = tui::Block::inner(window);
    if (state.bookmarks.empty()) {
        tui::draw_line(buffer, inside.row(0), {{kNoBookmarks, kEmptyListStyle}}, kWindowStyle);
        return;
    }
    tui::List list;
    list.items.reserve(state.bookmarks.size());
    for (const Bookmark& bookmark : state.bookmarks) {
        list.items.push_back({{"  " + format_number("%.3f", bookmark.freq_hz / 1000000.0) + " MHz  " + bookmark.name,
                               {}}});
    }
    list.selected = state.bookmark_selected;
    list.style = kWindowStyle.patched(kRowStyle);
    list.selected_style = kSelectedStyle;
    list.render(buffer, inside);
}

namespace {

// The chart's axes (MHz across, dB up) without data: what decides where its plot lies.
tui::Chart spectrum_chart_axes(const AppState& state, float low_db, float high_db) {
    const double lo = (state.center_freq_hz - state.sample_rate_hz / 2.0) / 1000000.0;
    const double hi = (state.center_freq_hz + state.sample_rate_hz / 2.0) / 1000000.0;
    const double centre = state.center_freq_hz / 1000000.0;
    const double low = low_db;
    const double high = high_db;
    const Style axis_style{Color::DarkGray, Color::reset(), false};
    tui::Chart chart;
    chart.x = {{lo, hi}, {format_number("%.2f", lo), format_number("%.3f", centre), format_number("%.2f", hi)},
               axis_style};
    chart.y = {{low, high},
               {format_number("%.0f", low), format_number("%.0f", (low + high) / 2.0), format_number("%.0f", high)},
               axis_style};
    return chart;
}

double whole_khz(double hz) { return std::round(hz / 1000.0) * 1000.0; }

}  // namespace

void draw_spectrum_chart(const AppState& state, std::span<const float> spectrum, std::span<const float> peak,
                         float low_db, float high_db, tui::Rect area, tui::Buffer& buffer) {
    const double lo = (state.center_freq_hz - state.sample_rate_hz / 2.0) / 1000000.0;
    const double hi = (state.center_freq_hz + state.sample_rate_hz / 2.0) / 1000000.0;
    const double low = low_db;
    const double high = high_db;
    const std::size_t n = spectrum.size();

    const std::vector<tui::Point> spectrum_points = trace_points(spectrum, n, lo, hi);
    std::vector<tui::Point> peak_points;
    if (state.peak_hold) peak_points = trace_points(peak, n, lo, hi);

    const double tuned = state.center_freq_hz + state.demod_offset_hz;
    const double bw = state.bandwidth_hz;
    double lower_edge = tuned - bw / 2.0;
    double upper_edge = tuned + bw / 2.0;
    if (state.demod_mode == DemodMode::USB) {
        lower_edge = tuned;
        upper_edge = tuned + bw;
    } else if (state.demod_mode == DemodMode::LSB) {
        lower_edge = tuned - bw;
        upper_edge = tuned;
    }
    const auto lower_line = vertical_line(lower_edge / 1000000.0, low, high);
    const auto upper_line = vertical_line(upper_edge / 1000000.0, low, high);
    const auto tuned_line = vertical_line(tuned / 1000000.0, low, high);

    tui::Chart chart = spectrum_chart_axes(state, low_db, high_db);
    chart.datasets.push_back({spectrum_points, Color::Cyan});
    if (state.peak_hold) chart.datasets.push_back({peak_points, Color::White});
    if (state.demod_mode != DemodMode::Off) {
        chart.datasets.push_back({lower_line, Color::Yellow});
        chart.datasets.push_back({upper_line, Color::Yellow});
        if (state.demod_offset_hz != 0.0) chart.datasets.push_back({tuned_line, Color::Red});
    }
    chart.render(buffer, area);
}

MouseTarget mouse_target(const AppState& state, const UiContext& context, tui::Rect screen, std::uint32_t column,
                         std::uint32_t row) {
    MouseTarget target;
    if (state.freq_input || state.bookmark_name_input || state.show_key_overview) return target;
    if (state.show_bookmarks) {
        const tui::Rect inside = tui::Block::inner(bookmarks_window(screen));
        if (!inside.contains(column, row)) return target;
        tui::List list;
        list.items.resize(state.bookmarks.size());
        list.selected = state.bookmark_selected;
        const std::size_t index = list.first_shown(inside.height) + (row - inside.top());
        if (index < state.bookmarks.size()) target.bookmark = index;
        return target;
    }
    const FrameLayout layout = frame_layout(screen);
    const double lo = state.center_freq_hz - state.sample_rate_hz / 2.0;
    const double span = state.sample_rate_hz;
    if (layout.waterfall.contains(column, row)) {
        target.over_band = true;
        target.freq_hz = whole_khz(lo + span * ((column - layout.waterfall.left()) + 0.5) / layout.waterfall.width);
        return target;
    }
    if (!layout.chart.contains(column, row)) return target;
    target.over_band = true;
    const tui::Chart chart = spectrum_chart_axes(state, context.waterfall.low_db, context.waterfall.high_db);
    const tui::Rect plot = chart_plot_area(chart, layout.chart);
    if (!plot.contains(column, row)) return target;
    // The chart puts a frequency on dot round((f - lo) * (dots - 1) / span); a
    // cell holds two dots across, so its middle lies half a dot past its first.
    const double dots = 2.0 * plot.width;
    const double first_dot = 2.0 * (column - plot.left());
    target.freq_hz = whole_khz(lo + span * (first_dot + 0.5) / (dots - 1.0));
    return target;
}

FrameLayout frame_layout(tui::Rect screen) {
    using tui::Constraint;
    const std::vector<tui::Rect> areas = tui::split_vertical(
        screen, {Constraint::length(1), Constraint::percentage(40), Constraint::min(5), Constraint::length(1)});
    return {areas[0], areas[1], areas[2], areas[3]};
}

void draw_frame(const AppState& state, const UiContext& context, float pilot_level,
                std::optional<std::string_view> message, tui::Rect screen, tui::Buffer& buffer) {
    const FrameLayout layout = frame_layout(screen);
    draw_header(state, pilot_level, layout.header, buffer);
    draw_spectrum_chart(state, context.spectrum, context.peak, context.waterfall.low_db, context.waterfall.high_db,
                        layout.chart, buffer);
    draw_waterfall(context.waterfall, layout.waterfall, buffer);
    draw_bottom_line(state, message, layout.bottom, buffer);
    if (state.show_bookmarks) draw_bookmarks(state, screen, buffer);
    if (state.show_key_overview) draw_key_overview(screen, buffer);
}

// ---- Message log ------------------------------------------------------------

void MessageLog::post(std::string text) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    latest_ = Entry{std::move(text), now};
    // Lines waiting for their turn, or interrupted in it, start again after this one.
    std::erase_if(turns_, [&](const Entry& entry) { return entry.posted + kMessageShownFor <= now; });
    Clock::time_point turn = now + kMessageShownFor;
    for (Entry& entry : turns_) {
        entry.posted = turn;
        turn += kMessageShownFor;
    }
}

void MessageLog::post_in_turn(std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    latest_.reset();
    turns_.clear();
    Clock::time_point turn = Clock::now();
    for (std::string& line : lines) {
        turns_.push_back(Entry{std::move(line), turn});
        turn += kMessageShownFor;
    }
}

std::optional<MessageLog::Entry> MessageLog::latest() const {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (auto entry = turns_.rbegin(); entry != turns_.rend(); ++entry) {
        if (entry->posted <= now) return *entry;
    }
    return latest_;
}

// ---- The loop ---------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPassSleep = std::chrono::milliseconds(5);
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

std::optional<std::string> current_message(const SharedMessageLog& messages, Clock::time_point now) {
    if (!messages) return std::nullopt;
    std::optional<MessageLog::Entry> entry = messages->latest();
    if (!entry || now - entry->posted > kMessageShownFor) return std::nullopt;
    return std::move(entry->text);
}

bool take_spectra(const AppState& state, UiContext& context, Receiver<SpectrumFrame>& spectra) {
    bool arrived = false;
    SpectrumFrame frame;
    while (spectra.try_recv(frame) == RecvStatus::Received) {
        take_spectrum(state, context, std::move(frame));
        frame = SpectrumFrame{};
        arrived = true;
    }
    return arrived;
}

bool take_commands(AppState& state, UiContext& context, Receiver<Command>& commands) {
    bool applied = false;
    Command command;
    while (commands.try_recv(command) == RecvStatus::Received) {
        apply_command(state, context, std::move(command));
        applied = true;
    }
    return applied;
}

// Whether an update came: the header may show another PS.
bool take_rds_updates(AppState& state, UiContext& context, Receiver<RdsUpdate>& updates) {
    bool taken = false;
    RdsUpdate update;
    while (updates.try_recv(update) == RecvStatus::Received) {
        apply_rds_update(state, context, update);
        taken = true;
    }
    return taken;
}

// Whether a report came: a refusal may have changed what the header shows.
bool take_radio_events(AppState& state, UiContext& context, Receiver<RadioEvent>& events) {
    bool taken = false;
    RadioEvent event;
    while (events.try_recv(event) == RecvStatus::Received) {
        apply_radio_event(state, context, event);
        taken = true;
    }
    return taken;
}

// The rig control server's side of the loop: its changes become key commands,
// what it answers from is published after them, and then the verdicts settled
// so far. The channel strength is measured a few times a second, which is as
// often as an S-meter is read.
struct RigLink {
    static constexpr auto kStrengthInterval = std::chrono::milliseconds(100);
    float strength_db = kRigS0Db;
    Clock::time_point measured{};
};

// True when a change was applied.
bool serve_rig_control(AppState& state, UiContext& context, UiInputs& inputs, RigLink& link) {
    bool applied = false;
    RigChange change;
    while (inputs.rig_changes.try_recv(change) == RecvStatus::Received) {
        apply_rig_change(state, context, change, link.strength_db);
        applied = true;
    }
    const Clock::time_point now = Clock::now();
    if (now - link.measured >= RigLink::kStrengthInterval) {
        link.strength_db = channel_strength_db(context.spectrum, state.sample_rate_hz, state.demod_offset_hz,
                                               state.bandwidth_hz, state.demod_mode);
        link.measured = now;
    }
    inputs.rig_view->publish(rig_view_of(state, link.strength_db));
    for (const RigResult& result : context.rig_acks.take_settled()) (void)inputs.rig_results.try_send(result);
    return applied;
}

}  // namespace

Result<void, std::string> run(UiInputs inputs) {
    tui::Terminal terminal(inputs.out_fd, inputs.in_fd);
    terminal.set_color_mode(tui::color_mode_from_environment());
    if (tui::TermResult r = terminal.enable_raw_mode(); !r.ok()) return fail_restored(terminal, r.error());
    if (tui::TermResult r = terminal.enter_alternate_screen(); !r.ok()) return fail_restored(terminal, r.error());
    if (auto size = terminal.size(); !size.ok()) return fail_restored(terminal, size.error());
    if (inputs.config.mouse) {
        if (tui::TermResult r = terminal.enable_mouse(); !r.ok()) return fail_restored(terminal, r.error());
    }

    AppState state = make_app_state(inputs.config, std::move(inputs.device_label));
    UiContext context = make_ui_context(std::move(inputs.radio), std::move(inputs.demod), std::move(inputs.config),
                                        std::move(inputs.shared_alpha), inputs.gain_range, inputs.fft_size,
                                        std::move(inputs.save));
    context.messages = inputs.messages;
    context.recording = std::move(inputs.recording);
    Clock::time_point last_draw = Clock::now();
    JobControlSeen job_control_seen;  // a suspend asked for during the start is carried out now
    RigLink rig;

    for (;;) {
        start_pass(context.pace, Clock::now());
        const bool frame_arrived = take_spectra(state, context, inputs.spectra);
        if (frame_arrived) update_range(context.waterfall, context.spectrum);
        const bool commands_taken = take_commands(state, context, inputs.commands);
        const bool radio_reported = take_radio_events(state, context, inputs.radio_events);
        const bool rig_changed = inputs.rig_view && serve_rig_control(state, context, inputs, rig);
        const bool rds_updated = take_rds_updates(state, context, inputs.rds);
        const bool command_applied = commands_taken || radio_reported || rig_changed || rds_updated;
        if (!state.running) break;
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
            const std::optional<std::string> message = current_message(inputs.messages, now);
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
        std::this_thread::sleep_for(kPassSleep);
    }

    save_config(context.config, state, context.save);
    // A thread stuck elsewhere must not hold the terminal: after the limit it is given back anyway.
    if (inputs.input_stop) (void)inputs.input_stop->stop_and_wait(kInputStopLimit);
    if (tui::TermResult r = restore_terminal(terminal); !r.ok()) return fail(r.error());
    return Ok{};
}

}  // namespace tidelark
