#include "tui/escape_guard.hpp"

#include <utility>

namespace tidelark::tui {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

unsigned char byte_value(char byte) { return static_cast<unsigned char>(byte); }

// Parameter and intermediate bytes of a control sequence.
bool continues_csi(char byte) { return byte_value(byte) >= 0x20 && byte_value(byte) <= 0x3f; }
bool ends_csi(char byte) { return byte_value(byte) >= 0x40 && byte_value(byte) <= 0x7e; }

// ESC ] (OSC), ESC P (DCS), ESC _ (APC), ESC ^ (PM) and ESC X (SOS) start strings
// that run to BEL or ESC \.
bool starts_string(char byte) {
    return byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X';
}

}  // namespace

std::string EscapeGuard::feed(std::string_view in) {
    std::string out;
    for (char byte : in) take(byte, out);
    return out;
}

std::string EscapeGuard::give_up() {
    state_ = State::Ground;
    return std::exchange(held_, {});
}

void EscapeGuard::begin(State state, char introducer) {
    state_ = state;
    held_ += introducer;
}

void EscapeGuard::take(char byte, std::string& out) {
    switch (state_) {
        case State::Ground:
            if (byte == kEsc) {
                begin(State::Escape, byte);
            } else {
                out += byte;
            }
            return;
        case State::Escape: take_in_escape(byte, out); return;
        case State::Csi: take_in_csi(byte, out); return;
        case State::Ss3:
            // Whatever follows ESC O is the decoder's to read as the key.
            held_ += byte;
            out += give_up();
            return;
        case State::String: take_in_string(byte); return;
        case State::StringEscape: take_in_string_escape(byte, out); return;
        case State::DropCsi: take_in_dropped_csi(byte, out); return;
    }
}

void EscapeGuard::take_in_escape(char byte, std::string& out) {
    if (byte == '[') return begin(State::Csi, byte);
    if (byte == 'O') return begin(State::Ss3, byte);
    // Held as Alt with that key until the string's body starts.
    if (starts_string(byte)) return begin(State::String, byte);
    if (byte == kEsc) {
        // The first ESC goes on and the second is held: the decoder still reads
        // ESC ESC [ A as Alt+Up, and a held-down Esc key never piles up here.
        out += held_;
        return;
    }
    held_ += byte;
    out += give_up();
}

void EscapeGuard::take_in_csi(char byte, std::string& out) {
    if (!continues_csi(byte) && !ends_csi(byte)) {
        // A control character or another ESC breaks the sequence off, as it
        // does in a terminal: the broken start is dropped and the byte counts anew.
        held_.clear();
        state_ = State::Ground;
        return take(byte, out);
    }
    held_ += byte;
    if (held_.size() > kLongestSequence) {
        held_.clear();
        state_ = ends_csi(byte) ? State::Ground : State::DropCsi;
        return;
    }
    if (ends_csi(byte)) out += give_up();
}

void EscapeGuard::take_in_string(char byte) {
    held_.clear();
    if (byte == kBel) {
        state_ = State::Ground;
    } else if (byte == kEsc) {
        state_ = State::StringEscape;
    }
}

void EscapeGuard::take_in_string_escape(char byte, std::string& out) {
    state_ = State::Ground;
    if (byte == '\\') return;
    // An ESC that does not end the string starts the next sequence.
    take(kEsc, out);
    take(byte, out);
}

void EscapeGuard::take_in_dropped_csi(char byte, std::string& out) {
    if (continues_csi(byte)) return;
    state_ = State::Ground;
    if (!ends_csi(byte)) take(byte, out);
}

}  // namespace tidelark::tui
