#pragma once
// Append-only record of the calls a device receives, one line per call,
// flushed at once so a test can read it while the device is still open.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tidelark::devices {

class CallLog {
public:
    CallLog() = default;
    // An empty path logs nothing. Returns false when the file cannot be opened.
    bool open(const std::string& path);
    bool enabled() const { return file_ != nullptr; }

    // Writes the words separated by single blanks, then a line break.
    template <class... Words>
    void line(std::string_view name, const Words&... words) {
        if (!file_) return;
        std::string text(name);
        (append_word(text, words), ...);
        write(text);
    }

private:
    static void append_word(std::string& text, std::string_view word);
    static void append_word(std::string& text, const std::string& word) { append_word(text, std::string_view(word)); }
    static void append_word(std::string& text, const char* word) { append_word(text, std::string_view(word)); }
    static void append_word(std::string& text, double value);
    static void append_word(std::string& text, long long value);
    static void append_word(std::string& text, unsigned long long value);
    static void append_word(std::string& text, int value) { append_word(text, static_cast<long long>(value)); }
    static void append_word(std::string& text, long value) { append_word(text, static_cast<long long>(value)); }
    static void append_word(std::string& text, unsigned long value) {
        append_word(text, static_cast<unsigned long long>(value));
    }
    void write(const std::string& text);

    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    std::mutex mutex_;
};

// Shortest decimal text that reads back as the same double (std::to_chars).
std::string shortest_text(double value);

}  // namespace tidelark::devices
