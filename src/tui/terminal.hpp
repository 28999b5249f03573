#pragma once
// A double-buffered full-screen terminal that writes only the cells that changed.

#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "tui/buffer.hpp"
#include "tui/color.hpp"
#include "tui/geometry.hpp"

namespace tidelark::tui {

// Errors carry the failing operation and the system's error text, e.g.
// "write to terminal: Broken pipe".
using TermResult = Result<void, std::string>;

// A band of whole terminal lines, top to bottom inclusive (screen rows), whose
// content the terminal moves by `shift` lines: down when positive, up when
// negative; 0 moves nothing. The lines it vacates at the band's top (down) or
// bottom (up) become blank with the default colours.
struct LineMove {
    std::uint32_t top = 0;
    std::uint32_t bottom = 0;
    std::int32_t shift = 0;
    bool operator==(const LineMove&) const = default;
};

// The move of whole lines that saves the most bytes between `previous` and
// `next` (lines of `next` equal to lines of `previous` a fixed distance away,
// in the longest such run), or none when no move saves more than it costs.
// Only for buffers of the same area starting at the screen's left edge.
LineMove find_line_move(const Buffer& previous, const Buffer& next);
// The bytes that make the terminal perform `move` with its scroll margins
// (DECSTBM around the band, insert or delete lines at its top); the margins
// are reset to the whole screen at the end and the cursor is left unknown.
void append_line_move(const LineMove& move, std::string& out);

// Appends to `out` the bytes that turn a screen showing `previous` into one
// showing `next` (both of the same area; cells of `next` outside `previous` are
// written whole). The terminal's colours and bold are assumed to be the defaults
// at the start and are left at the defaults at the end; the cursor position is
// assumed unknown at the start. When a band of lines moved (find_line_move),
// the terminal moves them first and the diff goes against the moved picture.
// Only changed cells are written; the cursor is moved only when the next
// changed cell is not directly right of the last written one, and
// colours/bold are sent only when they change. Any scroll margins set are
// reset before the bytes end.
void append_diff(const Buffer& previous, const Buffer& next, ColorMode mode, std::string& out);
// The same with the move given (LineMove{} for none): the move first, then
// every cell that differs from the moved picture of `previous`.
void append_moved_diff(const Buffer& previous, const Buffer& next, const LineMove& move, ColorMode mode,
                       std::string& out);
std::string diff_bytes(const Buffer& previous, const Buffer& next, ColorMode mode);

class Terminal {
public:
    // No system call here; the size is first asked by create() or draw().
    explicit Terminal(int out_fd = STDOUT_FILENO, int in_fd = STDIN_FILENO);
    // A terminal whose buffers already match the current size (asks the size once).
    static Result<Terminal, std::string> create(int out_fd = STDOUT_FILENO, int in_fd = STDIN_FILENO);

    Terminal(Terminal&& other) noexcept;
    Terminal& operator=(Terminal&& other) noexcept;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // Shows the cursor again if it was hidden, and as a safety net also resets
    // scroll margins left set by a frame cut short, leaves the alternate screen
    // and restores the saved terminal mode if that was not done.
    ~Terminal();

    // Gives the terminal back as far as it goes, in this order: mouse
    // reporting switched off (when it was on), the saved mode restored, scroll margins reset to the whole screen (when a frame was
    // drawn or the alternate screen is in use), the alternate screen left,
    // the cursor shown. Every way out (quit, terminal error, suspend) calls
    // this; each step is tried even when an earlier one failed, and the first
    // failure is the result. Writes nothing that was not needed.
    TermResult restore();

    // Raw mode on the input descriptor; the earlier mode is saved and restored by
    // disable_raw_mode(). Calling either twice is harmless.
    TermResult enable_raw_mode();
    TermResult disable_raw_mode();
    TermResult enter_alternate_screen();  // ESC[?1049h
    TermResult leave_alternate_screen();  // ESC[?1049l
    TermResult hide_cursor();
    TermResult show_cursor();
    // Mouse reporting in the SGR form: presses and releases (1000), motion
    // with a button held (1002), positions as decimal numbers (1006).
    // restore() switches it off; resume() switches it on again if it was on.
    TermResult enable_mouse();   // ESC[?1000h ESC[?1002h ESC[?1006h
    TermResult disable_mouse();  // ESC[?1006l ESC[?1002l ESC[?1000l
    // Clears the screen and forgets what it showed, so the next draw writes every cell.
    TermResult clear();
    // Forgets what the screen shows without writing anything: the next draw
    // clears it and writes every cell. For when the terminal may have changed
    // the screen itself (a window that was resized and back again in between
    // two frames shows the terminal's reflow of the old picture).
    void invalidate();

    // Takes the terminal again after the process continued: raw mode (the mode
    // to restore later is read afresh if restore() had given it back, else the
    // raw mode is only applied again, since a shell may have reset the line
    // discipline meanwhile), the alternate screen, mouse reporting if restore()
    // switched it off, and a cleared screen so that
    // the next draw writes every cell.
    TermResult resume();
    // Writes bytes as they are (for control sequences of the caller's own).
    TermResult write_raw(std::string_view bytes);

    // The terminal's size as a rectangle at (0, 0), from TIOCGWINSZ on the output.
    Result<Rect, std::string> size() const;

    // One frame: asks the size (on a change both buffers are resized and the
    // screen cleared), lets `render(Buffer&, Rect full_area)` draw into a blank
    // back buffer, writes the differences with the cursor hidden in one write(),
    // and swaps the buffers. A frame that changes nothing writes nothing.
    template <class Render>
    TermResult draw(Render&& render) {
        auto area = begin_frame();
        if (!area) return fail(std::move(area).error());
        std::forward<Render>(render)(back_, area.value());
        return end_frame();
    }

    ColorMode color_mode() const { return color_mode_; }
    void set_color_mode(ColorMode mode) { color_mode_ = mode; }
    // The buffer that the last frame put on the screen.
    const Buffer& front() const { return front_; }
    // Bytes written by the last draw (0 for an unchanged frame).
    std::size_t last_frame_bytes() const { return last_frame_bytes_; }

private:
    Result<Rect, std::string> begin_frame();
    TermResult end_frame();
    void release() noexcept;

    int out_fd_ = -1;
    int in_fd_ = -1;
    ColorMode color_mode_ = ColorMode::Palette256;
    Buffer front_;
    Buffer back_;
    std::string out_;
    termios saved_termios_{};
    bool raw_ = false;
    bool alternate_ = false;
    bool cursor_hidden_ = false;
    bool mouse_ = false;         // reporting is on
    bool mouse_wanted_ = false;  // to be switched on again by resume()
    bool clear_pending_ = false;
    bool sized_ = false;
    bool margins_set_ = false;  // a frame that moves lines was not written whole
    std::size_t last_frame_bytes_ = 0;
};

}  // namespace tidelark::tui
