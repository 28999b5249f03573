#include "fatal.hpp"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>

namespace tidelark {
namespace {

struct termios g_original_mode {};
std::atomic<bool> g_have_mode{false};
std::atomic<int> g_real_stderr{-1};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void on_terminate() {
    restore_terminal_now();
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void on_fatal_signal(int signal) {
    restore_terminal_now();
    // Hand over to whatever was installed before and let the signal do its work.
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == signal) sigaction(signal, &g_previous_actions[i], nullptr);
    }
    raise(signal);
}

}  // namespace

void note_real_stderr(int fd) { g_real_stderr.store(fd); }

void restore_terminal_now() {
    int real_stderr = g_real_stderr.load();
    if (real_stderr >= 0) dup2(real_stderr, STDERR_FILENO);
    if (g_have_mode.load()) tcsetattr(STDIN_FILENO, TCSANOW, &g_original_mode);
    if (isatty(STDOUT_FILENO)) {
        // Mouse reports off before anything else, so none reach the shell; then
        // scroll margins: a frame cut short may have left them around a band.
        static const char kLeave[] = "\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[r\x1b[?1049l\x1b[?25h";
        ssize_t ignored = write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
        (void)ignored;
    }
}

void install_fatal_error_hook() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_original_mode) == 0) g_have_mode.store(true);
    g_previous_terminate = std::set_terminate(on_terminate);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    }
}

}  // namespace tidelark
