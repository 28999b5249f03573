#include "sdr.hpp"

#include <SoapySDR/Device.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Logger.h>
#include <SoapySDR/Types.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "text.hpp"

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

enum class Flow { Continue, Quit };

// Applies one command from the UI loop; commands meant for others are dropped.
Result<Flow, RadioError> apply_command(SoapySDRDevice* device, RxStream& stream, BlockAccumulator& accumulator,
                                       const Command& command) {
    Result<void, RadioError> result = Ok{};
    if (auto* c = std::get_if<cmd::SetFrequency>(&command)) {
        result = set_frequency(device, c->value);
    } else if (auto* c = std::get_if<cmd::SetSampleRate>(&command)) {
        accumulator.clear();  // the partial block belongs to the old rate
        result = set_sample_rate(device, c->value);
    } else if (auto* c = std::get_if<cmd::SetGain>(&command)) {
        result = set_gain(device, c->value);
    } else if (std::holds_alternative<cmd::AutoGain>(command)) {
        result = set_gain(device, std::nullopt);
    } else if (std::holds_alternative<cmd::Quit>(command)) {
        if (auto stopped = stream.deactivate(); !stopped.ok()) return fail(std::move(stopped).error());
        return Flow::Quit;
    }
    if (!result.ok()) return fail(std::move(result).error());
    return Flow::Continue;
}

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

void hand_off(IqBlock&& block, StreamParams& params) {
    params.to_spectrum.try_send(block);
    params.to_demod.try_send(std::move(block));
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

double hardware_frequency(double center_hz, double ppm) { return center_hz * 1000000.0 / (1000000.0 + ppm); }

BlockAccumulator::BlockAccumulator(std::size_t block_size) : block_size_(block_size) {
    pending_.reserve(2 * block_size);
}

void BlockAccumulator::append(std::span<const IqSample> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
}

bool BlockAccumulator::next_block(IqBlock& block) {
    if (block_size_ == 0 || pending_.size() < block_size_) return false;
    auto cut = pending_.begin() + static_cast<std::ptrdiff_t>(block_size_);
    block.assign(pending_.begin(), cut);
    pending_.erase(pending_.begin(), cut);
    return true;
}

Result<void, RadioError> stream_samples(StreamParams params) {
    SoapySDRDevice* device = params.device.get();
    auto stream = setup_stream(device, params.stream_args);
    if (!stream.ok()) return fail(std::move(stream).error());
    if (auto active = (*stream)->activate(); !active.ok()) return active;

    BlockAccumulator accumulator(params.block_size);
    std::vector<IqSample> read_buffer(params.block_size);
    SilenceWatch silence;
    while (true) {
        Command command;
        if (params.commands.try_recv(command) == RecvStatus::Received) {
            auto flow = apply_command(device, **stream, accumulator, command);
            if (!flow.ok()) return fail(std::move(flow).error());
            if (*flow == Flow::Quit) return Ok{};
        }
        int count = (*stream)->read(read_buffer.data(), read_buffer.size());
        if (count == -1) {  // SOAPY_SDR_TIMEOUT: nothing this second, keep serving commands
            silence.nothing_arrived();
            continue;
        }
        if (count < 0) return fail(error_from_status(count));
        if (count == 0) {
            silence.nothing_arrived();
            continue;
        }
        silence.samples_arrived();
        accumulator.append(std::span(read_buffer).first(static_cast<std::size_t>(count)));
        IqBlock block;
        while (accumulator.next_block(block)) hand_off(std::move(block), params);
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
