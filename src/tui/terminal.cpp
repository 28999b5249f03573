#include "tui/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "base/file_io.hpp"

namespace tidelark::tui {

namespace {

constexpr std::string_view hide_cursor_seq = "\x1b[?25l";
constexpr std::string_view show_cursor_seq = "\x1b[?25h";
constexpr std::string_view clear_seq = "\x1b[0m\x1b[2J";
constexpr std::string_view reset_margins_seq = "\x1b[r";
constexpr std::string_view mouse_on_seq = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
constexpr std::string_view mouse_off_seq = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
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

const Cell kBlank{};

// 64 bits of a cell's symbol, colours and bold; equal cells give equal words.
std::uint64_t cell_word(const Cell& cell) {
    const std::string_view symbol = cell.symbol();
    std::uint64_t bytes[2] = {0, 0};
    std::memcpy(bytes, symbol.data(), std::min(symbol.size(), sizeof bytes));
    auto color = [](Color c) {
        return std::uint64_t{static_cast<std::uint8_t>(c.kind)} | std::uint64_t{static_cast<std::uint8_t>(c.name)} << 8 |
               std::uint64_t{c.r} << 16 | std::uint64_t{c.g} << 24 | std::uint64_t{c.b} << 32;
    };
    std::uint64_t word = bytes[0] ^ (bytes[1] * 0x9E3779B97F4A7C15ull) ^ (symbol.size() << 59);
    word ^= (color(cell.fg) * 0xC2B2AE3D27D4EB4Full) ^ (color(cell.bg) << 21) ^ (std::uint64_t{cell.bold} << 63);
    return word;
}

std::size_t differing_cells(std::span<const Cell> before, std::span<const Cell> now) {
    std::size_t count = 0;
    for (std::size_t x = 0; x < now.size(); ++x) count += before[x] == now[x] ? 0 : 1;
    return count;
}

std::size_t non_blank_cells(std::span<const Cell> line) {
    std::size_t count = 0;
    for (const Cell& cell : line) count += cell == kBlank ? 0 : 1;
    return count;
}

// Lines are compared first on this many evenly spread columns; only the most
// promising moves are then weighed cell by cell.
constexpr std::size_t kSampleColumns = 16;
constexpr std::size_t kCandidatesWeighed = 3;
// Moving lines costs about as many bytes as writing this many changed cells.
constexpr long kMoveCostInCells = 8;

struct Candidate {
    std::int32_t shift = 0;  // > 0 down, < 0 up
    std::size_t first = 0;   // lines of the frame that show moved lines, inclusive
    std::size_t last = 0;
    long score = 0;
};

class MoveFinder {
public:
    MoveFinder(const Buffer& previous, const Buffer& next)
        : previous_(previous), next_(next), width_(next.area().width), height_(next.area().height),
          samples_(std::min<std::size_t>(width_, kSampleColumns)) {}

    LineMove best() {
        if (height_ < 2 || width_ == 0) return {};
        sample_lines();
        std::array<Candidate, kCandidatesWeighed> candidates{};
        for (std::size_t distance = 1; distance < height_; ++distance) {
            for (std::int32_t direction : {+1, -1}) {
                Candidate found = best_run(direction * static_cast<std::int32_t>(distance));
                keep_if_better(candidates, found);
            }
        }
        LineMove chosen{};
        long chosen_gain = kMoveCostInCells;
        for (const Candidate& c : candidates) {
            if (c.shift == 0) continue;
            const long gain = exact_gain(c);
            if (gain > chosen_gain) {
                chosen_gain = gain;
                chosen = as_move(c);
            }
        }
        return chosen;
    }

private:
    std::span<const Cell> row(const Buffer& b, std::size_t y) const { return b.content().subspan(y * width_, width_); }

