// Key decoding from the bytes a terminal sends, through a real pipe.

#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tui/input.hpp"

namespace tidelark::tui {
namespace {

using namespace std::chrono_literals;

// The test plays the terminal: it writes to fds_[1], and the KeyInput made by open() reads from
// fds_[0].
class KeyPipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
    void TearDown() override {
        close(fds_[0]);
        // EndOfInputIsAnError closes the write end itself and leaves -1 here.
        if (fds_[1] >= 0) close(fds_[1]);
    }
    void send(const std::string& bytes) {
        // A short write would cut a sequence in the middle, so the count is compared too. A failed
        // ASSERT leaves send() alone, not the test that called it.
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    KeyInput open() {
        auto input = KeyInput::open(fds_[0], "xterm-256color");
        EXPECT_TRUE(input.ok());
        return std::move(input).value();
    }
    int fds_[2] = {-1, -1};
};

struct KeyCase {
    const char* name;
    std::string bytes;
    KeyEvent expected;
};

// A control key arrives as its letter's code with the upper bits cleared: 'c' is 0x63, so Ctrl+C
// is 0x03, and 'q' is 0x71, so Ctrl+Q is 0x11. ESC is the hard case: alone it is a key, before a
// letter it means Alt, and before [ or O it starts a sequence, so the decoder can report a lone
// ESC only after seeing that nothing follows.
TEST_F(KeyPipe, BytesBecomeKeyEvents) {
    const std::vector<KeyCase> cases{
        {"DEL", "\x7f", {KeyCode::Backspace, 0, Modifiers::None}},
        {"BS", "\x08", {KeyCode::Backspace, 0, Modifiers::None}},
        {"lone ESC", "\x1b", {KeyCode::Esc, 0, Modifiers::None}},
        {"Alt+m", "\x1bm", {KeyCode::Char, U'm', Modifiers::Alt}},
        {"Ctrl+C", "\x03", {KeyCode::Char, U'c', Modifiers::Control}},
        {"Ctrl+Q", "\x11", {KeyCode::Char, U'q', Modifiers::Control}},
        {"Enter", "\r", {KeyCode::Enter, 0, Modifiers::None}},
        {"Left", "\x1b[D", {KeyCode::Left, 0, Modifiers::None}},
        {"Right", "\x1b[C", {KeyCode::Right, 0, Modifiers::None}},
        {"Up", "\x1b[A", {KeyCode::Up, 0, Modifiers::None}},
        {"Down", "\x1bOB", {KeyCode::Down, 0, Modifiers::None}},
        {"UTF-8", "é", {KeyCode::Char, U'é', Modifiers::None}},
        {"upper case", "B", {KeyCode::Char, U'B', Modifiers::None}},
        {"bracket", "]", {KeyCode::Char, U']', Modifiers::None}},
        {"space", " ", {KeyCode::Char, U' ', Modifiers::None}},
    };
    // One decoder serves the whole table, so state left by one case would show up in the next.
    KeyInput input = open();
    for (const KeyCase& c : cases) {
        send(c.bytes);
        KeyWait got = input.wait(50ms);
        ASSERT_EQ(got.status, KeyWait::Status::Event) << c.name << " " << got.error;
        EXPECT_EQ(got.event, c.expected) << c.name << ": code " << int(got.event.code) << " ch "
                                         << static_cast<std::uint32_t>(got.event.ch) << " mods "
                                         << int(got.event.mods);
        // A wait of zero returns at once, and Timeout then proves that the case produced exactly
        // one event.
        EXPECT_EQ(input.wait(0ms).status, KeyWait::Status::Timeout) << c.name << " left something behind";
    }
}

TEST_F(KeyPipe, SeveralKeysInOneReadComeOneByOne) {
    KeyInput input = open();
    send("f1.\x7f\r");
    std::vector<KeyEvent> got;
    // The loop ends at the first result that is not an event, here the timeout after the fifth
    // key.
    for (KeyWait w = input.wait(50ms); w.status == KeyWait::Status::Event; w = input.wait(50ms)) got.push_back(w.event);
    EXPECT_EQ(got, (std::vector<KeyEvent>{{KeyCode::Char, U'f', Modifiers::None},
                                          {KeyCode::Char, U'1', Modifiers::None},
                                          {KeyCode::Char, U'.', Modifiers::None},
                                          {KeyCode::Backspace, 0, Modifiers::None},
                                          {KeyCode::Enter, 0, Modifiers::None}}));
}

struct MouseCase {
    const char* name;
    std::string bytes;
    MouseEvent expected;
};

// Reports as xterm and tmux send them with SGR reporting on; positions are
// 1-based on the wire and 0-based cells here.
TEST_F(KeyPipe, MouseReportsBecomeMouseEvents) {
    using enum MouseAction;
    // In an SGR report the first number is the button, with 4 added for shift, 16 for control, 32
    // for motion and 64 for the wheel; a final M is a press and m a release. So "<0;10;5m" is the
    // left button released at column 9, row 4. The older form sends each value plus 32 as one
    // byte: a space is 0 (left), '!' is 1 (the first column or row), and '#' is 3, a release that
    // doesn't say which button.
    const std::vector<MouseCase> cases{
        {"left press at the corner", "\x1b[<0;1;1M", {Press, MouseButton::Left, 0, 0, Modifiers::None}},
        {"left release", "\x1b[<0;10;5m", {Release, MouseButton::Left, 9, 4, Modifiers::None}},
        {"middle press", "\x1b[<1;2;3M", {Press, MouseButton::Middle, 1, 2, Modifiers::None}},
        {"right press", "\x1b[<2;300;200M", {Press, MouseButton::Right, 299, 199, Modifiers::None}},
        {"wheel up", "\x1b[<64;3;4M", {Press, MouseButton::WheelUp, 2, 3, Modifiers::None}},
        {"wheel down", "\x1b[<65;3;4M", {Press, MouseButton::WheelDown, 2, 3, Modifiers::None}},
        {"drag with the left button", "\x1b[<32;7;8M", {Drag, MouseButton::Left, 6, 7, Modifiers::None}},
        {"shift and left press", "\x1b[<4;5;5M", {Press, MouseButton::Left, 4, 4, Modifiers::Shift}},
        {"ctrl and left press", "\x1b[<16;5;5M", {Press, MouseButton::Left, 4, 4, Modifiers::Control}},
        {"older report, left press", "\x1b[M !!", {Press, MouseButton::Left, 0, 0, Modifiers::None}},
        {"older report, release", "\x1b[M#!!", {Release, MouseButton::None, 0, 0, Modifiers::None}},
    };
    // xterm-256color's description names ESC [ < as its mouse key; tmux's does not.
    for (const char* term : {"xterm-256color", "tmux-256color", "screen"}) {
        // Each terminal type gets a new decoder on the same pipe, which the checks of the round
        // before have left empty.
        auto opened = KeyInput::open(fds_[0], term);
        ASSERT_TRUE(opened.ok()) << term;
        KeyInput input = std::move(opened).value();
        for (const MouseCase& c : cases) {
            send(c.bytes);
            KeyWait got = input.wait(50ms);
            ASSERT_EQ(got.status, KeyWait::Status::Mouse) << term << ": " << c.name << " " << got.error;
            EXPECT_EQ(got.mouse, c.expected)
                << term << ": " << c.name << ": action " << int(got.mouse.action) << " button "
                << int(got.mouse.button) << " at " << got.mouse.column << "," << got.mouse.row << " mods "
                << int(got.mouse.mods);
            EXPECT_EQ(input.wait(0ms).status, KeyWait::Status::Timeout) << term << ": " << c.name << " left bytes";
        }
        // Keys still decode as before once mouse reports are around.
        send("\x1b[<0;1;1Mq\x1b[A");
        EXPECT_EQ(input.wait(50ms).status, KeyWait::Status::Mouse);
        EXPECT_EQ(input.wait(50ms).event, (KeyEvent{KeyCode::Char, U'q', Modifiers::None}));
        EXPECT_EQ(input.wait(50ms).event, (KeyEvent{KeyCode::Up, 0, Modifiers::None}));
    }
}

std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A decoder stuck in a loop would hang the test; the alarm ends it as a failure.
struct Watchdog {
    // SIGALRM is not handled here, so after 30 seconds its default action ends the whole test
    // process.
    Watchdog() { alarm(30); }
    // Cancels the pending alarm, which would otherwise go off during a later test.
    ~Watchdog() { alarm(0); }
};

// GoogleTest builds a new fixture for each test, so the watchdog member gives each one its own 30
// seconds.
class LongSequences : public KeyPipe {
protected:
    // Bytes written but not yet read from the pipe.
    int unread() {
        // Starts at -1 so that a failed ioctl can't pass for an empty pipe.
        int count = -1;
        EXPECT_EQ(ioctl(fds_[0], FIONREAD, &count), 0);
        return count;
    }
    Watchdog watchdog_;
};

TEST_F(LongSequences, KeysAfterThemStillDecodeAndTheWaitThenSleeps) {
    // The first two are 2 + 297 + 1 = 300 bytes. In the second the final q belongs to the
    // sequence, so just the q sent after it may count as a key. The OSC strings carry 2500 * 4 =
    // 10,000 bytes between their introducer and their terminator.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"300-byte control sequence", "\x1b[" + std::string(297, '0') + "~"},
        {"300-byte control sequence ending in q", "\x1b[" + std::string(297, '1') + "q"},
        {"10 kB OSC ended by BEL", "\x1b]52;c;" + repeat("QUJD", 2500) + "\x07"},
        {"10 kB OSC ended by ESC \\", "\x1b]52;c;" + repeat("QUJD", 2500) + "\x1b\\"},
        {"SGR report with 300 parameters", "\x1b[<0" + repeat(";1", 300) + "M"},
    };
    KeyInput input = open();
    for (const auto& [name, garbage] : cases) {
        // Two keys follow, so a decoder that swallows one byte too many is caught at the first,
        // and one that loses its place at the second.
        send(garbage + "q\x03");
        KeyWait got = input.wait(5s);
        EXPECT_EQ(got.status, KeyWait::Status::Event) << name << " " << got.error;
        EXPECT_EQ(got.event, (KeyEvent{KeyCode::Char, U'q', Modifiers::None})) << name;
        EXPECT_EQ(input.wait(5s).event, (KeyEvent{KeyCode::Char, U'c', Modifiers::Control})) << name;
        // Returning at the deadline means the wait blocked; with nothing left unread, it sleeps.
        EXPECT_EQ(input.wait(100ms).status, KeyWait::Status::Timeout) << name;
        EXPECT_EQ(unread(), 0) << name;
    }
}

TEST_F(LongSequences, ACutOffSequenceEndsAndTheNextKeyCounts) {
    KeyInput input = open();
    // Neither start has a terminator. The first wait must give up on it without an event and with
    // the pipe emptied; the q sent later must then be a key of its own, not the final byte of the
    // old sequence.
    for (const std::string& start : {"\x1b[" + std::string(300, '1'), "\x1b]52;c;" + repeat("QUJD", 100)}) {
        send(start);
        EXPECT_EQ(input.wait(200ms).status, KeyWait::Status::Timeout);
        EXPECT_EQ(unread(), 0);
        send("q");
        EXPECT_EQ(input.wait(5s).event, (KeyEvent{KeyCode::Char, U'q', Modifiers::None})) << start.substr(0, 8);
    }
}

// More bytes than the decoder's buffer takes at once: the longest sequence kept
// (an SGR report padded with zeros) between hundreds of keys, all in order.
TEST_F(LongSequences, KeysAroundTheLongestKeptSequenceKeepTheirOrder) {
    // The fixed parts take 10 bytes, 8 in front and "5M" behind, so the zeros fill the report up
    // to exactly the limit. They are leading zeros of the row: 00...05 is still 5, which becomes
    // row 4.
    const std::string report = "\x1b[<0;10;" + std::string(EscapeGuard::kLongestSequence - 10, '0') + "5M";
    ASSERT_EQ(report.size(), EscapeGuard::kLongestSequence);
    KeyInput input = open();
    send(std::string(200, 'x') + report + std::string(300, 'y') + "q");
    std::string keys;
    std::vector<MouseEvent> mice;
    // The first wait allows five seconds; the later ones take 100 ms without input as the end.
    for (KeyWait w = input.wait(5s); w.status != KeyWait::Status::Timeout; w = input.wait(100ms)) {
        ASSERT_NE(w.status, KeyWait::Status::Error) << w.error;
        if (w.status == KeyWait::Status::Mouse) {
            mice.push_back(w.mouse);
            // Marks the report's place among the keys, so one string comparison checks the order
            // of both kinds of event.
            keys += 'M';
        } else {
            keys += static_cast<char>(w.event.ch);
        }
    }
    EXPECT_EQ(keys, std::string(200, 'x') + "M" + std::string(300, 'y') + "q");
    EXPECT_EQ(mice, (std::vector<MouseEvent>{{MouseAction::Press, MouseButton::Left, 9, 4, Modifiers::None}}));
}

TEST_F(KeyPipe, NothingToReadIsATimeout) {
    KeyInput input = open();
    KeyWait got = input.wait(50ms);
    EXPECT_EQ(got.status, KeyWait::Status::Timeout);
}

TEST_F(KeyPipe, EndOfInputIsAnError) {
    KeyInput input = open();
    // This was the last write end, so a read now returns 0 instead of blocking.
    close(fds_[1]);
    // Keeps TearDown from closing the same number again, which might by then belong to another
    // descriptor.
    fds_[1] = -1;
    KeyWait got = input.wait(50ms);
    EXPECT_EQ(got.status, KeyWait::Status::Error);
    EXPECT_EQ(got.error, "read input: end of input");
}

TEST(KeyInputErrors, BadDescriptorReportsTheSystemText) {
    // Descriptor -1 makes the system call fail with EBADF; the error is the failed step followed
    // by the system's text for it.
    auto input = KeyInput::open(-1, "xterm");
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(input.error(), "key input: Bad file descriptor");
}

}  // namespace
}  // namespace tidelark::tui
