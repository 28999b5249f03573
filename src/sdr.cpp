#include "sdr.hpp"

#include <SoapySDR/Device.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Logger.h>
#include <SoapySDR/Types.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "iq_correction.hpp"
#include "safe_text.hpp"

namespace tidelark {
namespace {

constexpr std::size_t kChannel = 0;
constexpr long kReadTimeoutUs = 1'000'000;
constexpr auto kSilenceLimit = std::chrono::seconds(3);

constexpr std::array<std::string_view, 8> kCodeNames{
    "Timeout", "StreamError", "Corruption", "Overflow", "NotSupported", "TimeError", "Underflow", "Other"};

std::string last_error_text() {
    const char* text = SoapySDRDevice_lastError();
    return to_valid_utf8(text ? text : "");
}

RadioError error_from_status(int status) { return RadioError{code_from_status(status), last_error_text()}; }

// Judges a call without a return code: a non-zero lastStatus is a failure.
Result<void, RadioError> check_last_status() {
    if (SoapySDRDevice_lastStatus() != 0) return fail(RadioError{RadioErrorCode::Other, last_error_text()});
    return Ok{};
}

// Judges a call that returns 0 or a count on success and a negative code otherwise.
Result<void, RadioError> check_return(int ret, bool positive_is_error) {
    if (ret < 0) return fail(error_from_status(ret));
    if (ret > 0 && positive_is_error) return fail(RadioError{RadioErrorCode::Other, last_error_text()});
    return Ok{};
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Owns a SoapySDRKwargs and clears it once.
class Kwargs {
public:
    Kwargs() = default;
    explicit Kwargs(SoapySDRKwargs raw) : args_(raw) {}
    Kwargs(const Kwargs&) = delete;
    Kwargs& operator=(const Kwargs&) = delete;
    ~Kwargs() { SoapySDRKwargs_clear(&args_); }
    SoapySDRKwargs* get() { return &args_; }
    const SoapySDRKwargs* get() const { return &args_; }

private:
    SoapySDRKwargs args_{};
};

std::string kwargs_text(const SoapySDRKwargs& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size; ++i) {
        if (i > 0) text += ", ";
        text += args.keys[i];
        text += '=';
        text += args.vals[i];
    }
    return neutralize_controls(text);
}

std::string upper_case(std::string_view utf8);

// The receive stream of the streaming thread; deactivated if still active and
// closed exactly once when released.
class RxStream {
public:
    RxStream(SoapySDRDevice* device, SoapySDRStream* stream) : device_(device), stream_(stream) {}
    RxStream(const RxStream&) = delete;
    RxStream& operator=(const RxStream&) = delete;
    ~RxStream() {
        if (active_) SoapySDRDevice_deactivateStream(device_, stream_, 0, 0);
        SoapySDRDevice_closeStream(device_, stream_);
    }

    Result<void, RadioError> activate() {
        auto result = check_return(SoapySDRDevice_activateStream(device_, stream_, 0, 0, 0), true);
        active_ = result.ok();
        return result;
    }

    Result<void, RadioError> deactivate() {
        auto result = check_return(SoapySDRDevice_deactivateStream(device_, stream_, 0, 0), true);
        if (result.ok()) active_ = false;
        return result;
    }

