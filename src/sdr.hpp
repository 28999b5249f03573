#pragma once
// The radio: discovery, opening, labelling and set-up through SoapySDR's C API,
// and the sample streaming thread, the only reader of the radio after start-up.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "channels.hpp"
#include "base/result.hpp"
#include "commands.hpp"

struct SoapySDRDevice;

namespace tidelark {

enum class RadioErrorCode { Timeout, StreamError, Corruption, Overflow, NotSupported, TimeError, Underflow, Other };

struct RadioError {
    RadioErrorCode code = RadioErrorCode::Other;
    std::string message;  // SoapySDRDevice_lastError() of the failing call, valid UTF-8
};

std::string_view code_name(RadioErrorCode code);
// SoapySDR status -1 … -7 by name, anything else Other.
RadioErrorCode code_from_status(int status);
// "Overflow: driver text"
std::string display(const RadioError& error);

struct GainRange {
    double min_db = 0.0;
    double max_db = 60.0;
};

// Shared handle to an open device; SoapySDRDevice_unmake runs once, when the
// last holder lets go.
class RadioDevice {
public:
    RadioDevice() = default;
    explicit RadioDevice(SoapySDRDevice* device);
    SoapySDRDevice* get() const { return device_.get(); }
    explicit operator bool() const { return device_ != nullptr; }

private:
    std::shared_ptr<SoapySDRDevice> device_;
};

using DeviceArg = std::pair<std::string, std::string>;

// "driver=rtlsdr, serial = 0001 ,junk" → {driver, rtlsdr}, {serial, 0001}.
// Pieces without '=' are skipped; keys and values are trimmed; later duplicates
// are kept here and replace earlier ones when handed to SoapySDR.
std::vector<DeviceArg> parse_device_args(std::string_view text);

// One text per device SoapySDR sees ("driver=rtlsdr, serial=00000001"); an empty
// list after printing a warning when enumeration fails.
std::vector<std::string> list_devices();
// The listing-mode output, every line ending in a newline.
std::string format_device_listing(const std::vector<std::string>& devices);

Result<RadioDevice, RadioError> open_device(std::string_view args);
// Upper-cased driver from the hardware information, else the hardware key,
// else "SDR". Never fails.
std::string device_label(const RadioDevice& device);
// The receive gain range of channel 0, 0 to 60 dB when the device gives none.
GainRange gain_range(const RadioDevice& device);
// Frequency, sample rate, then gain mode (and gain), stopping at the first failure.
Result<void, RadioError> configure_device(const RadioDevice& device, double frequency_hz,
                                          double sample_rate_hz, std::optional<double> gain_db);
// The frequency sent to the radio for a wanted centre at the antenna:
// (f - converter) × 1e6 / (1e6 + ppm). The converter offset is what an
// up-converter or LNB adds before the radio (-125 MHz for a 125 MHz
// up-converter, 9.75 GHz for a Ku LNB); every frequency a user sees is the
// antenna's.
double hardware_frequency(double center_hz, double ppm, double converter_hz = 0.0);
// The centre frequency for a hardware frequency: undoes hardware_frequency.
// Of the values within a few rounding steps of the exact inverse that tune the
// radio to exactly `hardware_hz`, the one with the shortest decimal form, so
// that a centre typed, stepped or stored with up to six decimals comes back as
// the very same double. With ppm 0 and no converter it is `hardware_hz` itself.
double center_frequency(double hardware_hz, double ppm, double converter_hz = 0.0);

// ---- What the streaming thread reports -------------------------------------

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
};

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

// From the streaming thread to the UI loop.
using RadioEvent = std::variant<SettingReport, OverflowReport, HiccupReport>;

// Collects the samples the radio delivers and cuts them into blocks of exactly
// block_size samples, with no gap, repeat or loss. Holds fewer than block_size
// samples between calls to next_block; cutting costs a copy of the block only.
class BlockAccumulator {
public:
    // `read_size`: the most samples one append adds, for the room kept.
    explicit BlockAccumulator(std::size_t block_size, std::size_t read_size = 0);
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

// The size of the blocks the demodulation thread gets, which is also the size
// of every radio read: the FFT size, kept within 1024 to 16384 samples. The
// spectrum thread gets blocks of exactly the FFT size, cut from the same
// samples. Smaller blocks would make the demodulator's work per block outgrow
// the samples at small FFT sizes; larger ones would hold sound back for
// seconds at low rates with a large FFT size.
std::size_t demod_block_size(std::size_t fft_size);

// The device arguments that belong to the receive stream rather than the
// device: SoapyRemote's `remote:format`, `remote:window`, ... (they choose the
// link's sample format and buffering). Empty for every other radio.
std::vector<DeviceArg> stream_args_of(std::string_view device_args);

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
};

// SoapySDR's own log lines go to standard error with control characters
// neutralised (drivers colour them with escape sequences).
void install_radio_log_handler();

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
// Thread body: stream_samples, then "SDR thread error: {}" on standard error on failure.
void run_stream_thread(StreamParams params);

}  // namespace tidelark
