#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "stderr_capture.hpp"

using namespace tidelark;

TEST(StderrCapture, LinesReachTheCallbackAndEverythingTheRealStderrAfterwards) {
    // Point descriptor 2 at a file first, standing in for the terminal.
    char name[] = "/tmp/tidelark-stderr-XXXXXX";
    int file = mkstemp(name);
    ASSERT_GE(file, 0);
    std::fflush(stderr);
    int original = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);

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
        EXPECT_EQ(lseek(file, 0, SEEK_END), 0);
        capture.finish();
    }
    std::fputs("after\n", stderr);
    dup2(original, STDERR_FILENO);
    close(original);
    close(file);

    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    unlink(name);
    EXPECT_EQ(text.str(), "first line\nfrom a worker\nno newline at the endafter\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"first line", "from a worker", "no newline at the end"}));
}

TEST(StderrCapture, EscapeSequencesAreReplayedAsText) {
    char name[] = "/tmp/tidelark-stderr-XXXXXX";
    int file = mkstemp(name);
    ASSERT_GE(file, 0);
    std::fflush(stderr);
    int original = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    {
        StderrCapture capture({});
        std::fputs("\x1b[1m\x1b[31m[ERROR] gone\x1b[0m\n", stderr);
    }
    dup2(original, STDERR_FILENO);
    close(original);
    close(file);
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    unlink(name);
    EXPECT_EQ(text.str(), "\xEF\xBF\xBD[1m\xEF\xBF\xBD[31m[ERROR] gone\xEF\xBF\xBD[0m\n");
}
