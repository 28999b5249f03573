#pragma once
// The demodulation thread and the wiring of its signal chain per mode, built
// from the blocks in src/blocks: channel mixer, decimating channel filter,
// detector at the channel rate (envelope, sideband filter, FM discriminator,
// stereo decoder), audio filter, resampling to the audio rate; then squelch,
// volume and the hand-off to the sound card's queue.
//
// Everything on samples runs in single precision; only the resamplers' clocks
// run in double so that their rates stay exact over hours.

#include <cstddef>
#include <algorithm>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blocks/discriminator.hpp"
#include "blocks/fir_decimator.hpp"
#include "blocks/iir.hpp"
#include "blocks/mixer.hpp"
#include "blocks/pll.hpp"
#include "blocks/resampler.hpp"
#include "blocks/sideband_filter.hpp"
#include "channels.hpp"
#include "recording.hpp"
#include "rds_decoder.hpp"
#include "rds_demod.hpp"
#include "commands.hpp"
#include "udp_audio.hpp"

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
    SharedRecordingStatus recording;  // the recorders' real state, for the UI; may be null
    std::optional<UdpAudioSender> udp_audio;  // gets the same audio as the queue
    // What the station's RDS says, to the UI loop, whenever it changes; may be absent.
    Sender<RdsUpdate> rds;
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
// resampling ratio after the card's clock. The queue's fill, averaged over
// about a second, is held at half its bound by a proportional-integral loop:
// the integral settles at the true ratio of the two clocks, so the trim
// averages to it (and the queue to its middle) instead of standing off by
// whatever error a proportional loop needs; the trim stays within +-0.2 %.
// When the queue is found empty (start, or the card ran dry) half a queue of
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
    double trim(double fill, double block_seconds, double frames);

    SharedAudioQueue queue_;
    std::uint16_t channels_;
    std::uint64_t max_buffered_;
    bool drained_;
    double target_;
    double average_;
    double integral_ = 0.0;
};

using blocks::fast_atan2;
using blocks::FmDiscriminator;
using blocks::Mixer;

struct DemodulatorConfig {
    std::uint32_t iq_rate = 0;
    std::uint32_t audio_rate = 48000;
    DemodMode mode = DemodMode::Off;
    float squelch_db = -80.0f;
    float volume_db = 0.0f;
    bool rds = true;  // decode RDS in WBFM (off only to measure what it costs)
};

// The per-block signal chain of the demodulation thread, usable without it.
//
// Per mode: mixer -> decimating channel filter (linear phase; the channel rate
// a few times the channel's width) -> detector at the channel rate -> audio
// filter -> resampler to the audio rate, whose output is the recording's audio
// at its nominal rate -> a second resampler steered by set_rate_trim, whose
// output goes to the sound card. Levels: FM full scale (5 kHz deviation) and
// WBFM full scale (75 kHz) come out at 0.5 (-6 dBFS) at every IQ rate; AM is
// the envelope and USB/LSB the sideband, both in units of the IQ full scale,
// with DC removed below 20 Hz.
class Demodulator {
public:
    explicit Demodulator(const DemodulatorConfig& config);

    // Acts on SetDemodMode, SetSquelch, SetDemodOffset, SetBandwidth, SetVolume
    // and SetSampleRate; every other command is ignored.
    void apply(const Command& command);

    // Replaces `audio_out` with the block's audio for the sound card (mono
    // values, or left/right pairs in WBFM), already multiplied by the volume.
    // Nothing comes out, and no state advances, in Off, for an empty block or
    // when the squelch mutes it. Allocates only when a buffer must grow.
    void process(std::span<const IqSample> block, std::vector<float>& audio_out);

    // The same block's audio at the exact nominal audio rate, before the
    // steering trim: what a recording keeps (same layout and volume).
    std::span<const float> recording_audio() const { return recording_; }

    // Stereo pilot level for the UI: the pilot's RMS deviation divided by the
    // 75 kHz broadcast deviation (a 10 % pilot reads about 0.071 at any IQ
    // rate) while the stereo decision is on, else 0. Keeps its last WBFM value
    // in the other modes.
    float pilot_level() const { return pilot_level_; }

