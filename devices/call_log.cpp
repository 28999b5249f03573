/*
 * Builds and writes the log's lines: numbers become decimal text, each word gets a blank in front,
 * and write() puts out the finished line. CallLog::line() returns early while no file is open, so
 * write() relies on file_ being set.
 */
#include "call_log.hpp"

#include <charconv>

namespace tidelark::devices {

std::string shortest_text(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // std::to_chars writes no terminating null, so the end comes from result.ptr.
    return std::string(buffer, result.ptr);
}

bool CallLog::open(const std::string& path) {
    if (path.empty()) return true;
    file_.reset(std::fopen(path.c_str(), "a"));
    return file_ != nullptr;
}

void CallLog::append_word(std::string& text, std::string_view word) {
    text += ' ';
    text += word;
}

void CallLog::append_word(std::string& text, double value) {
    append_word(text, shortest_text(value));
}

void CallLog::append_word(std::string& text, long long value) {
    append_word(text, std::to_string(value));
}

void CallLog::append_word(std::string& text, unsigned long long value) {
    append_word(text, std::to_string(value));
}

void CallLog::write(const std::string& text) {
    // Held over text, line break and flush, so that lines from several threads do not mix.
    const std::lock_guard lock(mutex_);
    std::fputs(text.c_str(), file_.get());
    std::fputc('\n', file_.get());
    std::fflush(file_.get());
}

}  // namespace tidelark::devices
