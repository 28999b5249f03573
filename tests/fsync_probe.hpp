#pragma once
// Which files the code under test synced to disk. The one source of a test
// program that includes this header puts its fsync in place of the C
// library's for the whole program: it notes the path of the descriptor, then
// syncs as the library would.

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tidelark::testing {

inline std::mutex synced_paths_mutex;
inline std::vector<std::string> synced_paths;

// The paths synced since the last call, in order.
inline std::vector<std::string> take_synced_paths() {
    std::lock_guard lock(synced_paths_mutex);
    return std::exchange(synced_paths, {});
}

}  // namespace tidelark::testing

extern "C" int fsync(int fd) {
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    {
        std::lock_guard lock(tidelark::testing::synced_paths_mutex);
        tidelark::testing::synced_paths.emplace_back(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
