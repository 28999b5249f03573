#include "tui/terminal.hpp"

namespace tidelark::tui {

void append_diff(const Buffer&, const Buffer&, ColorMode, std::string&) {}
std::string diff_bytes(const Buffer& previous, const Buffer& next, ColorMode mode) {
    std::string out;
    append_diff(previous, next, mode, out);
    return out;
}

Terminal::Terminal(int out_fd, int in_fd) : out_fd_(out_fd), in_fd_(in_fd) {}
Result<Terminal, std::string> Terminal::create(int out_fd, int in_fd) { return Terminal(out_fd, in_fd); }
Terminal::Terminal(Terminal&& other) noexcept { *this = std::move(other); }
Terminal& Terminal::operator=(Terminal&& other) noexcept {
    out_fd_ = std::exchange(other.out_fd_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    return *this;
}
Terminal::~Terminal() = default;
TermResult Terminal::enable_raw_mode() { return {}; }
TermResult Terminal::disable_raw_mode() { return {}; }
TermResult Terminal::enter_alternate_screen() { return {}; }
TermResult Terminal::leave_alternate_screen() { return {}; }
TermResult Terminal::hide_cursor() { return {}; }
TermResult Terminal::show_cursor() { return {}; }
TermResult Terminal::clear() { return {}; }
TermResult Terminal::write_raw(std::string_view) { return {}; }
Result<Rect, std::string> Terminal::size() const { return Rect{0, 0, 80, 24}; }
Result<Rect, std::string> Terminal::begin_frame() { return Rect{0, 0, 80, 24}; }
TermResult Terminal::end_frame() { return {}; }
void Terminal::release() noexcept {}

}  // namespace tidelark::tui
