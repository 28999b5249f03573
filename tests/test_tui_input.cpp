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
