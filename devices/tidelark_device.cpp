// SoapySDR module of tidelark: the drivers "synth" (a synthetic band) and
// "replay" (a cf32 recording), both with fault injection through device
// arguments, so tests and demos meet them through the real SoapySDR library.
//
// Call log (device argument call_log=PATH): one line per call received,
// appended and flushed at once, words separated by one blank:
//   make
//   setFrequency <dir> <chan> <freq>
//   setSampleRate <dir> <chan> <rate>
//   setGainMode <dir> <chan> <0|1>
//   setGain <dir> <chan> <gain>
//   setDCOffsetMode <dir> <chan> <0|1>
//   setIQBalanceMode <dir> <chan> <0|1>
//   getGainRange <dir> <chan>
//   getHardwareInfo
//   getHardwareKey
//   setupStream <dir> <format> <channels joined by commas> <number of stream args>
//   activateStream <flags> <timeNs> <numElems>
//   deactivateStream <flags> <timeNs>
//   closeStream
//   readStream <numElems> <timeoutUs>      (only with call_log_reads=1)
//   unmake                                  (the device is destroyed)
// Integers in decimal; floating-point values in the shortest form that reads
// back as the same double (std::to_chars without precision: 100e6 is written
// 1e+08, 2.4e6 is 2400000). An empty channel list leaves its field empty.
// A call is logged when it arrives, before any injected failure.
//
// Clock log (clock_log=PATH): once a read has handed out 20 ms of stream time
// or more since the last line, after its pacing,
//   delivered <seconds of samples handed out since the stream started> <steady clock, ns>

#include <SoapySDR/Device.h>
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Modules.hpp>
#include <SoapySDR/Registry.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <complex>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "call_log.hpp"
#include "device_options.hpp"
#include "radio_impairments.hpp"
#include "sample_source.hpp"
#include "unplug_watch.hpp"

static_assert(std::endian::native == std::endian::little, "cf32 data is little-endian");

namespace tidelark::devices {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* synth_label = "tidelark synthetic band (simulated)";
constexpr const char* replay_label = "tidelark recording replay (simulated)";
constexpr const char* error_setting = "tidelark_error";
constexpr double min_rate_hz = 1e3;
constexpr double max_rate_hz = 64e6;
constexpr double default_max_freq_hz = 6e9;
constexpr double max_gain_db = 50.0;
constexpr size_t scratch_samples = 4096;
// A reader that falls this far behind real time loses the backlog, as a
// radio's buffers would overflow; the pace then starts over.
constexpr auto max_lag = std::chrono::seconds(1);
// Reads after a recording played once has ended wait at most this long.
constexpr auto end_of_recording_wait = std::chrono::milliseconds(100);
constexpr auto inactive_wait = std::chrono::milliseconds(100);
// What an unplugged radio's calls fail with (unplug=PATH).
constexpr const char* unplugged_open_text = "device not found (unplugged)";
constexpr const char* unplugged_read_text = "device unplugged (USB device gone)";
constexpr const char* unplugged_setter_text = "device unplugged";

std::string join_channels(const std::vector<size_t>& channels) {
    std::string text;
    for (size_t i = 0; i < channels.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(channels[i]);
    }
    return text;
}

// Formats the stream converts to. CS8 is what an 8-bit radio (an RTL-SDR)
// delivers natively; a SoapyRemote server sets the device's stream up in the
// wire format the client asked for (remote:format), so it must be offered here.
enum class StreamFormat { CF32, CS16, CS8 };

std::optional<StreamFormat> stream_format(const std::string& name) {
    if (name == SOAPY_SDR_CF32) return StreamFormat::CF32;
    if (name == SOAPY_SDR_CS16) return StreamFormat::CS16;
    if (name == SOAPY_SDR_CS8) return StreamFormat::CS8;
    return std::nullopt;
}

struct StreamState {
    bool set_up = false;
    StreamFormat format = StreamFormat::CF32;
};

// Full scale 1.0 to an integer sample, clamped: CS16 x 32767, CS8 x 127.
template <class Int>
Int to_integer(float x) {
    constexpr float scale = static_cast<float>(std::numeric_limits<Int>::max());
    return static_cast<Int>(std::lrint(std::clamp(x, -1.0f, 1.0f) * scale));
}

class TidelarkDevice final : public SoapySDR::Device {
public:
    TidelarkDevice(std::string driver, DeviceOptions options)
        : driver_(std::move(driver)), options_(std::move(options)), unplug_(options_.unplug), impairments_(options_) {
        if (!log_.open(options_.call_log))
            throw std::runtime_error(driver_ + ": cannot open call log " + options_.call_log);
        if (!clock_log_.open(options_.clock_log))
            throw std::runtime_error(driver_ + ": cannot open clock log " + options_.clock_log);
        log_.line("make");
        if (unplug_.unplugged_now()) throw std::runtime_error(unplugged_open_text);
        if (options_.fail_open) throw std::runtime_error(*options_.fail_open);
        freq_hz_ = options_.freq_hz;
        rate_hz_ = options_.rate_hz;
        gain_db_ = std::clamp(options_.gain_db, 0.0, max_gain_db);
        if (driver_ == "replay") open_replay();
        else source_ = std::make_unique<SynthSource>(
            options_.signal, options_.seed, options_.impulses_per_s,
            KeyedLayout{options_.keyed, options_.keyed_seed, options_.keyed_base_hz, options_.keyed_step_hz,
                        options_.keyed_on_s, options_.keyed_off_s});
        check_rate(rate_hz_);
        source_->tune(freq_hz_, rate_hz_);
        apply_level();
    }

