#pragma once
// The UI loop: application state, the dispatch of commands into state and
// absolute worker commands, and the screen (header, chart, waterfall, bottom
// line, bookmarks window).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "channels.hpp"
#include "config.hpp"
#include "ui/keys.hpp"
#include "ui/job_control.hpp"
#include "ui/pace.hpp"
#include "recording.hpp"
#include "result.hpp"
#include "rigctl.hpp"
#include "sdr.hpp"
#include "tui/buffer.hpp"
#include "tui/geometry.hpp"
#include "tui/text.hpp"
#include "commands.hpp"
#include "ui/waterfall.hpp"

namespace tidelark {

struct AppState {
    std::optional<double> gain_db;                 // dB; absent = automatic gain
    std::string device_label;
    std::vector<Bookmark> bookmarks;
    std::optional<std::string> freq_input;          // present while the entry is open
    std::optional<std::string> bookmark_name_input; // present while the entry is open
    double center_freq_hz = 100000000.0;            // as shown, no ppm correction
    double sample_rate_hz = 2400000.0;
    std::size_t bookmark_selected = 0;
    double demod_offset_hz = 0.0;
    float avg_alpha = 0.3f;
    float bandwidth_hz = 0.0f;
    float squelch_db = -60.0f;
    float volume_db = 0.0f;
    bool running = true;
    bool show_bookmarks = false;
    bool show_key_overview = false;
    bool peak_hold = false;
    bool iq_recording = false;
    bool wav_recording = false;
    ColorScheme color_scheme = ColorScheme::Classic;
    DemodMode demod_mode = DemodMode::Off;
    std::string rds_ps;  // the station's complete RDS PS (WBFM), as received; empty when none
};

// Channel bandwidth a mode starts with (Hz): Off 0, AM 10k, FM 30k, WBFM 180k,
// USB and LSB 3k.
float default_bandwidth(DemodMode mode);

AppState make_app_state(const Config& config, std::string device_label);

// Writes a configuration; the UI loop calls it with the copy it keeps.
using SaveConfigFn = std::function<void(const Config&)>;

// Copies the user-changeable values (freq, sample_rate, gain, color_scheme,
// avg_alpha, bookmarks, demod_mode, squelch_db, volume_db) into `config` and
// saves it; device, fft_size, audio_buf_ms and ppm stay as they came in.
void save_config(Config& config, const AppState& state, const SaveConfigFn& save);

class MessageLog;
using SharedMessageLog = std::shared_ptr<MessageLog>;

// Setting commands sent to the radio whose reports have not come back yet.
// The UI takes the radio's value after a refusal only when none is
// outstanding, so a refusal never undoes a later command the radio accepted.
struct RadioPending {
    unsigned frequency = 0;
    unsigned sample_rate = 0;
    unsigned gain = 0;
};

// Which rig control changes are still being carried out, and the verdicts
// ready to go back to the server. A change waits for the radio's reports on
// the setting commands it caused; it is rejected when the UI refused it or
// the radio refused the last command it caused.
class RigAcks {
public:
    // The change `seq` is being applied; the calls below up to end() are its.
    void begin(std::uint64_t seq);
    // It caused a setting command that has `queued_before` commands for the
    // same setting ahead of it, still waiting for their reports.
    void sent(RadioSetting setting, unsigned queued_before);
    // The UI refused what it asked for.
    void refused();
    // It has been applied: settled now unless it waits for the radio.
    void end();
    // A report answering the oldest `commands` commands pending for `setting`;
    // `refused` is the verdict on the newest of them (the others it replaced).
    void reported(RadioSetting setting, unsigned commands, bool refused);
    // The verdicts settled so far, in the order they were settled.
    std::vector<RigResult> take_settled();
    bool applying() const { return current_.has_value(); }

private:
    struct Change {
        std::uint64_t seq = 0;
        unsigned awaiting = 0;
        bool refused = false;
    };
    struct Waiter {
        RadioSetting setting = RadioSetting::Frequency;
        unsigned position = 0;  // among the commands pending for the setting
        std::uint64_t seq = 0;
    };
    void settle_if_done(std::uint64_t seq);

