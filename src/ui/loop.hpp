#pragma once
// The UI loop: owns the terminal and the application state, takes in what the
// other threads send, and draws.

#include <cstddef>
#include <functional>
#include <string>

#include <unistd.h>

#include "channels.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "recording/recording.hpp"
#include "base/result.hpp"
#include "rigctl.hpp"
#include "sdr/stream.hpp"
#include "ui/input_thread.hpp"
#include "ui/job_control.hpp"
#include "ui/message_log.hpp"

namespace tidelark {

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
    SharedFloat shared_rate;     // the sample rate, written here every pass, read by the spectrum thread; may be null
    SharedFloat pilot_level;     // written by the demodulation thread; may be null
    std::size_t fft_size = 1024;
    GainRange gain_range;
    std::vector<double> rate_steps;  // the radio's (rate_steps); empty: kRateSteps
    std::string antenna;             // shown in the header; empty: not shown (the radio has no choice)
    std::vector<std::string> antennas;  // the radio's, for the antenna key
    std::vector<GainStage> gain_stages;  // the radio's named stages, for the stage key
    std::vector<DeviceSetting> radio_settings;  // the radio's own, for the overlay
    SharedMessageLog messages;   // may be null
    std::function<void(const Config&)> save;  // empty: the configuration store's save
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