    // Count of samples read, or the SoapySDR status (negative).
    int read(IqSample* buffer, std::size_t count) {
        void* buffs[] = {buffer};
        int flags = 0;
        long long time_ns = 0;
        return SoapySDRDevice_readStream(device_, stream_, buffs, count, &flags, &time_ns, kReadTimeoutUs);
    }

private:
    SoapySDRDevice* device_;
    SoapySDRStream* stream_;
    bool active_ = false;
};

Result<std::unique_ptr<RxStream>, RadioError> setup_stream(SoapySDRDevice* device,
                                                         const std::vector<DeviceArg>& args) {
    std::size_t channels[] = {kChannel};
    Kwargs stream_args;
    for (const auto& [key, value] : args) SoapySDRKwargs_set(stream_args.get(), key.c_str(), value.c_str());
    SoapySDRStream* stream =
        SoapySDRDevice_setupStream(device, SOAPY_SDR_RX, SOAPY_SDR_CF32, channels, 1, stream_args.get());
    if (SoapySDRDevice_lastStatus() != 0 || stream == nullptr) {
        return fail(RadioError{RadioErrorCode::Other, last_error_text()});
    }
    return std::make_unique<RxStream>(device, stream);
}

Result<void, RadioError> set_frequency(SoapySDRDevice* device, double hz) {
    Kwargs tune_args;
    SoapySDRDevice_setFrequency(device, SOAPY_SDR_RX, kChannel, hz, tune_args.get());
    return check_last_status();
}

Result<void, RadioError> set_sample_rate(SoapySDRDevice* device, double rate) {
    SoapySDRDevice_setSampleRate(device, SOAPY_SDR_RX, kChannel, rate);
    return check_last_status();
}

Result<void, RadioError> set_gain(SoapySDRDevice* device, std::optional<double> gain_db) {
    SoapySDRDevice_setGainMode(device, SOAPY_SDR_RX, kChannel, !gain_db.has_value());
    if (auto mode = check_last_status(); !mode.ok() || !gain_db) return mode;
    SoapySDRDevice_setGain(device, SOAPY_SDR_RX, kChannel, *gain_db);
    return check_last_status();
}

// Overflows are told at most this often.
constexpr auto kLossReportInterval = std::chrono::seconds(3);

std::optional<double> read_frequency(SoapySDRDevice* device) {
    const double hz = SoapySDRDevice_getFrequency(device, SOAPY_SDR_RX, kChannel);
    if (SoapySDRDevice_lastStatus() != 0) return std::nullopt;
    return hz;
}

std::optional<double> read_sample_rate(SoapySDRDevice* device) {
    const double rate = SoapySDRDevice_getSampleRate(device, SOAPY_SDR_RX, kChannel);
    if (SoapySDRDevice_lastStatus() != 0) return std::nullopt;
    return rate;
}

// The radio's gain: nothing when it cannot say; inside, absent for automatic gain.
std::optional<std::optional<double>> read_gain(SoapySDRDevice* device) {
    const bool automatic = SoapySDRDevice_getGainMode(device, SOAPY_SDR_RX, kChannel);
    if (SoapySDRDevice_lastStatus() != 0) return std::nullopt;
    if (automatic) return std::optional<double>{};
    const double db = SoapySDRDevice_getGain(device, SOAPY_SDR_RX, kChannel);
    if (SoapySDRDevice_lastStatus() != 0) return std::nullopt;
    return std::optional<double>{db};
}

// Fills in what the caller did not know from the radio itself.
RadioSettings ask_unknown(SoapySDRDevice* device, RadioSettings settings) {
    if (std::isnan(settings.frequency_hz)) settings.frequency_hz = read_frequency(device).value_or(unknown_setting);
    if (std::isnan(settings.sample_rate_hz)) settings.sample_rate_hz = read_sample_rate(device).value_or(unknown_setting);
    if (settings.gain_db && std::isnan(*settings.gain_db)) settings.gain_db = read_gain(device).value_or(unknown_setting);
    return settings;
}

// Tuning changes on their way to the demodulation thread, tied to the block
// being filled (see TuningMark), and the samples it never got: a mark at the
// start of the next block it gets says how many went missing before it.
class MarkQueue {
public:
    explicit MarkQueue(Sender<TuningMark> marks) : marks_(std::move(marks)) {}

