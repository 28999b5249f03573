#pragma once
// While the full-screen interface owns the terminal, whatever any thread writes
// to standard error would be drawn over the picture and lost with the alternate
// screen. StderrCapture routes descriptor 2 into a pipe, hands each complete line
// to a callback (the interface shows the latest one), and on release writes
// everything captured to the real standard error, in order.

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tidelark {

class StderrCapture {
public:
    using LineFn = std::function<void(const std::string& line)>;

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

    LineFn on_line_;
    int real_stderr_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string captured_;
};

}  // namespace tidelark
