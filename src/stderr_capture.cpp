#include "stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/file_io.hpp"
#include "fatal.hpp"
#include "safe_text.hpp"

namespace tidelark {
namespace {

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

// The length of a piece of at most `limit` bytes of `text` from `start` on,
// ending between UTF-8 characters: the piece after it must not begin with the
// continuation bytes of one.
std::size_t utf8_piece_length(const std::string& text, std::size_t start, std::size_t limit) {
    std::size_t length = limit;
    while (length > limit - 3 && start + length < text.size() &&
           (static_cast<unsigned char>(text[start + length]) & 0xC0) == 0x80) {
        --length;
    }
    return length;
}

std::string counted(std::uint64_t count, const char* unit) {
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

std::string dropped_note(std::uint64_t bytes, std::uint64_t lines) {
    return "... " + counted(bytes, "byte") + " (" + counted(lines, "line") + ") of earlier messages dropped\n";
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
        keep(buffer, static_cast<std::size_t>(n));
        pending.append(buffer, static_cast<std::size_t>(n));
        hand_over_lines(pending);
    }
    if (!pending.empty() && on_line_) on_line_(pending);
    close(fd);
}

void StderrCapture::hand_over_lines(std::string& pending) {
    std::size_t start = 0;
    while (true) {
        const std::size_t newline = pending.find('\n', start);
        const std::size_t length = (newline == std::string::npos ? pending.size() : newline) - start;
        if (length > max_line_bytes) {
            const std::size_t piece = utf8_piece_length(pending, start, max_line_bytes);
            if (on_line_) on_line_(pending.substr(start, piece));
            start += piece;
            continue;
        }
        if (newline == std::string::npos) break;
        if (on_line_) on_line_(pending.substr(start, length));
        start = newline + 1;
    }
    pending.erase(0, start);
}

void StderrCapture::keep(const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    captured_.append(data, size);
    // Trimming only once twice the limit has piled up keeps the copying to
    // about one byte per byte captured.
    if (captured_.size() > 2 * kept_bytes) drop_oldest(kept_bytes);
}

void StderrCapture::drop_oldest(std::size_t limit) {
    if (captured_.size() <= limit) return;
    // The first line start from which at most `limit` bytes remain; a line
    // longer than the whole limit is cut where the limit falls.
    const std::size_t earliest = captured_.size() - limit;
    const std::size_t newline = captured_.find('\n', earliest - 1);
    const std::size_t cut = newline == std::string::npos ? earliest : newline + 1;
    dropped_bytes_ += cut;
    dropped_lines_ += static_cast<std::uint64_t>(std::count(captured_.data(), captured_.data() + cut, '\n'));
    captured_.erase(0, cut);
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
        drop_oldest(kept_bytes);
        // A replay that fails has nowhere left to be reported: stderr is where it goes.
        if (dropped_bytes_ > 0) (void)base::write_all(STDERR_FILENO, dropped_note(dropped_bytes_, dropped_lines_));
        (void)base::write_all(STDERR_FILENO, neutralized_lines(captured_));
        captured_.clear();
    }
    close(real_stderr_);
    real_stderr_ = -1;
}

}  // namespace tidelark