    // Samples read from now on have this tuning; `filled` samples of the next
    // block were collected before it.
    void changed(double center_hz, double rate_hz, std::size_t filled) {
        // A new rate starts the stream anew (and a recording in new files).
        if (rate_hz != latest().sample_rate_hz) missed_ = 0;
        if (!pending_.empty() && pending_.back().offset == filled) pending_.pop_back();
        pending_.push_back(TuningMark{0, filled, center_hz, rate_hz, 0});
    }

    // The partial block of `samples` was thrown away: the latest tuning holds
    // from the start of the next block.
    void partial_discarded(std::size_t samples) {
        keep_latest_from_start();
        missed_ += samples;
    }

    // Hands a whole block to the demodulation thread, its marks first. A block
    // that would find the channel full is dropped, and its marks hold from the
    // start of the next block delivered.
    void deliver(IqBlock&& block, Sender<IqBlock>& demod) {
        if (demod.full()) {
            keep_latest_from_start();
            missed_ += block.size();
            return;
        }
        if (missed_ > 0) mark_missed();
        for (TuningMark& mark : pending_) {
            mark.block = delivered_;
            (void)marks_.try_send(mark);
        }
        block_start_ = latest();
        pending_.clear();
        if (demod.try_send(std::move(block)) == SendStatus::Sent) ++delivered_;
    }

private:
    void keep_latest_from_start() {
        if (pending_.empty()) return;
        pending_.front() = pending_.back();
        pending_.front().offset = 0;
        pending_.resize(1);
    }

    // The tuning of the samples read now.
    const TuningMark& latest() const { return pending_.empty() ? block_start_ : pending_.back(); }

    // Puts the count of missed samples on a mark at the start of the block.
    void mark_missed() {
        if (pending_.empty() || pending_.front().offset != 0) {
            TuningMark at_start = block_start_;
            at_start.offset = 0;
            pending_.insert(pending_.begin(), at_start);
        }
        pending_.front().missed_before = missed_;
        missed_ = 0;
    }

    Sender<TuningMark> marks_;
    std::vector<TuningMark> pending_;  // in the order of their offsets
    TuningMark block_start_{0, 0, std::nan(""), 0.0, 0};  // the tuning in force where the block begins
    std::uint64_t delivered_ = 0;
    std::uint64_t missed_ = 0;  // samples read but not delivered since the last block delivered
};

// Counts overflows and tells the UI loop at most once every few seconds; a
// loss within the quiet time is told when it has passed.
class LossCount {
public:
    void lost() { ++total_; }
    void report_due(Sender<RadioEvent>& events) {
        if (total_ == told_) return;
        const auto now = std::chrono::steady_clock::now();
        if (told_ > 0 && now - last_told_ < kLossReportInterval) return;
        (void)events.try_send(OverflowReport{total_});
        told_ = total_;
        last_told_ = now;
    }

private:
    std::uint64_t total_ = 0;
    std::uint64_t told_ = 0;
    std::chrono::steady_clock::time_point last_told_{};
};

// Tells the UI loop of each kind of read hiccup once: a radio that reports
// one may well report it on every read.
class HiccupWatch {
public:
    void seen(RadioError error, Sender<RadioEvent>& events) {
        const auto kind = static_cast<std::size_t>(error.code);
        if (kind >= told_.size() || told_[kind]) return;
        told_[kind] = true;
        error.message = neutralize_controls(error.message);
        (void)events.try_send(HiccupReport{std::move(error)});
    }

private:
    std::array<bool, kCodeNames.size()> told_{};
};

enum class Flow { Continue, Quit };

// The samples read so far, cut twice over: into blocks of the FFT size for the
// spectrum thread and into blocks of demod_block_size for the demodulation
// thread. A partial block of either never spans a gap in the samples.
struct BlockCutter {
    BlockCutter(std::size_t fft_size, std::size_t demod_size)
        : spectrum(fft_size, demod_size), demod(demod_size, demod_size) {}
    void append(std::span<const IqSample> samples) {
        spectrum.append(samples);
        demod.append(samples);
    }
    void clear() {
        spectrum.clear();
        demod.clear();
    }
    BlockAccumulator spectrum;
    BlockAccumulator demod;
};

// The commands taken from the UI loop before one read. Of the commands for
// one setting only the newest is kept, with the count of those it answers.
class CommandBatch {
public:
    struct Setting {
        std::optional<Command> newest;
        std::uint32_t commands = 0;
        std::uint64_t arrival = 0;  // of the newest, in the order commands came
    };

