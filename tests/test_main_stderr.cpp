/*
 * Checks that text written to stderr during a capture reaches a callback line by line, stays off
 * the real descriptor, and is replayed there afterwards. Each test first points descriptor 2 at a
 * temporary file, then runs the capture in an inner scope, so the capture has ended before the
 * file is read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "stderr_capture.hpp"

using namespace tidelark;

namespace {

// Points descriptor 2 at a temporary file, standing in for the terminal, and
// gives back what reached it.
class FakeTerminalStderr {
public:
    FakeTerminalStderr() {
        file_ = mkstemp(name_);
        // Flushing before the switch sends text still buffered to the old stderr, not into the
        // file.
        std::fflush(stderr);
        original_ = dup(STDERR_FILENO);
        dup2(file_, STDERR_FILENO);
    }
    ~FakeTerminalStderr() {
        restore();
        unlink(name_);
    }
    bool ok() const { return file_ >= 0; }
    // Valid only before restore(), which closes file_.
    off_t bytes_so_far() const { return lseek(file_, 0, SEEK_END); }
    std::string text() {
        restore();
        std::ifstream in(name_);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    void restore() {
        // original_ also marks whether the redirect is in place, so the destructor does nothing
        // more here after text() has restored.
        if (original_ < 0) return;
        std::fflush(stderr);
        dup2(original_, STDERR_FILENO);
        close(original_);
        close(file_);
        original_ = -1;
    }

    // mkstemp replaces the X's in place, so this then holds the real path.
    char name_[32] = "/tmp/tidelark-stderr-XXXXXX";
    int file_ = -1;
    int original_ = -1;
};

}  // namespace

TEST(StderrCapture, LinesReachTheCallbackAndEverythingTheRealStderrAfterwards) {
    FakeTerminalStderr terminal;
    ASSERT_TRUE(terminal.ok());
    std::vector<std::string> lines;
    std::mutex mutex;
    {
        StderrCapture capture([&](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
        ASSERT_TRUE(capture.active());
        std::fputs("first line\n", stderr);
        std::thread worker([] { std::fputs("from a worker\n", stderr); });
        worker.join();
        std::fputs("no newline at the end", stderr);
        // Nothing reaches the real descriptor while the capture runs.
        EXPECT_EQ(terminal.bytes_so_far(), 0);
        capture.finish();
    }
    std::fputs("after\n", stderr);
    EXPECT_EQ(terminal.text(), "first line\nfrom a worker\nno newline at the endafter\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"first line", "from a worker", "no newline at the end"}));
}

TEST(StderrCapture, EscapeSequencesAreReplayedAsText) {
    FakeTerminalStderr terminal;
    ASSERT_TRUE(terminal.ok());
    {
        // No callback and no finish() here: leaving the scope must be enough to replay the text.
        StderrCapture capture({});
        std::fputs("\x1b[1m\x1b[31m[ERROR] gone\x1b[0m\n", stderr);
    }
    // Each ESC byte comes back as the three bytes of U+FFFD, and the rest of the sequence stays as
    // plain text.
    EXPECT_EQ(terminal.text(), "\xEF\xBF\xBD[1m\xEF\xBF\xBD[31m[ERROR] gone\xEF\xBF\xBD[0m\n");
}
