#pragma once
// The per-block signal chain of a demodulator, built per mode from the blocks
// in src/blocks: channel mixer, decimating channel filter, detector at the
// channel rate (envelope, sideband filter, FM discriminator, stereo decoder),
// audio filter, resampling to the audio rate; then squelch and volume.
//
// Everything on samples runs in single precision; only the resamplers' clocks
// run in double so that their rates stay exact over hours.

#include <cstddef>
#include <algorithm>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "blocks/agc.hpp"
#include "blocks/auto_notch.hpp"
#include "blocks/ctcss_detector.hpp"
#include "blocks/dc_blocker.hpp"
#include "blocks/high_pass.hpp"
#include "blocks/noise_blanker.hpp"
#include "blocks/notch.hpp"
#include "blocks/deemphasis.hpp"
#include "blocks/discriminator.hpp"
#include "blocks/envelope.hpp"
#include "blocks/fir_decimator.hpp"
#include "blocks/mixer.hpp"
#include "blocks/pll.hpp"
#include "blocks/resampler.hpp"
#include "blocks/sideband_filter.hpp"
#include "blocks/stereo_decision.hpp"
#include "commands.hpp"
#include "demod/rds_decoder.hpp"
#include "demod/rds_demod.hpp"

namespace tidelark {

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
    // WBFM de-emphasis time constant: 75 µs in the Americas and Korea, 50 µs
    // elsewhere; 0 leaves the audio as the transmitter emphasised it.
    double deemphasis_s = 75e-6;
    ChannelControls channel{};
};

// The per-block signal chain of the demodulation thread, usable without it.
//
// Per mode: mixer -> noise blanker (AM, USB, LSB, CW) -> decimating channel filter (linear phase; the channel rate
// a few times the channel's width) -> detector at the channel rate -> audio
// filter -> resampler to the audio rate, whose output is the recording's audio
// at its nominal rate -> a second resampler steered by set_rate_trim, whose
// output goes to the sound card. Levels: FM full scale (5 kHz deviation) and
// WBFM full scale (75 kHz) come out at 0.5 (-6 dBFS) at every IQ rate; AM is
// the envelope and USB/LSB the sideband, both in units of the IQ full scale,
// with DC removed below 20 Hz.
//
// The channel controls: the AGC works on the channel (AM, CW, CWR) or on the
// sideband (USB, LSB) before the detector, the notches on the detected audio
// at the channel rate; in FM the tone squelch detects its tone in the
// discriminator's output, takes everything below 300 Hz out of the audio
// and mutes it while the tone is absent. The squelch measures the IQ block,
// before all of them. CW mixes the channel, a narrow band about the carrier,
// up (CW) or down (CWR) by the pitch and plays its real part.
class Demodulator {
public:
    explicit Demodulator(const DemodulatorConfig& config);

    // Acts on SetDemodMode, SetSquelch, SetScanMute, SetDemodOffset, SetBandwidth,
    // SetVolume, SetSampleRate and SetChannelControls; every other command is
    // ignored.
    void apply(const Command& command);

    // Replaces `audio_out` with the block's audio for the sound card (mono
    // values, or left/right pairs in WBFM), already multiplied by the volume.
    // Nothing comes out, and no state advances, in Off, for an empty block or
    // when the squelch or the scan mutes it, unless muted blocks are
    // demodulated: then such a block gives its recording audio and nothing for
    // the card. Allocates only when a buffer must grow.
    void process(std::span<const IqSample> block, std::vector<float>& audio_out);

    // A recording of each transmission keeps the audio from before the
    // squelch opened: muted blocks are then demodulated for it.
    void set_demodulate_muted(bool on) { demodulate_muted_ = on; }
    // Whether the squelch (and the scan) let the last block through, and the
    // level the squelch read (the raw block's mean magnitude; 0 in Off).
    bool last_block_open() const { return last_open_; }
    float last_block_level() const { return level_; }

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

    // Multiplies the resampling ratio by `factor`, limited to 1 +- kMaxRateTrim
    // (0.2 %), to follow the sound card's clock; the recording's audio is not
    // affected.
    void set_rate_trim(double factor);
    // Output samples per input sample at present (at most 1).
    double resample_ratio() const { return std::min(1.0, ratio_ * trim_); }

    const ChannelControls& channel_controls() const { return controls_; }
    // Whether the tone squelch's tone was present at the end of the last block
    // (false when tone squelch is off or the mode is not FM).
    bool tone_present() const { return ctcss_ && ctcss_->present(); }
    // The AGC's gain now (dB; 0 when off).
    double agc_gain_db() const { return agc_.gain_db(); }

private:
    static constexpr std::size_t kChunk = 4096;
    using Frame = std::complex<float>;

    void set_mode(DemodMode mode);
    void set_bandwidth(float bandwidth_hz);
    void set_sample_rate(double rate_hz);
    void set_channel_controls(const ChannelControls& controls);
    void rebuild();
    void build_controls(double rate);
    bool blanking() const;
    void guard_controls();
    std::size_t feed_channel(const IqSample* in, std::size_t n);
    void cw_detect(std::size_t m, float* r);
    void audio_notches(float* r, std::size_t m);
    void tone_squelch(float* r, std::size_t m);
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
    bool scan_muted_ = false;  // a scan is looking for a channel: nothing to hear
    bool demodulate_muted_ = false;
    bool last_open_ = false;
    float level_ = 0.0f;
    float volume_lin_;
    float fc_;  // channel half-width and audio cut-off of AM, FM, USB, LSB (Hz)

    Mixer mixer_;
    std::vector<blocks::IqDecimator> channel_;  // one or two stages
    double channel_rate_ = 1.0;
    blocks::IqDecimator audio_filter_;
    blocks::FractionalResampler nominal_;
    blocks::FractionalResampler drift_;
    blocks::Envelope envelope_;
    blocks::DcBlocker dc_;
    blocks::SidebandFilter sideband_;
    blocks::Deemphasis deemphasis_;
    blocks::PilotPll pll_;
    blocks::StereoDecision decision_{0.025f, 0.02f};
    std::vector<float> droop_;  // discriminator droop taps (WBFM)
    FmDiscriminator discriminator_;  // scaled from radians per sample to output units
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

    // The channel controls and their blocks.
    ChannelControls controls_;
    blocks::NoiseBlanker blanker_;
    blocks::Agc agc_;
    blocks::Notch notch_;
    blocks::AutoNotch auto_notch_;
    Mixer bfo_{1.0f};  // CW: the channel's 0 Hz to the pitch
    std::optional<blocks::CtcssDetector> ctcss_;
    blocks::HighPass tone_high_pass_;
    blocks::Notch tone_notch_;
    float tone_gate_ = 0.0f;  // 0 muted .. 1 playing
    float tone_gate_k_ = 0.0f;

    bool rds_on_;
    double deemphasis_s_;
    RdsDemodulator rds_demod_{0.0};  // designed for the channel rate in WBFM
    RdsDecoder rds_decoder_;
    std::vector<std::uint8_t> rds_bits_;
};

}  // namespace tidelark