    bool stereo() const { return mode_ == DemodMode::WBFM; }
    DemodMode mode() const { return mode_; }
    std::uint32_t iq_rate() const { return iq_rate_; }
    const Mixer& mixer() const { return mixer_; }
    // The detector's sample rate (Hz) in the current mode.
    double channel_rate() const { return channel_rate_; }

    // WBFM taps for decoders beside the audio (RDS at 57 kHz, three times the
    // pilot): the last block's discriminator output at the channel rate, in
    // units of the 75 kHz deviation with the discriminator's droop undone, and
    // for each of those samples the pilot PLL's phasor e^(j*phi), the pilot
    // being A*sin(phi). Empty in the other modes.
    std::span<const float> composite() const { return composite_tap_; }
    std::span<const std::complex<float>> pilot_phasor() const { return phasor_tap_; }

    // RDS, decoded in WBFM from the composite at the channel rate: what the
    // station has said since the station was last forgotten, which happens on
    // a mode change, an offset change, a new sample rate and retuned(). Empty
    // in the other modes.
    const RdsDecoder& rds() const { return rds_decoder_; }
    // The radio now delivers another frequency: RDS starts over.
    void retuned() { forget_station(); }

    // Multiplies the resampling ratio by `factor`, limited to 1 +- 0.2 %, to
    // follow the sound card's clock; the recording's audio is not affected.
    void set_rate_trim(double factor);
    // Output samples per input sample at present (at most 1).
    double resample_ratio() const { return std::min(1.0, ratio_ * trim_); }

private:
    static constexpr std::size_t kChunk = 4096;
    using Frame = std::complex<float>;

    void set_mode(DemodMode mode);
    void set_bandwidth(float bandwidth_hz);
    void set_sample_rate(double rate_hz);
    void rebuild();
    void run_chunk(const IqSample* in, std::size_t n);
    std::size_t detect(std::size_t n);
    std::size_t detect_wbfm(std::size_t n);
    void format(const std::vector<Frame>& frames, std::size_t count, std::vector<float>& out) const;
    void decode_rds();
    void forget_station();

    std::uint32_t iq_rate_;
    float fs_;
    float fa_;
    DemodMode mode_;
    float squelch_lin_;
    float volume_lin_;
    float fc_;  // channel half-width and audio cut-off of AM, FM, USB, LSB (Hz)

    Mixer mixer_;
    std::vector<blocks::IqDecimator> channel_;  // one or two stages
    double channel_rate_ = 1.0;
    blocks::IqDecimator audio_filter_;
    blocks::FractionalResampler nominal_;
    blocks::FractionalResampler drift_;
    blocks::DcBlocker dc_;
    blocks::SidebandFilter sideband_;
    blocks::Deemphasis deemphasis_;
    blocks::PilotPll pll_;
    blocks::StereoDecision decision_{0.025f, 0.02f};
    std::vector<float> droop_;  // discriminator droop taps (WBFM)
    float disc_scale_ = 1.0f;   // radians per sample to output units
    IqSample disc_prev_{1.0f, 0.0f};
    float blend_ = 0.0f;        // 0 mono .. 1 stereo
    float blend_k_ = 0.0f;
    float pilot_level_ = 0.0f;

    // Clocks: IQ samples to the next nominal output, nominal frames to the
    // next card output.
    double ratio_ = 1.0;       // audio rate / IQ rate
    double trim_ = 1.0;
    double step_iq_ = 1.0;     // IQ samples per nominal output
    double clock_ = 0.0;
    double drift_clock_ = 0.0;

    // Working buffers, sized once per configuration.
    std::vector<IqSample> work_;
    std::vector<float> real_;
    std::vector<float> droop_buf_;  // composite with the taps' history in front
    std::vector<float> ref_;
    std::vector<Frame> frames_;
    std::vector<Frame> nominal_frames_;
    std::vector<Frame> card_frames_;
    std::vector<float> recording_;
    std::vector<float> composite_tap_;
    std::vector<std::complex<float>> phasor_tap_;

    bool rds_on_;
    RdsDemodulator rds_demod_{0.0};  // designed for the channel rate in WBFM
    RdsDecoder rds_decoder_;
    std::vector<std::uint8_t> rds_bits_;
};

}  // namespace tidelark
