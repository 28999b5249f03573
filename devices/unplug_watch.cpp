/*
 * Latches the radio's absence: a look that finds the file sets a flag that no later look clears,
 * and between looks the cached flag and time stamp answer without touching the file system.
 */
#include "unplug_watch.hpp"

#include <sys/stat.h>

#include <utility>

namespace tidelark::devices {

UnplugWatch::UnplugWatch(std::string path) : path_(std::move(path)) {}

bool UnplugWatch::file_present(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool UnplugWatch::unplugged_now() {
    if (path_.empty()) return false;
    // Stamped before the stat, so another thread asking meanwhile normally returns false instead
    // of looking too.
    last_look_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (file_present(path_)) gone_.store(true, std::memory_order_relaxed);
    return gone_.load(std::memory_order_relaxed);
}

bool UnplugWatch::unplugged() {
    if (path_.empty()) return false;
    if (gone_.load(std::memory_order_relaxed)) return true;
    constexpr Clock::rep interval = std::chrono::duration_cast<Clock::duration>(look_interval).count();
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (now - last_look_.load(std::memory_order_relaxed) < interval) return false;
    return unplugged_now();
}

}  // namespace tidelark::devices
