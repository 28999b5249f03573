#pragma once
// Sits between the terminal's bytes and the key decoder, which has a small
// fixed buffer: an escape sequence goes on only once it is whole, so the
// decoder never holds the start of one it could not finish. Sequences no key
// sends are dropped whole: control sequences too long for a key or a mouse
// report, and strings (OSC, DCS, APC, PM, SOS) at any length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidelark::tui {

class EscapeGuard {
public:
    // Keys and SGR mouse reports take under 32 bytes; a control sequence longer
    // than this is not one, and the decoder's 256 bytes hold it with room to spare.
    static constexpr std::size_t kLongestSequence = 128;

    // The bytes of `in` that go on to the decoder now, with any held sequence
    // that `in` completes in front of them.
    std::string feed(std::string_view in);

    // True while the start of a sequence is held or the rest of one is being dropped.
    bool waiting() const { return state_ != State::Ground; }
    // True while the rest of an unwanted sequence is being dropped.
    bool dropping() const { return waiting() && held_.empty(); }

    // The rest did not come within the escape wait: what was held goes on as
    // it is (a lone ESC is the Esc key), and a sequence being dropped ends, so
    // the keys typed after it count again.
    std::string give_up();

private:
    enum class State : std::uint8_t {
        Ground,        // between sequences
        Escape,        // ESC held
        Csi,           // ESC [ and its parameters held
        Ss3,           // ESC O held
        String,        // a string's introducer held until its body starts, then dropped
        StringEscape,  // an ESC inside a string: ESC \ ends it
        DropCsi,       // an over-long control sequence, dropped up to its final byte
    };

    void take(char byte, std::string& out);
    void take_in_escape(char byte, std::string& out);
    void take_in_csi(char byte, std::string& out);
    void take_in_string(char byte);
    void take_in_string_escape(char byte, std::string& out);
    void take_in_dropped_csi(char byte, std::string& out);
    void begin(State state, char introducer);

    State state_ = State::Ground;
    std::string held_;
};

}  // namespace tidelark::tui