    ~TidelarkDevice() override { log_.line("unmake"); }

    // identification
    std::string getDriverKey() const override { return driver_; }

    std::string getHardwareKey() const override {
        log_.line("getHardwareKey");
        if (options_.fail_hw_key) throw std::runtime_error("injected getHardwareKey failure");
        return options_.hw_key.value_or(driver_);
    }

    SoapySDR::Kwargs getHardwareInfo() const override {
        log_.line("getHardwareInfo");
        if (options_.fail_hw_info) throw std::runtime_error("injected getHardwareInfo failure");
        SoapySDR::Kwargs info{{"origin", "tidelark"}, {"simulated", "true"}};
        if (!options_.hw_info_without_driver) info["driver"] = driver_;
        return info;
    }

    size_t getNumChannels(const int direction) const override { return direction == SOAPY_SDR_RX ? 1 : 0; }

    // stream
    std::vector<std::string> getStreamFormats(const int, const size_t) const override {
        return {SOAPY_SDR_CF32, SOAPY_SDR_CS16, SOAPY_SDR_CS8};
    }

    std::string getNativeStreamFormat(const int, const size_t, double& fullScale) const override {
        fullScale = 1.0;
        return SOAPY_SDR_CF32;
    }

    SoapySDR::Stream* setupStream(const int direction, const std::string& format,
                                  const std::vector<size_t>& channels, const SoapySDR::Kwargs& args) override {
        log_.line("setupStream", direction, format, join_channels(channels), args.size());
        check_rx(direction);
        const std::optional<StreamFormat> converted = stream_format(format);
        if (!converted)
            throw std::runtime_error(driver_ + ": unsupported stream format " + format + " (CF32, CS16 or CS8)");
        for (size_t channel : channels) check_channel(channel);
        if (stream_.set_up) throw std::runtime_error(driver_ + ": a stream is already set up");
        stream_ = {true, *converted};
        active_ = false;
        if (stream_.format != StreamFormat::CF32) scratch_.assign(scratch_samples, {});
        source_->restart();
        successful_reads_ = 0;
        timeouts_given_ = 0;
        delivering_reads_ = 0;
        overflow_once_given_ = false;
        return handle();
    }

