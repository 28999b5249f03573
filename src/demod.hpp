#pragma once
// The demodulation thread and its signal chain: channel mixer, detectors (AM,
// FM, WBFM with stereo decoding, USB, LSB), resampling to the audio rate,
// squelch, volume and the hand-off to the sound card's queue.
//
// Everything on samples runs in single precision, one sample at a time; only
// the resampler's clock runs in double so that its rate stays exact over hours.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "channels.hpp"
#include "types.hpp"

namespace tidelark {

struct DemodThreadParams {
    Receiver<IqBlock> iq;          // iq_demod
    Receiver<Command> commands;    // demod_commands
    SharedAudioQueue audio;        // audio_buffer
    std::uint32_t iq_rate = 0;     // Hz
    float squelch_db = -80.0f;
    float volume_db = 0.0f;
    std::uint32_t audio_rate = 48000;  // Hz, never 0
    std::uint16_t audio_channels = 2;
    std::uint32_t audio_buf_ms = 0;
    DemodMode mode = DemodMode::Off;
    SharedFloat pilot_level;
    std::string output_dir = ".";
    bool audio_drained = true;     // false when no sound card drains the queue
    // Where the radio's tuning changed in the blocks on `iq` (from the
    // streaming thread): the thread follows the radio's rate and marks retunes
    // in the IQ recording from these. Without it, the rate follows SetSampleRate.
    Receiver<TuningMark> marks;
};

// Runs until `Quit` arrives or the IQ channel closes; then closes both
// recorders and returns. A command channel that closes without `Quit` only
// means no more commands: blocks are processed until the IQ channel closes.
void run_demod_thread(DemodThreadParams params);

// 10^(dB/20) in single precision, as squelch and volume use it.
float db_to_linear(float db);

// Mean magnitude of the raw block, summed in sample order in single precision.
float mean_magnitude(std::span<const IqSample> block);

// Squelch decision: passes when squelch_lin <= 0 or the mean magnitude reaches it.
bool squelch_open(std::span<const IqSample> block, float squelch_lin);

// Appends one block's audio to the queue (caller does not hold its lock):
// mono values become `channels` copies, stereo (left, right) pairs become
// left, right and zeros for further channels (only left when channels == 1).
// Stops, dropping the rest of the block, as soon as a whole frame would take
// the queue past `max_buffered` samples.
void hand_off(AudioQueue& queue, std::span<const float> audio, bool stereo,
              std::uint16_t channels, std::uint64_t max_buffered);

// Queue bound in samples: max(1, audio_buf_ms * audio_rate / 1000) * channels.
std::uint64_t max_buffered_samples(std::uint32_t audio_buf_ms, std::uint32_t audio_rate,
                                   std::uint16_t channels);

// Hands each block's audio to the sound card's queue and steers the
// resampling ratio after the card's clock: the queue's fill, averaged over about
// a second, is pulled towards half its bound by a trim of at most +-0.2 %. When
// the queue is found empty (start, or the card ran dry) half a queue of
// silence goes in first. An undrained queue gets neither: the ratio stays exact
// and the queue fills up to its bound.
class QueueFeeder {
public:
    QueueFeeder(SharedAudioQueue queue, std::uint16_t channels, std::uint64_t max_buffered, bool drained);
    // Hands the block over (see hand_off) and returns the trim for
    // Demodulator::set_rate_trim. `block_seconds` is the block's duration.
    double feed(std::span<const float> audio, bool stereo, double block_seconds);

private:
    void prime_locked();
    double trim(double fill, double block_seconds);

