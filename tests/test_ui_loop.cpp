#include "ui/loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidelark {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal whose output is collected by a reader thread.
class Pty {
public:
    Pty() {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 120;
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
        reader_ = std::thread([this] { read_loop(); });
    }
    ~Pty() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    int slave() const { return slave_; }
    bool ok() const { return master_ >= 0; }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    void read_loop() {
        char chunk[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0) continue;
            std::lock_guard lock(mutex_);
            output_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

std::vector<Command> drain(Receiver<Command>& receiver) {
    std::vector<Command> out;
    while (auto command = receiver.try_recv()) out.push_back(std::move(*command));
    return out;
}

struct Wiring {
    Channel<SpectrumFrame> spectra = make_channel<SpectrumFrame>(4);
    Channel<Command> ui = make_channel<Command>(0);
    Channel<Command> radio = make_channel<Command>(0);
    Channel<Command> demod = make_channel<Command>(0);
    std::vector<Config> saved;
    SharedMessageLog messages = std::make_shared<MessageLog>();

    UiInputs inputs(int fd) {
        UiInputs in;
        in.spectra = std::move(spectra.receiver);
        in.commands = std::move(ui.receiver);
        in.radio = std::move(radio.sender);
        in.demod = std::move(demod.sender);
        in.config.ppm = 10.0;
        in.device_label = "TESTDEV";
        in.shared_alpha = make_shared_float(0.3f);
        in.pilot_level = make_shared_float(0.0f);
        in.fft_size = 256;
        in.gain_range = {0.0, 50.0};
        in.messages = messages;
        in.save = [this](const Config& c) { saved.push_back(c); };
        in.out_fd = fd;
        in.in_fd = fd;
        return in;
    }
};

TEST(UiLoop, DrawsTakesCommandsAndQuitsSavingAndRestoringTheTerminal) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    Wiring wiring;
    Result<void, std::string> result = Ok{};
    std::thread ui([&] { result = run(wiring.inputs(pty.slave())); });

    // Without any spectrum frame the first drawing comes 100 ms after start.
    EXPECT_TRUE(pty.wait_for("TESTDEV", 3s));
    EXPECT_EQ(wiring.spectra.sender.try_send(SpectrumFrame(256, -60.0f)), SendStatus::Sent);
    wiring.messages->post("Warning: device hiccup");
    EXPECT_TRUE(pty.wait_for("device hiccup", 3s));
    wiring.ui.sender.try_send(cmd::AdjustFrequency{1000000.0});
    wiring.ui.sender.try_send(cmd::Quit{});
    wiring.ui.sender.try_send(cmd::AdjustVolume{-3.0f});
    ui.join();

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(pty.wait_for("\x1b[?1049l", 3s));
    std::string out = pty.output();
    EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos);
    EXPECT_LT(out.find("\x1b[?1049h"), out.find("TESTDEV"));
    EXPECT_GT(out.rfind("\x1b[?1049l"), out.rfind("TESTDEV"));
    // Scroll margins are reset on the way out, before the alternate screen is left.
    EXPECT_EQ(out.rfind("\x1b[r\x1b[?1049l"), out.rfind("\x1b[?1049l") - 3);
    // Mouse reports from the start of the interface until the way out, where
    // they stop before the terminal mode is given back.
    const std::string mouse_on = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
    const std::string mouse_off = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
    EXPECT_LT(out.find(mouse_on), out.find("TESTDEV"));
    EXPECT_EQ(out.rfind(mouse_off), out.rfind("\x1b[r\x1b[?1049l") - mouse_off.size());

    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);

    ASSERT_EQ(wiring.saved.size(), 1u);
    EXPECT_EQ(wiring.saved[0].freq, 101000000.0);
    EXPECT_EQ(wiring.saved[0].volume_db, -3.0f);
    EXPECT_EQ(wiring.saved[0].ppm, 10.0);

    std::vector<Command> radio = drain(wiring.radio.receiver);
    ASSERT_EQ(radio.size(), 2u);
    EXPECT_DOUBLE_EQ(std::get<cmd::SetFrequency>(radio[0]).value, 101000000.0 * 1e6 / (1e6 + 10.0));
    EXPECT_TRUE(std::holds_alternative<cmd::Quit>(radio[1]));
    std::vector<Command> demod = drain(wiring.demod.receiver);
    ASSERT_EQ(demod.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<cmd::Quit>(demod[0]));
    EXPECT_EQ(std::get<cmd::SetVolume>(demod[1]).value, -3.0f);
    // run has let go of its senders: the workers see their channels close.
    EXPECT_TRUE(wiring.radio.receiver.closed());
    EXPECT_TRUE(wiring.demod.receiver.closed());
}

