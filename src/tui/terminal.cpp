#include "tui/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace tidelark::tui {

namespace {

constexpr std::string_view hide_cursor_seq = "\x1b[?25l";
constexpr std::string_view show_cursor_seq = "\x1b[?25h";
constexpr std::string_view clear_seq = "\x1b[0m\x1b[2J";
constexpr std::uint32_t unknown = std::numeric_limits<std::uint32_t>::max();

std::string system_error(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

void append_number(std::string& out, std::uint32_t value) {
    char digits[10];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// SGR parameters selecting `color`; `base` is 30 for foreground, 40 for background.
void append_color(std::string& out, Color color, std::uint32_t base, ColorMode mode) {
    switch (color.kind) {
        case Color::Kind::Reset: append_number(out, base + 9); return;
        case Color::Kind::Named: {
            auto index = static_cast<std::uint32_t>(color.name);
            append_number(out, index < 8 ? base + index : base + 60 + (index - 8));
            return;
        }
        case Color::Kind::Rgb:
            append_number(out, base + 8);
            if (mode == ColorMode::TrueColor) {
                out += ";2;";
                append_number(out, color.r);
                out += ';';
                append_number(out, color.g);
                out += ';';
                append_number(out, color.b);
            } else {
                out += ";5;";
                append_number(out, palette_index(color.r, color.g, color.b));
            }
            return;
    }
}

// Tracks what the terminal shows so that only needed moves and SGR changes go out.
class DiffWriter {
public:
    DiffWriter(std::uint32_t right_edge, ColorMode mode, std::string& out)
        : right_edge_(right_edge), mode_(mode), out_(out) {}

    void put(std::uint32_t x, std::uint32_t y, const Cell& cell, std::string_view symbol, std::uint32_t width) {
        if (x != cursor_x_ || y != cursor_y_) {
            out_ += "\x1b[";
            append_number(out_, y + 1);
            out_ += ';';
            append_number(out_, x + 1);
            out_ += 'H';
        }
        set_style(cell);
        out_ += symbol;
        cursor_y_ = y;
        // At the right edge the terminal's cursor position is left pending: move next time.
        cursor_x_ = x + width >= right_edge_ ? unknown : x + width;
    }

    void finish() {
        if (!(current_ == Style{})) out_ += "\x1b[0m";
    }

private:
    void set_style(const Cell& cell) {
        bool first = true;
        auto separator = [&] {
            out_ += first ? "\x1b[" : ";";
            first = false;
        };
        if (cell.bold != current_.bold) {
            separator();
            out_ += cell.bold ? "1" : "22";
        }
        if (cell.fg != current_.fg) {
            separator();
            append_color(out_, cell.fg, 30, mode_);
        }
        if (cell.bg != current_.bg) {
            separator();
            append_color(out_, cell.bg, 40, mode_);
        }
        if (!first) out_ += 'm';
        current_ = cell.style();
    }

    std::uint32_t right_edge_;
    ColorMode mode_;
    std::string& out_;
    std::uint32_t cursor_x_ = unknown;
    std::uint32_t cursor_y_ = unknown;
    Style current_{};
};

}  // namespace

void append_diff(const Buffer& previous, const Buffer& next, ColorMode mode, std::string& out) {
    const Rect area = next.area();
    const bool comparable = previous.area() == area;
    const std::span<const Cell> now = next.content();
    const std::span<const Cell> before = previous.content();
    DiffWriter writer(area.right(), mode, out);
    std::size_t i = 0;
    for (std::uint32_t y = area.top(); y < area.bottom(); ++y) {
        std::uint32_t covered = 0;      // cells hidden under a wide character just passed
        std::uint32_t invalidated = 0;  // cells that an old wide character covered
        for (std::uint32_t x = area.left(); x < area.right(); ++x, ++i) {
            const Cell& cell = now[i];
            const std::uint32_t old_width = comparable ? before[i].width() : 1;
            const bool changed = !comparable || !(before[i] == cell);
            if (covered == 0 && (changed || invalidated > 0)) {
                if (cell.is_continuation()) {
                    writer.put(x, y, cell, " ", 1);  // no wide character to its left
                } else if (cell.width() == 2 && x + 1 >= area.right()) {
                    writer.put(x, y, cell, " ", 1);  // would not fit on the row
                } else {
                    writer.put(x, y, cell, cell.symbol(), cell.width());
                }
            }
            // A hidden cell shows nothing, so it covers nothing either.
            covered = (covered == 0 && cell.width() >= 2) ? 1 : 0;
            std::uint32_t affected = std::max<std::uint32_t>(cell.width(), old_width);
            invalidated = std::max(affected, invalidated);
            invalidated = invalidated > 0 ? invalidated - 1 : 0;
        }
    }
    writer.finish();
}

std::string diff_bytes(const Buffer& previous, const Buffer& next, ColorMode mode) {
    std::string out;
    append_diff(previous, next, mode, out);
    return out;
}

namespace {

TermResult write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return fail(system_error("write to terminal"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Terminal::Terminal(int out_fd, int in_fd)
    : out_fd_(out_fd), in_fd_(in_fd), color_mode_(color_mode_from_environment()) {}

Result<Terminal, std::string> Terminal::create(int out_fd, int in_fd) {
    Terminal terminal(out_fd, in_fd);
    auto area = terminal.size();
    if (!area) return fail(std::move(area).error());
    terminal.front_.resize(area.value());
    terminal.back_.resize(area.value());
    terminal.sized_ = true;
    terminal.clear_pending_ = true;
    return terminal;
}

Terminal::Terminal(Terminal&& other) noexcept { *this = std::move(other); }

Terminal& Terminal::operator=(Terminal&& other) noexcept {
    if (this == &other) return *this;
    release();
    out_fd_ = std::exchange(other.out_fd_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    color_mode_ = other.color_mode_;
    front_ = std::move(other.front_);
    back_ = std::move(other.back_);
    out_ = std::move(other.out_);
    saved_termios_ = other.saved_termios_;
    raw_ = std::exchange(other.raw_, false);
    alternate_ = std::exchange(other.alternate_, false);
    cursor_hidden_ = std::exchange(other.cursor_hidden_, false);
    clear_pending_ = other.clear_pending_;
    sized_ = other.sized_;
    last_frame_bytes_ = other.last_frame_bytes_;
    return *this;
}

Terminal::~Terminal() { release(); }

void Terminal::release() noexcept {
    if (out_fd_ < 0) return;
    if (cursor_hidden_) (void)show_cursor();
    if (alternate_) (void)leave_alternate_screen();
    if (raw_) (void)disable_raw_mode();
}

TermResult Terminal::enable_raw_mode() {
    if (raw_) return {};
    termios mode{};
    if (::tcgetattr(in_fd_, &mode) != 0) return fail(system_error("read terminal mode"));
    saved_termios_ = mode;
    ::cfmakeraw(&mode);
    if (::tcsetattr(in_fd_, TCSANOW, &mode) != 0) return fail(system_error("enable raw mode"));
    raw_ = true;
    return {};
}

TermResult Terminal::disable_raw_mode() {
    if (!raw_) return {};
    if (::tcsetattr(in_fd_, TCSANOW, &saved_termios_) != 0) return fail(system_error("disable raw mode"));
    raw_ = false;
    return {};
}

TermResult Terminal::enter_alternate_screen() {
    auto r = write_all(out_fd_, "\x1b[?1049h");
    if (r) alternate_ = true;
    return r;
}

TermResult Terminal::leave_alternate_screen() {
    auto r = write_all(out_fd_, "\x1b[?1049l");
    if (r) alternate_ = false;
    return r;
}

TermResult Terminal::hide_cursor() {
    auto r = write_all(out_fd_, hide_cursor_seq);
    if (r) cursor_hidden_ = true;
    return r;
}

TermResult Terminal::show_cursor() {
    auto r = write_all(out_fd_, show_cursor_seq);
    if (r) cursor_hidden_ = false;
    return r;
}

TermResult Terminal::clear() {
    front_.reset();
    clear_pending_ = false;
    return write_all(out_fd_, clear_seq);
}

TermResult Terminal::write_raw(std::string_view bytes) { return write_all(out_fd_, bytes); }

Result<Rect, std::string> Terminal::size() const {
    winsize ws{};
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0) return fail(system_error("terminal size"));
    return Rect{0, 0, ws.ws_col, ws.ws_row};
}

Result<Rect, std::string> Terminal::begin_frame() {
    auto area = size();
    if (!area) return area;
    if (!sized_ || !(area.value() == front_.area())) {
        front_.resize(area.value());
        back_.resize(area.value());
        sized_ = true;
        clear_pending_ = true;
    }
    back_.reset();
    return area;
}

TermResult Terminal::end_frame() {
    out_.clear();
    if (!cursor_hidden_) out_ += hide_cursor_seq;
    if (clear_pending_) out_ += clear_seq;
    append_diff(front_, back_, color_mode_, out_);
    last_frame_bytes_ = out_.size();
    if (!out_.empty()) {
        auto written = write_all(out_fd_, out_);
        if (!written) return written;
    }
    cursor_hidden_ = true;
    clear_pending_ = false;
    std::swap(front_, back_);
    return {};
}

}  // namespace tidelark::tui