    // Takes every command waiting; commands meant for other threads are dropped.
    void take_waiting(Receiver<Command>& commands) {
        Command command;
        while (commands.try_recv(command) == RecvStatus::Received) add(std::move(command));
    }

    void add(Command command) {
        ++arrivals_;
        if (std::holds_alternative<cmd::Quit>(command)) {
            quit = true;
            return;
        }
        if (auto* iq = std::get_if<cmd::SetIqCorrection>(&command)) {
            iq_correction = iq->value;
            return;
        }
        const std::optional<RadioSetting> setting = setting_of(command);
        if (!setting) return;
        Setting& slot = settings_[static_cast<std::size_t>(*setting)];
        slot.newest = std::move(command);
        ++slot.commands;
        slot.arrival = arrivals_;
    }

    // The settings with a command, in the order their newest command came.
    std::vector<const Setting*> in_order() const {
        std::vector<const Setting*> present;
        for (const Setting& slot : settings_) {
            if (slot.newest) present.push_back(&slot);
        }
        std::sort(present.begin(), present.end(),
                  [](const Setting* a, const Setting* b) { return a->arrival < b->arrival; });
        return present;
    }

    bool empty() const { return arrivals_ == 0; }

    bool quit = false;
    std::optional<bool> iq_correction;  // the newest SetIqCorrection

private:
    static std::optional<RadioSetting> setting_of(const Command& command) {
        if (std::holds_alternative<cmd::SetFrequency>(command)) return RadioSetting::Frequency;
        if (std::holds_alternative<cmd::SetSampleRate>(command)) return RadioSetting::SampleRate;
        if (std::holds_alternative<cmd::SetGain>(command) || std::holds_alternative<cmd::AutoGain>(command)) {
            return RadioSetting::Gain;
        }
        return std::nullopt;
    }

    std::array<Setting, 3> settings_{};
    std::uint64_t arrivals_ = 0;
};

// The streaming thread's hold on the radio: it carries out the setting
// commands, keeps what the radio has, and reports both ways.
class RadioControl {
public:
    RadioControl(SoapySDRDevice* device, StreamParams& params)
        : device_(device),
          known_(ask_unknown(device, params.settings)),
          ppm_(params.ppm),
          converter_hz_(params.converter_hz),
          events_(params.events),
          marks_(std::move(params.marks)),
          iq_(device, known_.sample_rate_hz, params.iq_correction) {
        if (std::isfinite(known_.frequency_hz) || std::isfinite(known_.sample_rate_hz)) {
            marks_.changed(center(known_.frequency_hz), known_.sample_rate_hz, 0);
        }
    }

    // Carries out the commands taken before a read: each setting's newest,
    // in the order they came, then a Quit.
    Result<Flow, RadioError> apply(RxStream& stream, BlockCutter& blocks, const CommandBatch& batch) {
        for (const CommandBatch::Setting* setting : batch.in_order()) {
            commands_ = setting->commands;
            apply_setting(*setting->newest, blocks);
        }
        if (batch.iq_correction) iq_.set(*batch.iq_correction);
        if (!batch.quit) return Flow::Continue;
        if (auto stopped = stream.deactivate(); !stopped.ok()) return fail(std::move(stopped).error());
        return Flow::Quit;
    }

    MarkQueue& marks() { return marks_; }
    // Every read goes through here before it is cut into blocks.
    void correct(std::span<IqSample> samples) { iq_.process(samples); }

private:
    double center(double hardware_hz) const { return center_frequency(hardware_hz, ppm_, converter_hz_); }

