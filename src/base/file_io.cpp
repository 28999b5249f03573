#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tidelark::base {
namespace {

namespace fs = std::filesystem;

fs::path directory_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// A new name is durable only once its directory is: without this a power cut
// can lose the file that was just created or renamed into place.
void sync_directory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes, syncs and closes `fd`; the first failure wins.
IoStatus write_and_close(int fd, std::string_view text) {
    IoStatus status = write_all(fd, text);
    if (!status && ::fsync(fd) != 0) status = io_error(errno);
    if (::close(fd) != 0 && !status) status = io_error(errno);
    return status;
}

// Creates a file no one else uses, next to the target so that the rename
// stays on one file system. A new file gets 0666 before the umask; a
// replacement starts private and takes the old file's bits once it is ours.
int create_temporary(const fs::path& target, bool replacing, fs::path& created) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        created = directory_of(target) / ("." + target.filename().string() + ".tmp-" +
                                          std::to_string(::getpid()) + "-" + std::to_string(counter++));
        const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Best effort: a file system without modes or owners still gets the text.
void take_mode_and_owner(int fd, const struct stat& old_info) {
    (void)::fchmod(fd, old_info.st_mode & 07777);
    if (old_info.st_uid != ::geteuid() || old_info.st_gid != ::getegid())
        (void)::fchown(fd, old_info.st_uid, old_info.st_gid);
}

}  // namespace

IoError io_error(int number) { return IoError{number, std::strerror(number)}; }

IoStatus write_all(int fd, std::string_view bytes, std::uint64_t& written) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        // Only a zero-length write may write nothing; anything else would loop forever.
        if (count == 0) return io_error(EIO);
        written += static_cast<std::uint64_t>(count);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

IoStatus write_all(int fd, std::string_view bytes) {
    std::uint64_t written = 0;
    return write_all(fd, bytes, written);
}

IoStatus write_new_file(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return io_error(errno);
    if (IoStatus status = write_and_close(fd, text)) {
        // A cut-off file would mislead every reader; better none.
        ::unlink(path.c_str());
        return status;
    }
    sync_directory(directory_of(path));
    return std::nullopt;
}

IoStatus replace_file(const fs::path& path, std::string_view text) {
    struct stat old_info {};
    const bool replacing = ::stat(path.c_str(), &old_info) == 0;
    fs::path temporary;
    const int fd = create_temporary(path, replacing, temporary);
    if (fd < 0) return io_error(errno);
    if (replacing) take_mode_and_owner(fd, old_info);
    IoStatus status = write_and_close(fd, text);
    if (!status && ::rename(temporary.c_str(), path.c_str()) != 0) status = io_error(errno);
    if (status) {
        ::unlink(temporary.c_str());
        return status;
    }
    sync_directory(directory_of(path));
    return std::nullopt;
}

}  // namespace tidelark::base
