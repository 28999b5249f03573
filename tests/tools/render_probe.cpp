// Drives the real terminal toolkit on a pseudo-terminal and hands every byte it
// writes to the caller, so that an independent terminal emulator can replay
// them (tests/e2e/test_render_pyte.py). Reads commands on standard input, one
// per line:
//   frame W H              starts a frame of W x H cells (the pty is resized to it)
//   cell X Y SYMBOL FG BG B  a cell of that frame; SYMBOL is its UTF-8 in hex
//                          (a wide symbol also takes the cell to its right),
//                          FG/BG are "-" (default), "nK" (named colour K) or
//                          "rRRGGBB", B is 0 or 1 for bold
//   draw                   draws the frame with Terminal::draw
//   restore                gives the terminal back (Terminal::restore)
// and writes for each draw or restore "bytes N\n" and the N bytes written.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/terminal.hpp"

namespace {

using namespace tidelark::tui;

struct FrameCell {
    std::uint32_t x = 0, y = 0;
    std::string symbol;
    Color fg, bg;
    bool bold = false;
};

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

Color parse_color(const std::string& text) {
    if (text == "-") return Color::reset();
    if (text[0] == 'n') return Color::named(static_cast<NamedColor>(std::stoi(text.substr(1))));
    const unsigned long rgb = std::stoul(text.substr(1), nullptr, 16);
    return Color::rgb(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                      static_cast<std::uint8_t>(rgb));
}

// Collects what the terminal side of the pty receives.
class Reader {
public:
    explicit Reader(int master) : master_(master), thread_([this] { loop(); }) {}
    ~Reader() {
        stop_ = true;
        thread_.join();
    }
    // Waits until `count` bytes arrived, or until nothing more comes when count is 0.
    std::string take(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t seen = 0;
        auto quiet_since = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (count > 0 && collected_.size() >= count) break;
                if (collected_.size() != seen) {
                    seen = collected_.size();
                    quiet_since = std::chrono::steady_clock::now();
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (count == 0 && now - quiet_since > std::chrono::milliseconds(100)) break;
            if (now > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard lock(mutex_);
        std::string out = std::move(collected_);
        collected_.clear();
        return out;
    }

private:
    void loop() {
        char chunk[65536];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) continue;
            std::lock_guard lock(mutex_);
            collected_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string collected_;
    std::thread thread_;
};

void emit(const std::string& bytes) {
    std::cout << "bytes " << bytes.size() << "\n";
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
}

void resize(int fd, std::uint16_t width, std::uint16_t height) {
    winsize ws{};
    ws.ws_col = width;
    ws.ws_row = height;
    ::ioctl(fd, TIOCSWINSZ, &ws);
}

}  // namespace

int main() {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    resize(slave, 80, 24);
    Reader reader(master);
    Terminal terminal(slave, slave);
    terminal.set_color_mode(ColorMode::TrueColor);
    // Raw mode so the pty passes every byte through unchanged.
    if (!terminal.enable_raw_mode().ok() || !terminal.enter_alternate_screen().ok()) return 1;
    (void)reader.take(8);

    std::vector<FrameCell> cells;
    std::uint16_t width = 0, height = 0;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "frame") {
            words >> width >> height;
            cells.clear();
            resize(slave, width, height);
        } else if (command == "cell") {
            FrameCell cell;
            std::string symbol, fg, bg;
            int bold = 0;
            words >> cell.x >> cell.y >> symbol >> fg >> bg >> bold;
            cell.symbol = from_hex(symbol);
            cell.fg = parse_color(fg);
            cell.bg = parse_color(bg);
            cell.bold = bold != 0;
            cells.push_back(std::move(cell));
        } else if (command == "draw") {
            auto drawn = terminal.draw([&](Buffer& buffer, Rect) {
                for (const FrameCell& c : cells) {
                    Cell* target = buffer.cell(c.x, c.y);
                    if (target == nullptr) continue;
                    target->set_symbol(c.symbol);
                    target->fg = c.fg;
                    target->bg = c.bg;
                    target->bold = c.bold;
                    if (target->width() == 2) {
                        if (Cell* right = buffer.cell(c.x + 1, c.y)) {
                            right->set_continuation();
                            right->fg = c.fg;
                            right->bg = c.bg;
                            right->bold = c.bold;
                        }
                    }
                }
            });
            if (!drawn.ok()) {
                std::cerr << drawn.error() << "\n";
                return 1;
            }
            emit(reader.take(terminal.last_frame_bytes()));
        } else if (command == "restore") {
            (void)terminal.restore();
            emit(reader.take(0));
        }
    }
    return 0;
}
