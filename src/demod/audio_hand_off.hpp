#pragma once
// The hand-off of the demodulated audio to the sound card's queue, and the
// steering of the resampling ratio after the card's clock.

#include <cstddef>
#include <cstdint>
#include <span>

#include "channels.hpp"

namespace tidelark {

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
// whatever error a proportional loop needs; the trim stays within
// +-kMaxRateTrim. When the queue is found empty (start, or the card ran dry)
// half a queue of silence goes in first. An undrained queue gets neither: the
// ratio stays exact and the queue fills up to its bound.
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

}  // namespace tidelark
