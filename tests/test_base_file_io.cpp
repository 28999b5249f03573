// The file-I/O unit against real files in a temporary directory.

#include "base/file_io.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fsync_probe.hpp"

namespace fs = std::filesystem;
using namespace tidelark::base;
using tidelark::testing::take_synced_paths;

namespace {

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name in place of the X's.
        char pattern[] = "/tmp/tidelark-file-io-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Resolves symbolic links so that the directory compares equal to the synced paths.
        dir_ = fs::canonical(pattern);
        path_ = dir_ / "settings";
        take_synced_paths();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
        // Directory iteration has no defined order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(FileIo, AReplacementIsSyncedBeforeItTakesTheNameAndLeavesNoTemporary) {
    std::ofstream(path_) << "old";
    fs::permissions(path_, fs::perms(0640));
    fs::create_hard_link(path_, dir_ / "reader");  // holds the old file open, as a reader would
    // Forgets earlier syncs, so the list checked below holds only those of the replacement.
    take_synced_paths();

    // An IoStatus that tests false means success.
    EXPECT_FALSE(replace_file(path_, "new text"));
    EXPECT_EQ(read_file(path_), "new text");
    EXPECT_EQ(read_file(dir_ / "reader"), "old") << "the old file was replaced, not written over";
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0640));
    EXPECT_EQ(entries(), (std::vector<std::string>{"reader", "settings"}));
    // The new text under a name of its own beside the target, then the directory with the new name in it.
    const std::vector<std::string> synced = take_synced_paths();
    ASSERT_EQ(synced.size(), 2u);
    // The temporary has to be in the target's directory, as a rename cannot cross file systems.
    EXPECT_EQ(fs::path(synced[0]).parent_path(), dir_);
    EXPECT_NE(fs::path(synced[0]).filename(), "settings");
    EXPECT_EQ(synced[1], dir_.string());
}

TEST_F(FileIo, AReplacementCutShortLeavesTheOldFileWholeAndNoTemporary) {
    std::ofstream(path_) << "old";
    // In a child: a file size limit fails the write halfway, as a full disk would.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Applied in the child because a lowered hard limit cannot be raised again without
        // privilege and would bind the later tests too. The text of 1000 bytes runs into it after
        // 100.
        const rlimit limit{100, 100};
        // By default SIGXFSZ ends the process. Once it is ignored, the write returns EFBIG
        // instead. Exit status 2 marks a failed setup, 1 a wrong result; _exit keeps the child
        // from running the test program's own shutdown.
        if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        const IoStatus error = replace_file(path_, std::string(1000, 'x'));
        ::_exit(error && error->number == EFBIG && error->text == "File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(path_), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"settings"});

    const IoStatus missing = replace_file(dir_ / "gone" / "settings", "text");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->text, "No such file or directory");
}

TEST_F(FileIo, ANewFileIsSyncedAndNeverReplacesOne) {
    EXPECT_FALSE(write_new_file(path_, "first"));
    // A new file is written under its final name, so the first sync is of that path itself and the
    // directory follows.
    EXPECT_EQ(take_synced_paths(), (std::vector<std::string>{path_.string(), dir_.string()}));
    const IoStatus again = write_new_file(path_, "second");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->number, EEXIST);
    EXPECT_EQ(read_file(path_), "first");
}

TEST(WriteAll, CountsWhatReachedTheDescriptorAlsoWhenItFails) {
    int fds[2];
    // Nobody reads while the write runs, so a blocking pipe would stall it forever once full.
    // Nonblocking, it fails with EAGAIN after part of the text has gone in.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const std::string text(1 << 20, 'x');  // more than the pipe holds
    std::uint64_t written = 0;
    const IoStatus full = write_all(fds[1], text, written);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->number, EAGAIN);
    std::string arrived(text.size(), '\0');
    const ssize_t count = ::read(fds[0], arrived.data(), arrived.size());
    EXPECT_GT(written, 0u);
    // The count must equal what the pipe really holds, even though the call reported an error.
    EXPECT_EQ(static_cast<std::uint64_t>(count), written);
    ::close(fds[0]);
    ::close(fds[1]);

    const IoStatus closed = write_all(-1, "x");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->text, "Bad file descriptor");
}

}  // namespace