    void closeStream(SoapySDR::Stream* stream) override {
        log_.line("closeStream");
        check_stream(stream);
        stream_ = {};
        active_ = false;
    }

    size_t getStreamMTU(SoapySDR::Stream*) const override { return scratch_samples; }

    int activateStream(SoapySDR::Stream* stream, const int flags, const long long timeNs,
                       const size_t numElems) override {
        log_.line("activateStream", flags, timeNs, numElems);
        check_stream(stream);
        active_ = true;
        restart_pace();
        return 0;
    }

    int deactivateStream(SoapySDR::Stream* stream, const int flags, const long long timeNs) override {
        log_.line("deactivateStream", flags, timeNs);
        check_stream(stream);
        active_ = false;
        return 0;
    }

    int readStream(SoapySDR::Stream* stream, void* const* buffs, const size_t numElems, int& flags,
                   long long& timeNs, const long timeoutUs) override;

    // frequency
    std::vector<std::string> listFrequencies(const int, const size_t) const override { return {"RF"}; }

    void setFrequency(const int direction, const size_t channel, const double frequency,
                      const SoapySDR::Kwargs&) override {
        log_.line("setFrequency", direction, channel, frequency);
        check_plugged_in();
        apply_fault(options_.fail_frequency, frequency_calls_);
        check_rx(direction);
        check_channel(channel);
        if (!std::isfinite(frequency) || frequency < 0 || frequency > options_.freq_max_hz)
            throw std::runtime_error(driver_ + ": frequency out of range " + frequency_range_text() + ": " +
                                     shortest_text(frequency));
        freq_hz_ = frequency;
        source_->tune(freq_hz_, rate_hz_);
    }

    void setFrequency(const int direction, const size_t channel, const std::string&, const double frequency,
                      const SoapySDR::Kwargs& args) override {
        setFrequency(direction, channel, frequency, args);
    }

    double getFrequency(const int, const size_t) const override { return freq_hz_; }
    double getFrequency(const int, const size_t, const std::string&) const override { return freq_hz_; }

    SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override {
        return {SoapySDR::Range(0.0, options_.freq_max_hz)};
    }
    SoapySDR::RangeList getFrequencyRange(const int, const size_t, const std::string&) const override {
        return {SoapySDR::Range(0.0, options_.freq_max_hz)};
    }

    std::string frequency_range_text() const {
        if (options_.freq_max_hz == default_max_freq_hz) return "0 to 6 GHz";
        return "0 to " + shortest_text(options_.freq_max_hz) + " Hz";
    }

    // sample rate
    void setSampleRate(const int direction, const size_t channel, const double rate) override {
        log_.line("setSampleRate", direction, channel, rate);
        check_plugged_in();
        apply_fault(options_.fail_sample_rate, sample_rate_calls_);
        check_rx(direction);
        check_channel(channel);
        check_rate(rate);
        rate_hz_ = rate;
        source_->tune(freq_hz_, rate_hz_);
        restart_pace();
    }

    double getSampleRate(const int, const size_t) const override { return rate_hz_; }

    std::vector<double> listSampleRates(const int, const size_t) const override {
        return {250e3, 1.024e6, 1.4e6, 1.8e6, 1.92e6, 2.048e6, 2.4e6, 2.56e6, 2.88e6, 3.2e6};
    }

    SoapySDR::RangeList getSampleRateRange(const int, const size_t) const override {
        return {SoapySDR::Range(min_rate_hz, max_rate_hz)};
    }

    // gain
    std::vector<std::string> listGains(const int, const size_t) const override { return {"TUNER"}; }
    bool hasGainMode(const int, const size_t) const override { return true; }

    void setGainMode(const int direction, const size_t channel, const bool automatic) override {
        log_.line("setGainMode", direction, channel, automatic ? 1 : 0);
        check_plugged_in();
        apply_fault(options_.fail_gain_mode, gain_mode_calls_);
        check_rx(direction);
        check_channel(channel);
        automatic_gain_ = automatic;
        apply_level();
    }

