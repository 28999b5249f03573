/*
 * Cuts a continuous stream of audio blocks into one WAV file per squelch opening. Each call to
 * block() converts the audio to the file's channel layout and moves an Idle, Opening, Recording
 * state machine. Until an opening has lasted long enough, audio goes only into the ring, so a file
 * can begin with sound from before the decision to write it. begin_file() then empties the ring
 * into the WAV writer, and later blocks go to it directly. start() must come first, as it sizes
 * the ring.
 */
#include "recording/transmission_recorder.hpp"

#include <algorithm>

namespace tidelark {

std::string transmission_stem(std::int64_t unix_ms, const TransmissionChannel& channel) {
    return "tx_" + utc_text(unix_ms, "%Y%m%dT%H%M%SZ") + "_" + format_frequency(channel.freq_hz) + "_" +
           std::string(display_text(channel.mode));
}

// ------------------------------------------------------------------ FrameRing

void FrameRing::reset(std::size_t capacity_frames, std::uint16_t channels) {
    channels_ = std::max<std::uint16_t>(1, channels);
    // At least one frame, so the modulo operations on the buffer size never divide by zero.
    data_.assign(std::max<std::size_t>(1, capacity_frames) * channels_, 0.0f);
    head_ = 0;
    size_ = 0;
}

void FrameRing::push(std::span<const float> frames) {
    const std::size_t capacity = data_.size();
    if (frames.size() >= capacity) {
        // Only the newest fill it.
        frames = frames.last(capacity - capacity % channels_);
        head_ = 0;
        size_ = 0;
    }
    const std::size_t overflow = size_ + frames.size() > capacity ? size_ + frames.size() - capacity : 0;
    // Dropping the oldest values moves the head: with capacity 8 and 6 held, pushing 4 overflows
    // by 2, so the head advances 2.
    head_ = (head_ + overflow) % capacity;
    size_ -= overflow;
    std::size_t tail = (head_ + size_) % capacity;
    // The part up to the buffer's end is copied first, the rest wraps to index 0.
    const std::size_t first = std::min(frames.size(), capacity - tail);
    std::copy_n(frames.data(), first, data_.data() + tail);
    std::copy_n(frames.data() + first, frames.size() - first, data_.data());
    size_ += frames.size();
}

void FrameRing::keep_last(std::size_t frames) {
    const std::size_t values = std::min(size_, frames * channels_);
    head_ = (head_ + size_ - values) % data_.size();
    size_ = values;
}

std::span<const float> FrameRing::first_run() const {
    return std::span<const float>(data_).subspan(head_, std::min(size_, data_.size() - head_));
}

std::span<const float> FrameRing::second_run() const {
    const std::size_t first = std::min(size_, data_.size() - head_);
    return std::span<const float>(data_).first(size_ - first);
}

// -------------------------------------------------------- TransmissionRecorder

void TransmissionRecorder::start(std::uint32_t audio_rate, std::uint16_t channels, const std::string& dir,
                                 TransmissionTiming timing) {
    // Ends a file still being written before the rate and channel count change under it.
    stop();
    on_ = true;
    rate_ = std::max<std::uint32_t>(1, audio_rate);
    channels_ = std::max<std::uint16_t>(1, channels);
    dir_ = dir;
    timing_ = timing;
    // Room for the pre-roll and the shortest opening together, as both wait here until the file
    // begins.
    ring_.reset(frames_of_ms(timing.pre_roll_ms) + frames_of_ms(timing.shortest_ms) + 1, channels_);
    frames_.reserve(8192);
    files_ = 0;
}

void TransmissionRecorder::stop() {
    break_off();
    on_ = false;
}

void TransmissionRecorder::break_off() {
    if (phase_ == Phase::Recording) end_file();
    phase_ = Phase::Idle;
    ring_.clear();
}

// The same mixing as WavRecorder::write: mono from a pair by its mean, a pair
// from mono by repeating it.
std::span<const float> TransmissionRecorder::convert(std::span<const float> audio, bool stereo) {
    // A view of the caller's own audio, less any incomplete last frame; otherwise the result lies
    // in frames_ and holds only until the next call.
    if ((channels_ == 2) == stereo) return audio.first(audio.size() - audio.size() % channels_);
    frames_.clear();
    const std::size_t step = stereo ? 2 : 1;
    for (std::size_t i = 0; i + step <= audio.size(); i += step) {
        if (channels_ == 1) {
            frames_.push_back(stereo ? (audio[i] + audio[i + 1]) * 0.5f : audio[i]);
        } else {
            frames_.push_back(audio[i]);
            frames_.push_back(stereo ? audio[i + 1] : audio[i]);
        }
    }
    return frames_;
}

void TransmissionRecorder::block(std::span<const float> audio, bool stereo, bool open,
                                 const TransmissionChannel& channel, std::int64_t end_unix_ms) {
    if (!on_) return;
    const std::span<const float> converted = convert(audio, stereo);
    const std::size_t frames = converted.size() / channels_;
    switch (phase_) {
        case Phase::Idle:
            if (open) {
                phase_ = Phase::Opening;
                open_frames_ = 0;
                // The time given is the block's end, so its length is taken off: 480 frames at
                // 48000 Hz are 10 ms.
                opened_unix_ms_ = end_unix_ms - static_cast<std::int64_t>(frames) * 1000 / rate_;
            }
            break;
        case Phase::Opening:
            if (!open) {
                // Too short: what was heard becomes part of the next pre-roll.
                phase_ = Phase::Idle;
            }
            break;
        case Phase::Recording:
            wav_.write(converted, channels_ == 2);
            closed_frames_ = open ? 0 : closed_frames_ + frames;
            if (closed_frames_ >= frames_of_ms(timing_.hang_ms)) end_file();
            // The ring is fed during recording too, so an opening soon after this file ends still
            // has its pre-roll.
            ring_.push(converted);
            ring_.keep_last(frames_of_ms(timing_.pre_roll_ms));
            return;
    }
    ring_.push(converted);
    if (phase_ == Phase::Opening) {
        open_frames_ += frames;
        // The current block is already in the ring here, so begin_file() writes it with the rest.
        if (open_frames_ >= frames_of_ms(timing_.shortest_ms)) begin_file(channel);
    } else {
        ring_.keep_last(frames_of_ms(timing_.pre_roll_ms));
    }
}

void TransmissionRecorder::begin_file(const TransmissionChannel& channel) {
    // What the ring holds beyond the opening: 24001 frames with 12288 of them open leave 11713, so
    // at 48000 Hz the audio starts 244 ms before the squelch opened.
    const std::size_t pre_roll = ring_.frames() - std::min(ring_.frames(), open_frames_);
    const std::int64_t first_ms = opened_unix_ms_ - static_cast<std::int64_t>(pre_roll) * 1000 / rate_;
    const WavOrigin origin{wav_description(channel.freq_hz, channel.mode), first_ms};
    // Set before the file is opened, so a failure is not retried with every block of the same
    // transmission.
    phase_ = Phase::Recording;
    closed_frames_ = 0;
    if (!wav_.start_named(transmission_stem(opened_unix_ms_, channel), rate_, channels_, dir_, origin)) return;
    ++files_;
    wav_.write(ring_.first_run(), channels_ == 2);
    wav_.write(ring_.second_run(), channels_ == 2);
    ring_.keep_last(frames_of_ms(timing_.pre_roll_ms));
}

void TransmissionRecorder::end_file() {
    wav_.close();
    phase_ = Phase::Idle;
}

}  // namespace tidelark
