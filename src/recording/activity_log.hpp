#pragma once
// The activity log: one JSON object per line for each transmission heard,
// appended when it ends, so a receiver left alone says afterwards what it
// heard when. A transmission is a squelch opening of 250 ms or more; a
// reopening within the hang time belongs to the same one, as in the
// recordings of one file per transmission.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"

namespace tidelark {

// What the log says of one transmission.
struct ActivityEntry {
    std::int64_t start_unix_ms = 0;  // the squelch opened
    std::int64_t end_unix_ms = 0;    // it closed for good (the hang not counted)
    double freq_hz = 0.0;            // channel at the opening: centre + offset
    DemodMode mode = DemodMode::Off;
    float peak_dbfs = 0.0f;          // the squelch's level (the block's mean magnitude), loudest block
    float mean_dbfs = 0.0f;          // and its mean over the open blocks, in dB of full scale
    std::optional<std::string> file; // the recording it went to
    std::optional<std::string> rds_ps;  // WBFM, when the station has sent one
    bool operator==(const ActivityEntry&) const = default;
};

// The line for `entry`, without its line break: keys start, end, freq_hz,
// mode, peak_dbfs, mean_dbfs, file (null when none), and rds_ps when known;
// times UTC in ISO 8601 with milliseconds ("2026-12-17T04:20:00.123Z").
std::string activity_line(const ActivityEntry& entry);

// "2026-12-17T04:20:00.123Z".
std::string iso8601_utc(std::int64_t unix_ms);

// Follows the squelch block by block and tells when a transmission has ended.
class TransmissionTracker {
public:
    explicit TransmissionTracker(std::uint32_t shortest_ms = 250, std::uint32_t hang_ms = 1000)
        : shortest_ms_(shortest_ms), hang_ms_(hang_ms) {}

    struct Block {
        bool open = false;
        float level = 0.0f;            // linear mean magnitude
        std::int64_t end_unix_ms = 0;
        double duration_ms = 0.0;      // of the block
        double freq_hz = 0.0;
        DemodMode mode = DemodMode::Off;
        std::optional<std::string> file;    // the recording being written now
        std::optional<std::string> rds_ps;
    };
    // The transmission that this block ended, if any.
    std::optional<ActivityEntry> block(const Block& b);
    // The one in progress, ended now (the log closes); none when idle.
    std::optional<ActivityEntry> finish(std::int64_t now_unix_ms);
    // Whether an open block's recording file would be news: none known yet.
    bool wants_file() const { return !tracking_ || !entry_.file; }

private:
    std::optional<ActivityEntry> take();

    std::uint32_t shortest_ms_;
    std::uint32_t hang_ms_;
    bool tracking_ = false;        // an opening is under way
    bool counted_ = false;         // and has lasted long enough to be a transmission
    double open_ms_ = 0.0;         // open time so far
    std::int64_t closed_at_ = 0;   // when the squelch last closed, while tracking
    bool closed_ = false;
    double level_sum_ = 0.0;
    std::int64_t level_blocks_ = 0;
    float peak_ = 0.0f;
    ActivityEntry entry_;
};

// Appends the lines to a file, each with one write and at once, so a line is
// either whole or absent. A file that cannot be opened or written is said on
// standard error once until it works again; nothing else stops.
class ActivityLog {
public:
    explicit ActivityLog(std::string path) : path_(std::move(path)) {}
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;
    ~ActivityLog();

    // True when the line reached the file.
    bool append(const ActivityEntry& entry);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool failing_ = false;
    bool cut_short_ = false;  // a line was written only in part
};

}  // namespace tidelark