    void sample_lines() {
        before_.resize(height_ * samples_);
        now_.resize(height_ * samples_);
        unmoved_equal_.resize(height_);
        changed_.resize(height_);
        for (std::size_t y = 0; y < height_; ++y) {
            const auto old_row = row(previous_, y);
            const auto new_row = row(next_, y);
            std::size_t equal = 0;
            for (std::size_t j = 0; j < samples_; ++j) {
                const std::size_t x = (2 * j + 1) * width_ / (2 * samples_);
                before_[y * samples_ + j] = cell_word(old_row[x]);
                now_[y * samples_ + j] = cell_word(new_row[x]);
                equal += before_[y * samples_ + j] == now_[y * samples_ + j] ? 1 : 0;
            }
            unmoved_equal_[y] = equal;
            changed_[y] = differing_cells(old_row, new_row);
        }
        // Sampled cells a line left blank would have to show anew.
        blank_cost_sum_.assign(height_ + 1, 0);
        for (std::size_t y = 0; y < height_; ++y) {
            long fresh = 0;
            for (std::size_t j = 0; j < samples_; ++j) fresh += now_[y * samples_ + j] == blank_word_ ? 0 : 1;
            const long changed = static_cast<long>(samples_ - unmoved_equal_[y]);
            blank_cost_sum_[y + 1] = blank_cost_sum_[y] + std::max(0L, fresh - changed);
        }
    }

    std::size_t sampled_equal(std::size_t now_line, std::size_t before_line) const {
        std::size_t equal = 0;
        const std::uint64_t* a = &now_[now_line * samples_];
        const std::uint64_t* b = &before_[before_line * samples_];
        for (std::size_t j = 0; j < samples_; ++j) equal += a[j] == b[j] ? 1 : 0;
        return equal;
    }

    // The run of lines that best shows the lines `shift` rows away in the
    // previous frame, by the sampled columns: the cells it brings into place
    // (against leaving the lines where they are) less the cells of the new
    // frame on the lines the move leaves blank. For each start (moving down)
    // or end (moving up) of the run, the best run from there is found in one
    // pass; the blank lines sit next to that end.
    Candidate best_run(std::int32_t shift) {
        const std::size_t distance = static_cast<std::size_t>(shift > 0 ? shift : -shift);
        const std::size_t begin = shift > 0 ? distance : 0;
        const std::size_t end = shift > 0 ? height_ : height_ - distance;
        benefit_.assign(height_, 0);
        for (std::size_t y = begin; y < end; ++y) {
            const std::size_t source = shift > 0 ? y - distance : y + distance;
            benefit_[y] = static_cast<long>(sampled_equal(y, source)) - static_cast<long>(unmoved_equal_[y]);
        }
        auto blank_cost = [&](std::size_t first) { return blank_cost_sum_[first + distance] - blank_cost_sum_[first]; };
        Candidate best{};
        long run = 0;
        std::size_t far_end = 0;
        if (shift > 0) {
            for (std::size_t y = end; y-- > begin;) {  // run from y down to far_end
                if (run <= 0) {
                    run = 0;
                    far_end = y;
                }
                run += benefit_[y];
                const long score = run - blank_cost(y - distance);
                if (score > best.score) best = {shift, y, far_end, score};
            }
        } else {
            for (std::size_t y = begin; y < end; ++y) {  // run from far_end down to y
                if (run <= 0) {
                    run = 0;
                    far_end = y;
                }
                run += benefit_[y];
                const long score = run - blank_cost(y + 1);
                if (score > best.score) best = {shift, far_end, y, score};
            }
        }
        return best;
    }

