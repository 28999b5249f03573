#pragma once
// One WAV file per transmission: while the recording is on, each squelch
// opening that lasts long enough gets a file of its own, from a short stretch
// of the audio before it to a hang time after the squelch closed, so a reply
// within the hang stays in the same file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "commands.hpp"
#include "recording/recording.hpp"

namespace tidelark {

struct TransmissionTiming {
    std::uint32_t pre_roll_ms = 250;  // audio kept from before the opening
    std::uint32_t shortest_ms = 250;  // a shorter opening is no transmission: no file
    std::uint32_t hang_ms = 1000;     // record_hang_ms: the file ends this long after the squelch closed
};

// The channel a transmission is heard on, as the file's name gives it.
struct TransmissionChannel {
    double freq_hz = 0.0;  // shown frequency: centre + offset
    DemodMode mode = DemodMode::Off;
};

// "tx_20261217T042000Z_100600000_FM": the UTC time the squelch opened, the
// frequency in hertz and the mode.
std::string transmission_stem(std::int64_t unix_ms, const TransmissionChannel& channel);

// Audio frames of a fixed channel count in a ring of fixed size: the oldest
// are dropped when a push would overflow it. Never allocates after reset().
class FrameRing {
public:
    void reset(std::size_t capacity_frames, std::uint16_t channels);
    void push(std::span<const float> frames);   // whole frames
    void keep_last(std::size_t frames);         // drops the older ones
    void clear() { size_ = 0; }
    std::size_t frames() const { return size_ / channels_; }
    // The frames in order, as one or two runs.
    std::span<const float> first_run() const;
    std::span<const float> second_run() const;

private:
    std::vector<float> data_;
    std::size_t head_ = 0;  // index of the oldest value
    std::size_t size_ = 0;  // values held
    std::uint16_t channels_ = 1;
};

class TransmissionRecorder {
public:
    // Recording on from now: the files go to `dir`, with `channels` channels
    // (2 for WBFM, else 1) at `audio_rate`.
    void start(std::uint32_t audio_rate, std::uint16_t channels, const std::string& dir, TransmissionTiming timing);
    // Off: a file being written ends now, with what it has.
    void stop();
    // The audio breaks off (the radio is gone) and stays on: a file being
    // written ends now, and what was kept for a pre-roll is dropped.
    void break_off();
    bool is_on() const { return on_; }

    // One block's recording audio (mono values, or left/right pairs when
    // `stereo`), whether the squelch was open for it, the channel, and the
    // UTC time (ms) of the block's end.
    void block(std::span<const float> audio, bool stereo, bool open, const TransmissionChannel& channel,
               std::int64_t end_unix_ms);

    // Files begun since start().
    std::uint32_t files() const { return files_; }
    // The file being written; empty between transmissions.
    std::string path() const { return wav_.path(); }

private:
    enum class Phase : std::uint8_t { Idle, Opening, Recording };

    // The block in the file's channel layout: itself when it is so already.
    std::span<const float> convert(std::span<const float> audio, bool stereo);
    void begin_file(const TransmissionChannel& channel);
    void end_file();
    std::size_t frames_of_ms(std::uint32_t ms) const { return std::size_t{rate_} * ms / 1000; }

    bool on_ = false;
    Phase phase_ = Phase::Idle;
    std::uint32_t rate_ = 48000;
    std::uint16_t channels_ = 1;
    std::string dir_;
    TransmissionTiming timing_;
    FrameRing ring_;             // the pre-roll, and the opening until it is long enough
    std::vector<float> frames_;  // a block converted to the file's channel layout
    std::size_t open_frames_ = 0;    // of the opening so far
    std::size_t closed_frames_ = 0;  // since the squelch closed while recording
    std::int64_t opened_unix_ms_ = 0;
    std::uint32_t files_ = 0;
    WavRecorder wav_;
};

}  // namespace tidelark
