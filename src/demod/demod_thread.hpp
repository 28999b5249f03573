#pragma once
// The demodulation thread: takes the radio's IQ blocks and the UI's commands,
// runs them through the Demodulator, hands the audio to the sound card's queue
// (and to the UDP tap and the WAV recording), records the IQ, and tells the UI
// loop the pilot level, the recorders' state and what RDS says.

#include <cstdint>
#include <optional>
#include <string>

#include "channels.hpp"
#include "commands.hpp"
#include "recording/iq_format.hpp"
#include "recording/recording.hpp"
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
    std::uint32_t deemphasis_us = 75;  // WBFM de-emphasis time constant; 0: none
    ChannelControls channel{};         // AGC, CW pitch, notches, blanker, tone squelch
    // WAV recording writes one file per transmission (wav_split = "transmission"),
    // each ending record_hang_ms after the squelch closed.
    bool wav_per_transmission = false;
    std::uint32_t record_hang_ms = 1000;
    // Each transmission's line goes here (activity_log); empty: no log.
    std::string activity_log;
    double center_hz = 0.0;  // the centre at start, until the radio's marks say
    // The IQ recording's data format, and what a sample value of 1.0 becomes
    // in an integer one: the radio's full scale when its native format is that
    // integer type; 0: the format's default (32767 for ci16, 127 for ci8).
    IqFormat iq_format = IqFormat::Cf32;
    double iq_full_scale = 0.0;
};

// Runs until `Quit` arrives or the IQ channel closes; then closes both
// recorders and returns. A command channel that closes without `Quit` only
// means no more commands: blocks are processed until the IQ channel closes.
void run_demod_thread(DemodThreadParams params);

}  // namespace tidelark
