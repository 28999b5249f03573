#pragma once
// What the UI loop holds: the application state the screen shows and the
// configuration saves, and the context the dispatch of a command touches
// beside it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "channels.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "recording/recording.hpp"
#include "sdr/stream.hpp"
#include "tui/geometry.hpp"
#include "ui/message_log.hpp"
#include "ui/pace.hpp"
#include "ui/rig_acks.hpp"
#include "ui/scan_control.hpp"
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
    ChannelControls channel;
    bool iq_correction = false;
    bool wav_per_transmission = false;   // wav_split = "transmission"
    std::uint32_t wav_files = 0;         // its files so far, for the header
    bool scanning = false;               // a scan runs: SCAN in the header
    std::optional<double> scan_held_hz;  // the channel holding it
    std::string antenna;  // the radio's, for the header when it has more than one; else empty
    std::vector<GainStage> gain_stages;  // the radio's named stages, with their values now
    std::size_t gain_stage = 0;          // what g and G move: 0 the overall gain, else gain_stages[n - 1]
    bool show_radio_settings = false;             // the overlay of the radio's own settings
    std::size_t radio_setting_selected = 0;
    std::optional<std::string> radio_setting_input;  // a value being typed for the selected one
    // While the radio is away, what the bottom line says of it when it has
    // nothing newer to show; empty while the radio streams.
    std::string radio_lost;
};

AppState make_app_state(const Config& config, std::string device_label);

// Writes a configuration; the UI loop calls it with the copy it keeps.
using SaveConfigFn = std::function<void(const Config&)>;

// Copies the user-changeable values (freq, sample_rate, gain, color_scheme,
// avg_alpha, bookmarks, demod_mode, squelch_db, volume_db, the channel's
// controls and iq_correction) into `config` and
// saves it; device, fft_size, audio_buf_ms and ppm stay as they came in.
void save_config(Config& config, const AppState& state, const SaveConfigFn& save);

// Setting commands sent to the radio whose reports have not come back yet.
// The UI takes the radio's value after a refusal only when none is
// outstanding, so a refusal never undoes a later command the radio accepted.
struct RadioPending {
    unsigned frequency = 0;
    unsigned sample_rate = 0;
    unsigned gain = 0;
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
    // What the rate keys step through, rising (rate_steps); never empty.
    std::vector<double> rate_steps{std::begin(kRateSteps), std::end(kRateSteps)};
    std::vector<DeviceSetting> radio_settings;  // the radio's own, in its order, with their values now
    std::vector<std::string> antennas;          // the radio's, in its order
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
    ScanSession scan;
};

// A GainRange whose min_db exceeds max_db is taken as the same range with its
// ends swapped (the midpoint is the same either way). `save` defaults to the
// configuration store's save when empty.
UiContext make_ui_context(Sender<Command> radio, Sender<Command> demod, Config config,
                          SharedFloat shared_alpha, GainRange gain_range, std::size_t fft_size,
                          SaveConfigFn save = {});

// The frequency sent to the radio for the shown centre: f × 1e6 / (1e6 + ppm).
double tuned_hardware_frequency(const UiContext& context, double center_hz);

// The spectrum's floor, in dB: what an empty trace and a cleared peak hold.
inline constexpr float kZeroPowerDb = -100.0f;

}  // namespace tidelark
