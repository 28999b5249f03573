#pragma once
// Key input from a terminal's input descriptor, decoded by libtermkey.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "tui/escape_guard.hpp"

struct TermKey;

namespace tidelark::tui {

enum class KeyCode : std::uint8_t {
    Char, Enter, Backspace, Esc, Left, Right, Up, Down, Tab, BackTab,
    Home, End, PageUp, PageDown, Insert, Delete, Function, Other,
};

enum class Modifiers : std::uint8_t { None = 0, Shift = 1, Alt = 2, Control = 4 };
constexpr Modifiers operator|(Modifiers a, Modifiers b) {
    return static_cast<Modifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifiers operator&(Modifiers a, Modifiers b) {
    return static_cast<Modifiers>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
// True when every flag of `flags` is in `set`.
constexpr bool has(Modifiers set, Modifiers flags) { return (set & flags) == flags; }

struct KeyEvent {
    KeyCode code = KeyCode::Other;
    char32_t ch = 0;  // the character for KeyCode::Char (for Function: its number)
    Modifiers mods = Modifiers::None;

    bool operator==(const KeyEvent&) const = default;
};

enum class MouseButton : std::uint8_t { None, Left, Middle, Right, WheelUp, WheelDown, Other };
enum class MouseAction : std::uint8_t { Press, Drag, Release };

// A mouse report with the cell it happened over, counted from 0 at the
// screen's top-left corner. Wheel steps are presses of WheelUp or WheelDown.
struct MouseEvent {
    MouseAction action = MouseAction::Press;
    MouseButton button = MouseButton::None;
    std::uint32_t column = 0;
    std::uint32_t row = 0;
    Modifiers mods = Modifiers::None;

    bool operator==(const MouseEvent&) const = default;
};

struct KeyWait {
    enum class Status : std::uint8_t { Event, Mouse, Timeout, Error };
    Status status = Status::Timeout;
    KeyEvent event;     // for Status::Event
    MouseEvent mouse;   // for Status::Mouse
    std::string error;  // for Status::Error: the system's error text
};

// Reads and decodes keys from `fd`. It only reads the descriptor: it never
// changes the terminal's mode (the Terminal owns raw mode) and writes nothing,
// so it can live on a thread of its own beside the drawing thread.
// Decoding: 0x7f and 0x08 both give Backspace; Ctrl+letter gives the letter with
// Control (Ctrl+C is 'c' with Control); a lone ESC is Esc once the escape
// timeout (libtermkey's waittime, 50 ms) passes without a following byte,
// while ESC followed by a key gives that key with Alt. Mouse reports (the
// SGR form ESC [ < b ; x ; y M/m and the older ESC [ M b x y) are decoded
// whatever the terminal type's description says about them. Sequences no key
// sends (control sequences over EscapeGuard::kLongestSequence bytes, and OSC,
// DCS, APC, PM and SOS strings) are dropped whole, so none of their bytes
// become keys, whatever their length.
class KeyInput {
public:
    // `term` names the terminal type for key sequences (nullptr: $TERM, else "xterm").
    static Result<KeyInput, std::string> open(int fd, const char* term = nullptr);

    KeyInput(KeyInput&& other) noexcept;
    KeyInput& operator=(KeyInput&& other) noexcept;
    KeyInput(const KeyInput&) = delete;
    KeyInput& operator=(const KeyInput&) = delete;
    ~KeyInput();

    // Waits up to `timeout` for one key or mouse report. A pending lone ESC may add up to the
    // escape timeout. End of input and read errors are Status::Error.
    KeyWait wait(std::chrono::milliseconds timeout);

private:
    KeyInput(int fd, TermKey* tk) : fd_(fd), tk_(tk) {}
    bool read_available(std::string& error);
    void pass_on(std::string bytes);
    void push_backlog();
    bool decoder_has_room() const;

    int fd_ = -1;
    TermKey* tk_ = nullptr;
    EscapeGuard guard_;
    // Bytes the guard passed on that the decoder's buffer had no room for yet.
    std::string backlog_;
};

}  // namespace tidelark::tui
