#include "sdr/stream.hpp"

#include <SoapySDR/Device.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/named_values.hpp"
#include "iq_correction.hpp"
#include "safe_text.hpp"
#include "sdr/soapy_calls.hpp"

namespace tidelark {
namespace {

using namespace soapy;

constexpr long kReadTimeoutUs = 1'000'000;
constexpr auto kSilenceLimit = std::chrono::seconds(3);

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

// Overflows are told at most this often.
constexpr auto kLossReportInterval = std::chrono::seconds(3);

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

    // The radio is gone: the marks of the block being filled go with it (the
    // next opening marks its own settings), nothing counts as missed, and the
    // demodulation thread gets an empty block, the end of the stream, before
    // the next block.
    void stream_ended() {
        pending_.clear();
        missed_ = 0;
        end_pending_ = true;
    }

    // Sends the end of the stream once the channel has room; true when it is
    // not waiting (anymore).
    bool send_end(Sender<IqBlock>& demod) {
        if (!end_pending_) return true;
        if (demod.full()) return false;
        if (demod.try_send(IqBlock{}) == SendStatus::Sent) ++delivered_;
        end_pending_ = false;
        return true;
    }

    // The blocks of one read go to the demodulation thread together: start()
    // counts the room in its channel, deliver() takes each whole block in
    // turn, and finish() sends the marks and then the blocks, each channel
    // woken once. A block that would find the channel full is dropped, and its
    // marks hold from the start of the next block delivered.
    void start(Sender<IqBlock>& demod) { room_ = send_end(demod) ? demod.room() : 0; }

    void deliver(IqBlock&& block) {
        if (room_ == 0) {
            keep_latest_from_start();
            missed_ += block.size();
            return;
        }
        --room_;
        if (missed_ > 0) mark_missed();
        for (TuningMark& mark : pending_) {
            mark.block = delivered_;
            outgoing_marks_.push_back(mark);
        }
        block_start_ = latest();
        pending_.clear();
        outgoing_blocks_.push_back(std::move(block));
        ++delivered_;  // the room was counted: only a receiver gone refuses it
    }

    void finish(Sender<IqBlock>& demod) {
        (void)marks_.try_send_all(std::span(outgoing_marks_));
        (void)demod.try_send_all(std::span(outgoing_blocks_));
        outgoing_marks_.clear();
        outgoing_blocks_.clear();
        room_ = 0;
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
    bool end_pending_ = false;  // the end of the stream is still to be sent
    // One read's hand-off: the room counted, and what goes out in finish().
    std::size_t room_ = 0;
    std::vector<TuningMark> outgoing_marks_;
    std::vector<IqBlock> outgoing_blocks_;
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
    std::array<bool, kRadioErrorCodes> told_{};
};

enum class Flow { Continue, Quit };

// The samples read so far, cut twice over: into blocks of the FFT size for the
// spectrum thread and into blocks of demod_block_size for the demodulation
// thread. A partial block of either never spans a gap in the samples. Also
// the buffer each read fills, sized for the rate by fit_reads.
struct BlockCutter {
    BlockCutter(std::size_t fft_size, std::size_t demod_size)
        : spectrum(fft_size, demod_size), demod(demod_size, demod_size), fft_size_(fft_size), demod_size_(demod_size) {}
    void append(std::span<const IqSample> samples) {
        spectrum.append(samples);
        demod.append(samples);
    }
    void clear() {
        spectrum.clear();
        demod.clear();
    }
    // Sizes the reads for `rate_hz` when it is not the rate they were sized
    // for: the buffer and the room kept are sized here, never per read.
    void fit_reads(double rate_hz) {
        if (sized_ && (rate_hz == sized_rate_hz_ || (std::isnan(rate_hz) && std::isnan(sized_rate_hz_)))) return;
        sized_ = true;
        sized_rate_hz_ = rate_hz;
        const std::size_t read_size = stream_read_size(rate_hz, demod_size_);
        read_buffer.assign(read_size, IqSample{});
        read_buffer.shrink_to_fit();
        spectrum.expect_reads(read_size);
        demod.expect_reads(read_size);
        to_spectrum.reserve(fft_size_ == 0 ? 0 : read_size / fft_size_ + 1);
    }
    BlockAccumulator spectrum;
    BlockAccumulator demod;
    std::vector<IqSample> read_buffer;
    std::vector<IqBlock> to_spectrum;  // one read's spectrum blocks on their way

private:
    std::size_t fft_size_;
    std::size_t demod_size_;
    bool sized_ = false;
    double sized_rate_hz_ = 0.0;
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
        RecvStatus status;
        while ((status = commands.try_recv(command)) == RecvStatus::Received) add(std::move(command));
        if (status == RecvStatus::Closed) add(cmd::Quit{});  // nobody is left to send one
    }

