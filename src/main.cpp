#include "main.hpp"

#include <cstdio>
#include <iostream>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "audio.hpp"
#include "cli.hpp"
#include "config.hpp"
#include "demod/demod_thread.hpp"
#include "spectrum.hpp"
#include "fatal.hpp"
#include "recording/recording.hpp"
#include "rigctl.hpp"
#include "sdr/reconnect.hpp"
#include "stderr_capture.hpp"
#include "safe_text.hpp"
#include "tui/input.hpp"
#include "udp_audio.hpp"
#include "ui/input_thread.hpp"
#include "ui/job_control.hpp"
#include "ui/loop.hpp"
#include "ui/message_log.hpp"
#include "ui/radio_settings.hpp"
#include "ui/rig_link.hpp"
#include "ui/state.hpp"

namespace tidelark {
namespace {

int fail_with(const std::string& message) {
    std::fprintf(stderr, "Error: %s\n", neutralize_controls(message).c_str());
    return 1;
}

// Prints a warning of the start-up and keeps it for the bottom line: written
// before the screen is taken over, it would otherwise be seen only after quit.
void start_up_warning(std::vector<std::string>& kept, std::string line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    kept.push_back(std::move(line));
}

// Named for `top -H` and `ps -L`: which of the program's threads uses the processor.
std::thread named(std::thread thread, const char* name) {
    pthread_setname_np(thread.native_handle(), name);
    return thread;
}

struct Radio {
    RadioDevice device;
    std::string label;
    GainRange gains;
    std::vector<double> rate_steps;
    std::vector<DeviceArg> stream_args;
    RadioSettings settings;  // as configured
    std::string antenna_shown;  // for the header, when there is a choice
    std::vector<DeviceSetting> own_settings;  // the radio's, for the overlay
    double iq_full_scale = 0.0;  // of the IQ recording's format, when the radio delivers it natively
    std::vector<std::string> antennas;
    std::vector<GainStage> gain_stages;  // after the configuration's stages were set
};

// A manual gain beyond what the radio offers is taken as the nearest end of its
// range, so the radio, the header and the saved file all hold the same value.
void clamp_gain(std::optional<double>& gain, GainRange range) {
    if (!gain) return;
    if (range.min_db > range.max_db) std::swap(range.min_db, range.max_db);
    if (*gain < range.min_db) *gain = range.min_db;
    if (*gain > range.max_db) *gain = range.max_db;
}

// The radio's own settings the configuration names, written before anything
// else: a name the radio does not list, or a value it refuses, is a warning.
std::vector<std::pair<std::string, std::string>> write_device_settings(const RadioDevice& device, const Config& config,
                                                                        std::vector<std::string>& warnings) {
    std::vector<std::pair<std::string, std::string>> written;
    if (config.device_settings.empty()) return written;
    const std::vector<std::string> names = setting_names(device);
    for (const auto& [key, value] : config.device_settings) {
        const std::string shown = "'" + neutralize_controls(key) + "'";
        if (!names.empty() && std::find(names.begin(), names.end(), key) == names.end()) {
            start_up_warning(warnings, "Warning: the radio has no setting " + shown + "; left out");
        } else if (auto set = write_setting(device, key, value); !set.ok()) {
            start_up_warning(warnings, "Warning: setting " + shown + " refused by the radio: " +
                                           neutralize_controls(set.error().message));
        } else {
            written.emplace_back(key, value);
        }
    }
    return written;
}

// The gain stages, antenna and RF bandwidth the configuration names: one the
// radio refuses is a warning, and the radio keeps its own.
void choose_antenna_and_bandwidth(Radio& radio, const Config& config, std::vector<std::string>& warnings) {
    for (const auto& [name, db] : config.gains) {
        if (auto set = set_gain_element(radio.device, name, db); set.ok()) {
            radio.settings.gain_elements.emplace_back(name, db);
        } else {
            start_up_warning(warnings, "Warning: gain stage '" + neutralize_controls(name) +
                                           "' refused by the radio: " + neutralize_controls(set.error().message));
        }
    }
    if (!config.antenna.empty()) {
        if (auto set = set_antenna(radio.device, config.antenna); set.ok()) {
            radio.settings.antenna = config.antenna;
        } else {
            start_up_warning(warnings, "Warning: antenna '" + neutralize_controls(config.antenna) +
                                           "' refused by the radio: " + neutralize_controls(set.error().message));
        }
    }
    if (config.rf_bandwidth_hz > 0.0) {
        if (auto set = set_rf_bandwidth(radio.device, config.rf_bandwidth_hz); set.ok()) {
            radio.settings.rf_bandwidth_hz = config.rf_bandwidth_hz;
        } else {
            start_up_warning(warnings, "Warning: RF bandwidth refused by the radio: " +
                                           neutralize_controls(set.error().message));
        }
    }
    radio.antennas = antennas(radio.device);
    if (radio.antennas.size() > 1) radio.antenna_shown = current_antenna(radio.device);
    radio.gain_stages = gain_stages(radio.device);
}

// The full scale the IQ recording's integers take: the radio's own when it
// delivers that very format.
double iq_full_scale(const RadioDevice& device, IqFormat format) {
    switch (format) {
        case IqFormat::Ci16: return native_full_scale(device, "CS16");
        case IqFormat::Ci8: return native_full_scale(device, "CS8");
        default: return 0.0;
    }
}

// Opens, labels and configures the radio named by the configuration; the
// gain is clamped to the radio's range on the way.
Result<Radio, std::string> start_radio(Config& config, std::vector<std::string>& warnings) {
    auto device = open_device(config.device);
    if (!device.ok()) {
        return fail("Failed to open SDR device '" + config.device + "': " + display(device.error()));
    }
    std::vector<std::pair<std::string, std::string>> settings_written = write_device_settings(*device, config, warnings);
    Radio radio{*device, device_label(*device), gain_range(*device), rate_steps(*device), stream_args_of(config.device),
                {}, {}, {}, 0.0, {}, {}};
    clamp_gain(config.gain, radio.gains);
    double tuning = hardware_frequency(config.freq, config.ppm, config.converter_hz);
    if (auto configured = configure_device(radio.device, tuning, config.sample_rate, config.gain); !configured.ok()) {
        return fail("Failed to configure device: " + display(configured.error()));
    }
    radio.settings = known_settings(tuning, config.sample_rate, config.gain);
    radio.settings.device_settings = std::move(settings_written);
    choose_antenna_and_bandwidth(radio, config, warnings);
    radio.own_settings = device_settings(radio.device);
    radio.iq_full_scale = iq_full_scale(radio.device, config.iq_format);
    return radio;
}

// Eight blocks of the default 1024 samples last 3.4 ms at 2.4 Msps: any
// scheduling delay longer than that cost whole blocks, each heard as a click.
// The demodulation queue holds at least 100 ms at 3.2 Msps instead, and three
// reads at the highest rate a radio steps to: a read's blocks come at once.
std::size_t demod_queue_blocks(std::size_t demod_size) {
    constexpr std::size_t kSamples = 320000;  // 100 ms at 3.2 Msps
    const std::size_t samples = std::max(kSamples, 3 * stream_read_size(kHighestRateStep, demod_size));
    return std::max<std::size_t>(8, (samples + demod_size - 1) / std::max<std::size_t>(1, demod_size));
}

// A read's blocks go to the spectrum thread together: room for all of one
// read at the highest rate a radio steps to, so it still sees every block it
// keeps up with.
std::size_t spectrum_queue_blocks(std::size_t fft_size) {
    const std::size_t read = stream_read_size(kHighestRateStep, demod_block_size(fft_size));
    return std::max<std::size_t>(4, (read + fft_size - 1) / std::max<std::size_t>(1, fft_size) + 4);
}

// The channels and cells that tie the threads together.
struct Wiring {
    explicit Wiring(std::size_t fft_size)
        : iq_spectrum(make_channel<IqBlock>(spectrum_queue_blocks(fft_size))),
          iq_demod(make_channel<IqBlock>(demod_queue_blocks(demod_block_size(fft_size)))) {}
    Channel<IqBlock> iq_spectrum;
    Channel<IqBlock> iq_demod;
    Channel<SpectrumFrame> spectrum_frames = make_channel<SpectrumFrame>(4);
    Channel<Command> ui_commands = make_channel<Command>(0);
    Channel<Command> sdr_commands = make_channel<Command>(0);
    Channel<Command> demod_commands = make_channel<Command>(0);
    Channel<RadioEvent> radio_events = make_channel<RadioEvent>(0);
    Channel<TuningMark> tuning_marks = make_channel<TuningMark>(0);
    Channel<RdsUpdate> rds_updates = make_channel<RdsUpdate>(0);
    SharedFloat shared_alpha;
    SharedFloat shared_rate;  // the sample rate the UI loop has, for the spectrum thread's steps
    SharedFloat pilot_level = make_shared_float(0.0f);
    SharedRecordingStatus recording = std::make_shared<RecordingStatus>();
    SharedJobControl job_control = std::make_shared<JobControlCell>();
};

// The IQ rate handed to the demodulation thread: fraction dropped, limited to
// what 32 bits hold, not-a-number giving 0.
std::uint32_t saturated_rate(double rate) {
    if (!(rate > 0.0)) return 0;
    if (rate >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(rate);
}

struct Sound {
    std::unique_ptr<AudioStream> stream;  // absent when no sound card could be opened
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    SharedAudioQueue buffer;
};

Sound open_sound(std::vector<std::string>& warnings) {
    auto opened = open_output_stream();
    if (!opened.ok()) {
        start_up_warning(warnings, "Warning: audio unavailable (" + neutralize_controls(opened.error().message) +
                                       "), demodulation output disabled");
        return Sound{nullptr, 48000, 2, std::make_shared<AudioQueue>()};
    }
    AudioOutput& output = *opened;
    return Sound{std::move(output.stream), output.sample_rate, output.channels, std::move(output.buffer)};
}

// The demodulated audio for a decoder elsewhere, when the configuration asks.
// The name lookup happens here, before the demodulation thread exists.
std::optional<UdpAudioSender> open_udp_audio(const Config& config, std::vector<std::string>& warnings) {
    if (config.udp_audio.empty()) return std::nullopt;
    auto target = parse_udp_target(config.udp_audio);
    std::string problem = target.ok() ? std::string() : target.error();
    if (target.ok()) {
        auto sender = UdpAudioSender::open(*target, config.udp_audio_mono);
        if (sender.ok()) return std::move(sender).value();
        problem = sender.error();
    }
    start_up_warning(warnings, "Warning: UDP audio to " + neutralize_controls(config.udp_audio) + " unavailable (" +
                                   neutralize_controls(problem) + ")");
    return std::nullopt;
}

// The rig control server and the UI loop's ends of its channel and cell;
// all empty when the configuration has no rigctl_port or the port cannot be had.
struct RigControl {
    std::unique_ptr<RigServer> server;
    Receiver<RigChange> changes;
    SharedRigView view;
    Sender<RigResult> results;
};

RigControl start_rig_control(const Config& config, GainRange gains, std::vector<std::string>& warnings) {
    if (config.rigctl_port == 0) return {};
    auto channel = make_channel<RigChange>(0);
    auto results = make_channel<RigResult>(0);
    auto view = std::make_shared<RigViewCell>();
    AppState initial = make_app_state(config, {});
    view->publish(rig_view_of(initial, kRigS0Db, gains));
    auto server = RigServer::start(RigServer::Settings{.bind = config.rigctl_bind, .port = config.rigctl_port},
                                   std::move(channel.sender), std::move(results.receiver), view);
    if (!server.ok()) {
        start_up_warning(warnings, "Warning: rig control unavailable (" + neutralize_controls(server.error()) + ")");
        return {};
    }
    return RigControl{std::move(server).value(), std::move(channel.receiver), std::move(view),
                      std::move(results.sender)};
}

// Hang-up, termination and interrupt are the quit key: the UI loop shuts down
// in order, saving the configuration and finishing recordings. The signals are
// blocked in every thread and taken by one that turns them into Quit.
// Suspend (SIGTSTP), continue (SIGCONT) and window-size changes (SIGWINCH)
// are taken the same way and handed to the UI loop, which owns the terminal.
sigset_t quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    sigaddset(&set, SIGWINCH);
    return set;
}

void block_quit_signals() {
    sigset_t set = quit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write fails with EFBIG instead of killing the
    // process: a recording stops with its message, a configuration save keeps
    // the old file.
    std::signal(SIGXFSZ, SIG_IGN);
}

// The quit signal that arrived last, 0 for none.
std::atomic<int> g_quit_signal{0};

void start_signal_thread(Sender<Command> quit, SharedJobControl job_control) {
    named(std::thread([quit = std::move(quit), job_control = std::move(job_control)]() mutable {
        const sigset_t set = quit_signals();
        while (true) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            if (signal == SIGTSTP) {
                job_control->count_suspend_request();
                continue;
            }
            if (signal == SIGCONT) {
                job_control->count_continue();
                continue;
            }
            if (signal == SIGWINCH) {
                job_control->count_window_change();
                continue;
            }
            g_quit_signal.store(signal);
            if (quit.try_send(cmd::Quit{}) == SendStatus::Closed) return;
        }
    }), "tl-signals").detach();
}

// The kernel marks a terminal whose session went away with POLLHUP; its
// SIGHUP may reach the process only after the first write to it failed.
bool terminal_hung_up() {
    pollfd terminal{STDIN_FILENO, POLLIN, 0};
    return poll(&terminal, 1, 0) == 1 && (terminal.revents & POLLHUP) != 0;
}

// Lets the main thread wait, for a bounded time, for a detached thread's end.
class Finished {
public:
    void mark() {
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    void wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

// Starts the workers, runs the UI loop on this thread and shuts down.
int run_program(Config config, SaveConfigFn save, std::vector<std::string> warnings, Radio radio, Wiring wiring) {
    Sound sound = open_sound(warnings);
    std::optional<UdpAudioSender> udp_audio = open_udp_audio(config, warnings);
    std::size_t fft_size = config.fft_size;

    std::thread demod_thread = named(std::thread(run_demod_thread,
                             DemodThreadParams{std::move(wiring.iq_demod.receiver),
                                               std::move(wiring.demod_commands.receiver), sound.buffer,
                                               saturated_rate(config.sample_rate), config.squelch_db,
                                               config.volume_db, sound.rate, sound.channels, config.audio_buf_ms,
                                               config.demod_mode, wiring.pilot_level, ".", sound.stream != nullptr,
                                               std::move(wiring.tuning_marks.receiver), wiring.recording,
                                               std::move(udp_audio),
                                               std::move(wiring.rds_updates.sender), config.deemphasis_us,
                                               config.channel, config.wav_split == WavSplit::Transmission,
                                               config.record_hang_ms, config.activity_log, config.freq,
                                               config.iq_format, radio.iq_full_scale}),
                                     "tl-demod");
    auto stream_finished = std::make_shared<Finished>();
    named(std::thread([params = StreamParams{std::move(radio.device), fft_size, std::move(wiring.iq_spectrum.sender),
                                       std::move(wiring.iq_demod.sender), std::move(wiring.sdr_commands.receiver),
                                       std::move(radio.stream_args), radio.settings, config.ppm,
                                       std::move(wiring.radio_events.sender),
                                       std::move(wiring.tuning_marks.sender), config.converter_hz,
                                       config.iq_correction, config.device,
                                       static_cast<double>(config.radio_lost_s)},
                 stream_finished]() mutable {
        run_stream_thread(std::move(params));
        stream_finished->mark();
    }), "tl-radio").detach();
    named(std::thread(run_spectrum_thread, std::move(wiring.iq_spectrum.receiver),
                      std::move(wiring.spectrum_frames.sender), wiring.shared_alpha, wiring.shared_rate, fft_size),
          "tl-spectrum")
        .detach();
    auto keys = tui::KeyInput::open(STDIN_FILENO);
    if (!keys.ok()) {
        demod_thread.detach();
        return fail_with("cannot read the keyboard: " + keys.error());
    }
    start_signal_thread(wiring.ui_commands.sender, wiring.job_control);
    auto input_stop = std::make_shared<InputStop>();
    std::vector<bool> setting_needs_entry;
    for (const DeviceSetting& setting : radio.own_settings) setting_needs_entry.push_back(needs_entry(setting));
    named(std::thread([sender = std::move(wiring.ui_commands.sender), input = std::move(*keys),
                       bookmarks = config.bookmarks.size(), input_stop,
                       kinds = std::move(setting_needs_entry)]() mutable {
              run_input_thread(std::move(sender), input, bookmarks, std::move(input_stop), std::move(kinds));
          }),
          "tl-keys")
        .detach();

    // Kept so the workers are told to stop on every way out of the UI loop.
    Sender<Command> radio_quit = wiring.sdr_commands.sender;
    Sender<Command> demod_quit = wiring.demod_commands.sender;
    RigControl rig = start_rig_control(config, radio.gains, warnings);
    auto messages = std::make_shared<MessageLog>();
    messages->post_in_turn(std::move(warnings));
    StderrCapture capture([messages](const std::string& line) { messages->post(line); });
    auto result = run(UiInputs{.spectra = std::move(wiring.spectrum_frames.receiver),
                               .commands = std::move(wiring.ui_commands.receiver),
                               .radio = std::move(wiring.sdr_commands.sender),
                               .radio_events = std::move(wiring.radio_events.receiver),
                               .demod = std::move(wiring.demod_commands.sender),
                               .config = std::move(config),
                               .device_label = radio.label,
                               .shared_alpha = wiring.shared_alpha,
                               .shared_rate = wiring.shared_rate,
                               .pilot_level = wiring.pilot_level,
                               .fft_size = fft_size,
                               .gain_range = radio.gains,
                               .rate_steps = std::move(radio.rate_steps),
                               .antenna = radio.antenna_shown,
                               .antennas = std::move(radio.antennas),
                               .gain_stages = std::move(radio.gain_stages),
                               .radio_settings = std::move(radio.own_settings),
                               .messages = messages,
                               .save = std::move(save),
                               .recording = wiring.recording,
                               .job_control = wiring.job_control,
                               .rig_changes = std::move(rig.changes),
                               .rig_view = rig.view,
                               .rig_results = std::move(rig.results),
                               .rds = std::move(wiring.rds_updates.receiver),
                               .input_stop = input_stop});
    capture.finish();
    // Open recordings are finished before the process ends, also when the
    // terminal failed: the demodulation thread is always told to quit and
    // waited for. The radio is given a moment to close its stream, so the
    // process does not exit under a driver that is still shutting down.
    demod_quit.try_send(cmd::Quit{});
    radio_quit.try_send(cmd::Quit{});
    demod_thread.join();
    stream_finished->wait_for(std::chrono::seconds(2));
    if (!result.ok()) {
        // A hang-up takes the terminal with it; the failed writes to it are
        // the hang-up's doing, not an error to report.
        if (g_quit_signal.load() == SIGHUP || terminal_hung_up()) return 128 + SIGHUP;
        return fail_with(result.error());
    }
    return 0;
}

}  // namespace

int run_main(int argc, char** argv) {
    auto parsed = parse_cli(argc, argv, std::cout, std::cerr);
    if (!parsed.cli) return parsed.exit_status;
    const Cli& cli = *parsed.cli;
    install_radio_log_handler();
    if (cli.list_devices) {
        std::fputs(format_device_listing(list_devices()).c_str(), stdout);
        return 0;
    }
    const std::filesystem::path config_file = config_path();
    LoadedConfig loaded = read_config_file(config_file);
    std::vector<std::string> warnings;
    for (std::string& warning : loaded.warnings) start_up_warning(warnings, std::move(warning));
    Config config = std::move(loaded.config);
    // A file that could not be used is kept aside before the first save.
    SaveConfigFn save = [config_file, state = loaded.state](const Config& record) mutable {
        save_keeping(config_file, state, record);
    };
    apply_overrides(cli, config);
    install_fatal_error_hook();
    block_quit_signals();  // before any thread exists, the radio library's included
    Wiring wiring(config.fft_size);
    wiring.shared_alpha = make_shared_float(config.avg_alpha);
    wiring.shared_rate = make_shared_float(static_cast<float>(config.sample_rate));

    auto radio = start_radio(config, warnings);
    if (!radio.ok()) return fail_with(radio.error());
    return run_program(std::move(config), std::move(save), std::move(warnings), std::move(*radio), std::move(wiring));
}

}  // namespace tidelark