    bool getGainMode(const int, const size_t) const override { return automatic_gain_; }

    void setGain(const int direction, const size_t channel, const double value) override {
        log_.line("setGain", direction, channel, value);
        check_plugged_in();
        apply_fault(options_.fail_gain, gain_calls_);
        check_rx(direction);
        check_channel(channel);
        if (std::isnan(value)) throw std::runtime_error(driver_ + ": gain is not a number");
        gain_db_ = std::clamp(value, 0.0, max_gain_db);
        apply_level();
    }

    void setGain(const int direction, const size_t channel, const std::string&, const double value) override {
        setGain(direction, channel, value);
    }

    double getGain(const int, const size_t) const override { return gain_db_; }
    double getGain(const int, const size_t, const std::string&) const override { return gain_db_; }

    SoapySDR::Range getGainRange(const int direction, const size_t channel) const override {
        log_.line("getGainRange", direction, channel);
        if (options_.no_gain_range) throw std::runtime_error("injected getGainRange failure");
        return SoapySDR::Range(0.0, max_gain_db, 1.0);
    }

    SoapySDR::Range getGainRange(const int, const size_t, const std::string&) const override {
        return SoapySDR::Range(0.0, max_gain_db, 1.0);
    }

    // The radio's own corrections (hw_correction): offered or not; while one is
    // on, its impairment is left out of the samples.
    bool hasDCOffsetMode(const int, const size_t) const override { return options_.hw_correction.dc_offset; }

    void setDCOffsetMode(const int direction, const size_t channel, const bool automatic) override {
        log_.line("setDCOffsetMode", direction, channel, automatic ? 1 : 0);
        check_plugged_in();
        check_own_correction(direction, channel, options_.hw_correction.dc_offset, "DC offset");
        dc_offset_mode_ = automatic;
    }

    bool getDCOffsetMode(const int, const size_t) const override { return dc_offset_mode_; }

    bool hasIQBalanceMode(const int, const size_t) const override { return options_.hw_correction.iq_balance; }

    void setIQBalanceMode(const int direction, const size_t channel, const bool automatic) override {
        log_.line("setIQBalanceMode", direction, channel, automatic ? 1 : 0);
        check_plugged_in();
        check_own_correction(direction, channel, options_.hw_correction.iq_balance, "IQ balance");
        iq_balance_mode_ = automatic;
    }

    bool getIQBalanceMode(const int, const size_t) const override { return iq_balance_mode_; }

    // Used to hand a read error's text to the C layer (see report_read_error).
    void writeSetting(const std::string& key, const std::string& value) override {
        if (key == error_setting) throw std::runtime_error(value);
    }

private:
    void open_replay() {
        auto opened = ReplaySource::open(options_.file, options_.loop);
        if (!opened) throw std::runtime_error("replay: " + opened.error());
        std::ifstream meta(options_.file + ".sigmf-meta");
        if (meta) {
            std::stringstream text;
            text << meta.rdbuf();
            const RecordingMeta parsed = parse_sigmf_meta(text.str());
            if (parsed.rate_hz) rate_hz_ = *parsed.rate_hz;
            if (parsed.freq_hz) freq_hz_ = *parsed.freq_hz;
        }
        source_ = std::move(opened.value());
    }

    SoapySDR::Stream* handle() { return reinterpret_cast<SoapySDR::Stream*>(&stream_); }

    void check_stream(SoapySDR::Stream* stream) const {
        if (!stream_.set_up || stream != reinterpret_cast<const SoapySDR::Stream*>(&stream_))
            throw std::runtime_error(driver_ + ": unknown stream handle");
    }

    void check_rx(int direction) const {
        if (direction != SOAPY_SDR_RX) throw std::runtime_error(driver_ + ": receive only");
    }

