#include "demod.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>

#include "blocks/discriminator.hpp"
#include "blocks/fir_design.hpp"
#include "recording.hpp"

namespace tidelark {

namespace {

// Drift steering: at most this far from the exact ratio. The loop follows the
// queue's fill averaged over about a second, with a natural frequency of
// 1/8 rad/s and critical damping: settled within half a minute, far slower
// than the fill's jitter from block to block.
constexpr double kMaxTrim = 0.002;
constexpr double kFillAverageSeconds = 1.0;
constexpr double kLoopRadPerSecond = 0.125;

std::uint32_t saturate_rate(double hz) {
    if (!(hz > 0.0)) return 0;  // NaN too
    if (hz >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(hz);
}

// The queue's lock must be held.
void hand_off_locked(AudioQueue& queue, std::span<const float> audio, bool stereo,
                     std::uint16_t channels, std::uint64_t max_buffered) {
    if (channels == 0) return;
    const std::size_t frame = channels;
    const std::size_t frames = stereo ? audio.size() / 2 : audio.size();
    const std::uint64_t size = queue.size();
    if (size + frame > max_buffered) return;
    const std::uint64_t room_frames = (max_buffered - size) / frame;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frames, room_frames));
    queue.reserve_more(take * frame);
    for (std::size_t f = 0; f < take; ++f) {
        if (stereo) {
            queue.push(audio[2 * f]);
            if (channels >= 2) queue.push(audio[2 * f + 1]);
            for (std::size_t c = 2; c < frame; ++c) queue.push(0.0f);
        } else {
            for (std::size_t c = 0; c < frame; ++c) queue.push(audio[f]);
        }
    }
}

}  // namespace

float db_to_linear(float db) { return std::pow(10.0f, db / 20.0f); }

float mean_magnitude(std::span<const IqSample> block) {
    if (block.empty()) return 0.0f;
    float sum = 0.0f;
    for (const IqSample& s : block) sum += std::sqrt(s.real() * s.real() + s.imag() * s.imag());
    return sum / static_cast<float>(block.size());
}

bool squelch_open(std::span<const IqSample> block, float squelch_lin) {
    if (squelch_lin <= 0.0f) return true;
    return !(squelch_lin > mean_magnitude(block));
}

void hand_off(AudioQueue& queue, std::span<const float> audio, bool stereo, std::uint16_t channels,
              std::uint64_t max_buffered) {
    std::lock_guard lock(queue.mutex);
    hand_off_locked(queue, audio, stereo, channels, max_buffered);
}

std::uint64_t max_buffered_samples(std::uint32_t audio_buf_ms, std::uint32_t audio_rate,
                                   std::uint16_t channels) {
    const std::uint64_t frames = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(audio_buf_ms) * audio_rate / 1000);
    return frames * channels;
}

QueueFeeder::QueueFeeder(SharedAudioQueue queue, std::uint16_t channels, std::uint64_t max_buffered,
                         bool drained)
    : queue_(std::move(queue)),
      channels_(channels),
      max_buffered_(max_buffered),
      drained_(drained),
      target_(static_cast<double>(max_buffered / 2)),
      average_(target_) {}

double QueueFeeder::feed(std::span<const float> audio, bool stereo, double block_seconds) {
    if (!queue_ || channels_ == 0) return 1.0;
    std::size_t fill = 0;
    {
        std::lock_guard lock(queue_->mutex);
        if (drained_ && queue_->size() == 0) prime_locked();
        hand_off_locked(*queue_, audio, stereo, channels_, max_buffered_);
        fill = queue_->size();
    }
    const double frames = static_cast<double>(stereo ? audio.size() / 2 : audio.size());
    return trim(static_cast<double>(fill), block_seconds, frames);
}

// The card has run dry (or has not started yet) and has played silence
// already: half a queue of silence in front lets playback resume with a margin
// on both sides, instead of starving on every period while the slow steering
// catches up.
void QueueFeeder::prime_locked() {
    const std::uint64_t samples = max_buffered_ / 2 / channels_ * channels_;
    queue_->reserve_more(static_cast<std::size_t>(samples));
    for (std::uint64_t i = 0; i < samples; ++i) queue_->push(0.0f);
    average_ = target_;
}


