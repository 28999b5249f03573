/*
 * Cuts each received block at the offsets of its tuning marks, so that samples before a mark are
 * recorded under the old tuning and those after it under the new. A mark for a later block waits
 * in held_ until the block count reaches it. A new rate goes to the demodulator first, because the
 * recorder is given the rate the demodulator then reports.
 */
#include "demod/radio_follower.hpp"

#include <algorithm>
#include <cmath>

#include "demod/demodulator.hpp"

namespace tidelark {

void RadioFollower::take_block(std::span<const IqSample> block, Demodulator& demod, IqRecorder& iq) {
    const std::uint64_t index = received_++;
    std::size_t written = 0;
    TuningMark mark;
    while (next_mark_for(index, mark)) {
        // Keeps cuts ordered and inside the block: with 400 of 1000 samples written, offset 300
        // cuts at 400 and offset 1200 at 1000.
        const std::size_t at = std::clamp(mark.offset, written, block.size());
        iq.write(block.subspan(written, at - written));
        written = at;
        follow(mark, demod, iq);
    }
    iq.write(block.subspan(written));
}

bool RadioFollower::next_mark_for(std::uint64_t block, TuningMark& out) {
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

void RadioFollower::follow(const TuningMark& mark, Demodulator& demod, IqRecorder& iq) {
    iq.lost(mark.missed_before);
    const bool retuned = std::isfinite(mark.center_hz) && mark.center_hz != center_hz_;
    if (retuned) demod.retuned();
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

}  // namespace tidelark
