#pragma once
// A radio that can be pulled out of its USB port: while a named file exists
// (device argument unplug=PATH) the radio counts as gone.

#include <atomic>
#include <chrono>
#include <string>

namespace tidelark::devices {

// Once a handle has seen its radio gone it stays dead, as a real USB handle
// does after its device disappeared: only a handle opened anew sees a radio
// plugged back in.
class UnplugWatch {
public:
    using Clock = std::chrono::steady_clock;
    // A stat costs about a microsecond and a read at the usual rates comes
    // every few milliseconds: looking at most this often keeps the cost out of
    // the stream, and a receiver reacting to an unplug within 10 ms notices no
    // delay (a real radio's driver takes longer to report one).
    static constexpr std::chrono::milliseconds look_interval{10};

    // An empty path watches nothing: the radio is never unplugged.
    explicit UnplugWatch(std::string path);
    UnplugWatch(const UnplugWatch&) = delete;
    UnplugWatch& operator=(const UnplugWatch&) = delete;

    // Looks at the file now (a device being made).
    bool unplugged_now();
    // Looks again only when look_interval has passed since the last look;
    // no allocation, so a read may ask every time.
    bool unplugged();

    static bool file_present(const std::string& path);

private:
    std::string path_;
    // Calls may come from a reading and a controlling thread at once.
    std::atomic<bool> gone_{false};
    std::atomic<Clock::rep> last_look_{0};
};

}  // namespace tidelark::devices