double QueueFeeder::trim(double fill, double block_seconds, double frames) {
    if (!drained_ || target_ <= 0.0 || !(block_seconds > 0.0)) return 1.0;  // nobody drains: keep the ratio exact
    const double weight = std::min(1.0, block_seconds / kFillAverageSeconds);
    average_ += (fill - average_) * weight;
    const double rate = frames / block_seconds * channels_;  // samples per second into the queue
    if (!(rate > 0.0)) return std::clamp(1.0 - integral_, 1.0 - kMaxTrim, 1.0 + kMaxTrim);
    // Fill error in seconds of audio; positive means too much queued.
    const double error = (average_ - target_) / rate;
    const double kp = 2.0 * kLoopRadPerSecond;
    const double ki = kLoopRadPerSecond * kLoopRadPerSecond;
    integral_ = std::clamp(integral_ + ki * error * block_seconds, -kMaxTrim, kMaxTrim);
    return std::clamp(1.0 - integral_ - kp * error, 1.0 - kMaxTrim, 1.0 + kMaxTrim);
}

// ---------------------------------------------------------------- chain plan

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kWbfmDeviationHz = 75000.0;
constexpr double kFmDeviationHz = 5000.0;
constexpr float kFullScale = 0.5f;  // full deviation at -6 dBFS
// A broadcast station: the channel filter passes +-kWbfmPassHz, and the
// channel rate is at least kWbfmRateHz, so the filter's stop band (the rate
// less the pass band) starts at 150 kHz: neighbours 200 kHz away stay out of
// the detector, and the station's own spectrum is cut far enough out that
// the distortion this makes stays 80 dB down.
constexpr double kWbfmPassHz = 110000.0;
constexpr double kWbfmRateHz = 260000.0;
// Audio of a broadcast: flat to 15 kHz, the 19 kHz pilot far below.
constexpr double kBroadcastAudioHz = 15000.0;
constexpr double kBroadcastStopHz = 19000.0;
// The rate audio filters decimate to: the lowest multiple-free rate above this.
constexpr double kAudioFilterRateHz = 44000.0;
constexpr double kDcCornerHz = 20.0;
constexpr double kDeemphasisSeconds = 75e-6;
constexpr double kChannelAttenDb = 75.0;
constexpr double kAudioAttenDb = 85.0;
constexpr double kSidebandLowHz = 50.0;         // pass band starts here
constexpr double kSidebandTransitionHz = 250.0;
constexpr float kStereoOnLevel = 0.025f;
constexpr float kStereoOffLevel = 0.02f;  // the UI's indicator threshold
constexpr double kBlendSeconds = 0.02;

float default_cutoff(DemodMode mode) {
    switch (mode) {
        case DemodMode::AM: return 5000.0f;
        case DemodMode::USB:
        case DemodMode::LSB: return 3000.0f;
        default: return 15000.0f;
    }
}

struct Stage {
    std::vector<float> taps;
    unsigned factor = 1;
};

struct ChannelPlan {
    std::vector<Stage> stages;
    double rate = 1.0;
};

// Taps per input sample a stage costs, the yardstick for choosing a plan:
// Kaiser's length estimate, as the design uses it, without designing.
double stage_cost(const blocks::LowpassSpec& spec, double decimation_before, unsigned factor) {
    const double taps = static_cast<double>(
        blocks::kaiser_length(spec.atten_db + 3.0, spec.stop_hz - spec.pass_hz, spec.rate_hz));
    return taps / (decimation_before * factor);
}