    void add(Command command) {
        ++arrivals_;
        if (std::holds_alternative<cmd::Quit>(command)) {
            quit = true;
            return;
        }
        if (auto* write = std::get_if<cmd::WriteRadioSetting>(&command)) {
            setting_writes.push_back(std::move(*write));
            return;
        }
        if (auto* iq = std::get_if<cmd::SetIqCorrection>(&command)) {
            iq_correction = iq->value;
            return;
        }
        if (auto* stage = std::get_if<cmd::SetGainStage>(&command)) {
            stage_writes.push_back({std::move(*stage), arrivals_});
            return;
        }
        if (auto* antenna_choice = std::get_if<cmd::SetAntenna>(&command)) {
            antenna = std::move(antenna_choice->text);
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

    // The stage commands that came after the newest overall gain command: an
    // overall gain set later spreads over the stages and replaces them.
    std::vector<const cmd::SetGainStage*> stages_in_force() const {
        const std::uint64_t gain_arrival = settings_[static_cast<std::size_t>(RadioSetting::Gain)].arrival;
        std::vector<const cmd::SetGainStage*> out;
        for (const StageWrite& write : stage_writes) {
            if (write.arrival > gain_arrival) out.push_back(&write.command);
        }
        return out;
    }

    bool quit = false;
    std::optional<bool> iq_correction;  // the newest SetIqCorrection
    std::vector<cmd::WriteRadioSetting> setting_writes;  // every one, in order
    std::optional<std::string> antenna;  // the newest SetAntenna

private:
    static std::optional<RadioSetting> setting_of(const Command& command) {
        if (std::holds_alternative<cmd::SetFrequency>(command)) return RadioSetting::Frequency;
        if (std::holds_alternative<cmd::SetSampleRate>(command)) return RadioSetting::SampleRate;
        if (std::holds_alternative<cmd::SetGain>(command) || std::holds_alternative<cmd::AutoGain>(command)) {
            return RadioSetting::Gain;
        }
        return std::nullopt;
    }

    struct StageWrite {
        cmd::SetGainStage command;
        std::uint64_t arrival = 0;
    };

    std::array<Setting, 3> settings_{};
    std::vector<StageWrite> stage_writes;  // every one, in order
    std::uint64_t arrivals_ = 0;
};

constexpr std::string_view kNotAFrequency = "not a frequency a radio can tune";

// A setting written is written again when the radio opens anew.
void keep_setting(RadioSettings& settings, const std::string& key, const std::string& value) {
    set_named(settings.device_settings, key, value);
}

RadioSettingReport write_radio_setting(SoapySDRDevice* device, const cmd::WriteRadioSetting& write) {
    RadioSettingReport report{write.key, write.value, std::nullopt, false, {}};
    if (auto written = soapy::write_setting(device, write.key, write.value); !written.ok()) {
        report.refused = true;
        report.message = neutralize_controls(written.error().message);
    }
    report.actual = soapy::read_setting(device, write.key);
    return report;
}

bool tunable(double hardware_hz) { return std::isfinite(hardware_hz) && hardware_hz >= 0.0; }

// A report on a setting command: what was asked for, and what the radio has
// after it (`known`, its frequency as `center_hz`).
SettingReport setting_report(RadioSetting setting, std::optional<double> requested, const RadioSettings& known,
                             double center_hz, std::uint32_t commands, std::optional<std::string_view> refusal) {
    SettingReport out{setting, refusal.has_value(), requested, {}, {}};
    switch (setting) {
        case RadioSetting::Frequency: out.actual = center_hz; break;
        case RadioSetting::SampleRate: out.actual = known.sample_rate_hz; break;
        case RadioSetting::Gain: out.actual = known.gain_db; break;
    }
    if (refusal) out.message = neutralize_controls(*refusal);
    out.commands = commands;
    return out;
}

// The streaming thread's hold on the radio: it carries out the setting
// commands, keeps what the radio has, and reports both ways.
class RadioControl {
public:
    RadioControl(SoapySDRDevice* device, StreamParams& params, MarkQueue& marks)
        : device_(device),
          known_(params.settings = ask_unknown(device, params.settings)),
          ppm_(params.ppm),
          converter_hz_(params.converter_hz),
          events_(params.events),
          marks_(marks),
          iq_on_(params.iq_correction),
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
        if (batch.iq_correction) {
            iq_on_ = *batch.iq_correction;
            iq_.set(iq_on_);
        }
        for (const cmd::WriteRadioSetting& write : batch.setting_writes) {
            RadioSettingReport report = write_radio_setting(device_, write);
            if (!report.refused) keep_setting(known_, write.key, write.value);
            (void)events_.try_send(std::move(report));
        }
        for (const cmd::SetGainStage* stage : batch.stages_in_force()) change_stage(*stage);
        if (batch.antenna) change_antenna(*batch.antenna);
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
        if (!tunable(hardware_hz)) {
            report(RadioSetting::Frequency, center(hardware_hz), kNotAFrequency);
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
        // The radio spreads an overall gain over its stages its own way: the
        // stages set before are no longer what it has.
        known_.gain_elements.clear();
        report(RadioSetting::Gain, gain_db);
        for (const std::string& name : soapy::gain_element_names(device_)) {
            (void)events_.try_send(GainStageReport{name, std::nullopt, soapy::read_gain_element(device_, name), false, {}});
        }
    }

    void change_stage(const cmd::SetGainStage& stage) {
        GainStageReport out{stage.key, stage.value, std::nullopt, false, {}};
        if (auto set = soapy::set_gain_element(device_, stage.key, stage.value); set.ok()) {
            set_named(known_.gain_elements, stage.key, stage.value);
        } else {
            out.refused = true;
            out.message = neutralize_controls(set.error().message);
        }
        out.actual = soapy::read_gain_element(device_, stage.key);
        (void)events_.try_send(std::move(out));
    }

    void change_antenna(const std::string& name) {
        AntennaReport out{name, std::nullopt, false, {}};
        if (auto set = soapy::set_antenna(device_, name); set.ok()) {
            known_.antenna = name;
        } else {
            out.refused = true;
            out.message = neutralize_controls(set.error().message);
        }
        out.actual = soapy::read_antenna(device_);
        (void)events_.try_send(std::move(out));
    }

    // A report of the command just applied; a refusal when `refusal` is given.
    void report(RadioSetting setting, std::optional<double> requested,
                std::optional<std::string_view> refusal = std::nullopt) {
        (void)events_.try_send(
            setting_report(setting, requested, known_, center(known_.frequency_hz), commands_, refusal));
    }

    SoapySDRDevice* device_;
    RadioSettings& known_;  // the stream's, kept for the next opening
    double ppm_;
    double converter_hz_;
    Sender<RadioEvent>& events_;
    MarkQueue& marks_;
    bool& iq_on_;  // the stream's, kept for the next opening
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
        if (!reported_ && silent_for() >= kSilenceLimit) {
            std::fputs("Radio sent no samples for 3 s\n", stderr);
            reported_ = true;
        }
    }
    // A radio just opened gets the whole time again; what was said stands.
    void restart() { last_sample_ = std::chrono::steady_clock::now(); }
    std::chrono::steady_clock::duration silent_for() const { return std::chrono::steady_clock::now() - last_sample_; }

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

// Hands every whole block to its consumer, each consumer's blocks together
// with a single wake-up. The spectrum thread gets as many as its channel has
// room for; the others are passed over uncopied (it has fallen behind).
void hand_off(BlockCutter& blocks, StreamParams& params, MarkQueue& marks) {
    IqBlock block;
    for (std::size_t room = params.to_spectrum.room(); room > 0 && blocks.spectrum.next_block(block); --room) {
        blocks.to_spectrum.push_back(std::exchange(block, IqBlock{}));
    }
    while (blocks.spectrum.skip_block()) {
    }
    (void)params.to_spectrum.try_send_all(std::span(blocks.to_spectrum));
    blocks.to_spectrum.clear();
    marks.start(params.to_demod);
    while (blocks.demod.next_block(block)) marks.deliver(std::exchange(block, IqBlock{}));
    marks.finish(params.to_demod);
}

}  // namespace

BlockAccumulator::BlockAccumulator(std::size_t block_size, std::size_t read_size) : block_size_(block_size) {
    expect_reads(read_size);
}

void BlockAccumulator::expect_reads(std::size_t read_size) {
    // Fewer than block_size samples stay between reads.
    pending_.reserve(block_size_ + std::max(block_size_, read_size));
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

std::size_t stream_read_size(double rate_hz, std::size_t demod_size) {
    demod_size = std::max<std::size_t>(demod_size, 1);
    const double samples = rate_hz * stream_read_seconds;
    // Beyond any radio's rate (64 Msps: 640000 samples) lies nonsense: one block.
    if (!(samples > 0.0) || samples > 1e9) return demod_size;
    const auto wanted = static_cast<std::size_t>(std::ceil(samples));
    return std::max<std::size_t>(1, (wanted + demod_size - 1) / demod_size) * demod_size;
}

ReadOutcome classify_read(int result) {
    if (result > 0) return ReadOutcome::Samples;
    if (result == 0 || result == SOAPY_SDR_TIMEOUT) return ReadOutcome::Nothing;
    if (result == SOAPY_SDR_OVERFLOW) return ReadOutcome::Lost;
    if (result == SOAPY_SDR_TIME_ERROR || result == SOAPY_SDR_UNDERFLOW) return ReadOutcome::Hiccup;
    return ReadOutcome::Fatal;
}

namespace {

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

// What one opening of the radio leaves to the next.
struct Streamer::Carry {
    explicit Carry(Sender<TuningMark> sender) : marks(std::move(sender)) {}
    MarkQueue marks;
    SilenceWatch silence;
    LossCount losses;
    HiccupWatch hiccups;
};

Streamer::Streamer(StreamParams& params) : params_(params), carry_(std::make_unique<Carry>(std::move(params.marks))) {}

Streamer::~Streamer() = default;

Result<void, RadioError> Streamer::stream() {
    carry_->silence.restart();
    auto ended = stream_opened();
    if (!ended.ok()) carry_->marks.stream_ended();
    return ended;
}

Result<void, RadioError> Streamer::stream_opened() {
    SoapySDRDevice* device = params_.device.get();
    auto stream = setup_stream(device, params_.stream_args);
    if (!stream.ok()) return fail(std::move(stream).error());
    if (auto active = (*stream)->activate(); !active.ok()) return active;

    Carry& carry = *carry_;
    RadioControl radio(device, params_, carry.marks);
    BlockCutter blocks(params_.block_size, demod_block_size(params_.block_size));
    while (true) {
        CommandBatch batch;
        batch.take_waiting(params_.commands);
        if (!batch.empty()) {
            auto flow = radio.apply(**stream, blocks, batch);
            if (!flow.ok()) return fail(std::move(flow).error());
            if (*flow == Flow::Quit) return Ok{};
        }
        blocks.fit_reads(params_.settings.sample_rate_hz);
        std::vector<IqSample>& read_buffer = blocks.read_buffer;
        const int count = (*stream)->read(read_buffer.data(), read_buffer.size());
        switch (classify_read(count)) {
            case ReadOutcome::Fatal: return fail(error_from_status(count));
            case ReadOutcome::Nothing:
                carry.silence.nothing_arrived();
                if (silent_too_long()) return fail(silence_error());
                break;
            case ReadOutcome::Hiccup:
                carry.hiccups.seen(error_from_status(count), params_.events);
                drop_partial_blocks(blocks, carry.marks);
                break;
            case ReadOutcome::Lost:
                carry.losses.lost();
                drop_partial_blocks(blocks, carry.marks);
                break;
            case ReadOutcome::Samples: {
                carry.silence.samples_arrived();
                const auto samples = std::span(read_buffer).first(static_cast<std::size_t>(count));
                radio.correct(samples);
                blocks.append(samples);
                hand_off(blocks, params_, carry.marks);
                break;
            }
        }
        carry.losses.report_due(params_.events);
    }
}

bool Streamer::silent_too_long() const {
    return params_.radio_lost_s > 0.0 &&
           carry_->silence.silent_for() >= std::chrono::duration<double>(params_.radio_lost_s);
}

RadioError Streamer::silence_error() const {
    return RadioError{RadioErrorCode::Timeout, "no samples for " + seconds_text(params_.radio_lost_s) + " s"};
}

namespace {

// While there is no radio a setting command changes what the next opening
// sets; it is reported as taken, a frequency no radio can tune as refused.
void keep_for_next_opening(StreamParams& params, const CommandBatch::Setting& setting) {
    RadioSettings& wanted = params.settings;
    const auto center = [&](double hz) { return center_frequency(hz, params.ppm, params.converter_hz); };
    const Command& command = *setting.newest;
    std::optional<double> requested;
    RadioSetting which = RadioSetting::Gain;
    std::optional<std::string_view> refusal;
    if (auto* c = std::get_if<cmd::SetFrequency>(&command)) {
        which = RadioSetting::Frequency;
        requested = center(c->value);
        if (tunable(c->value)) {
            wanted.frequency_hz = c->value;
        } else {
            refusal = kNotAFrequency;
        }
    } else if (auto* c = std::get_if<cmd::SetSampleRate>(&command)) {
        which = RadioSetting::SampleRate;
        requested = wanted.sample_rate_hz = c->value;
    } else if (auto* c = std::get_if<cmd::SetGain>(&command)) {
        requested = c->value;
        wanted.gain_db = c->value;
        wanted.gain_elements.clear();
    } else {
        wanted.gain_db.reset();
        wanted.gain_elements.clear();
    }
    (void)params.events.try_send(
        setting_report(which, requested, wanted, center(wanted.frequency_hz), setting.commands, refusal));
}

}  // namespace

bool Streamer::take_commands_while_away() {
    (void)carry_->marks.send_end(params_.to_demod);
    CommandBatch batch;
    batch.take_waiting(params_.commands);
    for (const CommandBatch::Setting* setting : batch.in_order()) keep_for_next_opening(params_, *setting);
    if (batch.iq_correction) params_.iq_correction = *batch.iq_correction;
    for (const cmd::WriteRadioSetting& write : batch.setting_writes) {
        keep_setting(params_.settings, write.key, write.value);
        (void)params_.events.try_send(RadioSettingReport{write.key, write.value, write.value, false, {}});
    }
    for (const cmd::SetGainStage* stage : batch.stages_in_force()) {
        set_named(params_.settings.gain_elements, stage->key, stage->value);
        (void)params_.events.try_send(GainStageReport{stage->key, stage->value, stage->value, false, {}});
    }
    if (batch.antenna) {
        params_.settings.antenna = *batch.antenna;
        (void)params_.events.try_send(AntennaReport{*batch.antenna, *batch.antenna, false, {}});
    }
    return !batch.quit;
}

Result<void, RadioError> stream_samples(StreamParams params) {
    Streamer streamer(params);
    return streamer.stream();
}

}  // namespace tidelark