    void check_channel(size_t channel) const {
        if (channel != 0) throw std::runtime_error(driver_ + ": no channel " + std::to_string(channel));
    }

    void check_rate(double rate) const {
        if (!(rate >= min_rate_hz && rate <= max_rate_hz))
            throw std::runtime_error(driver_ + ": sample rate out of range 1 kHz to 64 MHz: " +
                                     shortest_text(rate));
    }

    void check_own_correction(int direction, size_t channel, bool offered, const char* what) const {
        check_rx(direction);
        check_channel(channel);
        if (!offered) throw std::runtime_error(driver_ + ": no automatic " + what + " correction");
    }

    // A handle whose radio has gone refuses every setting, as a USB handle
    // whose device has disappeared does.
    void check_plugged_in() {
        if (unplug_.unplugged()) throw std::runtime_error(unplugged_setter_text);
    }

    static void apply_fault(const SetterFault& fault, uint64_t& calls) {
        if (fault.text && calls >= fault.succeed_first) throw std::runtime_error(*fault.text);
        ++calls;
    }

    void apply_level() {
        const double gain = automatic_gain_ ? reference_gain_db : gain_db_;
        source_->set_level(static_cast<float>(std::pow(10.0, (gain - reference_gain_db) / 20.0)));
    }

    void restart_pace() {
        pace_epoch_ = Clock::now();
        paced_samples_ = 0;
    }

    Clock::time_point due_time(uint64_t samples) const {
        return pace_epoch_ + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(samples) / rate_hz_));
    }

    // How many of `wanted` samples a paced read may deliver within the timeout.
    size_t paced_count(size_t wanted, std::chrono::microseconds timeout) {
        const auto now = Clock::now();
        if (now - due_time(paced_samples_) > max_lag) restart_pace();
        if (due_time(paced_samples_ + wanted) <= now + timeout) return wanted;
        const double reachable =
            std::chrono::duration<double>(now + timeout - pace_epoch_).count() * rate_hz_ -
            static_cast<double>(paced_samples_);
        return reachable <= 0 ? 0 : std::min(wanted, static_cast<size_t>(reachable));
    }

    size_t fill(void* buffer, size_t count);
    void log_clock();
    // From the source, through the radio's impairments.
    size_t filled_from_source(std::span<std::complex<float>> out);
    template <class Int>
    size_t fill_integers(Int* out, size_t count);

    // Whether this read, about to deliver samples, loses them to an injected
    // overflow instead.
    bool overflow_due() {
        ++delivering_reads_;
        if (options_.overflow_every && delivering_reads_ % *options_.overflow_every == 0) return true;
        if (options_.overflow_after && !overflow_once_given_ && successful_reads_ == *options_.overflow_after) {
            overflow_once_given_ = true;
            return true;
        }
        return false;
    }

    int report_read_error(int code, const char* text) {
        // A plain negative return leaves SoapySDR's lastError empty; a throwing
        // call made through the C layer on this thread stores the text there,
        // and the C readStream wrapper does not clear it on the way out.
        SoapySDRDevice_writeSetting(reinterpret_cast<SoapySDRDevice*>(static_cast<SoapySDR::Device*>(this)),
                                    error_setting, text);
        return code;
    }

    // An injected time-out waits the whole read time-out, but at most
    // timeout_wait_ms, so tests need not wait a radio's full second.
    void wait_injected_timeout(long timeoutUs) const {
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
            wait_limit(timeoutUs), std::chrono::milliseconds(options_.timeout_wait_ms)));
    }

    int unplugged_read(long timeoutUs) {
        if (options_.unplug_kind == UnplugKind::Error)
            return report_read_error(SOAPY_SDR_STREAM_ERROR, unplugged_read_text);
        wait_injected_timeout(timeoutUs);
        return SOAPY_SDR_TIMEOUT;
    }

    static std::chrono::microseconds wait_limit(long timeoutUs) {
        return std::chrono::microseconds(std::max(0L, timeoutUs));
    }

    std::string driver_;
    DeviceOptions options_;
    UnplugWatch unplug_;
    mutable CallLog log_;
    CallLog clock_log_;
    double stream_s_ = 0;         // samples handed out, in seconds of their rates
    double clock_logged_s_ = -1;  // stream_s_ at the clock log's last line
    RadioImpairments impairments_;
    std::unique_ptr<SampleSource> source_;
    double freq_hz_ = 0;
    double rate_hz_ = 0;
    double gain_db_ = 0;
    bool automatic_gain_ = false;
    // Set by the controlling thread, read by the reading one (a test watches
    // them from a third while the stream runs).
    std::atomic<bool> dc_offset_mode_{false};
    std::atomic<bool> iq_balance_mode_{false};
    uint64_t frequency_calls_ = 0;
    uint64_t sample_rate_calls_ = 0;
    uint64_t gain_mode_calls_ = 0;
    uint64_t gain_calls_ = 0;
    StreamState stream_;
    // SoapyRemote's server activates the stream on one thread while another reads.
    std::atomic<bool> active_{false};
    std::vector<std::complex<float>> scratch_;
    uint64_t successful_reads_ = 0;
    uint64_t timeouts_given_ = 0;
    uint64_t read_errors_given_ = 0;
    uint64_t delivering_reads_ = 0;
    bool overflow_once_given_ = false;
    Clock::time_point pace_epoch_{};
    uint64_t paced_samples_ = 0;
};