// Decimation from fs to at least min_rate, passing +-pass and stopping from
// `stop` (or from the rate less the pass band, if that is lower), in one stage
// or two: a first stage with a wide transition that only guards the band that
// will be kept, then the sharp one at the lower rate. Of the decimations
// between 0.8 and 1.0 times the largest allowed, the plan with the fewest taps
// per input wins.
ChannelPlan plan_channel(double fs, double min_rate, double pass, double stop) {
    const auto most = static_cast<unsigned>(std::clamp(std::floor(fs / min_rate), 1.0, 1e6));
    std::vector<std::pair<blocks::LowpassSpec, unsigned>> best;
    double best_rate = fs;
    double best_cost = std::numeric_limits<double>::infinity();
    const unsigned least = std::max(1u, static_cast<unsigned>(std::ceil(0.8 * most)));
    for (unsigned total = most; total >= least && total >= 1; --total) {
        const double rate = fs / total;
        const double edge = std::min(stop, rate - pass);
        if (total == 1) {
            // Without decimation nothing can alias: the filter only narrows the
            // channel, and a transition squeezed against Nyquist would cut into it.
            const double top = std::min(edge, 0.5 * fs);
            if (top < 1.2 * pass) return {{{{1.0f}, 1}}, rate};
            const blocks::LowpassSpec spec{pass, top, fs, kChannelAttenDb, 1.0};
            if (stage_cost(spec, 1.0, 1) < best_cost) {
                best = {{spec, 1}};
                best_rate = rate;
            }
            break;
        }
        for (unsigned second = 1; second <= 16 && second <= total; ++second) {
            if (total % second != 0) continue;
            const unsigned first = total / second;
            if (second > 1 && first == 1) continue;
            std::vector<std::pair<blocks::LowpassSpec, unsigned>> plan;
            double cost = 0.0;
            if (second == 1) {
                const blocks::LowpassSpec spec{pass, edge, fs, kChannelAttenDb, 1.0};
                cost = stage_cost(spec, 1.0, total);
                plan = {{spec, total}};
            } else {
                const double mid = fs / first;
                const blocks::LowpassSpec a{pass, mid - edge, fs, kChannelAttenDb, 1.0};
                const blocks::LowpassSpec b{pass, edge, mid, kChannelAttenDb, 1.0};
                cost = stage_cost(a, 1.0, first) + stage_cost(b, first, second);
                plan = {{a, first}, {b, second}};
            }
            if (cost < best_cost) {
                best_cost = cost;
                best = std::move(plan);
                best_rate = rate;
            }
        }
    }
    ChannelPlan chosen{{}, best_rate};
    for (const auto& [spec, factor] : best) chosen.stages.push_back({blocks::lowpass_taps(spec), factor});
    return chosen;
}

}  // namespace

// ---------------------------------------------------------------- Demodulator

Demodulator::Demodulator(const DemodulatorConfig& config)
    : iq_rate_(config.iq_rate),
      // A rate of 0 (unknown) must still give finite coefficients.
      fs_(static_cast<float>(std::max<std::uint32_t>(1, config.iq_rate))),
      fa_(static_cast<float>(std::max<std::uint32_t>(1, config.audio_rate))),
      mode_(config.mode),
      squelch_lin_(db_to_linear(config.squelch_db)),
      volume_lin_(db_to_linear(config.volume_db)),
      fc_(default_cutoff(config.mode)),
      mixer_(fs_),
      rds_on_(config.rds) {
    rebuild();
}

