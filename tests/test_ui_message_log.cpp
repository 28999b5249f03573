#include "ui/message_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tidelark {
namespace {

using namespace std::chrono_literals;

// Start-up warnings take turns; a line posted meanwhile (a driver's chatter)
// shows at once, and the warnings it interrupted follow it.
TEST(MessageLog, LinesInTurnFollowALinePostedMeanwhile) {
    MessageLog log;
    EXPECT_FALSE(log.latest());
    log.post_in_turn({"Warning: first", "Warning: second"});
    ASSERT_TRUE(log.latest());
    EXPECT_EQ(log.latest()->text, "Warning: first");
    log.post("chatter");
    ASSERT_TRUE(log.latest());
    EXPECT_EQ(log.latest()->text, "chatter");
    const auto posted = log.latest()->posted;
    std::this_thread::sleep_until(posted + kMessageShownFor + 100ms);
    ASSERT_TRUE(log.latest());
    EXPECT_EQ(log.latest()->text, "Warning: first");
    log.post_in_turn({});
    EXPECT_FALSE(log.latest());
}

}  // namespace
}  // namespace tidelark
