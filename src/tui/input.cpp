#include "tui/input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termkey.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace tidelark::tui {

namespace {

using Clock = std::chrono::steady_clock;

Modifiers modifiers_of(const TermKeyKey& key) {
    Modifiers mods = Modifiers::None;
    if (key.modifiers & TERMKEY_KEYMOD_SHIFT) mods = mods | Modifiers::Shift;
    if (key.modifiers & TERMKEY_KEYMOD_ALT) mods = mods | Modifiers::Alt;
    if (key.modifiers & TERMKEY_KEYMOD_CTRL) mods = mods | Modifiers::Control;
    return mods;
}

KeyCode code_of(TermKeySym sym) {
    switch (sym) {
        case TERMKEY_SYM_ENTER: return KeyCode::Enter;
        case TERMKEY_SYM_BACKSPACE:
        case TERMKEY_SYM_DEL: return KeyCode::Backspace;  // 0x08 or 0x7f, as the terminal sends it
        case TERMKEY_SYM_ESCAPE: return KeyCode::Esc;
        case TERMKEY_SYM_LEFT: return KeyCode::Left;
        case TERMKEY_SYM_RIGHT: return KeyCode::Right;
        case TERMKEY_SYM_UP: return KeyCode::Up;
        case TERMKEY_SYM_DOWN: return KeyCode::Down;
        case TERMKEY_SYM_TAB: return KeyCode::Tab;
        case TERMKEY_SYM_HOME: return KeyCode::Home;
        case TERMKEY_SYM_END: return KeyCode::End;
        case TERMKEY_SYM_PAGEUP: return KeyCode::PageUp;
        case TERMKEY_SYM_PAGEDOWN: return KeyCode::PageDown;
        case TERMKEY_SYM_INSERT: return KeyCode::Insert;
        case TERMKEY_SYM_DELETE: return KeyCode::Delete;
        case TERMKEY_SYM_SPACE: return KeyCode::Char;
        default: return KeyCode::Other;
    }
}

KeyEvent event_of(const TermKeyKey& key) {
    KeyEvent event;
    event.mods = modifiers_of(key);
    switch (key.type) {
        case TERMKEY_TYPE_UNICODE:
            event.code = KeyCode::Char;
            event.ch = static_cast<char32_t>(key.code.codepoint);
            // Terminals send 0x08 for Backspace as well as for Ctrl+H; Backspace wins.
            if (event.ch == U'h' && event.mods == Modifiers::Control) event = {KeyCode::Backspace, 0, Modifiers::None};
            break;
        case TERMKEY_TYPE_KEYSYM:
            event.code = code_of(key.code.sym);
            if (key.code.sym == TERMKEY_SYM_SPACE) event.ch = U' ';
            if (event.code == KeyCode::Tab && has(event.mods, Modifiers::Shift)) event.code = KeyCode::BackTab;
            break;
        case TERMKEY_TYPE_FUNCTION:
            event.code = KeyCode::Function;
            event.ch = static_cast<char32_t>(key.code.number);
            break;
        default: event.code = KeyCode::Other; break;
    }
    return event;
}

MouseButton button_of(TermKeyMouseEvent action, int button) {
    if (action == TERMKEY_MOUSE_RELEASE && button == 0) return MouseButton::None;  // the old form names none
    switch (button) {
        case 1: return MouseButton::Left;
        case 2: return MouseButton::Middle;
        case 3: return MouseButton::Right;
        case 4: return MouseButton::WheelUp;
        case 5: return MouseButton::WheelDown;
        default: return MouseButton::Other;
    }
}

// False for a report libtermkey cannot place (an unknown event kind or a
// position before the first cell).
bool mouse_of(TermKey* tk, const TermKeyKey& key, MouseEvent& out) {
    TermKeyMouseEvent action = TERMKEY_MOUSE_UNKNOWN;
    int button = 0, line = 0, col = 0;
    if (termkey_interpret_mouse(tk, &key, &action, &button, &line, &col) != TERMKEY_RES_KEY) return false;
    if (line < 1 || col < 1) return false;
    switch (action) {
        case TERMKEY_MOUSE_PRESS: out.action = MouseAction::Press; break;
        case TERMKEY_MOUSE_DRAG: out.action = MouseAction::Drag; break;
        case TERMKEY_MOUSE_RELEASE: out.action = MouseAction::Release; break;
        default: return false;
    }
    out.button = button_of(action, button);
    out.column = static_cast<std::uint32_t>(col - 1);
    out.row = static_cast<std::uint32_t>(line - 1);
    out.mods = modifiers_of(key);
    return true;
}

// Terminal descriptions that give the SGR mouse prefix ESC [ < as the mouse
// key make libtermkey read it as the older three-byte report; without that
// entry its own CSI decoding takes both forms.
const char* without_mouse_key(const char* name, const char* value, void*) {
    return std::strcmp(name, "key_mouse") == 0 ? nullptr : value;
}

// The wait's result for a decoded key; none for a mouse report that cannot be placed.
std::optional<KeyWait> decoded(TermKey* tk, const TermKeyKey& key) {
    KeyWait got;
    if (key.type != TERMKEY_TYPE_MOUSE) {
        got.status = KeyWait::Status::Event;
        got.event = event_of(key);
        return got;
    }
    if (!mouse_of(tk, key, got.mouse)) return std::nullopt;
    got.status = KeyWait::Status::Mouse;
    return got;
}

KeyWait error_wait(std::string message) {
    KeyWait w;
    w.status = KeyWait::Status::Error;
    w.error = std::move(message);
    return w;
}

// Waits until `fd` is readable; false on timeout. Errors come back in `error`.
bool readable(int fd, int timeout_ms, std::string& error) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("wait for input: ") + std::strerror(errno);
            return false;
        }
        if (n > 0 && (p.revents & POLLNVAL)) {
            error = "wait for input: Bad file descriptor";
            return false;
        }
        return n > 0;
    }
}

}  // namespace