// Lays out the chain of the current mode for the current rates. Every filter
// starts from silence; the mixer's phase, the trim and the pilot level carry on.
void Demodulator::rebuild() {
    const double fs = fs_;
    ratio_ = static_cast<double>(fa_) / fs;
    step_iq_ = std::max(1.0, fs / static_cast<double>(fa_));
    const double out_rate = fs / step_iq_;
    const bool wbfm = mode_ == DemodMode::WBFM;

    const double pass = wbfm ? kWbfmPassHz : static_cast<double>(fc_);
    const double min_rate = wbfm ? kWbfmRateHz : 2.5 * pass;
    const double stop = wbfm ? std::numeric_limits<double>::infinity() : 1.5 * pass;
    ChannelPlan plan = plan_channel(fs, min_rate, std::min(pass, 0.45 * fs), stop);
    channel_.clear();
    unsigned decimation = 1;
    for (const Stage& stage : plan.stages) {
        channel_.emplace_back(stage.taps, stage.factor);
        decimation *= stage.factor;
    }
    const double rate = plan.rate;
    channel_rate_ = rate;

    // Audio band, and the audio filter down to about kAudioFilterRateHz.
    double audio_pass = wbfm ? kBroadcastAudioHz : static_cast<double>(fc_);
    const unsigned audio_factor =
        std::max(1u, static_cast<unsigned>(std::floor(rate / kAudioFilterRateHz)));
    const double audio_rate = rate / audio_factor;
    audio_pass = std::min({audio_pass, 0.42 * out_rate, 0.42 * audio_rate});
    std::vector<float> audio_taps{1.0f};
    if (wbfm) {
        const double stop_hz = std::min(kBroadcastStopHz, 0.45 * audio_rate);
        audio_taps = blocks::lowpass_taps({std::min(audio_pass, 0.8 * stop_hz), stop_hz, rate, kAudioAttenDb, 1.0});
    } else if (audio_factor > 1) {
        audio_taps = blocks::lowpass_taps({audio_pass, audio_rate - audio_pass, rate, kAudioAttenDb, 1.0});
    }
    audio_filter_ = blocks::IqDecimator(audio_taps, audio_factor);

    // Resampling: nominal ratio first, then the card's trim.
    const double image = std::max(1.2 * audio_pass, std::min(audio_rate, out_rate) - audio_pass);
    nominal_ = blocks::FractionalResampler(audio_pass, image, audio_rate, kAudioAttenDb);
    nominal_.set_step(step_iq_ / static_cast<double>(decimation * audio_factor));
    drift_ = blocks::FractionalResampler(audio_pass, std::max(1.2 * audio_pass, out_rate - audio_pass), out_rate,
                                         kAudioAttenDb);
    drift_.set_step(1.0 / trim_);
    clock_ = 0.0;
    drift_clock_ = 0.0;

    dc_ = blocks::DcBlocker(kDcCornerHz, rate);
    // A wide sideband gets a wider transition, so its filter stays short.
    const double side = std::max(kSidebandLowHz + 100.0, static_cast<double>(fc_));
    const double transition = std::max(kSidebandTransitionHz, side / 20.0);
    if (mode_ == DemodMode::USB) {
        sideband_ = blocks::SidebandFilter(
            blocks::complex_bandpass_taps(kSidebandLowHz, side, transition, rate, 70.0));
    } else if (mode_ == DemodMode::LSB) {
        sideband_ = blocks::SidebandFilter(
            blocks::complex_bandpass_taps(-side, -kSidebandLowHz, transition, rate, 70.0));
    }
    deemphasis_ = blocks::Deemphasis(kDeemphasisSeconds, rate);
    pll_ = blocks::PilotPll(19000.0, rate);
    decision_.reset();
    blend_ = 0.0f;
    blend_k_ = static_cast<float>(1.0 - std::exp(-1.0 / (kBlendSeconds * rate)));
    droop_ = wbfm ? blocks::discriminator_droop_taps(60000.0, rate) : std::vector<float>{1.0f};
    disc_scale_ = static_cast<float>(rate / kTwoPi / (wbfm ? kWbfmDeviationHz : kFmDeviationHz)) *
                  (wbfm ? 1.0f : kFullScale);
    disc_prev_ = IqSample(1.0f, 0.0f);

    const std::size_t channel_max = kChunk / decimation + 2;
    work_.assign(kChunk, IqSample{});
    real_.assign(channel_max, 0.0f);
    droop_buf_.assign(channel_max + droop_.size(), 0.0f);
    ref_.assign(channel_max, 0.0f);
    frames_.assign(channel_max, Frame{});
    mixer_.set_sample_rate(fs_);

    if (wbfm && rds_on_) rds_demod_.set_rate(rate);
    rds_bits_.reserve(256);
    forget_station();
}

void Demodulator::set_rate_trim(double factor) {
    if (!std::isfinite(factor)) factor = 1.0;
    trim_ = std::clamp(factor, 1.0 - kMaxTrim, 1.0 + kMaxTrim);
    drift_.set_step(1.0 / trim_);
}

void Demodulator::set_mode(DemodMode mode) {
    mode_ = mode;
    if (mode != DemodMode::Off && mode != DemodMode::WBFM) fc_ = default_cutoff(mode);
    rebuild();
}

