/*
 * Keeps one latest line and a queue of timed lines under one mutex. Each queued line carries the
 * moment its turn begins, often still ahead, so the clock alone decides what shows and no timer
 * has to advance the queue. The time limit is applied in current_message, not in latest.
 */
#include "ui/message_log.hpp"

#include <cstdio>

namespace tidelark {

void MessageLog::post(std::string text) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    latest_ = Entry{std::move(text), now};
    // Lines waiting for their turn, or interrupted in it, start again after this one.
    std::erase_if(turns_, [&](const Entry& entry) { return entry.posted + kMessageShownFor <= now; });
    // With 5 s a line, take lines due at 0, 5 and 10 s and a post at 7 s: the first is erased, the
    // other two move to 12 and 17 s.
    Clock::time_point turn = now + kMessageShownFor;
    for (Entry& entry : turns_) {
        entry.posted = turn;
        turn += kMessageShownFor;
    }
}

void MessageLog::post_in_turn(std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    latest_.reset();
    turns_.clear();
    Clock::time_point turn = Clock::now();
    for (std::string& line : lines) {
        turns_.push_back(Entry{std::move(line), turn});
        turn += kMessageShownFor;
    }
}

std::optional<MessageLog::Entry> MessageLog::latest() const {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // Turns ascend in time, so from the back the first one already begun is the newest; it wins
    // over latest_, which was posted before all of them.
    for (auto entry = turns_.rbegin(); entry != turns_.rend(); ++entry) {
        if (entry->posted <= now) return *entry;
    }
    return latest_;
}

std::optional<std::string> current_message(const SharedMessageLog& messages, MessageLog::Clock::time_point now) {
    if (!messages) return std::nullopt;
    std::optional<MessageLog::Entry> entry = messages->latest();
    if (!entry || now - entry->posted > kMessageShownFor) return std::nullopt;
    return std::move(entry->text);
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace tidelark
