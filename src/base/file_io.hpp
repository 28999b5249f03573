#pragma once
// Writing to descriptors and files so that nothing is half done: every byte
// or an error, and files replaced whole or not at all.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tidelark::base {

// A system call that failed: its errno and the system's text for it
// ("No space left on device").
struct IoError {
    int number = 0;
    std::string text;
};
IoError io_error(int number);

// Nothing when the work was done, else what stopped it.
using IoStatus = std::optional<IoError>;

// Writes every byte, going on after a signal or a short write. A descriptor
// that takes no more without waiting (EAGAIN) is an error like any other, so
// the caller decides whether to wait. `written` counts the bytes that reached
// the descriptor, also when a later write failed.
IoStatus write_all(int fd, std::string_view bytes, std::uint64_t& written);
IoStatus write_all(int fd, std::string_view bytes);

// Creates the file at `path` (it must not exist) holding `text`, on disk
// before this returns. A file that could not be written whole is removed.
IoStatus write_new_file(const std::filesystem::path& path, std::string_view text);

// Replaces the file at `path` (a symbolic link there is replaced, not
// followed) by one holding `text`, so that a crash or a power cut at any
// moment leaves either the old file or the new one, whole: the text goes to a
// temporary file beside it, is synced, renamed over the target and the
// directory synced. A replacement keeps the old file's mode and, where it can,
// its owner. The temporary file never outlives the call.
IoStatus replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tidelark::base
