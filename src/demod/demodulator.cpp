#include "demod/demodulator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "blocks/fir_design.hpp"
#include "blocks/non_finite.hpp"
#include "demod/channel_plan.hpp"
#include "demod/rate_trim.hpp"
#include "demod/squelch.hpp"

namespace tidelark {

namespace {

std::uint32_t saturate_rate(double hz) {
    if (!(hz > 0.0)) return 0;  // NaN too
    if (hz >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(hz);
}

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
constexpr double kAudioAttenDb = 85.0;
constexpr double kSidebandLowHz = 50.0;         // pass band starts here
constexpr double kSidebandTransitionHz = 250.0;
constexpr float kStereoOnLevel = 0.025f;
constexpr float kStereoOffLevel = 0.02f;  // the UI's indicator threshold
constexpr double kBlendSeconds = 0.02;
constexpr float kMinCwHalfWidthHz = 25.0f;  // a 50 Hz filter
// CW's channel reaches this close to 0 Hz of the audio at most, and its stop
// band begins by 0 Hz: what lies below would fold over into the audio the
// other way round.
constexpr double kCwLowestAudioHz = 50.0;
// CW: the channel filter stops this far beyond its pass band (a factor and a
// floor, so the narrowest filter's transition stays a few tens of hertz).
constexpr double kCwStopFactor = 1.5;
constexpr double kCwStopMarginHz = 25.0;
// Tone squelch: how fast the audio fades in and out, short enough to lose no
// syllable and long enough not to click.
constexpr double kToneGateSeconds = 0.005;

float default_cutoff(DemodMode mode) {
    switch (mode) {
        case DemodMode::AM: return 5000.0f;
        case DemodMode::USB:
        case DemodMode::LSB: return 3000.0f;
        case DemodMode::CW:
        case DemodMode::CWR: return 250.0f;
        default: return 15000.0f;
    }
}

blocks::AgcSpeed block_speed(AgcSpeed speed) {
    switch (speed) {
        case AgcSpeed::Fast: return blocks::AgcSpeed::Fast;
        case AgcSpeed::Medium: return blocks::AgcSpeed::Medium;
        case AgcSpeed::Slow: return blocks::AgcSpeed::Slow;
        case AgcSpeed::Off: break;
    }
    return blocks::AgcSpeed::Off;
}

}  // namespace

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
      controls_(config.channel),
      blanker_(fs_),
      rds_on_(config.rds),
      deemphasis_s_(config.deemphasis_s) {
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

    const bool cw = is_cw(mode_);
    const double pitch = controls_.cw_pitch_hz;
    const double pass = wbfm ? kWbfmPassHz
                        : cw ? std::clamp(static_cast<double>(fc_), static_cast<double>(kMinCwHalfWidthHz),
                                          pitch - kCwLowestAudioHz)
                             : static_cast<double>(fc_);
    // CW's audio is the channel moved up by the pitch, made at the channel rate.
    const double min_rate = wbfm ? kWbfmRateHz : 2.5 * (cw ? pitch + pass : pass);
    const double stop = wbfm ? std::numeric_limits<double>::infinity()
                        : cw ? std::min(kCwStopFactor * pass + kCwStopMarginHz, std::max(pitch, pass + kCwLowestAudioHz))
                             : 1.5 * pass;
    ChannelPlan plan = plan_channel(fs, min_rate, std::min(pass, 0.45 * fs), stop);
    channel_.clear();
    unsigned decimation = 1;
    for (const ChannelStage& stage : plan.stages) {
        channel_.emplace_back(stage.taps, stage.factor);
        decimation *= stage.factor;
    }
    const double rate = plan.rate;
    channel_rate_ = rate;

    // Audio band, and the audio filter down to about kAudioFilterRateHz.
    double audio_pass = wbfm ? kBroadcastAudioHz : cw ? pitch + pass : static_cast<double>(fc_);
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
    deemphasis_ = blocks::Deemphasis(deemphasis_s_, rate);
    pll_ = blocks::PilotPll(19000.0, rate);
    decision_.reset();
    blend_ = 0.0f;
    blend_k_ = static_cast<float>(1.0 - std::exp(-1.0 / (kBlendSeconds * rate)));
    droop_ = wbfm ? blocks::discriminator_droop_taps(60000.0, rate) : std::vector<float>{1.0f};
    discriminator_ = FmDiscriminator(static_cast<float>(rate / kTwoPi / (wbfm ? kWbfmDeviationHz : kFmDeviationHz)) *
                                     (wbfm ? 1.0f : kFullScale));

    const std::size_t channel_max = kChunk / decimation + 2;
    work_.assign(kChunk, IqSample{});
    real_.assign(channel_max, 0.0f);
    droop_buf_.assign(channel_max + droop_.size(), 0.0f);
    ref_.assign(channel_max, 0.0f);
    frames_.assign(channel_max, Frame{});
    mixer_.set_sample_rate(fs_);

    build_controls(rate);
    if (wbfm && rds_on_) rds_demod_.set_rate(rate);
    rds_bits_.reserve(256);
    forget_station();
}

// The controls' blocks for the present mode: each starts from silence.
void Demodulator::build_controls(double rate) {
    blanker_ = blocks::NoiseBlanker(fs_);
    agc_ = blocks::Agc(block_speed(controls_.agc), rate);
    notch_ = blocks::Notch(std::min<double>(controls_.notch_hz, 0.45 * rate), rate);
    auto_notch_ = blocks::AutoNotch(rate);
    bfo_ = Mixer(static_cast<float>(rate));
    bfo_.set_offset(mode_ == DemodMode::CWR ? controls_.cw_pitch_hz : -controls_.cw_pitch_hz);
    ctcss_.reset();
    const float tone = controls_.tone_squelch_hz();
    if (mode_ == DemodMode::FM && tone != 0.0f) {
        ctcss_.emplace(tone, rate);
        tone_high_pass_ = blocks::HighPass(blocks::HighPass::kToneCornerHz, rate);
        tone_notch_ = blocks::Notch(tone, rate);
    }
    tone_gate_ = 0.0f;
    tone_gate_k_ = static_cast<float>(1.0 - std::exp(-1.0 / (kToneGateSeconds * rate)));
}

// A change that needs the channel laid out anew (the pitch shapes CW's
// channel, the tone the tone squelch's filters) rebuilds it; the others go to
// the running blocks, so turning a control on or off makes no gap.
void Demodulator::set_channel_controls(const ChannelControls& controls) {
    const ChannelControls before = std::exchange(controls_, controls);
    const bool pitch_moved = is_cw(mode_) && controls.cw_pitch_hz != before.cw_pitch_hz;
    const bool tone_changed = mode_ == DemodMode::FM && controls.tone_squelch_hz() != before.tone_squelch_hz();
    if (pitch_moved || tone_changed) {
        rebuild();
        return;
    }
    agc_.set_speed(block_speed(controls.agc));
    // Turned on, the AGC sets its gain on the first samples, as after a
    // rebuild, rather than rising from 0 dB at its decay rate (seconds for a
    // weak signal); its attack is immediate, so this cannot play loud.
    if (controls.agc != AgcSpeed::Off && before.agc == AgcSpeed::Off) agc_.reset();
    if (controls.notch_hz != before.notch_hz) notch_.set_frequency(std::min<double>(controls.notch_hz, 0.45 * channel_rate_));
    if (controls.notch && !before.notch) notch_.reset();
    if (controls.auto_notch && !before.auto_notch) auto_notch_.reset();
    if (controls.noise_blanker && !before.noise_blanker) blanker_.reset();
}

bool Demodulator::blanking() const { return controls_.noise_blanker && has_audio_controls(mode_); }

void Demodulator::set_rate_trim(double factor) {
    if (!std::isfinite(factor)) factor = 1.0;
    trim_ = std::clamp(factor, 1.0 - kMaxRateTrim, 1.0 + kMaxRateTrim);
    drift_.set_step(1.0 / trim_);
}

void Demodulator::set_mode(DemodMode mode) {
    mode_ = mode;
    if (mode != DemodMode::Off && mode != DemodMode::WBFM) fc_ = std::min(default_cutoff(mode), fs_ / 4.0f);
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
        case DemodMode::CW:
        case DemodMode::CWR: fc = std::max(kMinCwHalfWidthHz, bandwidth_hz * 0.5f); break;  // NaN too
        default: return;
    }
    if (!is_cw(mode_)) fc = std::max(500.0f, fc);  // NaN becomes 500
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
            } else if constexpr (std::is_same_v<T, cmd::SetScanMute>) {
                scan_muted_ = c.value;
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
            } else if constexpr (std::is_same_v<T, cmd::SetChannelControls>) {
                set_channel_controls(c.value);
            }
        },
        command);
}

