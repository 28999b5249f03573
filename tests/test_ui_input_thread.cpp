// The input thread over real terminal bytes: keys and mouse reports in, the
// commands of keys.hpp out, and its end.

#include "ui/input_thread.hpp"
#include "command_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tidelark {
namespace {

// A pipe takes the terminal's place: the test writes raw bytes to fds[1], the thread reads them
// from fds[0] and sends commands back over the channel.
TEST(InputThread, MapsRealMouseReportsBesideKeys) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto keys = tui::KeyInput::open(fds[0], "xterm-256color");
    ASSERT_TRUE(keys.ok()) << keys.error();
    auto channel = make_channel<Command>(0);
    // The lambda captures channel and keys by reference, so the thread must be joined before they
    // go out of scope. After this line the test uses only the receiver.
    std::thread thread([&] { run_input_thread(std::move(channel.sender), keys.value(), 0); });

    // Press and release, wheel down, press again on the same cell, then a key.
    const std::string typed = "\x1b[<0;21;6M\x1b[<0;21;6m\x1b[<65;2;3M\x1b[<0;21;6M.";
    // Mouse reports count cells from 1 and commands from 0, so 21;6 becomes 20,5. The final m
    // marks a release, which sends nothing, so five inputs give four commands.
    ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::vector<std::string> got;
    // The time limit turns a missing command into a failed comparison below instead of an endless
    // wait.
    while (got.size() < 4) {
        Command command;
        if (channel.receiver.recv_for(command, std::chrono::seconds(5)) != RecvStatus::Received) break;
        got.push_back(show_mouse(command));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Click@20,5", "Wheel-1@1,2", "Double@20,5",
                                             "AdjustDemodOffset(10000.000000)"}));
    // With the receiver released, the next send fails. The q gives the thread something to send,
    // which lets join return.
    channel.receiver.release();
    ASSERT_EQ(write(fds[1], "q", 1), 1);
    thread.join();
    close(fds[1]);
    close(fds[0]);
}

TEST(InputThread, MapsRealKeyBytesAndEndsAtTheFirstFailedSend) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto keys = tui::KeyInput::open(fds[0], "xterm");
    ASSERT_TRUE(keys.ok()) << keys.error();
    auto channel = make_channel<Command>(0);
    std::thread thread([&] { run_input_thread(std::move(channel.sender), keys.value(), 0); });

    const std::string typed = "]f1\r\x03";  // ], f, 1, Enter, Ctrl+C
    ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::vector<std::string> got;
    // Five keys give six commands, because Enter sends the text once more before the submit.
    while (got.size() < 6) {
        Command command;
        if (channel.receiver.recv_for(command, std::chrono::seconds(5)) != RecvStatus::Received) break;
        got.push_back(show(command));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"AdjustFrequency(1000000.000000)", "FrequencyInput()",
                                             "FrequencyInput(1)", "FrequencyInput(1)", "FrequencyInputSubmit",
                                             "Quit"}));
    channel.receiver.release();
    ASSERT_EQ(write(fds[1], "q", 1), 1);
    thread.join();  // returns only because the send failed
    close(fds[1]);
    close(fds[0]);
}

TEST(InputThread, StopsReadingWhenAskedSoLaterTypingStaysForTheShell) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto keys = tui::KeyInput::open(fds[0], "xterm");
    ASSERT_TRUE(keys.ok()) << keys.error();
    auto channel = make_channel<Command>(0);
    auto stop = std::make_shared<InputStop>();
    std::thread thread([&] { run_input_thread(std::move(channel.sender), keys.value(), 0, stop); });
    ASSERT_EQ(write(fds[1], "]", 1), 1);
    Command command;
    ASSERT_EQ(channel.receiver.recv_for(command, std::chrono::seconds(5)), RecvStatus::Received);
    EXPECT_EQ(show(command), "AdjustFrequency(1000000.000000)");

    // The stop must be confirmed before the next write, or the thread could still take those bytes
    // from the pipe.
    EXPECT_TRUE(stop->stop_and_wait(std::chrono::seconds(5)));
    const std::string typed = "echo after\n";
    ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    thread.join();  // it ends without the UI loop going away
    std::string left(64, '\0');
    // Whatever the thread left in the pipe comes back here, all 11 bytes if it read none. A failed
    // read counts as an empty string.
    const ssize_t n = read(fds[0], left.data(), left.size());
    EXPECT_EQ(left.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0), typed) << "nothing of it read";
    // Closed, rather than merely empty, shows that the sender went away with the thread.
    EXPECT_EQ(channel.receiver.try_recv(command), RecvStatus::Closed);
    EXPECT_TRUE(stop->stop_and_wait(std::chrono::milliseconds(0))) << "a second stop finds it stopped";
    close(fds[1]);
    close(fds[0]);
}

}  // namespace
}  // namespace tidelark
