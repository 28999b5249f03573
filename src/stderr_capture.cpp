#include "stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fatal.hpp"
#include "text.hpp"

namespace tidelark {
namespace {

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Whatever a driver wrote (colour escapes included) reaches the terminal only
// as text; the line breaks stay.
std::string neutralized_lines(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        out += neutralize_controls(std::string_view(text).substr(start, end - start));
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace

StderrCapture::StderrCapture(LineFn on_line) : on_line_(std::move(on_line)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::fflush(stderr);
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
        if (saved >= 0) close(saved);
        close(fds[0]);
        close(fds[1]);
        return;
    }
    close(fds[1]);  // descriptor 2 is now the only writing end
    real_stderr_ = saved;
    note_real_stderr(saved);
    reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

StderrCapture::~StderrCapture() { finish(); }

void StderrCapture::read_loop(int fd) {
    std::string pending;
    char buffer[4096];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            std::lock_guard lock(mutex_);
            captured_.append(buffer, static_cast<std::size_t>(n));
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            if (on_line_) on_line_(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
    }
    if (!pending.empty() && on_line_) on_line_(pending);
    close(fd);
}

void StderrCapture::finish() {
    if (real_stderr_ < 0) return;
    std::fflush(stderr);
    // Pointing descriptor 2 back at the terminal closes the pipe's last writing
    // end, so the reader sees the end of what was captured.
    dup2(real_stderr_, STDERR_FILENO);
    note_real_stderr(-1);
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard lock(mutex_);
        write_all(STDERR_FILENO, neutralized_lines(captured_));
        captured_.clear();
    }
    close(real_stderr_);
    real_stderr_ = -1;
}

}  // namespace tidelark
