#include "demod.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>

#include "recording.hpp"

namespace tidelark {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;

// The broadcast deviation the pilot level is measured against.
constexpr float kBroadcastDeviationHz = 75000.0f;
// The UI lights its stereo indicator above this level; a weaker pilot fades the
// stereo difference signal out instead of amplifying noise into it.
constexpr float kStereoPilotLevel = 0.02f;
constexpr float kBroadcastChannelHz = 150000.0f;
constexpr float kGuardHz = 17000.0f;
constexpr float kPilotOverGuard = 4.0f;  // 6 dB

// Drift steering: at most this far from the exact ratio, following the queue's
// fill averaged over about a second.
constexpr double kMaxTrim = 0.002;
constexpr double kFillAverageSeconds = 1.0;

// Odd minimax polynomial for atan on [-1, 1], error below 1e-5 rad.
inline float atan_unit(float t) {
    float t2 = t * t;
    return t * (0.99997726f +
                t2 * (-0.33262347f +
                      t2 * (0.19354346f + t2 * (-0.11643287f + t2 * (0.05265332f + t2 * -0.01172120f)))));
}

// Written with selects only, so the compiler can run it on whole vectors.
inline float atan2_inline(float y, float x) {
    float ax = std::fabs(x);
    float ay = std::fabs(y);
    float big = std::max(ax, ay);
    float small = std::min(ax, ay);
    float t = small / std::max(big, std::numeric_limits<float>::min());
    float r = atan_unit(t);
    r = ay > ax ? kHalfPi - r : r;
    r = x < 0.0f ? kPi - r : r;
    return std::copysign(r, y);
}

// One-pole coefficient 1 - exp(-2*pi*fc/fs).
float one_pole(float fc, float fs) { return 1.0f - std::exp(-kTwoPi * fc / fs); }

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

float fast_atan2(float y, float x) { return atan2_inline(y, x); }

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
    return trim(static_cast<double>(fill), block_seconds);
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

double QueueFeeder::trim(double fill, double block_seconds) {
    if (!drained_ || target_ <= 0.0) return 1.0;  // nobody drains: keep the ratio exact
    const double weight = std::min(1.0, block_seconds / kFillAverageSeconds);
    average_ += (fill - average_) * weight;
    const double error = std::clamp((average_ - target_) / target_, -1.0, 1.0);
    return 1.0 - kMaxTrim * error;
}

// ---------------------------------------------------------------- Mixer

void Mixer::set_offset(double offset_hz) {
    offset_hz_ = std::isfinite(offset_hz) ? offset_hz : 0.0;
    dphi_ = static_cast<float>(offset_hz_) * kTwoPi / fs_;
}

void Mixer::set_sample_rate(float fs) {
    fs_ = fs;
    set_offset(offset_hz_);
}

void Mixer::process(std::span<const IqSample> in, std::span<IqSample> out) {
    const std::size_t n = in.size();
    if (dphi_ == 0.0f) {
        std::copy(in.begin(), in.end(), out.begin());
        return;
    }
    // A recursive oscillator instead of sin/cos per sample; it restarts from
    // the phase accumulator every kRenorm samples so its rounding never builds up.
    constexpr std::size_t kRenorm = 1024;
    const float rot_c = std::cos(dphi_);
    const float rot_s = std::sin(dphi_);
    const float dphi = dphi_;
    float phi = phi_;
    for (std::size_t start = 0; start < n; start += kRenorm) {
        const std::size_t end = std::min(n, start + kRenorm);
        float c = std::cos(phi);
        float s = std::sin(phi);
        for (std::size_t i = start; i < end; ++i) {
            const float re = in[i].real();
            const float im = in[i].imag();
            out[i] = IqSample(re * c + im * s, im * c - re * s);
            const float next_c = c * rot_c - s * rot_s;
            s = s * rot_c + c * rot_s;
            c = next_c;
            phi += dphi;
            if (phi > kPi) {
                phi -= kTwoPi;
            } else if (phi < -kPi) {
                phi += kTwoPi;
            }
        }
    }
    phi_ = phi;
}

// ---------------------------------------------------------------- BandPass

void BandPass::design(float center_hz, float q, float fs) {
    const float w0 = kTwoPi * center_hz / fs;
    const float alpha = std::sin(w0) / (2.0f * q);
    const float a0 = 1.0f + alpha;
    b0 = alpha / a0;
    b2 = -alpha / a0;
    a1 = -2.0f * std::cos(w0) / a0;
    a2 = (1.0f - alpha) / a0;
}

// ---------------------------------------------------------------- ChannelFilter

void ChannelFilter::design(float cutoff_hz, float fs) {
    k = 1.0f - std::exp(-kTwoPi * cutoff_hz / fs);
    if (!(k > 0.0f) || k > 1.0f) k = 1.0f;
}

void ChannelFilter::process(IqSample* z, std::size_t n) {
    const float kk = k;
    float r1 = re1, i1 = im1, r2 = re2, i2 = im2;
    for (std::size_t i = 0; i < n; ++i) {
        r1 += kk * (z[i].real() - r1);
        i1 += kk * (z[i].imag() - i1);
        r2 += kk * (r1 - r2);
        i2 += kk * (i1 - i2);
        z[i] = IqSample(r2, i2);
    }
    re1 = r1, im1 = i1, re2 = r2, im2 = i2;
}

// ---------------------------------------------------------------- Demodulator

namespace {

float default_cutoff(DemodMode mode) {
    switch (mode) {
        case DemodMode::AM: return 5000.0f;
        case DemodMode::USB:
        case DemodMode::LSB: return 3000.0f;
        default: return 15000.0f;
    }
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
      mixer_(fs_),
      fc_(default_cutoff(config.mode)) {
    ad_ = (1.0f / fa_) / ((1.0f / fa_) + 0.000075f);
    update_coefficients();
}

void Demodulator::update_coefficients() {
    a_ = one_pole(fc_, fs_);
    a15_ = 1.0f - std::exp(-94247.78f / fs_);
    pilot_bp_.design(19000.0f, 9.5f, fs_);
    pilot_clean_bp_.design(19000.0f, 9.5f, fs_);
    band38_bp_.design(38000.0f, 19.0f / 15.0f, fs_);
    guard_bp_.design(kGuardHz, 9.5f, fs_);
    guard_clean_bp_.design(kGuardHz, 9.5f, fs_);
    update_channel_filter();
    const float w_pilot = 119380.52f / fs_;
    pilot_cos_ = std::cos(w_pilot);
    const float sin_pilot = std::sin(w_pilot);
    pilot_inv_sin_ = std::fabs(sin_pilot) > 1e-6f ? 1.0f / sin_pilot : 0.0f;
    // d is in units of fs/2 per sample.
    level_scale_ = 0.5f * fs_ / kBroadcastDeviationHz;
    const float floor_amplitude = kStereoPilotLevel * std::sqrt(2.0f) / level_scale_;
    ref_floor_ = std::max(floor_amplitude * floor_amplitude, std::numeric_limits<float>::min());
    mixer_.set_sample_rate(fs_);
    update_ratio();
}

void Demodulator::update_ratio() {
    ratio_ = static_cast<double>(fa_) / static_cast<double>(fs_);
    step_ = std::min(1.0, ratio_ * trim_);
}

void Demodulator::set_rate_trim(double factor) {
    if (!std::isfinite(factor)) factor = 1.0;
    trim_ = std::clamp(factor, 1.0 - kMaxTrim, 1.0 + kMaxTrim);
    update_ratio();
}

void Demodulator::set_cutoff(float fc) {
    fc_ = fc;
    a_ = one_pole(fc_, fs_);
    y_ = 0.0f;
    update_channel_filter();
}

// AM and FM take their channel at the post-detection cut-off (half the channel
// bandwidth); a broadcast station needs its whole 256 kHz Carson bandwidth.
void Demodulator::update_channel_filter() {
    channel_.design(mode_ == DemodMode::WBFM ? kBroadcastChannelHz : fc_, fs_);
}

void Demodulator::set_mode(DemodMode mode) {
    mode_ = mode;
    if (mode == DemodMode::Off || mode == DemodMode::WBFM) {
        update_channel_filter();
        return;
    }
    set_cutoff(default_cutoff(mode));
}

// The clamp applies max(500, .) and then min(fs/4, .). Below an IQ rate of
// 2000 Hz that range is empty and the upper bound wins, fc = fs/4: the filter
// stays at half the Nyquist frequency and its coefficient stays finite.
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
    set_cutoff(fc);
}

// Follows the radio's new rate: every coefficient that depends on it is
// recomputed, while the filter memories and the mixer phase carry on.
void Demodulator::set_sample_rate(double rate_hz) {
    const std::uint32_t rate = saturate_rate(rate_hz);
    if (rate == 0) return;
    iq_rate_ = rate;
    fs_ = static_cast<float>(rate);
    update_coefficients();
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
                mixer_.set_offset(c.value);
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

// Noise alone gives the discriminator output power at 19 kHz too; a pilot is
// a line that stands well above its neighbourhood at 17 kHz.
float Demodulator::pilot_level() const {
    if (!(p_ > kPilotOverGuard * guard_p_)) return 0.0f;
    return std::sqrt(p_) * level_scale_;
}

void Demodulator::process(std::span<const IqSample> block, std::vector<float>& audio_out) {
    audio_out.clear();
    if (mode_ == DemodMode::Off || block.empty()) return;
    if (!squelch_open(block, squelch_lin_)) return;
    audio_out.reserve(block.size() * (stereo() ? 2 : 1));
    for (std::size_t start = 0; start < block.size(); start += kChunk) {
        const std::size_t n = std::min(kChunk, block.size() - start);
        const auto in = block.subspan(start, n);
        IqSample* mixed = mixed_ + 1;
        if (mixer_.active()) {
            mixer_.process(in, std::span<IqSample>(mixed, n));
        } else {
            std::memcpy(static_cast<void*>(mixed), in.data(), n * sizeof(IqSample));
        }
        if (mode_ != DemodMode::USB && mode_ != DemodMode::LSB) channel_.process(mixed, n);
        run_chunk(mixed, n, audio_out);
    }
}

void Demodulator::run_chunk(const IqSample* z, std::size_t n, std::vector<float>& out) {
    switch (mode_) {
        case DemodMode::AM: run_am(z, n, out); break;
        case DemodMode::FM: run_fm(z, n, out); break;
        case DemodMode::WBFM: run_wbfm(z, n, out); break;
        case DemodMode::USB:
        case DemodMode::LSB: run_ssb(z, n, out); break;
        case DemodMode::Off: break;
    }
}

namespace {

// Linear interpolation towards the previous sample by `back` (0: the current one).
inline float interpolate(float current, float previous, float back) {
    return current + back * (previous - current);
}

// The envelope and sideband detectors share everything but their input.
template <class Detect>
void run_dc_blocked(const IqSample* z, std::size_t n, float a, float& y, float& y_prev, float& dc,
                    double& acc, double step, float& last, float volume, std::vector<float>& out,
                    Detect detect) {
    const float b = 1.0f - a;
    float yy = y;
    float yp = y_prev;
    float d = dc;
    float l = last;
    double t = acc;
    for (std::size_t i = 0; i < n; ++i) {
        yy = a * detect(z[i]) + b * yy;
        d = (yy - yp) + 0.995f * d;
        yp = yy;
        t += step;
        if (t >= 1.0) {
            t -= 1.0;
            out.push_back(interpolate(d, l, static_cast<float>(t / step)) * volume);
        }
        l = d;
    }
    y = yy;
    y_prev = yp;
    dc = d;
    last = l;
    acc = t;
}

// Discriminates z[0..kChunk) against the sample before each; z[-1] must be the
// sample before the chunk. Runs over the whole fixed-size chunk so that the
// loop has a constant trip count and vectorises; the tail beyond n is unused.
template <std::size_t N>
void discriminate(const IqSample* z, float* d) {
    for (std::size_t i = 0; i < N; ++i) {
        const float re = z[i].real();
        const float im = z[i].imag();
        const float pre = z[static_cast<std::ptrdiff_t>(i) - 1].real();
        const float pim = z[static_cast<std::ptrdiff_t>(i) - 1].imag();
        const float u = re * pre + im * pim;
        const float w = im * pre - re * pim;
        d[i] = atan2_inline(w, u) / kPi;
    }
}

}  // namespace

void Demodulator::run_am(const IqSample* z, std::size_t n, std::vector<float>& out) {
    run_dc_blocked(z, n, a_, y_, y_prev_, dc_, acc_, step_, last_mono_, volume_lin_, out,
                   [](IqSample s) { return std::sqrt(s.real() * s.real() + s.imag() * s.imag()); });
}

void Demodulator::run_ssb(const IqSample* z, std::size_t n, std::vector<float>& out) {
    run_dc_blocked(z, n, a_, y_, y_prev_, dc_, acc_, step_, last_mono_, volume_lin_, out,
                   [](IqSample s) { return s.real(); });
}

void Demodulator::run_fm(const IqSample* z, std::size_t n, std::vector<float>& out) {
    mixed_[0] = IqSample(disc_.prev_re, disc_.prev_im);
    discriminate<kChunk>(z, disc_out_);
    disc_.prev_re = z[n - 1].real();
    disc_.prev_im = z[n - 1].imag();

    const float a = a_;
    const float b = 1.0f - a;
    const float volume = volume_lin_;
    const double step = step_;
    float y = y_;
    float l = last_mono_;
    double t = acc_;
    for (std::size_t i = 0; i < n; ++i) {
        y = a * disc_out_[i] + b * y;
        t += step;
        if (t >= 1.0) {
            t -= 1.0;
            out.push_back(interpolate(y, l, static_cast<float>(t / step)) * volume);
        }
        l = y;
    }
    y_ = y;
    last_mono_ = l;
    acc_ = t;
}

// Stereo decoding. The pilot passes two 19 kHz band-passes in a row: one lets
// the L-R sidebands (up to 4.5 times the pilot's level) through at a third of
// the pilot, which would bend the reference; two bring that to a few per cent.
// The 38 kHz reference is rebuilt from the filtered pilot c = A*sin(phi) and
// its quadrature s = -A*cos(phi), taken exactly from two consecutive samples of
// a tone: s = (c[n-1] - c[n]*cos w0) / sin w0. The broadcast subcarrier is
// sin(2*phi) = -2*c*s / A^2. A^2 is taken as twice the smoothed pilot power P:
// dividing by the instantaneous c^2 + s^2 would turn what is left of the
// sidebands into distortion of the reference. Normalised so, L-R comes out at
// the level of L+R whatever the pilot level; the DSB product loses half,
// hence the factor 2.
//
// The wide 38 kHz band-pass acts on L-R like a 15 kHz one-pole low-pass and
// the L-R low-pass adds another; the mono signal passes a second 15 kHz pole
// as well so that both reach the matrix with the same delay (a mismatch of one
// pole costs the separation some 20 dB at 1 kHz).
void Demodulator::run_wbfm(const IqSample* z, std::size_t n, std::vector<float>& out) {
    mixed_[0] = IqSample(disc_.prev_re, disc_.prev_im);
    discriminate<kChunk>(z, disc_out_);
    disc_.prev_re = z[n - 1].real();
    disc_.prev_im = z[n - 1].imag();

    const float a = a_;
    const float b = 1.0f - a;
    const float a15 = a15_;
    const float b15 = 1.0f - a15;
    const float ad = ad_;
    const float bd = 1.0f - ad;
    const float pilot_cos = pilot_cos_;
    const float pilot_inv_sin = pilot_inv_sin_;
    const float ref_floor = ref_floor_;
    const float volume = volume_lin_ * 0.5f;
    const double step = step_;
    BandPass pilot_bp = pilot_bp_;
    BandPass pilot_clean_bp = pilot_clean_bp_;
    BandPass band38_bp = band38_bp_;
    BandPass guard_bp = guard_bp_;
    BandPass guard_clean_bp = guard_clean_bp_;
    float guard_power = guard_p_;
    float y = y_;
    float mono = m_match_;
    float side = s_;
    float power = p_;
    float m_de = m_de_;
    float s_de = s_de_;
    float last_mono = last_mono_;
    float last_side = last_side_;
    double t = acc_;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = disc_out_[i];
        y = a * d + b * y;
        mono = a15 * y + b15 * mono;
        const float pilot_before = pilot_clean_bp.y1;
        const float c = pilot_clean_bp.step(pilot_bp.step(d));
        const float s = (pilot_before - c * pilot_cos) * pilot_inv_sin;
        power = 0.999f * power + 0.001f * (c * c);
        const float g = guard_clean_bp.step(guard_bp.step(d));
        guard_power = 0.999f * guard_power + 0.001f * (g * g);
        const float reference = (-2.0f * c * s) / std::max(2.0f * power, ref_floor);
        const float band = band38_bp.step(d);
        side = a15 * (2.0f * band * reference) + b15 * side;
        t += step;
        if (t >= 1.0) {
            t -= 1.0;
            const float back = static_cast<float>(t / step);
            m_de = ad * interpolate(mono, last_mono, back) + bd * m_de;
            s_de = ad * interpolate(side, last_side, back) + bd * s_de;
            out.push_back((m_de + s_de) * volume);
            out.push_back((m_de - s_de) * volume);
        }
        last_mono = mono;
        last_side = side;
    }
    pilot_bp_ = pilot_bp;
    pilot_clean_bp_ = pilot_clean_bp;
    band38_bp_ = band38_bp;
    guard_bp_ = guard_bp;
    guard_clean_bp_ = guard_clean_bp;
    guard_p_ = guard_power;
    y_ = y;
    m_match_ = mono;
    s_ = side;
    p_ = power;
    m_de_ = m_de;
    s_de_ = s_de;
    last_mono_ = last_mono;
    last_side_ = last_side;
    acc_ = t;
}

// ---------------------------------------------------------------- thread

namespace {

struct Recorders {
    IqRecorder iq;
    WavRecorder wav;
    void close() {
        iq.close();
        wav.close();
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
        const bool retuned = std::isfinite(mark.center_hz) && mark.center_hz != center_hz_;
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

// Returns false on Quit.
bool handle_command(const Command& command, Demodulator& demod, Recorders& rec, const RadioFollower& radio,
                    std::uint32_t audio_rate, const std::string& dir) {
    if (std::holds_alternative<cmd::Quit>(command)) return false;
    if (const auto* c = std::get_if<cmd::StartIqRecording>(&command)) {
        rec.iq.start(c->value, demod.iq_rate(), dir, radio.center_hz());
    } else if (std::holds_alternative<cmd::StopIqRecording>(command)) {
        rec.iq.stop();
    } else if (const auto* w = std::get_if<cmd::StartWavRecording>(&command)) {
        rec.wav.start(w->value, audio_rate, demod.stereo() ? 2 : 1, dir);
    } else if (std::holds_alternative<cmd::StopWavRecording>(command)) {
        rec.wav.stop();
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
    bool commands_open = true;
    IqBlock block;
    std::vector<float> audio;
    for (;;) {
        if (drain_commands(params.commands, commands_open, demod, rec, radio, params.audio_rate,
                           params.output_dir) == Drain::Quit) {
            break;
        }
        const RecvStatus status = params.iq.recv_for(block, std::chrono::milliseconds(50));
        if (status == RecvStatus::Closed) break;
        if (status != RecvStatus::Received) continue;

        radio.take_block(block, demod, rec.iq);
        demod.process(block, audio);
        if (params.pilot_level) params.pilot_level->store(demod.pilot_level());
        if (!audio.empty()) {
            if (rec.wav.is_open()) rec.wav.write(audio, demod.stereo());
            const double seconds =
                static_cast<double>(block.size()) / std::max<double>(1.0, demod.iq_rate());
            demod.set_rate_trim(feeder.feed(audio, demod.stereo(), seconds));
        }
    }
    rec.close();
}

}  // namespace tidelark