    static void keep_if_better(std::array<Candidate, kCandidatesWeighed>& kept, const Candidate& c) {
        if (c.score <= 0) return;
        auto weakest = std::min_element(kept.begin(), kept.end(),
                                        [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
        if (c.score > weakest->score) *weakest = c;
    }

    // Cells the move saves on the lines that show moved lines, less the cells
    // of the new frame on the lines it leaves blank that would not have had to
    // be written otherwise.
    long exact_gain(const Candidate& c) const {
        const std::size_t distance = static_cast<std::size_t>(c.shift > 0 ? c.shift : -c.shift);
        long gain = 0;
        for (std::size_t y = c.first; y <= c.last; ++y) {
            const std::size_t source = c.shift > 0 ? y - distance : y + distance;
            gain += static_cast<long>(changed_[y]) - static_cast<long>(differing_cells(row(previous_, source), row(next_, y)));
        }
        const std::size_t blank_first = c.shift > 0 ? c.first - distance : c.last + 1;
        for (std::size_t y = blank_first; y < blank_first + distance; ++y) {
            gain -= static_cast<long>(non_blank_cells(row(next_, y))) - static_cast<long>(changed_[y]);
        }
        return gain;
    }

    LineMove as_move(const Candidate& c) const {
        const std::size_t distance = static_cast<std::size_t>(c.shift > 0 ? c.shift : -c.shift);
        const std::size_t top = c.shift > 0 ? c.first - distance : c.first;
        const std::size_t bottom = c.shift > 0 ? c.last : c.last + distance;
        const std::uint32_t y0 = next_.area().y;
        return {y0 + static_cast<std::uint32_t>(top), y0 + static_cast<std::uint32_t>(bottom), c.shift};
    }

    const Buffer& previous_;
    const Buffer& next_;
    std::size_t width_;
    std::size_t height_;
    std::size_t samples_;
    std::vector<std::uint64_t> before_, now_;  // sampled cells, line by line
    std::vector<std::size_t> unmoved_equal_;   // sampled cells equal where they are
    std::vector<std::size_t> changed_;         // cells that differ where they are
    std::vector<long> blank_cost_sum_;         // sums of the sampled blank-line costs, from line 0
    std::vector<long> benefit_;                // per line, for the shift being weighed
    const std::uint64_t blank_word_ = cell_word(kBlank);
};

// The previous frame's row that line y of the screen shows after `move`
// (nullptr: a line the move left blank).
const Cell* moved_row(const Buffer& previous, const LineMove& move, std::uint32_t y) {
    const Rect area = previous.area();
    std::int64_t source = y;
    if (move.shift != 0 && y >= move.top && y <= move.bottom) {
        source = static_cast<std::int64_t>(y) - move.shift;
        if (source < move.top || source > move.bottom) return nullptr;
    }
    return previous.content().data() + static_cast<std::size_t>(source - area.y) * area.width;
}

}  // namespace

LineMove find_line_move(const Buffer& previous, const Buffer& next) {
    // Margins move whole terminal lines, so only a buffer that starts at the
    // left edge can use them (the Terminal's buffers cover the whole screen).
    if (!(previous.area() == next.area()) || next.area().x != 0) return {};
    return MoveFinder(previous, next).best();
}

void append_line_move(const LineMove& move, std::string& out) {
    if (move.shift == 0) return;
    // Margins around the band, the cursor on its top line, lines inserted
    // there (moving the band down) or deleted (moving it up), margins reset.
    // Insert/delete lines act within the margins like scrolling them does,
    // and more terminals and emulators know them than scroll up/down.
    out += "\x1b[";
    append_number(out, move.top + 1);
    out += ';';
    append_number(out, move.bottom + 1);
    out += "r\x1b[";
    append_number(out, move.top + 1);
    out += ";1H\x1b[";
    append_number(out, static_cast<std::uint32_t>(move.shift > 0 ? move.shift : -move.shift));
    out += move.shift > 0 ? 'L' : 'M';
    out += reset_margins_seq;
}

void append_diff(const Buffer& previous, const Buffer& next, ColorMode mode, std::string& out) {
    append_moved_diff(previous, next, find_line_move(previous, next), mode, out);
}

void append_moved_diff(const Buffer& previous, const Buffer& next, const LineMove& move, ColorMode mode,
                       std::string& out) {
    const Rect area = next.area();
    const bool comparable = previous.area() == area;
    append_line_move(move, out);
    const std::span<const Cell> now = next.content();
    DiffWriter writer(area.right(), mode, out);
    std::size_t i = 0;
    for (std::uint32_t y = area.top(); y < area.bottom(); ++y) {
        const Cell* before = comparable ? moved_row(previous, move, y) : nullptr;
        std::uint32_t covered = 0;      // cells hidden under a wide character just passed
        std::uint32_t invalidated = 0;  // cells that an old wide character covered
        for (std::uint32_t x = area.left(), column = 0; x < area.right(); ++x, ++i, ++column) {
            const Cell& cell = now[i];
            const Cell& old = before != nullptr ? before[column] : kBlank;
            const std::uint32_t old_width = comparable ? old.width() : 1;
            const bool changed = !comparable || !(old == cell);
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

// A terminal that another program left non-blocking takes more bytes after a
// wait; the plain write_all gives up there.
TermResult write_all(int fd, std::string_view bytes) {
    while (true) {
        std::uint64_t written = 0;
        const base::IoStatus error = base::write_all(fd, bytes, written);
        if (!error) return {};
        if (error->number != EAGAIN && error->number != EWOULDBLOCK) return fail("write to terminal: " + error->text);
        bytes.remove_prefix(static_cast<std::size_t>(written));
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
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
    margins_set_ = std::exchange(other.margins_set_, false);
    cursor_hidden_ = std::exchange(other.cursor_hidden_, false);
    mouse_ = std::exchange(other.mouse_, false);
    mouse_wanted_ = std::exchange(other.mouse_wanted_, false);
    clear_pending_ = other.clear_pending_;
    sized_ = other.sized_;
    last_frame_bytes_ = other.last_frame_bytes_;
    return *this;
}

Terminal::~Terminal() { release(); }

void Terminal::release() noexcept {
    if (out_fd_ < 0) return;
    if (mouse_) (void)disable_mouse();
    if (margins_set_) (void)write_all(out_fd_, reset_margins_seq);
    if (cursor_hidden_) (void)show_cursor();
    if (alternate_) (void)leave_alternate_screen();
    if (raw_) (void)disable_raw_mode();
}

TermResult Terminal::restore() {
    // Reports must stop before the line discipline could echo them to the shell.
    mouse_wanted_ = mouse_wanted_ || mouse_;
    TermResult mouse = mouse_ ? disable_mouse() : TermResult{};
    TermResult raw = disable_raw_mode();
    TermResult margins;
    if (margins_set_ || alternate_) {
        margins = write_all(out_fd_, reset_margins_seq);
        if (margins) margins_set_ = false;
    }
    TermResult screen = alternate_ ? leave_alternate_screen() : TermResult{};
    TermResult cursor = cursor_hidden_ ? show_cursor() : TermResult{};
    for (TermResult* step : {&mouse, &raw, &margins, &screen, &cursor}) {
        if (!step->ok()) return std::move(*step);
    }
    return {};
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

TermResult Terminal::enable_mouse() {
    auto r = write_all(out_fd_, mouse_on_seq);
    if (r) mouse_ = true;
    return r;
}

TermResult Terminal::disable_mouse() {
    // Written even when it seemed off: a failed switch may have left part of it on.
    auto r = write_all(out_fd_, mouse_off_seq);
    if (r) mouse_ = false;
    return r;
}

TermResult Terminal::clear() {
    front_.reset();
    clear_pending_ = false;
    return write_all(out_fd_, clear_seq);
}

TermResult Terminal::write_raw(std::string_view bytes) { return write_all(out_fd_, bytes); }

TermResult Terminal::resume() {
    if (raw_) {
        termios mode = saved_termios_;
        ::cfmakeraw(&mode);
        if (::tcsetattr(in_fd_, TCSANOW, &mode) != 0) return fail(system_error("enable raw mode"));
    } else if (TermResult r = enable_raw_mode(); !r.ok()) {
        return r;
    }
    if (TermResult r = enter_alternate_screen(); !r.ok()) return r;
    if (mouse_wanted_ && !mouse_) {
        if (TermResult r = enable_mouse(); !r.ok()) return r;
    }
    // The screen may show anything now, the cursor included.
    cursor_hidden_ = false;
    front_.reset();
    clear_pending_ = true;
    return {};
}

void Terminal::invalidate() {
    front_.reset();
    clear_pending_ = true;
}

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
    const LineMove move = clear_pending_ ? LineMove{} : find_line_move(front_, back_);
    append_moved_diff(front_, back_, move, color_mode_, out_);
    last_frame_bytes_ = out_.size();
    if (!out_.empty()) {
        // Until the write is whole, the terminal may be left with the band's margins.
        margins_set_ = margins_set_ || move.shift != 0;
        auto written = write_all(out_fd_, out_);
        if (!written) return written;
        margins_set_ = false;
    }
    cursor_hidden_ = true;
    clear_pending_ = false;
    std::swap(front_, back_);
    return {};
}

}  // namespace tidelark::tui