    void apply_setting(const Command& command, BlockCutter& blocks) {
        if (auto* c = std::get_if<cmd::SetFrequency>(&command)) {
            tune(c->value, blocks);
        } else if (auto* c = std::get_if<cmd::SetSampleRate>(&command)) {
            change_rate(c->value, blocks);
        } else if (auto* c = std::get_if<cmd::SetGain>(&command)) {
            change_gain(c->value);
        } else if (std::holds_alternative<cmd::AutoGain>(command)) {
            change_gain(std::nullopt);
        }
    }

    void tune(double hardware_hz, const BlockCutter& blocks) {
        if (!std::isfinite(hardware_hz) || hardware_hz < 0.0) {
            report(RadioSetting::Frequency, center(hardware_hz), "not a frequency a radio can tune");
            return;
        }
        if (auto set = set_frequency(device_, hardware_hz); !set.ok()) {
            if (auto actual = read_frequency(device_)) known_.frequency_hz = *actual;
            report(RadioSetting::Frequency, center(hardware_hz), set.error().message);
            return;
        }
        known_.frequency_hz = hardware_hz;
        iq_.retuned();
        marks_.changed(center(hardware_hz), known_.sample_rate_hz, blocks.demod.pending());
        report(RadioSetting::Frequency, center(hardware_hz));
    }

    void change_rate(double rate_hz, BlockCutter& blocks) {
        if (auto set = set_sample_rate(device_, rate_hz); !set.ok()) {
            if (auto actual = read_sample_rate(device_)) known_.sample_rate_hz = *actual;
            report(RadioSetting::SampleRate, rate_hz, set.error().message);
            return;
        }
        known_.sample_rate_hz = rate_hz;
        iq_.rate_changed(rate_hz);
        const std::size_t discarded = blocks.demod.pending();
        blocks.clear();  // the partial blocks belong to the old rate
        marks_.partial_discarded(discarded);
        marks_.changed(center(known_.frequency_hz), rate_hz, 0);
        report(RadioSetting::SampleRate, rate_hz);
    }

    void change_gain(std::optional<double> gain_db) {
        if (auto set = set_gain(device_, gain_db); !set.ok()) {
            if (auto actual = read_gain(device_)) known_.gain_db = *actual;
            report(RadioSetting::Gain, gain_db, set.error().message);
            return;
        }
        known_.gain_db = gain_db;
        report(RadioSetting::Gain, gain_db);
    }

    // A report of the command just applied; a refusal when `refusal` is given.
    void report(RadioSetting setting, std::optional<double> requested,
                std::optional<std::string_view> refusal = std::nullopt) {
        SettingReport out{setting, refusal.has_value(), requested, {}, {}};
        switch (setting) {
            case RadioSetting::Frequency: out.actual = center(known_.frequency_hz); break;
            case RadioSetting::SampleRate: out.actual = known_.sample_rate_hz; break;
            case RadioSetting::Gain: out.actual = known_.gain_db; break;
        }
        if (refusal) out.message = neutralize_controls(*refusal);
        out.commands = commands_;
        (void)events_.try_send(std::move(out));
    }

