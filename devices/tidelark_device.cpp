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
// and with a radio profile (profile=NAME) also
//   setGainElement <dir> <chan> <name> <gain>
//   setAntenna <dir> <chan> <name>
//   writeSetting <key> <value>
//   setBandwidth <dir> <chan> <bandwidth>
// (a name or value with blanks in it is written as it is, as the last field).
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

// Full scale 1.0 to an integer sample, clamped: CS16 x 32767 (a profile's
// native CS16 x its full scale - 1), CS8 x 127.
template <class Int>
Int to_integer(float x, float scale) {
    return static_cast<Int>(std::lrint(std::clamp(x, -1.0f, 1.0f) * scale));
}

// Value of integer samples at full scale 1.0: a profile whose native format is
// CS16 with a smaller full scale (a 12-bit radio) delivers CS16 on that scale.
float cs16_scale(const RadioProfile* profile) {
    if (profile && profile->native_format == SOAPY_SDR_CS16) return static_cast<float>(profile->full_scale - 1.0);
    return static_cast<float>(std::numeric_limits<int16_t>::max());
}

class TidelarkDevice final : public SoapySDR::Device {
public:
    TidelarkDevice(std::string driver, DeviceOptions options)
        : driver_(std::move(driver)),
          options_(std::move(options)),
          profile_(options_.profile),
          name_(profile_ ? profile_->driver : driver_),
          unplug_(options_.unplug),
          impairments_(options_),
          cs16_scale_(cs16_scale(profile_)) {
        if (!log_.open(options_.call_log))
            throw std::runtime_error(name_ + ": cannot open call log " + options_.call_log);
        if (!clock_log_.open(options_.clock_log))
            throw std::runtime_error(name_ + ": cannot open clock log " + options_.clock_log);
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
        if (profile_) start_profile();
        check_rate(rate_hz_);
        source_->tune(freq_hz_, rate_hz_);
        apply_level();
    }

    ~TidelarkDevice() override { log_.line("unmake"); }

    // identification
    std::string getDriverKey() const override { return name_; }

    std::string getHardwareKey() const override {
        log_.line("getHardwareKey");
        if (options_.fail_hw_key) throw std::runtime_error("injected getHardwareKey failure");
        return options_.hw_key.value_or(name_);
    }

    SoapySDR::Kwargs getHardwareInfo() const override {
        log_.line("getHardwareInfo");
        if (options_.fail_hw_info) throw std::runtime_error("injected getHardwareInfo failure");
        SoapySDR::Kwargs info{{"origin", "tidelark"}, {"simulated", "true"}};
        if (!options_.hw_info_without_driver) info["driver"] = name_;
        return info;
    }

    size_t getNumChannels(const int direction) const override { return direction == SOAPY_SDR_RX ? 1 : 0; }

    // stream
    std::vector<std::string> getStreamFormats(const int, const size_t) const override {
        return {SOAPY_SDR_CF32, SOAPY_SDR_CS16, SOAPY_SDR_CS8};
    }

    std::string getNativeStreamFormat(const int, const size_t, double& fullScale) const override {
        if (profile_) {
            fullScale = profile_->full_scale;
            return profile_->native_format;
        }
        fullScale = 1.0;
        return SOAPY_SDR_CF32;
    }

