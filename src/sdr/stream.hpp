#pragma once
// The sample streaming thread's work: the only reader of the radio after
// start-up, cutting its samples into blocks for the spectrum and demodulation
// threads and carrying out the setting commands between reads.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "channels.hpp"
#include "base/result.hpp"
#include "commands.hpp"
#include "sdr/device.hpp"

namespace tidelark {

// How the streaming thread takes one read's result: samples; nothing this
// time (a time-out); samples lost on the way (an overflow: the host was
// briefly too slow, the stream goes on); a hiccup the radio reports without
// being gone (a time error, an underflow: taken like a loss, the stream goes
// on); or an error that ends the stream.
enum class ReadOutcome { Samples, Nothing, Lost, Hiccup, Fatal };
ReadOutcome classify_read(int result);

enum class RadioSetting { Frequency, SampleRate, Gain };

// A value the streaming thread does not know (the radio could not say).
inline constexpr double unknown_setting = std::numeric_limits<double>::quiet_NaN();

// The radio's settings as the streaming thread knows them. Frequencies here are
// hardware frequencies.
struct RadioSettings {
    double frequency_hz = unknown_setting;
    double sample_rate_hz = unknown_setting;
    std::optional<double> gain_db = unknown_setting;  // absent: automatic gain
    std::string antenna;          // empty: the radio's own choice
    double rf_bandwidth_hz = 0.0;  // 0: the radio's own
    // Named gain stages set after the overall gain, in dB.
    std::vector<std::pair<std::string, double>> gain_elements;
    // The radio's own settings, written first of all.
    std::vector<std::pair<std::string, std::string>> device_settings;
};

// Settings with the frequency, rate and gain known and the rest the radio's own.
inline RadioSettings known_settings(double frequency_hz, double sample_rate_hz, std::optional<double> gain_db) {
    RadioSettings settings;
    settings.frequency_hz = frequency_hz;
    settings.sample_rate_hz = sample_rate_hz;
    settings.gain_db = gain_db;
    return settings;
}

// The outcome of one setting command (SetFrequency, SetSampleRate, SetGain,
// AutoGain), one report per command, in the order the commands were taken.
// Frequencies are centre frequencies (the ppm correction undone).
struct SettingReport {
    RadioSetting setting = RadioSetting::Frequency;
    bool refused = false;
    // Hz, Hz or dB; for the gain, absent means automatic gain.
    std::optional<double> requested;
    // What the radio has after the command, in the same terms; a value that is
    // not a number when the radio could not say.
    std::optional<double> actual;
    std::string message;  // the radio's text when refused, control characters neutralised
    // How many setting commands this report answers: the one carried out and
    // the older ones for the same setting that it replaced before they reached
    // the radio (commands that arrive between two reads are coalesced).
    std::uint32_t commands = 1;
};

// Samples were lost `total` times since the stream started. Sent at most once
// every few seconds; a loss within that time is told once it has passed.
struct OverflowReport {
    std::uint64_t total = 0;
};

// The radio reported a read error that does not end the stream (ReadOutcome::
// Hiccup). Told once for each kind of error.
struct HiccupReport {
    RadioError error;  // its text with control characters neutralised
};

// The radio is gone: the stream ended with `error`, or delivered nothing for
// the time allowed. The streaming thread tries to open it again.
struct RadioLost {
    RadioError error;  // its text with control characters neutralised
};

// The radio opened again with the settings it had, and streams.
struct RadioBack {
    double seconds_away = 0.0;
};

// The outcome of a cmd::WriteRadioSetting: what the radio reads back after it
// (absent when it cannot say), and its text when it refused.
struct RadioSettingReport {
    std::string key;
    std::string requested;
    std::optional<std::string> actual;
    bool refused = false;
    std::string message;  // control characters neutralised
};

// The outcome of a cmd::SetGainStage. After a change of the overall gain one
// comes for each stage with nothing requested: the radio spreads an overall
// gain over its stages its own way.
struct GainStageReport {
    std::string name;
    std::optional<double> requested;
    std::optional<double> actual;  // what the radio reads back; absent when it cannot say
    bool refused = false;
    std::string message;  // control characters neutralised
};

// The outcome of a cmd::SetAntenna.
struct AntennaReport {
    std::string requested;
    std::optional<std::string> actual;  // the antenna in use after it; absent when the radio cannot say
    bool refused = false;
    std::string message;  // control characters neutralised
};

// From the streaming thread to the UI loop.
using RadioEvent = std::variant<SettingReport, OverflowReport, HiccupReport, RadioLost, RadioBack, RadioSettingReport,
                                GainStageReport, AntennaReport>;

// Collects the samples the radio delivers and cuts them into blocks of exactly
// block_size samples, with no gap, repeat or loss. Holds fewer than block_size
// samples between calls to next_block; cutting costs a copy of the block only.
class BlockAccumulator {
public:
    // `read_size`: the most samples one append adds, for the room kept.
    explicit BlockAccumulator(std::size_t block_size, std::size_t read_size = 0);
    // Keeps room for appends of up to `read_size` samples from now on.
    void expect_reads(std::size_t read_size);
    void append(std::span<const IqSample> samples);
    // Moves the oldest whole block into `block`; false when none is complete.
    bool next_block(IqBlock& block);
    // Passes over the oldest whole block without copying it (nobody takes it);
    // false when none is complete.
    bool skip_block();
    void clear();
    std::size_t pending() const { return pending_.size() - head_; }

private:
    std::size_t block_size_;
    std::vector<IqSample> pending_;
    std::size_t head_ = 0;  // the samples before it were cut already
};

// The size of the blocks the demodulation thread gets: the FFT size, kept
// within 1024 to 16384 samples. The spectrum thread gets blocks of exactly the
// FFT size, cut from the same samples. Smaller blocks would make the
// demodulator's work per block outgrow the samples at small FFT sizes; larger
// ones would hold sound back for seconds at low rates with a large FFT size.
std::size_t demod_block_size(std::size_t fft_size);

// The samples each radio read asks for: at least stream_read_seconds at
// `rate_hz`, in whole demodulation blocks of `demod_size`, and at least one
// block (also when the rate is not known). The blocks of one read go to each
// consumer together, with one wake-up, so a read this long keeps the threads
// from being woken thousands of times a second at high rates.
inline constexpr double stream_read_seconds = 0.01;
std::size_t stream_read_size(double rate_hz, std::size_t demod_size);

struct StreamParams {
    RadioDevice device;
    std::size_t block_size = 1024;  // the FFT size
    Sender<IqBlock> to_spectrum;    // blocks of block_size; skipped while the channel is full
    Sender<IqBlock> to_demod;       // blocks of demod_block_size(block_size)
    Receiver<Command> commands;
    std::vector<DeviceArg> stream_args;  // handed to SoapySDRDevice_setupStream
    // What configure_device set; a field left unknown is asked from the radio
    // when the stream starts.
    RadioSettings settings;
    double ppm = 0.0;           // reports and marks carry centre frequencies
    Sender<RadioEvent> events;  // to the UI loop; may be absent
    Sender<TuningMark> marks;   // beside to_demod, to the demodulation thread; may be absent
    double converter_hz = 0.0;  // see hardware_frequency; reports and marks carry antenna frequencies
    // DC offset and IQ imbalance corrected from the start (cmd::SetIqCorrection
    // switches it later): by the radio where it offers its own, else on every
    // read before the samples go anywhere (see iq_correction.hpp).
    bool iq_correction = false;
    // The device string the radio is opened with again once it is lost.
    std::string device_args;
    // That long without a sample counts as a lost radio; 0: never.
    double radio_lost_s = 0.0;
};

// Streams until Quit (normal end) or an error that ends the stream (its
// error). The stream is deactivated and closed on every way out.
//
// A time-out or an overflow does not end it: after an overflow the partial
// block is dropped, so every block holds consecutive samples, and the count
// of overflows goes to `events`. A time error or an underflow is taken the
// same way and told once. A setting the radio refuses does not end it either:
// the radio keeps what it had, and `events` gets a report (also for a setting
// it accepts).
//
// Every command waiting is taken before each read. Of several commands for
// one setting only the newest reaches the radio (its report answers them
// all), so a flood of commands never leaves the radio behind what the UI
// shows; a Quit among them ends the stream after the settings. A frequency that is negative or not a finite number is
// refused without asking the radio. Every accepted change of frequency or rate
// goes to `marks`, tied to the first sample taken with it, and the first block
// gets a mark with the settings the stream starts with. The newest
// cmd::SetIqCorrection waiting switches the IQ correction; a new frequency
// makes it measure afresh, a new rate rebuilds it for that rate.
Result<void, RadioError> stream_samples(StreamParams params);

// The stream across openings of the radio: what one opening leaves to the
// next (the blocks' count and tuning marks, what was said of silences and
// losses) and, in the parameters, the settings the radio had.
class Streamer {
public:
    // Takes params.marks; uses the rest of `params` in place, which must
    // outlive it.
    explicit Streamer(StreamParams& params);
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // Streams from params.device as stream_samples does until Quit (Ok) or
    // until the radio is lost: an error that ends the stream, or no sample for
    // params.radio_lost_s (a Timeout). After a loss params.settings and
    // params.iq_correction hold what the radio had, and the demodulation
    // thread gets an empty block, the end of the stream, before any block of
    // the next opening.
    Result<void, RadioError> stream();
    // Between openings: takes the waiting commands. A setting becomes what the
    // next opening sets and is reported as taken. False on Quit.
    bool take_commands_while_away();

private:
    struct Carry;
    Result<void, RadioError> stream_opened();
    bool silent_too_long() const;
    RadioError silence_error() const;

    StreamParams& params_;
    std::unique_ptr<Carry> carry_;
};

}  // namespace tidelark