    std::optional<Change> current_;
    std::vector<Change> waiting_;
    std::vector<Waiter> waiters_;
    std::vector<RigResult> settled_;
};

// Everything the dispatch of a command touches beside AppState. Built once by
// make_ui_context; owned by the UI loop.
struct UiContext {
    Sender<Command> radio;   // streaming thread
    Sender<Command> demod;   // demodulation thread
    Config config;
    SharedFloat shared_alpha;
    GainRange gain_range;    // min_db <= max_db (make_ui_context orders them)
    double gain_midpoint = 30.0;
    SpectrumFrame spectrum;  // latest frame
    std::vector<float> peak; // peak-hold trace; its length never changes
    Waterfall waterfall;
    SaveConfigFn save;
    DisplayPace pace;            // paced from the start when config.fps is set
    SharedMessageLog messages;   // the bottom line's messages; may be null
    RadioPending radio_pending;
    RigAcks rig_acks;            // rig control changes waiting for their verdict
    SharedRecordingStatus recording;  // the recorders' real state; may be null
    std::uint32_t iq_commands_sent = 0;   // start/stop commands sent, to compare with
    std::uint32_t wav_commands_sent = 0;  // what the demodulation thread handled
    tui::Rect screen;  // the last frame's area: mouse commands name cells of it
    // The bookmark row under the last single click in the list, which the
    // second click of a double click on the same cell acts on.
    struct BookmarkClick {
        std::uint32_t column = 0;
        std::uint32_t row = 0;
        std::size_t index = 0;
    };
    std::optional<BookmarkClick> bookmark_click;
};

// A GainRange whose min_db exceeds max_db is taken as the same range with its
// ends swapped (the midpoint is the same either way). `save` defaults to the
// configuration store's save when empty.
UiContext make_ui_context(Sender<Command> radio, Sender<Command> demod, Config config,
                          SharedFloat shared_alpha, GainRange gain_range, std::size_t fft_size,
                          SaveConfigFn save = {});

// The frequency sent to the radio for the shown centre: f × 1e6 / (1e6 + ppm).
double tuned_hardware_frequency(const UiContext& context, double center_hz);

// Applies one command from the input thread to the state and sends the
// absolute commands it implies. Sends that fail are ignored. Commands meant
// for the workers (Set…, Start…, Stop…) are dropped.
//
// Defined behaviour beyond the plain clamps (whose ranges for averaging,
// squelch and volume are those of limits.hpp, as in the configuration file):
// - a clamp given not a number (in the state or in the step) gives the low end
//   of its range;
// - the bandwidth's upper bound is the sample rate, but never below 1000 Hz;
// - the offset's bound is half the sample rate, 0 for a negative rate;
// - a frequency below 0 Hz or not a finite number (a step below 0, a typed or
//   bookmarked one) is refused with a message on standard error and never
//   reaches the radio; the centre stays as it was;
// - ToggleDisplayPace switches the paced display on or off and says so in
//   the bottom line; the configuration's `fps` stays as it is.
// - MouseClick and MouseWheel act on what the last frame (context.screen)
//   showed at their cell, through the same steps and clamps as the keys:
//   see mouse_target; both clicks of a double click in the bookmark list act
//   on the row under the first. With config.mouse false they do nothing. OpenKeyOverview and CloseKeyOverview show and hide
//   the key overview.
// The demodulation thread learns of a new sample rate from the radio's stream
// (TuningMark), not from here.
void apply_command(AppState& state, UiContext& context, Command command);

// Takes in one report of the streaming thread. A refused setting is said on
// standard error (so it shows in the bottom line), and once no command for it
// is outstanding the state takes the value the radio actually has, so the
// header shows it. Overflows are said as "Radio overflow: samples lost (N times)".
void apply_radio_event(AppState& state, UiContext& context, const RadioEvent& event);

// Lets [REC] and [WAV] follow the recorders: once the demodulation thread has
// handled every start and stop command sent, its report is what the header
// shows (a start that failed, a recording a full disk ended). While a command
// is on its way the indicator shows what was asked for.
void follow_recorders(AppState& state, const UiContext& context);

// Takes in what the demodulation thread says of the station's RDS: the PS
// for the header, and a new radiotext for the bottom line's message slot
// ("Radiotext: ...", through `context.messages` when there is one).
void apply_rds_update(AppState& state, UiContext& context, const RdsUpdate& update);

// One spectrum frame taken in: peak hold, waterfall row (paced: merged into
// the row being gathered), latest spectrum.
void take_spectrum(const AppState& state, UiContext& context, SpectrumFrame frame);

// What the rig control server answers from: the tuned frequency, mode,
// bandwidth and squelch of `state` and the given strength.
RigView rig_view_of(const AppState& state, float strength_db);

// Applies one rig control change as the keys would (rig_commands) and opens
// its verdict in context.rig_acks.
void apply_rig_change(AppState& state, UiContext& context, const RigChange& change, float strength_db);

// The header line's text for a pilot level read before the frame. In WBFM
// with a complete RDS PS it ends in "  \u2502  RDS " and the PS, sanitised.
std::string header_text(const AppState& state, float pilot_level);

// ---- Drawing ----------------------------------------------------------------

// The bottom line's pieces: the bookmark-name entry, else the frequency entry,
// else `message` (a line from the MessageLog, sanitised) when given, else the
// key help. An entry whose text and cursor would run past `width` columns shows
// the end of its text, where the typing happens, after an ellipsis.
tui::Line bottom_line(const AppState& state, std::optional<std::string_view> message = std::nullopt,
                      std::uint32_t width = UINT32_MAX);

void draw_header(const AppState& state, float pilot_level, tui::Rect area, tui::Buffer& buffer);
void draw_bottom_line(const AppState& state, std::optional<std::string_view> message, tui::Rect area,
                      tui::Buffer& buffer);
// The centred window over `screen`; call only when show_bookmarks is set.
void draw_bookmarks(const AppState& state, tui::Rect screen, tui::Buffer& buffer);
// Spectrum (and peak) trace, channel edges and tuned marker over the
// waterfall's dB range.
void draw_spectrum_chart(const AppState& state, std::span<const float> spectrum, std::span<const float> peak,
                         float low_db, float high_db, tui::Rect area, tui::Buffer& buffer);

// What a mouse cell of `screen` is over, as drawn for `state` with the
// waterfall's dB range (the chart's labels decide where its plot starts).
// - While an entry or the key overview is open: nothing.
// - While the bookmark list is open: the bookmark whose row holds the cell
//   (the list scrolled as drawn), nothing elsewhere.
// - Otherwise the frequency the cell stands for in the chart's plot or the
//   waterfall, rounded to whole kHz: a cell's middle, with the chart's dot grid
//   (the band's edges on the first and last dot) and the waterfall's columns
//   (each the mean of an equal share of the bins). `over_band` is also set
//   over the chart's axes and labels, where the wheel still steps.
struct MouseTarget {
    std::optional<double> freq_hz;
    std::optional<std::size_t> bookmark;
    bool over_band = false;
};
MouseTarget mouse_target(const AppState& state, const UiContext& context, tui::Rect screen, std::uint32_t column,
                         std::uint32_t row);

// The centred window of the bookmark list over `screen`.
tui::Rect bookmarks_window(tui::Rect screen);

// The four areas of the screen, top to bottom: header, chart, waterfall, bottom line.
struct FrameLayout {
    tui::Rect header;
    tui::Rect chart;
    tui::Rect waterfall;
    tui::Rect bottom;
};
FrameLayout frame_layout(tui::Rect screen);

// One whole frame into `buffer` over `screen`.
void draw_frame(const AppState& state, const UiContext& context, float pilot_level,
                std::optional<std::string_view> message, tui::Rect screen, tui::Buffer& buffer);

// Lines posted by other threads (the lead routes standard error here while the
// interface owns the terminal) and by the UI loop itself. The UI shows the
// latest one in place of the key help for a few seconds.
class MessageLog {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string text;
        Clock::time_point posted;
    };

