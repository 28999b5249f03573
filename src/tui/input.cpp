#include "tui/input.hpp"

#include <termkey.h>

#include <utility>

namespace tidelark::tui {

Result<KeyInput, std::string> KeyInput::open(int fd, const char*) { return KeyInput(fd, nullptr); }
KeyInput::KeyInput(KeyInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), tk_(std::exchange(other.tk_, nullptr)) {}
KeyInput& KeyInput::operator=(KeyInput&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(tk_, other.tk_);
    return *this;
}
KeyInput::~KeyInput() = default;
KeyWait KeyInput::wait(std::chrono::milliseconds) { return {}; }
bool KeyInput::read_available(std::string&) { return false; }

}  // namespace tidelark::tui