// Paced, frames and keys still reach the screen (within 1/fps s of the next
// redraw), the toggle key says what it did, and the configured pace is saved
// as it came in.
// `mouse = false` leaves the mouse to the terminal: reporting is never asked for.
TEST(UiLoop, WithoutTheMouseReportingIsNeverSwitchedOn) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Wiring wiring;
    UiInputs inputs = wiring.inputs(pty.slave());
    inputs.config.mouse = false;
    Result<void, std::string> result = Ok{};
    std::thread ui([&] { result = run(std::move(inputs)); });
    EXPECT_TRUE(pty.wait_for("TESTDEV", 3s));
    wiring.ui.sender.try_send(cmd::Quit{});
    ui.join();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(pty.wait_for("\x1b[?1049l", 3s));
    const std::string out = pty.output();
    EXPECT_EQ(out.find("\x1b[?1000h"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[?1006h"), std::string::npos);
}

TEST(UiLoop, PacedDisplayDrawsFramesAndKeysAndTheToggleSaysSo) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Wiring wiring;
    UiInputs inputs = wiring.inputs(pty.slave());
    inputs.config.fps = 50;
    Result<void, std::string> result = Ok{};
    std::thread ui([&] { result = run(std::move(inputs)); });

    EXPECT_TRUE(pty.wait_for("TESTDEV", 3s));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(wiring.spectra.sender.try_send(SpectrumFrame(256, -60.0f)), SendStatus::Sent);
    wiring.ui.sender.try_send(cmd::AdjustFrequency{1000000.0});
    // Only changed cells are written, so look for pieces that differ from
    // what the screen showed before: the message in place of the key help,
    // then the end of the longer second message.
    wiring.ui.sender.try_send(cmd::ToggleDisplayPace{});
    EXPECT_TRUE(pty.wait_for("Display unpaced:", 3s));
    wiring.ui.sender.try_send(cmd::ToggleDisplayPace{});
    EXPECT_TRUE(pty.wait_for("second", 3s));
    wiring.ui.sender.try_send(cmd::Quit{});
    ui.join();

    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(wiring.saved.size(), 1u);
    EXPECT_EQ(wiring.saved[0].fps, 50u);
    EXPECT_EQ(wiring.saved[0].freq, 101000000.0);
}

// A continue the loop did not ask for (the process was stopped by SIGSTOP and
// a shell may have reset the terminal meanwhile): raw mode and the alternate
// screen again, and every cell drawn anew, unchanged ones included.
TEST(UiLoop, AContinueTakesTheTerminalAgainAndRedrawsEverything) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    Wiring wiring;
    UiInputs inputs = wiring.inputs(pty.slave());
    auto job_control = std::make_shared<JobControlCell>();
    inputs.job_control = job_control;
    Result<void, std::string> result = Ok{};
    std::thread ui([&] { result = run(std::move(inputs)); });

    ASSERT_TRUE(pty.wait_for("iq-rec", 3s));  // the key help, which no later frame rewrites
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);  // as a shell would leave it
    const std::size_t drawn = pty.output().size();
    job_control->count_continue();
    const bool redrawn = [&] {
        for (int i = 0; i < 300; ++i) {
            const std::string out = pty.output();
            if (out.size() > drawn && out.find("iq-rec", drawn) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }();
    EXPECT_TRUE(redrawn);
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode again";

    wiring.ui.sender.try_send(cmd::Quit{});
    ui.join();
    ASSERT_TRUE(result.ok()) << result.error();
    const std::string after_continue = pty.output().substr(drawn);
    EXPECT_LT(after_continue.find("\x1b[?1049h"), after_continue.find("\x1b[2J"));
    EXPECT_LT(after_continue.find("\x1b[2J"), after_continue.find("TESTDEV"));
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the mode from before the start is given back at quit";
}

TEST(UiLoop, ANonTerminalEndsWithAnErrorAndNothingSaved) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Wiring wiring;
    Result<void, std::string> result = run(wiring.inputs(fds[1]));
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(wiring.saved.empty());
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace tidelark