// The clamp applies max(500, .) and then min(fs/4, .). Below an IQ rate of
// 2000 Hz that range is empty and the upper bound wins, fc = fs/4.
void Demodulator::set_bandwidth(float bandwidth_hz) {
    float fc = 0.0f;
    switch (mode_) {
        case DemodMode::AM:
        case DemodMode::FM: fc = bandwidth_hz * 0.5f; break;
        case DemodMode::USB:
        case DemodMode::LSB: fc = bandwidth_hz; break;
        default: return;
    }
    fc = std::max(500.0f, fc);  // NaN becomes 500
    fc = std::min(fs_ / 4.0f, fc);
    fc_ = fc;
    rebuild();
}

// Follows the radio's new rate: the chain is laid out again for it, while the
// mixer's phase carries on.
void Demodulator::set_sample_rate(double rate_hz) {
    const std::uint32_t rate = saturate_rate(rate_hz);
    if (rate == 0) return;
    iq_rate_ = rate;
    fs_ = static_cast<float>(rate);
    fc_ = std::min(fc_, fs_ / 4.0f);
    rebuild();
}

void Demodulator::apply(const Command& command) {
    std::visit(
        [this](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::SetDemodMode>) {
                set_mode(c.value);
            } else if constexpr (std::is_same_v<T, cmd::SetSquelch>) {
                squelch_lin_ = db_to_linear(c.value);
            } else if constexpr (std::is_same_v<T, cmd::SetDemodOffset>) {
                const double before = mixer_.offset_hz();
                mixer_.set_offset(c.value);
                if (mixer_.offset_hz() != before) forget_station();
            } else if constexpr (std::is_same_v<T, cmd::SetBandwidth>) {
                set_bandwidth(c.value);
            } else if constexpr (std::is_same_v<T, cmd::SetVolume>) {
                volume_lin_ = db_to_linear(c.value);
            } else if constexpr (std::is_same_v<T, cmd::SetSampleRate>) {
                set_sample_rate(c.value);
            }
        },
        command);
}

void Demodulator::process(std::span<const IqSample> block, std::vector<float>& audio_out) {
    audio_out.clear();
    recording_.clear();
    composite_tap_.clear();
    phasor_tap_.clear();
    if (mode_ == DemodMode::Off || block.empty()) return;
    if (!squelch_open(block, squelch_lin_)) return;
    nominal_frames_.clear();
    for (std::size_t start = 0; start < block.size(); start += kChunk) {
        run_chunk(block.data() + start, std::min(kChunk, block.size() - start));
    }
    if (mode_ == DemodMode::WBFM && rds_on_) decode_rds();
    // The card's share: the block's nominal audio at the trimmed ratio.
    const double produced = static_cast<double>(nominal_frames_.size());
    std::size_t outputs = 0;
    while (drift_clock_ < produced) {
        ++outputs;
        drift_clock_ += drift_.step();
    }
    drift_clock_ -= produced;
    card_frames_.resize(outputs);
    drift_.process(nominal_frames_.data(), nominal_frames_.size(), outputs, card_frames_.data());
    format(nominal_frames_, nominal_frames_.size(), recording_);
    format(card_frames_, outputs, audio_out);
}

// RDS rides on the block's composite at the channel rate. A pilot that the
// stereo decision has accepted brings the 57 kHz subcarrier down with three
// times its PLL's phase, which takes the radio's clock error off the RDS
// carrier loop; without one (a mono station may still send RDS) the PLL runs
// free and its phase means nothing, so the subcarrier comes down at 57 kHz.
void Demodulator::decode_rds() {
    rds_bits_.clear();
    if (decision_.on()) {
        rds_demod_.process(composite_tap_, phasor_tap_, rds_bits_);
    } else {
        rds_demod_.process(composite_tap_, rds_bits_);
    }
    rds_decoder_.push_bits(rds_bits_);
}

void Demodulator::forget_station() {
    rds_demod_.reset();
    rds_decoder_.reset();
}

