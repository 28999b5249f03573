#include "demod/audio_hand_off.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "demod/rate_trim.hpp"

namespace tidelark {

namespace {

// The loop follows the queue's fill averaged over about a second, with a
// natural frequency of 1/8 rad/s and critical damping: settled within half a
// minute, far slower than the fill's jitter from block to block.
constexpr double kFillAverageSeconds = 1.0;
constexpr double kLoopRadPerSecond = 0.125;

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
    if (!(rate > 0.0)) return std::clamp(1.0 - integral_, 1.0 - kMaxRateTrim, 1.0 + kMaxRateTrim);
    // Fill error in seconds of audio; positive means too much queued.
    const double error = (average_ - target_) / rate;
    const double kp = 2.0 * kLoopRadPerSecond;
    const double ki = kLoopRadPerSecond * kLoopRadPerSecond;
    integral_ = std::clamp(integral_ + ki * error * block_seconds, -kMaxRateTrim, kMaxRateTrim);
    return std::clamp(1.0 - integral_ - kp * error, 1.0 - kMaxRateTrim, 1.0 + kMaxRateTrim);
}

}  // namespace tidelark
