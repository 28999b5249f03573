#pragma once
// The bottom line's messages: lines posted by other threads (the lead routes
// standard error here while the interface owns the terminal) and by the UI
// loop itself. The UI shows the latest one in place of the key help for a few
// seconds.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tidelark {

class MessageLog {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string text;
        Clock::time_point posted;
    };

    // Any thread. The line shows from now and replaces the one posted before;
    // lines of post_in_turn not yet shown for their whole time follow it.
    void post(std::string text);
    // Lines shown one after another from now, each for kMessageShownFor (the
    // start-up warnings, which would otherwise hide each other or be hidden by
    // a driver's chatter).
    void post_in_turn(std::vector<std::string> lines);
    // The line whose turn it is (Entry::posted is when it began to show).
    std::optional<Entry> latest() const;

private:
    mutable std::mutex mutex_;
    std::optional<Entry> latest_;
    std::vector<Entry> turns_;  // by the time they show, all after latest_
};
using SharedMessageLog = std::shared_ptr<MessageLog>;

// How long a posted message replaces the key help.
inline constexpr std::chrono::seconds kMessageShownFor{5};

// The line the bottom line shows at `now`: the latest one, while its time lasts.
std::optional<std::string> current_message(const SharedMessageLog& messages, MessageLog::Clock::time_point now);

// A line on standard error, which the bottom line shows while the screen is up.
void say(const std::string& line);

}  // namespace tidelark