// Mono values, or left = M + S and right = M - S at half scale, times the volume.
void Demodulator::format(const std::vector<Frame>& frames, std::size_t count, std::vector<float>& out) const {
    const float volume = volume_lin_;
    if (stereo()) {
        out.resize(2 * count);
        const float g = kFullScale * volume;
        for (std::size_t i = 0; i < count; ++i) {
            const float m = frames[i].real();
            const float s = frames[i].imag();
            out[2 * i] = (m + s) * g;
            out[2 * i + 1] = (m - s) * g;
        }
    } else {
        out.resize(count);
        for (std::size_t i = 0; i < count; ++i) out[i] = frames[i].real() * volume;
    }
}

void Demodulator::run_chunk(const IqSample* in, std::size_t n) {
    IqSample* z = work_.data();
    std::size_t m = n;
    auto stage = channel_.begin();
    if (mixer_.active()) {
        mixer_.process(std::span<const IqSample>(in, n), std::span<IqSample>(z, n));
        blocks::zero_non_finite(z, n);
    } else {
        // The first stage reads the block itself, guarding it on the way in.
        m = stage->process_finite(in, n, z);
        ++stage;
    }
    for (; stage != channel_.end(); ++stage) m = stage->process(z, m, z);
    m = detect(m);
    // Finite samples too large for single precision can still overflow on
    // the way; the FIR histories flush themselves, the recursive memories are
    // cleared here so they cannot stay non-finite.
    if (!dc_.finite()) dc_.reset();
    if (!deemphasis_.finite()) deemphasis_.reset();
    if (!pll_.finite()) pll_.reset();
    if (!std::isfinite(blend_)) blend_ = 0.0f;
    m = audio_filter_.process(frames_.data(), m, frames_.data());

    std::size_t outputs = 0;
    const double length = static_cast<double>(n);
    while (clock_ < length) {
        ++outputs;
        clock_ += step_iq_;
    }
    clock_ -= length;
    const std::size_t at = nominal_frames_.size();
    nominal_frames_.resize(at + outputs);
    nominal_.process(frames_.data(), m, outputs, nominal_frames_.data() + at);
}

// Runs the detector over m channel samples in work_, leaving frames_ (signal,
// second signal) at the channel rate; returns their number.
std::size_t Demodulator::detect(std::size_t m) {
    const IqSample* z = work_.data();
    float* r = real_.data();
    switch (mode_) {
        case DemodMode::AM:
            blocks::magnitude(z, m, r);
            dc_.process(r, m);
            break;
        case DemodMode::USB:
        case DemodMode::LSB:
            sideband_.process(z, m, r);
            dc_.process(r, m);
            break;
        case DemodMode::FM:
            blocks::discriminate(z, m, disc_prev_, disc_scale_, r);
            break;
        case DemodMode::WBFM: return detect_wbfm(m);
        case DemodMode::Off: return 0;
    }
    for (std::size_t i = 0; i < m; ++i) frames_[i] = Frame(r[i], 0.0f);
    return m;
}

// Stereo decoding at the channel rate: the composite (droop undone) is the
// mono signal M as it is; the PLL's reference sin(2 phi), locked to the pilot
// A sin(phi), turns the difference signal on its 38 kHz subcarrier into
// S = 2 * composite * sin(2 phi) at baseband (the factor 2 makes up for the
// half a DSB product loses), faded in by the stereo decision. Both then pass
// the same de-emphasis and the same linear-phase audio filter, so their
// delays match exactly.
std::size_t Demodulator::detect_wbfm(std::size_t m) {
    const std::size_t history = droop_.size() - 1;
    float* d = droop_buf_.data() + history;
    blocks::discriminate(work_.data(), m, disc_prev_, disc_scale_, d);
    float* composite = real_.data();
    const std::size_t taps = droop_.size();
    for (std::size_t i = 0; i < m; ++i) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < taps; ++k) acc += droop_[k] * d[static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(k)];
        composite[i] = acc;
    }
    std::memmove(droop_buf_.data(), droop_buf_.data() + m, history * sizeof(float));

    const std::size_t tap_at = phasor_tap_.size();
    phasor_tap_.resize(tap_at + m);
    composite_tap_.insert(composite_tap_.end(), composite, composite + m);
    pll_.process(composite, m, ref_.data(), phasor_tap_.data() + tap_at,
                 [this](const blocks::PilotWindow& w) { decision_.update(w); });
    pilot_level_ = decision_.level();
    const float target = decision_.blend_target();
    float blend = blend_;
    const float k = blend_k_;
    for (std::size_t i = 0; i < m; ++i) {
        blend += k * (target - blend);
        frames_[i] = Frame(composite[i], 2.0f * composite[i] * ref_[i] * blend);
    }
    blend_ = blend;
    deemphasis_.process(frames_.data(), m);
    return m;
}
// ---------------------------------------------------------------- thread