    // Any thread. The line shows from now and replaces the one posted before;
    // lines of post_in_turn not yet shown for their whole time follow it.
    void post(std::string text);
    // Lines shown one after another from now, each for kMessageShownFor (the
    // start-up warnings, which would otherwise hide each other or be hidden by
    // a driver's chatter).
    void post_in_turn(std::vector<std::string> lines);
    // The line whose turn it is (Entry::posted is when it began to show).
    std::optional<Entry> latest() const;

private:
    mutable std::mutex mutex_;
    std::optional<Entry> latest_;
    std::vector<Entry> turns_;  // by the time they show, all after latest_
};

// How long a posted message replaces the key help.
inline constexpr std::chrono::seconds kMessageShownFor{5};

// ---- The loop ---------------------------------------------------------------

// Everything `run` takes over; all of it is owned by `run` from then on.
struct UiInputs {
    Receiver<SpectrumFrame> spectra;
    Receiver<Command> commands;  // from the input thread
    Sender<Command> radio;       // to the streaming thread
    Receiver<RadioEvent> radio_events;  // from the streaming thread; may be absent
    Sender<Command> demod;       // to the demodulation thread
    Config config;
    std::string device_label;
    SharedFloat shared_alpha;    // written here, read by the spectrum thread
    SharedFloat pilot_level;     // written by the demodulation thread; may be null
    std::size_t fft_size = 1024;
    GainRange gain_range;
    SharedMessageLog messages;   // may be null
    SaveConfigFn save;           // empty: the configuration store's save
    int out_fd = STDOUT_FILENO;
    int in_fd = STDIN_FILENO;
    SharedRecordingStatus recording;  // written by the demodulation thread; may be null
    SharedJobControl job_control;     // suspend and continue, from the signal thread; may be null
    Receiver<RigChange> rig_changes;  // from the rig control server, applied like key commands
    SharedRigView rig_view;           // published for it after every pass; null without a server
    Sender<RigResult> rig_results;    // the verdicts on its changes, sent after the view
    Receiver<RdsUpdate> rds;     // from the demodulation thread; may be absent
    SharedInputStop input_stop;  // the input thread's, stopped before the terminal is given back; may be null
};

// Takes over the terminal (raw mode, alternate screen) and runs the loop until
// Quit: then saves the configuration, stops the input thread's reading, gives
// the terminal back and returns.
// On a suspend request it gives the terminal back, stops the process, and on
// continuing takes the terminal again and redraws every cell; a continue it
// did not ask for (the process was stopped by SIGSTOP) is taken the same way.
// A terminal error ends it at once with that error's text, after the terminal
// has been given back as far as possible (raw mode off, alternate screen left,
// cursor shown).
Result<void, std::string> run(UiInputs inputs);

}  // namespace tidelark