    SoapySDR::Stream* setupStream(const int direction, const std::string& format,
                                  const std::vector<size_t>& channels, const SoapySDR::Kwargs& args) override {
        log_.line("setupStream", direction, format, join_channels(channels), args.size());
        check_rx(direction);
        const std::optional<StreamFormat> converted = stream_format(format);
        if (!converted)
            throw std::runtime_error(name_ + ": unsupported stream format " + format + " (CF32, CS16 or CS8)");
        for (size_t channel : channels) check_channel(channel);
        if (stream_.set_up) throw std::runtime_error(name_ + ": a stream is already set up");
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
            throw std::runtime_error(name_ + ": frequency out of range " + frequency_range_text() + ": " +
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

    // The plain radio lists tidelark's own rate steps and takes any rate in its range.
    std::vector<double> listSampleRates(const int, const size_t) const override {
        if (profile_) return profile_->rates_hz;
        return {250e3, 500e3, 1e6, 2e6, 2.4e6, 3.2e6};
    }

    SoapySDR::RangeList getSampleRateRange(const int, const size_t) const override {
        if (profile_) return profile_->rate_ranges;
        return {SoapySDR::Range(min_rate_hz, max_rate_hz)};
    }

    // gain: the plain radio has one element, TUNER, which is the overall gain;
    // a profile has its radio's elements, and the overall gain is SoapySDR's
    // own: set, it fills the elements in list order; read, it is the sum of
    // the elements above their minimums.
    std::vector<std::string> listGains(const int, const size_t) const override {
        if (!profile_) return {"TUNER"};
        std::vector<std::string> names;
        for (const GainElement& e : profile_->gains) names.push_back(e.name);
        return names;
    }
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
        if (std::isnan(value)) throw std::runtime_error(name_ + ": gain is not a number");
        if (profile_) {
            distribute_gain(value);
            return;
        }
        gain_db_ = std::clamp(value, 0.0, max_gain_db);
        apply_level();
    }

    void setGain(const int direction, const size_t channel, const std::string& name, const double value) override {
        if (!profile_) {
            setGain(direction, channel, value);
            return;
        }
        // While the overall gain is being distributed the call is the
        // device's own: logged, checked and counted once, as the overall one.
        if (!distributing_) {
            log_.line("setGainElement", direction, channel, name, value);
            check_plugged_in();
            apply_fault(options_.fail_gain, gain_calls_);
        }
        check_rx(direction);
        check_channel(channel);
        const size_t index = gain_index(name);
        if (std::isnan(value)) throw std::runtime_error(name_ + ": gain is not a number");
        element_gain_db_[index] = snapped_gain(profile_->gains[index], value);
        if (!distributing_) apply_level();
    }

    double getGain(const int direction, const size_t channel) const override {
        return profile_ ? SoapySDR::Device::getGain(direction, channel) : gain_db_;
    }

    double getGain(const int, const size_t, const std::string& name) const override {
        return profile_ ? element_gain_db_[gain_index(name)] : gain_db_;
    }

    SoapySDR::Range getGainRange(const int direction, const size_t channel) const override {
        log_.line("getGainRange", direction, channel);
        if (options_.no_gain_range) throw std::runtime_error("injected getGainRange failure");
        if (profile_) return SoapySDR::Device::getGainRange(direction, channel);
        return SoapySDR::Range(0.0, max_gain_db, 1.0);
    }

    SoapySDR::Range getGainRange(const int, const size_t, const std::string& name) const override {
        if (!profile_) return SoapySDR::Range(0.0, max_gain_db, 1.0);
        const GainElement& e = profile_->gains[gain_index(name)];
        return SoapySDR::Range(e.minimum_db, e.maximum_db, e.step_db);
    }

    // antennas (a profile's; the plain radio has none, as SoapySDR's default)
    std::vector<std::string> listAntennas(const int direction, const size_t channel) const override {
        return profile_ ? profile_->antennas : SoapySDR::Device::listAntennas(direction, channel);
    }

    void setAntenna(const int direction, const size_t channel, const std::string& name) override {
        if (!profile_) return SoapySDR::Device::setAntenna(direction, channel, name);
        log_.line("setAntenna", direction, channel, name);
        check_plugged_in();
        check_rx(direction);
        check_channel(channel);
        const auto& names = profile_->antennas;
        if (std::find(names.begin(), names.end(), name) == names.end())
            throw std::runtime_error(name_ + ": no antenna '" + name + "' (" + joined(names) + ")");
        antenna_ = name;
    }

    std::string getAntenna(const int direction, const size_t channel) const override {
        return profile_ ? antenna_ : SoapySDR::Device::getAntenna(direction, channel);
    }

    // bandwidth: a profile that lists bandwidths selects one of them; one that
    // lists none ignores the setting, as SoapySDR's default does. The samples
    // do not change with it.
    std::vector<double> listBandwidths(const int direction, const size_t channel) const override {
        return profile_ ? profile_->bandwidths_hz : SoapySDR::Device::listBandwidths(direction, channel);
    }

    SoapySDR::RangeList getBandwidthRange(const int direction, const size_t channel) const override {
        if (!profile_) return SoapySDR::Device::getBandwidthRange(direction, channel);
        SoapySDR::RangeList ranges;
        for (double bw : profile_->bandwidths_hz) ranges.push_back(SoapySDR::Range(bw, bw));
        return ranges;
    }

    void setBandwidth(const int direction, const size_t channel, const double bw) override {
        if (!profile_) return SoapySDR::Device::setBandwidth(direction, channel, bw);
        log_.line("setBandwidth", direction, channel, bw);
        check_plugged_in();
        check_rx(direction);
        check_channel(channel);
        if (profile_->bandwidths_hz.empty()) return;
        if (!(std::isfinite(bw) && bw > 0))
            throw std::runtime_error(name_ + ": bandwidth must be a number > 0: " + shortest_text(bw));
        bandwidth_hz_ = selected_bandwidth(*profile_, bw);
    }

    double getBandwidth(const int direction, const size_t channel) const override {
        return profile_ ? bandwidth_hz_ : SoapySDR::Device::getBandwidth(direction, channel);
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

    // settings: a profile's, kept as the text written. The key tidelark_error
    // hands a read error's text to the C layer (see report_read_error); the
    // plain radio ignores every other key.
    SoapySDR::ArgInfoList getSettingInfo() const override {
        return profile_ ? profile_->settings : SoapySDR::Device::getSettingInfo();
    }

    void writeSetting(const std::string& key, const std::string& value) override {
        if (key == error_setting) throw std::runtime_error(value);
        if (!profile_) return;
        log_.line("writeSetting", key, value);
        check_plugged_in();
        const size_t index = setting_index(key);
        const std::string problem = setting_value_problem(profile_->settings[index], value);
        if (!problem.empty())
            throw std::runtime_error(name_ + ": invalid value for setting " + key + ": '" + value + "' (expected " +
                                     problem + ")");
        setting_values_[index] = value;
    }

    std::string readSetting(const std::string& key) const override {
        if (!profile_) return SoapySDR::Device::readSetting(key);
        return setting_values_[setting_index(key)];
    }

private:
    void start_profile() {
        for (const GainElement& e : profile_->gains) element_gain_db_.push_back(e.minimum_db);
        antenna_ = profile_->antennas.front();
        for (const SoapySDR::ArgInfo& s : profile_->settings) setting_values_.push_back(s.value);
        if (!profile_->bandwidths_hz.empty()) bandwidth_hz_ = selected_bandwidth(*profile_, 0.75 * rate_hz_);
        distribute_gain(options_.gain_db);
    }

    // SoapySDR's own distribution of an overall gain over the elements.
    void distribute_gain(double value) {
        struct Distributing {
            bool& flag;
            explicit Distributing(bool& f) : flag(f) { flag = true; }
            ~Distributing() { flag = false; }
        } distributing(distributing_);
        SoapySDR::Device::setGain(SOAPY_SDR_RX, 0, value);
        apply_level();
    }

    // The gain the band's level follows, on the plain radio's 0 to 50 dB: a
    // profile's overall gain scaled from its own range onto that one.
    double level_gain_db() const {
        if (!profile_) return gain_db_;
        double overall = 0, span = 0;
        for (size_t i = 0; i < profile_->gains.size(); ++i) {
            overall += element_gain_db_[i] - profile_->gains[i].minimum_db;
            span += profile_->gains[i].maximum_db - profile_->gains[i].minimum_db;
        }
        return span > 0 ? max_gain_db * overall / span : reference_gain_db;
    }

    size_t gain_index(const std::string& name) const {
        const auto& gains = profile_->gains;
        for (size_t i = 0; i < gains.size(); ++i)
            if (gains[i].name == name) return i;
        std::vector<std::string> names;
        for (const GainElement& e : gains) names.push_back(e.name);
        throw std::runtime_error(name_ + ": no gain element '" + name + "' (" + joined(names) + ")");
    }

    size_t setting_index(const std::string& key) const {
        const auto& settings = profile_->settings;
        for (size_t i = 0; i < settings.size(); ++i)
            if (settings[i].key == key) return i;
        std::vector<std::string> keys;
        for (const SoapySDR::ArgInfo& s : settings) keys.push_back(s.key);
        throw std::runtime_error(name_ + ": no setting '" + key + "' (" + joined(keys) + ")");
    }

    static std::string joined(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
        return text;
    }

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
            throw std::runtime_error(name_ + ": unknown stream handle");
    }

    void check_rx(int direction) const {
        if (direction != SOAPY_SDR_RX) throw std::runtime_error(name_ + ": receive only");
    }

    void check_channel(size_t channel) const {
        if (channel != 0) throw std::runtime_error(name_ + ": no channel " + std::to_string(channel));
    }

    void check_rate(double rate) const {
        if (profile_) {
            if (!rate_offered(*profile_, rate))
                throw std::runtime_error(name_ + ": sample rate not offered: " + rate_text(rate) + " (" +
                                         rate_ranges_text(*profile_) + ")");
            return;
        }
        if (!(rate >= min_rate_hz && rate <= max_rate_hz))
            throw std::runtime_error(name_ + ": sample rate out of range 1 kHz to 64 MHz: " +
                                     shortest_text(rate));
    }

    void check_own_correction(int direction, size_t channel, bool offered, const char* what) const {
        check_rx(direction);
        check_channel(channel);
        if (!offered) throw std::runtime_error(name_ + ": no automatic " + what + " correction");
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
        const double gain = automatic_gain_ ? reference_gain_db : level_gain_db();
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
    size_t fill_integers(Int* out, size_t count, float scale);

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
    const RadioProfile* profile_;  // none: the plain radio
    std::string name_;             // the driver it presents itself as
    UnplugWatch unplug_;
    mutable CallLog log_;
    CallLog clock_log_;
    double stream_s_ = 0;         // samples handed out, in seconds of their rates
    double clock_logged_s_ = -1;  // stream_s_ at the clock log's last line
    RadioImpairments impairments_;
    float cs16_scale_;
    std::unique_ptr<SampleSource> source_;
    double freq_hz_ = 0;
    double rate_hz_ = 0;
    double gain_db_ = 0;
    bool automatic_gain_ = false;
    // a profile's state
    std::vector<double> element_gain_db_;
    bool distributing_ = false;
    std::string antenna_;
    std::vector<std::string> setting_values_;
    double bandwidth_hz_ = 0;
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
        case StreamFormat::CS16: return fill_integers(static_cast<int16_t*>(buffer), count, cs16_scale_);
        case StreamFormat::CS8: return fill_integers(static_cast<int8_t*>(buffer), count, 127.0f);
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
size_t TidelarkDevice::fill_integers(Int* out, size_t count, float scale) {
    size_t filled = 0;
    while (filled < count) {
        const size_t got = filled_from_source(std::span(scratch_).first(std::min(count - filled, scratch_.size())));
        for (size_t i = 0; i < got; ++i) {
            out[2 * (filled + i)] = to_integer<Int>(scratch_[i].real(), scale);
            out[2 * (filled + i) + 1] = to_integer<Int>(scratch_[i].imag(), scale);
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