namespace {

struct Recorders {
    IqRecorder iq;
    WavRecorder wav;
    std::uint32_t iq_commands = 0;   // start and stop commands handled, for RecordingStatus
    std::uint32_t wav_commands = 0;
    void close() {
        iq.close();
        wav.close();
    }
    // Tells the UI loop what the recorders really do (a start may have failed,
    // a full disk may have ended a recording).
    void publish(RecordingStatus* status) const {
        if (status == nullptr) return;
        status->iq.publish(iq_commands, iq.is_open());
        status->wav.publish(wav_commands, wav.is_open());
    }
};

// Follows the radio's tuning through the marks the streaming thread sends
// beside the blocks: the demodulator takes a new rate before the first sample
// taken at it, and the IQ recording gets a capture segment (for a new rate, a
// new file pair) at the exact sample where a retune took effect.
class RadioFollower {
public:
    explicit RadioFollower(Receiver<TuningMark> marks) : marks_(std::move(marks)) {}

    // Writes the next received block to the IQ recording with its marks
    // applied where they fall.
    void take_block(std::span<const IqSample> block, Demodulator& demod, IqRecorder& iq) {
        const std::uint64_t index = received_++;
        std::size_t written = 0;
        TuningMark mark;
        while (next_mark_for(index, mark)) {
            const std::size_t at = std::clamp(mark.offset, written, block.size());
            iq.write(block.subspan(written, at - written));
            written = at;
            follow(mark, demod, iq);
        }
        iq.write(block.subspan(written));
    }

    // The centre frequency of the samples arriving now, once a mark has told it.
    std::optional<double> center_hz() const { return center_hz_; }

private:
    bool next_mark_for(std::uint64_t block, TuningMark& out) {
        if (!held_) {
            TuningMark mark;
            if (marks_.try_recv(mark) != RecvStatus::Received) return false;
            held_ = mark;
        }
        if (held_->block > block) return false;
        out = *held_;
        held_.reset();
        return true;
    }

    void follow(const TuningMark& mark, Demodulator& demod, IqRecorder& iq) {
        iq.lost(mark.missed_before);
        const bool retuned = std::isfinite(mark.center_hz) && mark.center_hz != center_hz_;
        if (retuned) demod.retuned();
        if (std::isfinite(mark.center_hz)) center_hz_ = mark.center_hz;
        const std::uint32_t before = demod.iq_rate();
        if (mark.sample_rate_hz > 0.0 && mark.sample_rate_hz != static_cast<double>(before)) {
            demod.apply(cmd::SetSampleRate{mark.sample_rate_hz});
        }
        if (demod.iq_rate() != before) {
            iq.set_rate(demod.iq_rate(), center_hz_);
        } else if (retuned) {
            iq.retune(*center_hz_);
        }
    }

    Receiver<TuningMark> marks_;
    std::optional<TuningMark> held_;
    std::uint64_t received_ = 0;
    std::optional<double> center_hz_;
};

// Tells the UI loop what RDS says whenever it changes: the PS (empty once the
// station is forgotten) and each radiotext as it is completed or replaced. A
// radiotext that comes again after the station was forgotten is new again.
class RdsPublisher {
public:
    explicit RdsPublisher(Sender<RdsUpdate> to) : to_(std::move(to)) {}

