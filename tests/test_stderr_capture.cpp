/*
 * Each test points descriptor 2 at a temporary file, writes to stderr while a StderrCapture is
 * alive, then compares what the callback received and what the file holds once the capture has
 * ended. The FakeTerminalStderr is made before the capture and outlives it, so the capture finds
 * the file as the real stderr and replays into it. Its text() must come last, since it gives the
 * test runner its own stderr back before reading the file.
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
        // Flushed before the swap, or text still buffered for the runner's stderr would land in
        // the file.
        std::fflush(stderr);
        original_ = dup(STDERR_FILENO);
        dup2(file_, STDERR_FILENO);
    }
    ~FakeTerminalStderr() {
        restore();
        unlink(name_);
    }
    bool ok() const { return file_ >= 0; }
    // file_ and descriptor 2 share one offset after dup2, so seeking to the end also leaves the
    // next write appending.
    off_t bytes_so_far() const { return lseek(file_, 0, SEEK_END); }
    std::string text() {
        restore();
        std::ifstream in(name_);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    // Called by text() and again by the destructor; original_ at -1 marks the work as done, so
    // nothing is closed twice.
    void restore() {
        if (original_ < 0) return;
        std::fflush(stderr);
        dup2(original_, STDERR_FILENO);
        close(original_);
        close(file_);
        original_ = -1;
    }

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
        // Joined before the next write, which fixes the order of the three pieces.
        worker.join();
        std::fputs("no newline at the end", stderr);
        // Nothing reaches the real descriptor while the capture runs.
        EXPECT_EQ(terminal.bytes_so_far(), 0);
        capture.finish();
    }
    std::fputs("after\n", stderr);
    // The unfinished last line is replayed without an added newline, so "after" follows it
    // directly.
    EXPECT_EQ(terminal.text(), "first line\nfrom a worker\nno newline at the endafter\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"first line", "from a worker", "no newline at the end"}));
}

TEST(StderrCapture, EscapeSequencesAreReplayedAsText) {
    FakeTerminalStderr terminal;
    ASSERT_TRUE(terminal.ok());
    {
        StderrCapture capture({});
        std::fputs("\x1b[1m\x1b[31m[ERROR] gone\x1b[0m\n", stderr);
    }
    // Each ESC byte becomes U+FFFD (EF BF BD in UTF-8), and the rest of the sequence, such as
    // "[1m", stays as harmless text.
    EXPECT_EQ(terminal.text(), "\xEF\xBF\xBD[1m\xEF\xBF\xBD[31m[ERROR] gone\xEF\xBF\xBD[0m\n");
}

// A long run keeps the last kept_bytes of what was written, cut at a line
// start, after a line saying how much came before.
TEST(StderrCapture, OnlyTheLastLinesAreKeptAfterSayingHowMuchWasDropped) {
    FakeTerminalStderr terminal;
    ASSERT_TRUE(terminal.ok());
    std::vector<std::string> written;
    std::size_t total = 0;
    {
        StderrCapture capture({});
        ASSERT_TRUE(capture.active());
        for (int i = 0; total < 1'000'000; ++i) {
            // Lines carry 0 to 60 dots, so their lengths differ and the byte limit need not fall
            // on a line start.
            written.push_back("message " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 61), '.') +
                              "\n");
            std::fputs(written.back().c_str(), stderr);
            total += written.back().size();
        }
    }
    // The longest run of last lines that fits.
    std::size_t first_kept = written.size();
    std::size_t kept_bytes = 0;
    // Walks back from the newest line, adding whole lines while they fit; a line that fills the
    // limit exactly still counts.
    while (first_kept > 0 && kept_bytes + written[first_kept - 1].size() <= StderrCapture::kept_bytes) {
        kept_bytes += written[--first_kept].size();
    }
    std::string kept;
    for (std::size_t i = first_kept; i < written.size(); ++i) kept += written[i];

    const std::string text = terminal.text();
    const std::size_t note_end = text.find('\n') + 1;
    EXPECT_EQ(text.substr(0, note_end), "... " + std::to_string(total - kept_bytes) + " bytes (" +
                                            std::to_string(first_kept) + " lines) of earlier messages dropped\n");
    EXPECT_EQ(text.substr(note_end), kept);
    EXPECT_LE(text.size() - note_end, StderrCapture::kept_bytes);
}

// A writer that never ends its line: the callback gets it in pieces of at most
// max_line_bytes, each ending between two UTF-8 characters.
TEST(StderrCapture, AnEndlessLineReachesTheCallbackInWholeCharacterPieces) {
    FakeTerminalStderr terminal;
    ASSERT_TRUE(terminal.ok());
    std::string line;
    // 5000 characters of three bytes make 15,000 bytes.
    for (int i = 0; i < 5000; ++i) line += "\xE2\x82\xAC";  // three bytes each, and no newline
    std::vector<std::string> pieces;
    {
        StderrCapture capture([&](const std::string& piece) { pieces.push_back(piece); });
        ASSERT_TRUE(capture.active());
        std::fputs(line.c_str(), stderr);
    }
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    for (const std::string& piece : pieces) {
        EXPECT_LE(piece.size(), StderrCapture::max_line_bytes);
        // With three-byte characters throughout, a size that divides by three, together with the
        // joined check below, shows that no character was split.
        EXPECT_EQ(piece.size() % 3, 0u);
        joined += piece;
    }
    EXPECT_EQ(joined, line);
    EXPECT_EQ(terminal.text(), line);
}
