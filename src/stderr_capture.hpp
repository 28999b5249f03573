#pragma once
// While the full-screen interface owns the terminal, whatever any thread writes
// to standard error would be drawn over the picture and lost with the alternate
// screen. StderrCapture routes descriptor 2 into a pipe, hands each complete line
// to a callback (the interface shows the latest one), and on release writes
// what was captured to the real standard error, in order: the last kept_bytes
// of it, after a line telling how much earlier text was dropped, so that a
// chatty driver over a long run cannot fill the memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tidelark {

class StderrCapture {
public:
    using LineFn = std::function<void(const std::string& line)>;
    // At most this much of the captured text is written out at the end.
    static constexpr std::size_t kept_bytes = 65536;
    // A line longer than this reaches the callback in pieces of at most this.
    static constexpr std::size_t max_line_bytes = 4096;

    // Starts capturing; on failure standard error is left as it was.
    explicit StderrCapture(LineFn on_line);
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture();  // finish()

    bool active() const { return real_stderr_ >= 0; }
    // Puts the real standard error back and writes out what was captured.
    void finish();

private:
    void read_loop(int fd);
    // Hands the complete lines of `pending` (and the pieces of one too long)
    // to the callback; leaves the rest of a line in it.
    void hand_over_lines(std::string& pending);
    void keep(const char* data, std::size_t size);
    // Drops the oldest text down to at most `limit` bytes, at a line start.
    void drop_oldest(std::size_t limit);

    LineFn on_line_;
    int real_stderr_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string captured_;
    std::uint64_t dropped_bytes_ = 0;
    std::uint64_t dropped_lines_ = 0;
};

}  // namespace tidelark
