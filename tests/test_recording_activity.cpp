// The activity log: which squelch openings are transmissions, what their line
// says, and a log file that cannot be written.

#include "recording/activity_log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tidelark {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kEpochMs = 1734200000000;  // 2024-12-14 18:13:20.000 UTC

TEST(ActivityLine, IsOneJsonObjectWithItsTextsEscaped) {
    ActivityEntry e{kEpochMs + 123, kEpochMs + 4567, 100.6e6, DemodMode::WBFM, -20.04f, -31.26f,
                    std::string("tx_\"a\".wav"), std::string("PS\x01\\\xff")};
    EXPECT_EQ(activity_line(e),
              "{\"start\":\"2024-12-14T18:13:20.123Z\",\"end\":\"2024-12-14T18:13:24.567Z\",\"freq_hz\":100600000,"
              "\"mode\":\"WBFM\",\"peak_dbfs\":-20.0,\"mean_dbfs\":-31.3,\"file\":\"tx_\\\"a\\\".wav\","
              "\"rds_ps\":\"PS\\u0001\\\\\\ufffd\"}");
    // The two optional texts differ when absent: the file key stays with the value null, while
    // rds_ps disappears from the object.
    e.file.reset();
    e.rds_ps.reset();
    e.mode = DemodMode::FM;
    EXPECT_EQ(activity_line(e),
              "{\"start\":\"2024-12-14T18:13:20.123Z\",\"end\":\"2024-12-14T18:13:24.567Z\",\"freq_hz\":100600000,"
              "\"mode\":\"FM\",\"peak_dbfs\":-20.0,\"mean_dbfs\":-31.3,\"file\":null}");
    EXPECT_EQ(iso8601_utc(0), "1970-01-01T00:00:00.000Z");
}

class Tracking : public ::testing::Test {
protected:
    // `ms` of 10 ms blocks, open at `level` or closed.
    void run(int ms, bool open, float level = 0.1f, std::optional<std::string> file = std::nullopt) {
        for (int t = 0; t < ms; t += 10) {
            // The clock moves before the block is built, so a block carries the time of its end.
            // An opening that starts after 100 ms of silence must therefore have its own 10 ms
            // taken off to get a start of +100.
            now += 10;
            TransmissionTracker::Block b{open, open ? level : 0.001f, now, 10.0, 145.5e6, DemodMode::FM, file, {}};
            if (std::optional<ActivityEntry> e = tracker.block(b)) ended.push_back(*e);
        }
    }
    TransmissionTracker tracker{250, 1000};
    std::int64_t now = kEpochMs;
    std::vector<ActivityEntry> ended;
};

TEST_F(Tracking, AReplyWithinTheHangIsTheSameTransmissionAndAShortOpeningIsNone) {
    run(100, false);
    // The pause runs from +400 to +800 ms, below the 1000 ms hang. The second closing at +1000
    // restarts the hang, so the entry is due at +2000 and not 10 ms earlier.
    run(300, true, 0.1f);                // opens at +100 ms
    run(400, false);                     // a pause within the hang
    run(200, true, 0.01f, "tx_1.wav");   // closes at +1000 ms
    run(990, false);
    EXPECT_TRUE(ended.empty()) << "ended before the hang was over";
    run(10, false);
    ASSERT_EQ(ended.size(), 1u);
    const ActivityEntry& e = ended[0];
    EXPECT_EQ(e.start_unix_ms, kEpochMs + 100);
    EXPECT_EQ(e.end_unix_ms, kEpochMs + 1000);
    EXPECT_EQ(e.freq_hz, 145.5e6);
    EXPECT_FLOAT_EQ(e.peak_dbfs, -20.0f);
    // The mean is taken over amplitudes and then turned into decibels: (3.0 + 0.2) / 50 = 0.064,
    // about -23.9 dBFS. The 40 closed blocks of the pause are left out.
    EXPECT_NEAR(e.mean_dbfs, 20.0 * std::log10((30 * 0.1 + 20 * 0.01) / 50.0), 1e-4);
    EXPECT_EQ(e.file, std::optional<std::string>("tx_1.wav"));

    run(240, true);   // shorter than 250 ms: no transmission
    run(2000, false);
    EXPECT_EQ(ended.size(), 1u);
    run(300, true);   // one in progress when the log closes ends there
    const std::optional<ActivityEntry> last = tracker.finish(now);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->end_unix_ms, now);
    EXPECT_FALSE(tracker.finish(now));
}

TEST(ActivityLogFile, AppendsLinesAndSaysOnceWhenItCannotThenAgainWhenItCan) {
    const fs::path dir = fs::temp_directory_path() / ("tidelark_activity_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ActivityLog log((dir / "log.jsonl").string());
    // The last two fields are the file and the RDS name, both absent here.
    const ActivityEntry e{kEpochMs, kEpochMs + 1000, 7074000.0, DemodMode::USB, -40.0f, -45.0f, {}, {}};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(log.append(e));  // no such directory yet
    EXPECT_FALSE(log.append(e));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Activity log " + (dir / "log.jsonl").string() + ": No such file or directory; reception goes on\n");
    fs::create_directories(dir);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(log.append(e));
    EXPECT_TRUE(log.append(e));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Activity log " + (dir / "log.jsonl").string() + " is written again\n");
    // The two failed appends were not kept for later: the file holds just the two lines written
    // once the directory existed.
    std::ifstream in(dir / "log.jsonl");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, activity_line(e) + "\n" + activity_line(e) + "\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tidelark