    void publish(const RdsStation& station) {
        RdsUpdate update;
        if (station.ps != ps_) {
            ps_ = station.ps;
            update.ps = ps_;
        }
        if (station.radiotext != radiotext_) {
            radiotext_ = station.radiotext;
            if (!radiotext_.empty()) update.radiotext = radiotext_;
        }
        if (update.ps || update.radiotext) (void)to_.try_send(std::move(update));
    }

private:
    Sender<RdsUpdate> to_;
    std::string ps_;
    std::string radiotext_;
};

// Returns false on Quit.
bool handle_command(const Command& command, Demodulator& demod, Recorders& rec, const RadioFollower& radio,
                    std::uint32_t audio_rate, const std::string& dir) {
    if (std::holds_alternative<cmd::Quit>(command)) return false;
    if (const auto* c = std::get_if<cmd::StartIqRecording>(&command)) {
        rec.iq.start(c->value, demod.iq_rate(), dir, radio.center_hz());
        ++rec.iq_commands;
    } else if (std::holds_alternative<cmd::StopIqRecording>(command)) {
        rec.iq.stop();
        ++rec.iq_commands;
    } else if (const auto* w = std::get_if<cmd::StartWavRecording>(&command)) {
        rec.wav.start(w->value, audio_rate, demod.stereo() ? 2 : 1, dir);
        ++rec.wav_commands;
    } else if (std::holds_alternative<cmd::StopWavRecording>(command)) {
        rec.wav.stop();
        ++rec.wav_commands;
    } else if (std::holds_alternative<cmd::SetSampleRate>(command)) {
        const std::uint32_t before = demod.iq_rate();
        demod.apply(command);
        if (demod.iq_rate() != before) rec.iq.set_rate(demod.iq_rate());
    } else {
        demod.apply(command);
    }
    return true;
}

enum class Drain { Continue, Quit };

// Applies every waiting command without blocking. A closed channel means no
// more commands ever: the caller stops polling it instead of spinning on it.
Drain drain_commands(Receiver<Command>& commands, bool& commands_open, Demodulator& demod,
                     Recorders& rec, const RadioFollower& radio, std::uint32_t audio_rate,
                     const std::string& dir) {
    while (commands_open) {
        Command command;
        switch (commands.try_recv(command)) {
            case RecvStatus::Received:
                if (!handle_command(command, demod, rec, radio, audio_rate, dir)) return Drain::Quit;
                break;
            case RecvStatus::Closed: commands_open = false; break;
            default: return Drain::Continue;
        }
    }
    return Drain::Continue;
}

}  // namespace

void run_demod_thread(DemodThreadParams params) {
    Demodulator demod(DemodulatorConfig{params.iq_rate, params.audio_rate, params.mode,
                                        params.squelch_db, params.volume_db});
    Recorders rec;
    RadioFollower radio(std::move(params.marks));
    QueueFeeder feeder(params.audio, params.audio_channels,
                       max_buffered_samples(params.audio_buf_ms, params.audio_rate,
                                            params.audio_channels),
                       params.audio_drained);
    RdsPublisher rds(std::move(params.rds));
    bool commands_open = true;
    IqBlock block;
    std::vector<float> audio;
    for (;;) {
        if (drain_commands(params.commands, commands_open, demod, rec, radio, params.audio_rate,
                           params.output_dir) == Drain::Quit) {
            break;
        }
        rec.publish(params.recording.get());
        rds.publish(demod.rds().station());
        const RecvStatus status = params.iq.recv_for(block, std::chrono::milliseconds(50));
        if (status == RecvStatus::Closed) break;
        if (status != RecvStatus::Received) continue;

        radio.take_block(block, demod, rec.iq);
        demod.process(block, audio);
        if (params.udp_audio) params.udp_audio->send(audio, demod.stereo());
        if (params.pilot_level) params.pilot_level->store(demod.pilot_level());
        if (!audio.empty()) {
            if (rec.wav.is_open()) rec.wav.write(demod.recording_audio(), demod.stereo());
            const double seconds =
                static_cast<double>(block.size()) / std::max<double>(1.0, demod.iq_rate());
            demod.set_rate_trim(feeder.feed(audio, demod.stereo(), seconds));
        }
        rec.publish(params.recording.get());
    }
    rec.close();
    rec.publish(params.recording.get());
}

}  // namespace tidelark
