#pragma once
// Follows the radio's tuning through the marks the streaming thread sends
// beside the blocks: the demodulator takes a new rate before the first sample
// taken at it, and the IQ recording gets a capture segment (for a new rate, a
// new file pair) at the exact sample where a retune took effect.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "channels.hpp"
#include "commands.hpp"
#include "recording/recording.hpp"

namespace tidelark {

class Demodulator;

class RadioFollower {
public:
    explicit RadioFollower(Receiver<TuningMark> marks) : marks_(std::move(marks)) {}

    // Writes the next received block to the IQ recording with its marks
    // applied where they fall.
    void take_block(std::span<const IqSample> block, Demodulator& demod, IqRecorder& iq);

    // The centre frequency of the samples arriving now, once a mark has told it.
    std::optional<double> center_hz() const { return center_hz_; }

private:
    bool next_mark_for(std::uint64_t block, TuningMark& out);
    void follow(const TuningMark& mark, Demodulator& demod, IqRecorder& iq);

    Receiver<TuningMark> marks_;
    std::optional<TuningMark> held_;
    std::uint64_t received_ = 0;
    std::optional<double> center_hz_;
};

}  // namespace tidelark
