/*
 * Turns the squelch state of successive blocks into one JSON line per transmission and appends it
 * to a file. TransmissionTracker::block gathers levels and names while the squelch is open and
 * returns an entry once the hang time has run out; finish returns it early. activity_line formats
 * an entry, and ActivityLog::append writes that line, keeping its descriptor and failure flags
 * between calls. Blocks must arrive in time order, because the hang is measured from the first
 * closed block.
 */
#include "recording/activity_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "recording/recording.hpp"

namespace tidelark {
namespace {

// A JSON string: quotes, backslashes and control characters escaped; bytes
// that are not valid UTF-8 (a station's PS may hold any) as U+FFFD.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The lead byte gives the sequence length; stray continuation bytes, 0xC0 and 0xC1
            // give 0. The bytes C3 A9 give 2 and are copied as a pair.
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            // The length check comes first, so the loop below cannot read past the end of a
            // truncated sequence.
            bool valid = length != 0 && c < 0xF5 && i + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            }
            if (valid) {
                out.append(text.substr(i, length));
                i += length - 1;
            } else {
                // Only this one byte is consumed, so the next is judged afresh: C3 followed by 'A'
                // gives U+FFFD, then A.
                out += "\\ufffd";
            }
        }
    }
    return out + "\"";
}

std::string decibels(float dbfs) {
    char text[32];
    // JSON has no infinity or NaN; -200.0 is also the floor dbfs_of yields, 20 * log10(1e-10).
    std::snprintf(text, sizeof text, "%.1f", std::isfinite(dbfs) ? dbfs : -200.0f);
    return text;
}

float dbfs_of(double level) { return static_cast<float>(20.0 * std::log10(std::max(level, 1e-10))); }

}  // namespace

std::string iso8601_utc(std::int64_t unix_ms) {
    const std::int64_t ms = std::max<std::int64_t>(0, unix_ms);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return utc_text(ms, "%Y-%m-%dT%H:%M:%S") + millis;
}

std::string activity_line(const ActivityEntry& e) {
    std::string line = "{\"start\":\"" + iso8601_utc(e.start_unix_ms) + "\",\"end\":\"" + iso8601_utc(e.end_unix_ms) +
                       "\",\"freq_hz\":" + format_frequency(e.freq_hz) + ",\"mode\":" +
                       json_string(display_text(e.mode)) + ",\"peak_dbfs\":" + decibels(e.peak_dbfs) +
                       ",\"mean_dbfs\":" + decibels(e.mean_dbfs) + ",\"file\":" +
                       (e.file ? json_string(*e.file) : std::string("null"));
    if (e.rds_ps) line += ",\"rds_ps\":" + json_string(*e.rds_ps);
    return line + "}";
}

// ---------------------------------------------------------- TransmissionTracker

std::optional<ActivityEntry> TransmissionTracker::block(const Block& b) {
    if (!tracking_) {
        if (!b.open) return std::nullopt;
        tracking_ = true;
        counted_ = false;
        closed_ = false;
        open_ms_ = 0.0;
        level_sum_ = 0.0;
        level_blocks_ = 0;
        peak_ = 0.0f;
        entry_ = ActivityEntry{};
        // Blocks carry their end time, so the opening is dated back to the block's beginning.
        entry_.start_unix_ms = b.end_unix_ms - std::llround(b.duration_ms);
        entry_.freq_hz = b.freq_hz;
        entry_.mode = b.mode;
    }
    if (b.open) {
        // A reopening during the hang resumes the same entry and forgets the pending end.
        closed_ = false;
        open_ms_ += b.duration_ms;
        counted_ = counted_ || open_ms_ >= shortest_ms_;
        level_sum_ += b.level;
        ++level_blocks_;
        peak_ = std::max(peak_, b.level);
        // The first file known is kept, whereas the latest rds_ps replaces earlier ones.
        if (!entry_.file && b.file) entry_.file = b.file;
        if (b.rds_ps) entry_.rds_ps = b.rds_ps;
        return std::nullopt;
    }
    // Only the first closed block sets the end; later ones just let the hang run.
    if (!closed_) {
        closed_ = true;
        closed_at_ = b.end_unix_ms - std::llround(b.duration_ms);
    }
    if (!counted_) {
        // Dropped without waiting for the hang, so short openings never add up to one
        // transmission.
        tracking_ = false;  // too short to be a transmission
        return std::nullopt;
    }
    // With a hang of 1000 ms and a closing at 5000, a block ending at 5999 still waits and one
    // ending at 6000 ends the entry.
    if (b.end_unix_ms - closed_at_ < static_cast<std::int64_t>(hang_ms_)) return std::nullopt;
    return take();
}

std::optional<ActivityEntry> TransmissionTracker::finish(std::int64_t now_unix_ms) {
    if (!tracking_ || !counted_) {
        tracking_ = false;
        return std::nullopt;
    }
    // If the squelch had already closed, that earlier time stands and the hang is left out.
    if (!closed_) closed_at_ = now_unix_ms;
    return take();
}

std::optional<ActivityEntry> TransmissionTracker::take() {
    tracking_ = false;
    entry_.end_unix_ms = closed_at_;
    entry_.peak_dbfs = dbfs_of(peak_);
    // Linear levels are averaged before conversion: 0.1 and 0.3 give 0.2, about -14.0 dB.
    entry_.mean_dbfs = dbfs_of(level_blocks_ > 0 ? level_sum_ / static_cast<double>(level_blocks_) : 0.0);
    return entry_;
}

// ------------------------------------------------------------------ ActivityLog

ActivityLog::~ActivityLog() {
    if (fd_ >= 0) ::close(fd_);
}

bool ActivityLog::append(const ActivityEntry& entry) {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string line = (cut_short_ ? "\n" : "") + activity_line(entry) + "\n";
    const ssize_t written = fd_ < 0 ? -1 : ::write(fd_, line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size())) {
        if (failing_) say_line("Activity log " + path_ + " is written again");
        failing_ = cut_short_ = false;
        return true;
    }
    // A short write sets no errno, so it is reported as a full disk.
    const int error = written < 0 ? errno : ENOSPC;
    // A line cut short is ended by the next one's line break.
    cut_short_ = cut_short_ || written > 0;
    if (!failing_) say_line("Activity log " + path_ + ": " + std::strerror(error) + "; reception goes on");
    failing_ = true;
    // Closing makes the next append open the path again, which is how logging recovers.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
}

}  // namespace tidelark
