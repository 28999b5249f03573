// Key decoding from the bytes a terminal sends, through a real pipe.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tui/input.hpp"

namespace tidelark::tui {
namespace {

using namespace std::chrono_literals;

class KeyPipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
    void TearDown() override {
        close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    void send(const std::string& bytes) {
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
    KeyInput input = open();
    for (const KeyCase& c : cases) {
        send(c.bytes);
        KeyWait got = input.wait(50ms);
        ASSERT_EQ(got.status, KeyWait::Status::Event) << c.name << " " << got.error;
        EXPECT_EQ(got.event, c.expected) << c.name << ": code " << int(got.event.code) << " ch "
                                         << static_cast<std::uint32_t>(got.event.ch) << " mods "
                                         << int(got.event.mods);
        EXPECT_EQ(input.wait(0ms).status, KeyWait::Status::Timeout) << c.name << " left something behind";
    }
}

TEST_F(KeyPipe, SeveralKeysInOneReadComeOneByOne) {
    KeyInput input = open();
    send("f1.\x7f\r");
    std::vector<KeyEvent> got;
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

TEST_F(KeyPipe, NothingToReadIsATimeout) {
    KeyInput input = open();
    KeyWait got = input.wait(50ms);
    EXPECT_EQ(got.status, KeyWait::Status::Timeout);
}

TEST_F(KeyPipe, EndOfInputIsAnError) {
    KeyInput input = open();
    close(fds_[1]);
    fds_[1] = -1;
    KeyWait got = input.wait(50ms);
    EXPECT_EQ(got.status, KeyWait::Status::Error);
    EXPECT_EQ(got.error, "read input: end of input");
}

TEST(KeyInputErrors, BadDescriptorReportsTheSystemText) {
    auto input = KeyInput::open(-1, "xterm");
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(input.error(), "key input: Bad file descriptor");
}

}  // namespace
}  // namespace tidelark::tui