void TidelarkDevice::log_clock() {
    constexpr double interval_s = 0.02;
    if (options_.clock_log.empty() || stream_s_ - clock_logged_s_ < interval_s) return;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    clock_log_.line("delivered", stream_s_, static_cast<long long>(now.count()));
    clock_logged_s_ = stream_s_;
}

size_t TidelarkDevice::fill(void* buffer, size_t count) {
    switch (stream_.format) {
        case StreamFormat::CS16: return fill_integers(static_cast<int16_t*>(buffer), count);
        case StreamFormat::CS8: return fill_integers(static_cast<int8_t*>(buffer), count);
        case StreamFormat::CF32: break;
    }
    return filled_from_source(std::span(static_cast<std::complex<float>*>(buffer), count));
}

size_t TidelarkDevice::filled_from_source(std::span<std::complex<float>> out) {
    const size_t got = source_->fill(out);
    if (impairments_.active()) impairments_.apply(out.first(got), {dc_offset_mode_, iq_balance_mode_});
    return got;
}

template <class Int>
size_t TidelarkDevice::fill_integers(Int* out, size_t count) {
    size_t filled = 0;
    while (filled < count) {
        const size_t got = filled_from_source(std::span(scratch_).first(std::min(count - filled, scratch_.size())));
        for (size_t i = 0; i < got; ++i) {
            out[2 * (filled + i)] = to_integer<Int>(scratch_[i].real());
            out[2 * (filled + i) + 1] = to_integer<Int>(scratch_[i].imag());
        }
        filled += got;
        if (got == 0) break;
    }
    return filled;
}

