/*
 * Matches the radio's reports to the rig changes that caused the commands, and gives one verdict
 * per change. Between begin() and end() a change gathers its commands and refusals; end() settles
 * it at once when it awaits nothing, and otherwise reported() counts its commands down to the last
 * one.
 */
#include "ui/rig_acks.hpp"

#include <utility>

namespace tidelark {

void RigAcks::begin(std::uint64_t seq) { current_ = Change{seq, 0, false}; }

void RigAcks::sent(RadioSetting setting, unsigned queued_before) {
    // A command sent outside begin() and end() belongs to no change and leaves no waiter.
    if (!current_) return;
    ++current_->awaiting;
    waiters_.push_back(Waiter{setting, queued_before, current_->seq});
}

void RigAcks::refused() {
    if (current_) current_->refused = true;
}

void RigAcks::end() {
    if (!current_) return;
    const Change change = *std::exchange(current_, std::nullopt);
    if (change.awaiting == 0) {
        settled_.push_back(RigResult{change.seq, change.refused ? kRigRejected : kRigOk});
    } else {
        waiting_.push_back(change);
    }
}

void RigAcks::reported(RadioSetting setting, unsigned commands, bool refused) {
    std::vector<std::uint64_t> answered;
    for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
        if (waiter->setting != setting) {
            ++waiter;
            continue;
        }
        // Positions count from zero: a report on 2 commands answers positions 0 and 1, and a
        // waiter at 3 moves up to 1.
        if (waiter->position >= commands) {
            waiter->position -= commands;
            ++waiter;
            continue;
        }
        // Its command was the one carried out, or one the newest replaced.
        const bool verdict_refused = refused && waiter->position + 1 == commands;
        for (Change& change : waiting_) {
            if (change.seq != waiter->seq) continue;
            --change.awaiting;
            change.refused = change.refused || verdict_refused;
        }
        answered.push_back(waiter->seq);
        waiter = waiters_.erase(waiter);
    }
    // A change with two answered commands is listed twice; the second call finds it gone and does
    // nothing.
    for (std::uint64_t seq : answered) settle_if_done(seq);
}

void RigAcks::settle_if_done(std::uint64_t seq) {
    for (auto change = waiting_.begin(); change != waiting_.end(); ++change) {
        if (change->seq != seq || change->awaiting > 0) continue;
        settled_.push_back(RigResult{seq, change->refused ? kRigRejected : kRigOk});
        waiting_.erase(change);
        return;
    }
}

std::vector<RigResult> RigAcks::take_settled() { return std::exchange(settled_, {}); }

}  // namespace tidelark
