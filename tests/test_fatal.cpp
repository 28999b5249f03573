#include "fatal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace tidelark {
namespace {

// What the terminal side of a pty receives until the other side is closed.
std::string read_all(int master) {
    std::string out;
    char chunk[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// A process that dies on a fatal signal while its terminal is in raw mode,
// with a band's scroll margins set and the alternate screen on, leaves the
// terminal restored: mouse reporting off, its mode back, margins reset before the alternate
// screen is left, the cursor shown.
TEST(FatalErrorHook, AFatalSignalGivesTheTerminalBackWithItsMarginsReset) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        install_fatal_error_hook();
        termios raw = before;
        ::cfmakeraw(&raw);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        const char frame[] = "\x1b[?1049h\x1b[?25l\x1b[3;20r\x1b[3;1H\x1b[1L";
        (void)!::write(STDOUT_FILENO, frame, sizeof frame - 1);
        std::abort();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ::close(slave);
    const std::string out = read_all(master);
    ::close(master);
    // Mouse reports stop first, so none reach the shell.
    const std::size_t restored = out.find("\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[r\x1b[?1049l\x1b[?25h");
    EXPECT_NE(restored, std::string::npos) << testing::PrintToString(out);
    EXPECT_GT(restored, out.find("\x1b[1L"));
}

}  // namespace
}  // namespace tidelark