int TidelarkDevice::readStream(SoapySDR::Stream* stream, void* const* buffs, const size_t numElems, int& flags,
                               long long& timeNs, const long timeoutUs) {
    if (options_.call_log_reads) log_.line("readStream", numElems, timeoutUs);
    check_stream(stream);
    flags = 0;
    timeNs = 0;
    if (unplug_.unplugged()) return unplugged_read(timeoutUs);
    // Like a radio that has not started yet: nothing within the time-out. A
    // network server starts reading before the client activates the stream.
    if (!active_) {
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(wait_limit(timeoutUs), inactive_wait));
        return SOAPY_SDR_TIMEOUT;
    }
    if (options_.read_error && successful_reads_ >= options_.read_error_after &&
        (!options_.read_error_count || read_errors_given_ < *options_.read_error_count)) {
        ++read_errors_given_;
        return report_read_error(*options_.read_error, options_.read_error_text.c_str());
    }
    if (options_.timeout_after && successful_reads_ >= *options_.timeout_after &&
        (!options_.timeout_count || timeouts_given_ < *options_.timeout_count)) {
        ++timeouts_given_;
        wait_injected_timeout(timeoutUs);
        return SOAPY_SDR_TIMEOUT;
    }

    size_t wanted = options_.samples_per_read ? std::min<size_t>(numElems, options_.samples_per_read) : numElems;
    if (wanted == 0) return 0;
    if (options_.pace) {
        wanted = paced_count(wanted, wait_limit(timeoutUs));
        if (wanted == 0) {
            std::this_thread::sleep_for(wait_limit(timeoutUs));
            return SOAPY_SDR_TIMEOUT;
        }
    }
    const size_t got = fill(buffs[0], wanted);
    if (got == 0) {
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
            {wait_limit(timeoutUs), std::chrono::milliseconds(options_.timeout_wait_ms), end_of_recording_wait}));
        return SOAPY_SDR_TIMEOUT;
    }
    const bool overflow = overflow_due();
    if (options_.pace) {
        paced_samples_ += got;
        std::this_thread::sleep_until(due_time(paced_samples_));
    }
    stream_s_ += static_cast<double>(got) / rate_hz_;
    log_clock();
    // Like a radio whose buffers overflowed: the samples of this read are gone
    // (the caller must not use the buffer) and the stream goes on after them.
    if (overflow) return SOAPY_SDR_OVERFLOW;
    ++successful_reads_;
    return static_cast<int>(got);
}

// Enumeration: the synth device is always there; extra filter keys are echoed
// back so that SoapySDR's table of open devices tells differently configured
// devices apart instead of handing out the first one again.
// An unplugged radio is listed for no filter at all.
bool unplugged_in(const SoapySDR::Kwargs& args) {
    const auto it = args.find("unplug");
    return it != args.end() && !it->second.empty() && UnplugWatch::file_present(it->second);
}

SoapySDR::KwargsList find_synth(const SoapySDR::Kwargs& filter) {
    if (unplugged_in(filter)) return {};
    SoapySDR::Kwargs found{{"driver", "synth"}, {"label", synth_label}};
    for (const auto& [key, value] : filter) {
        if (key == "driver" || key == "label") {
            if (value != found[key]) return {};
            continue;
        }
        if (key == "file" || key == "serial") return {};  // names another device
        // Keys of other layers (SoapyRemote's bookkeeping, stream options it
        // forwards) do not describe this device.
        if (!is_device_option(key)) continue;
        found[key] = value;
    }
    return {found};
}

SoapySDR::KwargsList find_replay(const SoapySDR::Kwargs& filter) {
    if (filter.count("file") == 0 || unplugged_in(filter)) return {};
    SoapySDR::Kwargs found = filter;
    found["driver"] = "replay";
    found["label"] = replay_label;
    return {found};
}

SoapySDR::Device* make_device(const std::string& driver, const SoapySDR::Kwargs& args) {
    auto options = parse_device_options(args);
    if (!options) throw std::runtime_error(driver + ": " + options.error());
    return new TidelarkDevice(driver, std::move(options.value()));
}

SoapySDR::Device* make_synth(const SoapySDR::Kwargs& args) { return make_device("synth", args); }
SoapySDR::Device* make_replay(const SoapySDR::Kwargs& args) { return make_device("replay", args); }

const SoapySDR::Registry register_synth("synth", &find_synth, &make_synth, SOAPY_SDR_ABI_VERSION);
const SoapySDR::Registry register_replay("replay", &find_replay, &make_replay, SOAPY_SDR_ABI_VERSION);
const SoapySDR::ModuleVersion module_version("0.3.0");

}  // namespace
}  // namespace tidelark::devices