    SharedAudioQueue queue_;
    std::uint16_t channels_;
    std::uint64_t max_buffered_;
    bool drained_;
    double target_;
    double average_;
};

// atan2(y, x) within about 1e-5 rad, exact on the axes (0, ±pi/2, pi).
float fast_atan2(float y, float x);

// Shifts the channel at +offset Hz to 0 Hz: z = x * e^(-j*phi). The phase
// accumulator phi advances by dphi per sample and wraps into [-pi, pi] once per
// sample; at dphi == 0 the samples pass unchanged and phi stays put.
class Mixer {
public:
    explicit Mixer(float fs) : fs_(fs) {}
    void set_offset(double offset_hz);
    // Keeps phi; recomputes dphi from the current offset.
    void set_sample_rate(float fs);
    bool active() const { return dphi_ != 0.0f; }
    float phase() const { return phi_; }
    float phase_step() const { return dphi_; }
    // out.size() >= in.size().
    void process(std::span<const IqSample> in, std::span<IqSample> out);

private:
    float fs_;
    double offset_hz_ = 0.0;
    float dphi_ = 0.0f;
    float phi_ = 0.0f;
};

// Phase-difference discriminator: d = arg(z * conj(p)) / pi, in units of fs/2.
// p starts at (1, 0), so the first output is the first sample's angle / pi.
struct FmDiscriminator {
    float prev_re = 1.0f;
    float prev_im = 0.0f;
    float step(IqSample z) {
        float re = z.real();
        float im = z.imag();
        float u = re * prev_re + im * prev_im;
        float w = im * prev_re - re * prev_im;
        prev_re = re;
        prev_im = im;
        return fast_atan2(w, u) * (1.0f / 3.1415927f);
    }
};

// Constant-peak-gain band-pass, direct form I: unity gain and zero phase at w0.
struct BandPass {
    float b0 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    // Keeps the memories, so a rate change does not click.
    void design(float center_hz, float q, float fs);
    float step(float x) {
        float y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Channel filter ahead of the envelope and FM detectors: two complex one-pole
// low-passes in a row. The detectors are non-linear, so any stronger station
// elsewhere in the received band would otherwise capture them (the FM
// discriminator follows the strongest carrier) instead of being filtered out
// after detection.
struct ChannelFilter {
    float k = 1.0f;  // 1 - exp(-2 pi fc / fs); 1 lets everything through
    float re1 = 0.0f, im1 = 0.0f, re2 = 0.0f, im2 = 0.0f;
    void design(float cutoff_hz, float fs);
    void process(IqSample* z, std::size_t n);
};

struct DemodulatorConfig {
    std::uint32_t iq_rate = 0;
    std::uint32_t audio_rate = 48000;
    DemodMode mode = DemodMode::Off;
    float squelch_db = -80.0f;
    float volume_db = 0.0f;
};

// The per-block signal chain of the demodulation thread, usable without it.
class Demodulator {
public:
    explicit Demodulator(const DemodulatorConfig& config);

    // Acts on SetDemodMode, SetSquelch, SetDemodOffset, SetBandwidth, SetVolume
    // and SetSampleRate; every other command is ignored.
    void apply(const Command& command);

    // Replaces `audio_out` with the block's audio (mono values, or left/right
    // pairs in WBFM), already multiplied by the volume. Nothing comes out, and
    // no state advances, in Off, for an empty block or when the squelch mutes
    // it. Allocates only when `audio_out` must grow.
    void process(std::span<const IqSample> block, std::vector<float>& audio_out);

    // Stereo pilot level for the UI: the pilot's RMS deviation divided by the
    // 75 kHz broadcast deviation, so a 10 % pilot reads about 0.071 at any IQ
    // rate. Keeps its last WBFM value in the other modes.
    float pilot_level() const;

    bool stereo() const { return mode_ == DemodMode::WBFM; }
    DemodMode mode() const { return mode_; }
    std::uint32_t iq_rate() const { return iq_rate_; }
    const Mixer& mixer() const { return mixer_; }

    // Multiplies the resampling ratio by `factor`, limited to 1 +- 0.2 %, to
    // follow the sound card's clock.
    void set_rate_trim(double factor);
    // Output samples per input sample at present (at most 1).
    double resample_ratio() const { return step_; }

private:
    static constexpr std::size_t kChunk = 1024;

    void set_mode(DemodMode mode);
    void set_bandwidth(float bandwidth_hz);
    void set_sample_rate(double rate_hz);
    void update_coefficients();
    void update_ratio();
    void set_cutoff(float fc);
    void update_channel_filter();

    // Runs the detector of the current mode over one mixed chunk.
    void run_chunk(const IqSample* z, std::size_t n, std::vector<float>& out);
    void run_am(const IqSample* z, std::size_t n, std::vector<float>& out);
    void run_ssb(const IqSample* z, std::size_t n, std::vector<float>& out);
    void run_fm(const IqSample* z, std::size_t n, std::vector<float>& out);
    void run_wbfm(const IqSample* z, std::size_t n, std::vector<float>& out);

    std::uint32_t iq_rate_;
    float fs_;
    float fa_;
    DemodMode mode_;
    float squelch_lin_;
    float volume_lin_;

    Mixer mixer_;
    float fc_;         // post-detection cut-off, Hz
    float a_ = 0.0f;   // its coefficient
    float a15_ = 0.0f;
    float ad_ = 0.0f;  // de-emphasis at the output rate
    float pilot_cos_ = 0.0f;      // cos and 1/sin of the pilot's step per sample,
    float pilot_inv_sin_ = 0.0f;  // to rebuild its quadrature
    float ref_floor_ = 0.0f;      // pilot A^2 below which the stereo reference fades
    float level_scale_ = 0.0f;    // sqrt(P) to pilot level

    // Detector state, shared by the modes that use it.
    FmDiscriminator disc_;
    float y_ = 0.0f;
    float y_prev_ = 0.0f;
    float dc_ = 0.0f;
    BandPass pilot_bp_;
    BandPass pilot_clean_bp_;
    BandPass band38_bp_;
    BandPass guard_bp_;        // 17 kHz, between mono audio and the pilot:
    BandPass guard_clean_bp_;  // tells a pilot from discriminator noise
    ChannelFilter channel_;
    float s_ = 0.0f;
    float m_match_ = 0.0f;  // mono after the pole that matches the L-R delay
    float m_de_ = 0.0f;
    float s_de_ = 0.0f;
    float p_ = 0.0f;
    float guard_p_ = 0.0f;  // smoothed power beside the pilot

    // Resampler: output instants at `step_` per input sample; the values just
    // before the current sample are kept to interpolate between the two.
    double ratio_ = 1.0;
    double trim_ = 1.0;
    double step_ = 1.0;
    double acc_ = 0.0;
    float last_mono_ = 0.0f;
    float last_side_ = 0.0f;

    // mixed_[0] holds the sample before the chunk, so the discriminator's loop
    // over the chunk needs no special first step.
    IqSample mixed_[kChunk + 1] = {};
    float disc_out_[kChunk] = {};
};

}  // namespace tidelark