    SoapySDRDevice* device_;
    RadioSettings known_;
    double ppm_;
    double converter_hz_;
    Sender<RadioEvent>& events_;
    MarkQueue marks_;
    IqCorrection iq_;
    std::uint32_t commands_ = 1;  // the commands the setting being applied answers
};

// Says once when the radio has delivered nothing for a while, and once when it
// delivers again, so a stalled radio is not a silently frozen picture.
class SilenceWatch {
public:
    void samples_arrived() {
        last_sample_ = std::chrono::steady_clock::now();
        if (reported_) {
            std::fputs("Radio is sending samples again\n", stderr);
            reported_ = false;
        }
    }
    void nothing_arrived() {
        if (!reported_ && std::chrono::steady_clock::now() - last_sample_ >= kSilenceLimit) {
            std::fputs("Radio sent no samples for 3 s\n", stderr);
            reported_ = true;
        }
    }

private:
    std::chrono::steady_clock::time_point last_sample_ = std::chrono::steady_clock::now();
    bool reported_ = false;
};

// Samples may be missing after what was collected: a block may not straddle
// the gap.
void drop_partial_blocks(BlockCutter& blocks, MarkQueue& marks) {
    marks.partial_discarded(blocks.demod.pending());
    blocks.clear();
}

// Hands every whole block to its consumer. The spectrum thread's blocks are
// passed over uncopied while its channel is full (it has fallen behind).
void hand_off(BlockCutter& blocks, StreamParams& params, MarkQueue& marks) {
    IqBlock block;
    while (params.to_spectrum.full() ? blocks.spectrum.skip_block() : blocks.spectrum.next_block(block)) {
        if (!block.empty()) params.to_spectrum.try_send(std::exchange(block, IqBlock{}));
    }
    while (blocks.demod.next_block(block)) marks.deliver(std::move(block), params.to_demod);
}

}  // namespace

std::vector<DeviceArg> stream_args_of(std::string_view device_args) {
    std::vector<DeviceArg> args;
    for (auto& arg : parse_device_args(device_args)) {
        if (arg.first.rfind("remote:", 0) == 0 && arg.first != "remote:driver") args.push_back(std::move(arg));
    }
    return args;
}

void install_radio_log_handler() {
    SoapySDR_registerLogHandler([](const SoapySDRLogLevel level, const char* message) {
        const char* name = level <= SOAPY_SDR_ERROR ? "ERROR" : level <= SOAPY_SDR_WARNING ? "WARNING" : "INFO";
        if (level > SOAPY_SDR_INFO) return;
        std::fprintf(stderr, "[%s] %s\n", name, neutralize_controls(message ? message : "").c_str());
    });
}

std::string_view code_name(RadioErrorCode code) { return kCodeNames.at(static_cast<std::size_t>(code)); }

RadioErrorCode code_from_status(int status) {
    if (status >= -7 && status <= -1) return static_cast<RadioErrorCode>(-status - 1);
    return RadioErrorCode::Other;
}

std::string display(const RadioError& error) {
    std::string text(code_name(error.code));
    text += ": ";
    text += error.message;
    return text;
}

RadioDevice::RadioDevice(SoapySDRDevice* device)
    : device_(device, [](SoapySDRDevice* d) {
          if (d) SoapySDRDevice_unmake(d);
      }) {}

std::vector<DeviceArg> parse_device_args(std::string_view text) {
    std::vector<DeviceArg> args;
    while (true) {
        auto comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            args.emplace_back(std::string(trim(piece.substr(0, eq))), std::string(trim(piece.substr(eq + 1))));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return args;
}

std::vector<std::string> list_devices() {
    Kwargs filter;
    std::size_t length = 0;
    SoapySDRKwargs* found = SoapySDRDevice_enumerate(filter.get(), &length);
    if (SoapySDRDevice_lastStatus() != 0) {
        RadioError error{RadioErrorCode::Other, last_error_text()};
        std::fprintf(stderr, "Warning: device enumeration failed: %s\n", neutralize_controls(display(error)).c_str());
        if (found) SoapySDRKwargsList_clear(found, length);
        return {};
    }
    std::vector<std::string> devices;
    for (std::size_t i = 0; i < length; ++i) devices.push_back(kwargs_text(found[i]));
    if (found) SoapySDRKwargsList_clear(found, length);  // clears each entry, then frees the array
    return devices;
}

std::string format_device_listing(const std::vector<std::string>& devices) {
    if (devices.empty()) return "No SDR devices found.\n";
    std::string text = "Available SDR devices:\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        text += "  " + std::to_string(i) + ": " + devices[i] + "\n";
    }
    return text;
}

Result<RadioDevice, RadioError> open_device(std::string_view args) {
    if (args.find('\0') != std::string_view::npos) {
        return fail(RadioError{RadioErrorCode::Other, "device arguments contain a NUL character"});
    }
    Kwargs kwargs;
    for (const auto& [key, value] : parse_device_args(args)) {
        SoapySDRKwargs_set(kwargs.get(), key.c_str(), value.c_str());
    }
    SoapySDRDevice* device = SoapySDRDevice_make(kwargs.get());
    if (SoapySDRDevice_lastStatus() != 0 || device == nullptr) {
        return fail(RadioError{RadioErrorCode::Other, last_error_text()});
    }
    return RadioDevice(device);
}

std::string device_label(const RadioDevice& device) {
    {
        Kwargs info(SoapySDRDevice_getHardwareInfo(device.get()));
        if (SoapySDRDevice_lastStatus() == 0) {
            if (const char* driver = SoapySDRKwargs_get(info.get(), "driver")) {
                return upper_case(neutralize_controls(driver));
            }
        }
    }
    char* key = SoapySDRDevice_getHardwareKey(device.get());
    bool ok = SoapySDRDevice_lastStatus() == 0;
    std::string label = ok && key ? neutralize_controls(key) : "SDR";
    SoapySDR_free(key);
    return label;
}

GainRange gain_range(const RadioDevice& device) {
    SoapySDRRange range = SoapySDRDevice_getGainRange(device.get(), SOAPY_SDR_RX, kChannel);
    if (SoapySDRDevice_lastStatus() != 0) return GainRange{};
    return GainRange{range.minimum, range.maximum};
}

Result<void, RadioError> configure_device(const RadioDevice& device, double frequency_hz, double sample_rate_hz,
                                          std::optional<double> gain_db) {
    if (auto r = set_frequency(device.get(), frequency_hz); !r.ok()) return r;
    if (auto r = set_sample_rate(device.get(), sample_rate_hz); !r.ok()) return r;
    return set_gain(device.get(), gain_db);
}

double hardware_frequency(double center_hz, double ppm, double converter_hz) {
    return (center_hz - converter_hz) * 1000000.0 / (1000000.0 + ppm);
}

double center_frequency(double hardware_hz, double ppm, double converter_hz) {
    if ((ppm == 0.0 && converter_hz == 0.0) || !std::isfinite(hardware_hz)) return hardware_hz;
    const double exact = hardware_hz * (1000000.0 + ppm) / 1000000.0 + converter_hz;
    // The inverse is off by a rounding step or two; among its neighbours that
    // tune to exactly the same hardware frequency, the shortest decimal is the
    // one a person typed.
    constexpr int kSteps = 8;
    double best = exact;
    std::size_t best_length = std::numeric_limits<std::size_t>::max();
    double candidate = exact;
    for (int i = 0; i < kSteps; ++i) candidate = std::nextafter(candidate, -HUGE_VAL);
    for (int i = 0; i <= 2 * kSteps; ++i, candidate = std::nextafter(candidate, HUGE_VAL)) {
        if (hardware_frequency(candidate, ppm, converter_hz) != hardware_hz) continue;
        char text[64];
        const auto length = static_cast<std::size_t>(std::to_chars(text, text + sizeof text, candidate).ptr - text);
        if (length < best_length || (length == best_length && std::fabs(candidate - exact) < std::fabs(best - exact))) {
            best = candidate;
            best_length = length;
        }
    }
    return best;
}

BlockAccumulator::BlockAccumulator(std::size_t block_size, std::size_t read_size) : block_size_(block_size) {
    pending_.reserve(block_size + std::max(block_size, read_size));
}

void BlockAccumulator::append(std::span<const IqSample> samples) {
    if (head_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
}

bool BlockAccumulator::next_block(IqBlock& block) {
    if (block_size_ == 0 || pending() < block_size_) return false;
    auto first = pending_.begin() + static_cast<std::ptrdiff_t>(head_);
    block.assign(first, first + static_cast<std::ptrdiff_t>(block_size_));
    head_ += block_size_;
    return true;
}

bool BlockAccumulator::skip_block() {
    if (block_size_ == 0 || pending() < block_size_) return false;
    head_ += block_size_;
    return true;
}

void BlockAccumulator::clear() {
    pending_.clear();
    head_ = 0;
}

std::size_t demod_block_size(std::size_t fft_size) {
    constexpr std::size_t kSmallest = 1024;
    constexpr std::size_t kLargest = 16384;
    return std::clamp(fft_size, kSmallest, kLargest);
}

ReadOutcome classify_read(int result) {
    if (result > 0) return ReadOutcome::Samples;
    if (result == 0 || result == SOAPY_SDR_TIMEOUT) return ReadOutcome::Nothing;
    if (result == SOAPY_SDR_OVERFLOW) return ReadOutcome::Lost;
    if (result == SOAPY_SDR_TIME_ERROR || result == SOAPY_SDR_UNDERFLOW) return ReadOutcome::Hiccup;
    return ReadOutcome::Fatal;
}

Result<void, RadioError> stream_samples(StreamParams params) {
    SoapySDRDevice* device = params.device.get();
    auto stream = setup_stream(device, params.stream_args);
    if (!stream.ok()) return fail(std::move(stream).error());
    if (auto active = (*stream)->activate(); !active.ok()) return active;

    RadioControl radio(device, params);
    const std::size_t read_size = demod_block_size(params.block_size);
    BlockCutter blocks(params.block_size, read_size);
    std::vector<IqSample> read_buffer(read_size);
    SilenceWatch silence;
    LossCount losses;
    HiccupWatch hiccups;
    while (true) {
        CommandBatch batch;
        batch.take_waiting(params.commands);
        if (!batch.empty()) {
            auto flow = radio.apply(**stream, blocks, batch);
            if (!flow.ok()) return fail(std::move(flow).error());
            if (*flow == Flow::Quit) return Ok{};
        }
        const int count = (*stream)->read(read_buffer.data(), read_buffer.size());
        switch (classify_read(count)) {
            case ReadOutcome::Fatal: return fail(error_from_status(count));
            case ReadOutcome::Nothing: silence.nothing_arrived(); break;
            case ReadOutcome::Hiccup:
                hiccups.seen(error_from_status(count), params.events);
                drop_partial_blocks(blocks, radio.marks());
                break;
            case ReadOutcome::Lost:
                losses.lost();
                drop_partial_blocks(blocks, radio.marks());
                break;
            case ReadOutcome::Samples: {
                silence.samples_arrived();
                const auto samples = std::span(read_buffer).first(static_cast<std::size_t>(count));
                radio.correct(samples);
                blocks.append(samples);
                hand_off(blocks, params, radio.marks());
                break;
            }
        }
        losses.report_due(params.events);
    }
}

void run_stream_thread(StreamParams params) {
    auto result = stream_samples(std::move(params));
    if (!result.ok()) {
        std::fprintf(stderr, "SDR thread error: %s\n", neutralize_controls(display(result.error())).c_str());
    }
}

namespace {

// Upper-cases ASCII and the Latin-1, Greek and Cyrillic letters a driver name
// could plausibly hold; other characters are kept as they are.
std::string upper_case(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (c == 0xC3 && i + 1 < utf8.size()) {
            unsigned char next = static_cast<unsigned char>(utf8[i + 1]);
            bool lower = next >= 0xA0 && next <= 0xBE && next != 0xB7;
            out += static_cast<char>(c);
            out += static_cast<char>(lower ? next - 0x20 : next);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

}  // namespace tidelark