Result<KeyInput, std::string> KeyInput::open(int fd, const char* term) {
    if (::fcntl(fd, F_GETFL) < 0) return fail(std::string("key input: ") + std::strerror(errno));
    if (term == nullptr) term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') term = "xterm";
    // Abstract instance: libtermkey never touches the descriptor or the terminal mode;
    // the bytes are read here and pushed in.
    TermKey* tk = termkey_new_abstract(term, TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_NOTERMIOS | TERMKEY_FLAG_NOSTART);
    if (tk == nullptr) return fail(std::string("key decoder: ") + std::strerror(errno));
    termkey_hook_terminfo_getstr(tk, without_mouse_key, nullptr);
    if (!termkey_start(tk)) {
        const int error = errno;
        termkey_destroy(tk);
        return fail(std::string("key decoder: ") + std::strerror(error));
    }
    termkey_set_canonflags(tk, termkey_get_canonflags(tk) | TERMKEY_CANON_DELBS);
    return KeyInput(fd, tk);
}

KeyInput::KeyInput(KeyInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      tk_(std::exchange(other.tk_, nullptr)),
      guard_(std::exchange(other.guard_, {})),
      backlog_(std::exchange(other.backlog_, {})) {}

KeyInput& KeyInput::operator=(KeyInput&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(tk_, other.tk_);
    std::swap(guard_, other.guard_);
    std::swap(backlog_, other.backlog_);
    return *this;
}

KeyInput::~KeyInput() {
    if (tk_ != nullptr) termkey_destroy(tk_);
}

bool KeyInput::decoder_has_room() const {
    return backlog_.empty() && termkey_get_buffer_remaining(tk_) > 0;
}

void KeyInput::push_backlog() {
    if (backlog_.empty() || termkey_get_buffer_remaining(tk_) == 0) return;
    const std::size_t taken = termkey_push_bytes(tk_, backlog_.data(), backlog_.size());
    if (taken != static_cast<std::size_t>(-1)) backlog_.erase(0, taken);
}

void KeyInput::pass_on(std::string bytes) {
    backlog_ += bytes;
    push_backlog();
}

// Called only while the decoder has room and the backlog is empty, so what
// waits for the decoder never grows beyond one read and a held sequence.
bool KeyInput::read_available(std::string& error) {
    char bytes[256];
    for (;;) {
        ssize_t n = ::read(fd_, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0) {
            error = std::string("read input: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            error = "read input: end of input";
            return false;
        }
        pass_on(guard_.feed(std::string_view(bytes, static_cast<std::size_t>(n))));
        return true;
    }
}

KeyWait KeyInput::wait(std::chrono::milliseconds timeout) {
    if (tk_ == nullptr) return error_wait("read input: no decoder");
    const auto deadline = Clock::now() + timeout;
    std::string error;
    for (;;) {
        push_backlog();
        TermKeyKey key{};
        const TermKeyResult result = termkey_getkey(tk_, &key);
        if (result == TERMKEY_RES_KEY) {
            if (std::optional<KeyWait> got = decoded(tk_, key)) return std::move(*got);
            continue;
        }
        if (result == TERMKEY_RES_ERROR) return error_wait(std::string("decode input: ") + std::strerror(errno));
        if (result == TERMKEY_RES_AGAIN && !decoder_has_room()) {
            // The rest of the sequence could never be taken in: decode what is there.
            if (termkey_getkey_force(tk_, &key) == TERMKEY_RES_KEY) {
                if (std::optional<KeyWait> got = decoded(tk_, key)) return std::move(*got);
            }
            continue;
        }
        if (result == TERMKEY_RES_AGAIN || guard_.waiting()) {
            // A lone ESC or an unfinished sequence: give the rest the escape timeout to arrive.
            if (readable(fd_, termkey_get_waittime(tk_), error)) {
                if (!read_available(error)) return error_wait(std::move(error));
                // While a long sequence is being dropped the caller still gets its turn.
                if (guard_.dropping() && Clock::now() >= deadline) return {};
                continue;
            }
            if (!error.empty()) return error_wait(std::move(error));
            // Nothing more came: what the guard held goes on, and the decoder takes
            // what it has as it is, without waiting a second time.
            pass_on(guard_.give_up());
            if (termkey_getkey_force(tk_, &key) == TERMKEY_RES_KEY) {
                if (std::optional<KeyWait> got = decoded(tk_, key)) return std::move(*got);
            }
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return {};
        if (!readable(fd_, static_cast<int>(left.count()), error)) {
            if (!error.empty()) return error_wait(std::move(error));
            return {};
        }
        if (!read_available(error)) return error_wait(std::move(error));
    }
}

}  // namespace tidelark::tui