void Demodulator::process(std::span<const IqSample> block, std::vector<float>& audio_out) {
    audio_out.clear();
    recording_.clear();
    composite_tap_.clear();
    phasor_tap_.clear();
    last_open_ = false;
    level_ = 0.0f;
    if (mode_ == DemodMode::Off || block.empty()) return;
    level_ = mean_magnitude(block);
    last_open_ = !scan_muted_ && (squelch_lin_ <= 0.0f || !(squelch_lin_ > level_));
    if (!last_open_ && !demodulate_muted_) return;
    nominal_frames_.clear();
    for (std::size_t start = 0; start < block.size(); start += kChunk) {
        run_chunk(block.data() + start, std::min(kChunk, block.size() - start));
    }
    if (mode_ == DemodMode::WBFM && rds_on_) decode_rds();
    format(nominal_frames_, nominal_frames_.size(), recording_);
    if (!last_open_) return;  // for the recording only
    // The card's share: the block's nominal audio at the trimmed ratio.
    const double produced = static_cast<double>(nominal_frames_.size());
    std::size_t outputs = 0;
    while (drift_clock_ < produced) {
        ++outputs;
        drift_clock_ += drift_.step();
    }
    drift_clock_ -= produced;
    card_frames_.resize(outputs);
    drift_.process(nominal_frames_.data(), nominal_frames_.size(), card_frames_.data(), outputs);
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

// Runs the block through the mixer (and the blanker) and the channel filter
// into work_; returns the number of channel samples.
std::size_t Demodulator::feed_channel(const IqSample* in, std::size_t n) {
    IqSample* z = work_.data();
    std::size_t m = n;
    auto stage = channel_.begin();
    // After the mixer the wanted carrier sits at 0 Hz, which the blanker's
    // fill holds through an impulse. The blanker guards the samples itself
    // (a non-finite one counts as 0), in the same pass.
    if (blanking()) {
        if (mixer_.active()) {
            mixer_.process(in, n, z);
            blanker_.process_in_place(z, n);
        } else {
            blanker_.process(in, n, z);
        }
    } else if (mixer_.active()) {
        mixer_.process(in, n, z);
        blocks::zero_non_finite(z, n);
    } else {
        // The first stage reads the block itself, guarding it on the way in.
        m = stage->process_finite(in, n, z);
        ++stage;
    }
    for (; stage != channel_.end(); ++stage) m = stage->process(z, m, z);
    return m;
}

// Finite samples too large for single precision can still overflow on the
// way; the FIR histories flush themselves, the recursive memories are cleared
// here so they cannot stay non-finite.
void Demodulator::guard_controls() {
    if (!dc_.finite()) dc_.reset();
    if (!deemphasis_.finite()) deemphasis_.reset();
    if (!pll_.finite()) pll_.reset();
    if (!std::isfinite(blend_)) blend_ = 0.0f;
    if (!blanker_.finite()) blanker_.reset();
    if (!agc_.finite()) agc_.reset();
    if (!notch_.finite()) notch_.reset();
    if (!auto_notch_.finite()) auto_notch_.reset();
    if (!tone_high_pass_.finite()) tone_high_pass_.reset();
    if (!tone_notch_.finite()) tone_notch_.reset();
    if (ctcss_ && !ctcss_->finite()) ctcss_->reset();
    if (!std::isfinite(tone_gate_)) tone_gate_ = 0.0f;
}

void Demodulator::run_chunk(const IqSample* in, std::size_t n) {
    std::size_t m = feed_channel(in, n);
    m = detect(m);
    guard_controls();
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
    nominal_.process(frames_.data(), m, nominal_frames_.data() + at, outputs);
}

// Runs the detector over m channel samples in work_, leaving frames_ (signal,
// second signal) at the channel rate; returns their number.
std::size_t Demodulator::detect(std::size_t m) {
    IqSample* z = work_.data();
    float* r = real_.data();
    switch (mode_) {
        case DemodMode::AM:
            agc_.process_in_place(z, m);
            envelope_.process(z, m, r);
            dc_.process_in_place(r, m);
            break;
        case DemodMode::USB:
        case DemodMode::LSB:
            sideband_.process(z, m, r);
            agc_.process_in_place(r, m);
            dc_.process_in_place(r, m);
            break;
        case DemodMode::CW:
        case DemodMode::CWR: cw_detect(m, r); break;
        case DemodMode::FM:
            discriminator_.process(z, m, r);
            tone_squelch(r, m);
            break;
        case DemodMode::WBFM: return detect_wbfm(m);
        case DemodMode::Off: return 0;
    }
    if (has_audio_controls(mode_)) audio_notches(r, m);
    for (std::size_t i = 0; i < m; ++i) frames_[i] = Frame(r[i], 0.0f);
    return m;
}

// The carrier, at 0 Hz in the channel, goes to the pitch: up in CW, down in
// CWR, where what lay above the carrier plays below the pitch.
void Demodulator::cw_detect(std::size_t m, float* r) {
    IqSample* z = work_.data();
    agc_.process_in_place(z, m);
    bfo_.process(z, m, z);
    for (std::size_t i = 0; i < m; ++i) r[i] = z[i].real();
}

void Demodulator::audio_notches(float* r, std::size_t m) {
    if (controls_.notch) notch_.process(r, m, r);
    if (controls_.auto_notch) auto_notch_.process(r, m, r);
}

// The detector hears the tone in the discriminator's output; the audio then
// loses everything below 300 Hz (the tone itself once more in the notch, for
// the highest tones that sit close to the corner) and plays while the tone is
// present.
void Demodulator::tone_squelch(float* r, std::size_t m) {
    if (!ctcss_) return;
    ctcss_->process(r, m);
    tone_high_pass_.process(r, m, r);
    tone_notch_.process(r, m, r);
    const float target = ctcss_->present() ? 1.0f : 0.0f;
    float gate = tone_gate_;
    const float k = tone_gate_k_;
    for (std::size_t i = 0; i < m; ++i) {
        gate += k * (target - gate);
        r[i] *= gate;
    }
    tone_gate_ = gate;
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
    discriminator_.process(work_.data(), m, d);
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
    pll_.process(composite, m, {ref_.data(), phasor_tap_.data() + tap_at},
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
    deemphasis_.process_in_place(frames_.data(), m);
    return m;
}

}  // namespace tidelark
