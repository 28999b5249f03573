// The IQ (SigMF) and WAV recorders against real files in a temporary directory.

#include "recording/recording.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fsync_probe.hpp"

namespace fs = std::filesystem;
using namespace tidelark;

namespace {

// Drives the IQ and WAV recorders against real files, then compares the bytes on disk and the text
// printed on stderr with expected values. The fixture gives a test its own temporary directory,
// and small helpers turn file bytes into integers, floats and samples so that contents can be
// compared exactly. Failures are produced with real means: a lowered file size limit, a small
// tmpfs that fills up, read-only mounts and deleted directories. Recorders buffer their output, so
// a test that checks recorded samples first ends the recording by stop, close, a new start, a rate
// change, destruction or a failed write. The limit, the working directory and the stderr
// redirection belong to the whole process, so they are restored before the next step relies on
// them. Tests that need a mount skip themselves where mounting is refused.
std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A file that cannot be opened yields an empty string, because the stream iterator is at its end
// at once. A missing file therefore shows up as a content mismatch and not as an error of its own.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Assembles a little-endian value from the highest byte down, so the result does not depend on the
// host's byte order. The bytes 28 00 00 00 (hex) give 40. The caller must make sure that four
// bytes exist from `at` on.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended, which would
    // set the higher bits of the result.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// The two-byte counterpart of u32_at: FE FF in the file reads as 0xFFFE. Both bytes must exist.
std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Reads the bytes from `from` to the end as floats in host order; a tail shorter than four bytes
// is dropped by the division. `from` must not exceed the size, since the subtraction is unsigned
// and would wrap to a huge count.
std::vector<float> floats_of(const std::string& bytes, std::size_t from) {
    std::vector<float> out((bytes.size() - from) / 4);
    // Copied with memcpy because the bytes of a string need not be aligned for float access.
    std::memcpy(out.data(), bytes.data() + from, out.size() * 4);
    return out;
}

// Makes samples that differ from one another, so a lost, repeated or moved sample changes the
// comparison. ramp(5, 9000) runs from (9000, -9000) to (9004, -9004); whole numbers of this size
// are exact in a float.
std::vector<IqSample> ramp(std::size_t n, float start = 0.0f) {
    std::vector<IqSample> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = {start + static_cast<float>(i), -start - static_cast<float>(i)};
    return v;
}

// The samples' memory as it stands, which is what a cf32 file must hold. Comparing bytes and not
// floats also tells -0.0 from 0.0 and lets a NaN equal itself.
std::string bytes_of(std::span<const IqSample> samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
}

// A sorted set makes the comparison independent of the order in which the directory lists its
// entries.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// googletest builds a new fixture object for each test, so a test starts with an empty directory
// of its own and file names cannot clash between tests.
class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array and not a pointer to a literal, since mkdtemp replaces the X
        // characters in place.
        char pattern[] = "/tmp/tidelark_rec_XXXXXX";
        // A fatal failure in SetUp makes googletest skip the test body, so the body can rely on
        // `dir` naming a real directory.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // Runs after the test body's locals are gone. Mounts made below the directory are therefore
    // already undone by their scope objects when the tree is removed.
    void TearDown() override { fs::remove_all(dir); }

    // Runs `action` with standard error captured and returns what it printed.
    template <class F>
    std::string stderr_of(F&& action) {
        ::testing::internal::CaptureStderr();
        // googletest allows one stderr capture at a time, so `action` must not call stderr_of
        // itself.
        action();
        return ::testing::internal::GetCapturedStderr();
    }

    // An absolute path without a trailing slash; the tests build expected paths as dir + "/" +
    // name.
    std::string dir;
};

// What `action` printed on stderr, through a pipe: unlike the capture into a
// file, a pipe is not cut short by a file size limit. For short messages only
// (a pipe's buffer holds them without a reader).
template <class F>
std::string stderr_through_pipe(F&& action) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // Pushes out text that is already buffered, so that it goes to the real stderr and not into
    // the pipe.
    std::fflush(stderr);
    // Keeps the real stderr open under another descriptor so that it can be put back. After the
    // redirection the pipe's original write end is closed, which leaves descriptor 2 as the one
    // writer in this process.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    action();
    // Must come before stderr is restored, otherwise text still in the buffer would miss the pipe.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out;
    char buffer[512];
    // The loop ends at end of file, which read reports only once no write end is open. Restoring
    // stderr closed the last one here; with one left open this read would block for good.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

// Makes writes past `bytes` fail with EFBIG (SIGXFSZ ignored) while alive.
class FileSizeLimit {
public:
    // Lowers only the soft limit. The hard limit stays as it was, so the destructor can raise the
    // soft one again without privileges. The limit holds for the whole process, which includes a
    // file that captures stderr.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process, and write would not get to return EFBIG. The signal
        // is ignored before the limit drops, so there is no moment at which a long write could
        // kill the test run.
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor in reverse: first the limit, then the signal handler, so the default
    // handler is not active while the low limit still holds.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

// The document is spelled out literally, with the rate and the frequency passed as finished text,
// so key order, indentation and number formatting are compared byte for byte.
std::string expected_metadata(const std::string& data_name, const std::string& rate, const std::string& freq,
                              const std::string& datatype = "cf32_le") {
    return "{\n"
           "  \"_schema\": \"https://raw.githubusercontent.com/sigmf/SigMF/v1.0.0/sigmf-schema.json\",\n"
           "  \"global\": {\n"
           "    \"core:datatype\": \"" + datatype + "\",\n"
           "    \"core:sample_rate\": " + rate + ",\n"
           "    \"core:version\": \"1.0.0\",\n"
           "    \"core:dataset\": \"" + data_name + "\"\n"
           "  },\n"
           "  \"captures\": [{\n"
           "    \"core:sample_start\": 0,\n"
           "    \"core:frequency\": " + freq + "\n"
           "  }],\n"
           "  \"annotations\": []\n"
           "}\n";
}

}  // namespace

// ------------------------------------------------------------------ IQ / SigMF

TEST_F(RecordingTest, IqNamesAndMetadataBytes) {
    struct Case {
        double freq_hz;
        const char* mhz;
        const char* frequency_text;
    };
    // The name rounds the frequency to three decimals of a MHz while the metadata keeps it
    // exactly: 100100000.5 Hz is "100.100" in the name and "100100000.5" in the document.
    const Case cases[] = {
        {7e6, "7.000", "7000000"},
        {100.1e6, "100.100", "100100000"},
        {100100000.5, "100.100", "100100000.5"},
        {1090e6, "1090.000", "1090000000"},
        {433.92e6, "433.920", "433920000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        IqRecorder rec;
        // The name carries the start time in whole seconds, so the clock is read before and after
        // the start and the time in the name must lie between the two.
        std::int64_t before = now_secs();
        std::string said = stderr_of([&] { rec.start(c.freq_hz, 2400000, dir); });
        std::int64_t after = now_secs();
        ASSERT_TRUE(rec.is_open());
        std::string path = rec.path();
        std::string name = fs::path(path).filename().string();
        std::string prefix = std::string("iq_") + c.mhz + "MHz_";
        ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
        ASSERT_EQ(name.substr(name.size() - 5), ".cf32");
        // The time is what remains between the prefix and the five characters of ".cf32". For
        // "iq_7.000MHz_1734200000.cf32" that is 27 - 12 - 5 = 10 digits.
        std::int64_t secs = std::stoll(name.substr(prefix.size(), name.size() - prefix.size() - 5));
        EXPECT_GE(secs, before);
        EXPECT_LE(secs, after);
        EXPECT_EQ(path, dir + "/" + name);
        EXPECT_EQ(said, "Recording to " + path + "\n");
        // Read while the recording is still open: the metadata must be complete on disk as soon as
        // start returns.
        EXPECT_EQ(read_file(path + ".sigmf-meta"), expected_metadata(name, "2400000", c.frequency_text));
        rec.close();
        // Two of the cases share the stem "iq_100.100MHz_" and can run within one second. Removing
        // the pair frees the plain name for the second of them.
        fs::remove(path);
        fs::remove(path + ".sigmf-meta");
    }
}

// Integer values as the little-endian bytes of `width` bytes each.
std::string integer_bytes(const std::vector<int>& values, std::size_t width) {
    std::string out;
    for (int v : values) {
        // The conversion to unsigned gives negative values their two's complement bits, so -2 at
        // width 2 becomes the bytes FE FF.
        for (std::size_t b = 0; b < width; ++b) out += static_cast<char>((static_cast<unsigned>(v) >> (8 * b)) & 0xFF);
    }
    return out;
}

std::vector<IqSample> samples_of(const std::vector<float>& values) {
    std::vector<IqSample> out(values.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {values[2 * i], values[2 * i + 1]};
    return out;
}

// Each case's values (I, Q, I, Q, ...) are recorded in its format, repeated
// so that the data passes the 8192-byte buffer more than once, in two writes
// that split the repeats unevenly; then the rate changes and the same values
// go into the new file pair, which keeps the format. A cf32 recording is the
// samples' bytes and the metadata it always had, whatever scale is given.
TEST_F(RecordingTest, IqFormatsStoreRoundedClampedIntegersOrTheFloatsUnchanged) {
    struct Case {
        const char* name;
        IqFormat format;
        // Multiplies a sample before rounding. Zero and NaN select the format's default, 32767 for
        // ci16 and 127 for ci8, as the expected values of those cases show.
        double full_scale;
        std::vector<float> values;
        std::vector<int> stored;  // for an integer format
        const char* extension;
        const char* datatype;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // An integer format multiplies by the scale, rounds and then clamps. At 32767, 0.25 becomes
    // 8191.75 and is stored as 8192, and 2.0 is clamped to 32767. At 127, -1.5 becomes -190.5 and
    // is clamped to -128. NaN is stored as 0, and the infinities end up at the limits. The
    // negative limit, -32768 or -128, is reached only by clamping or with a power-of-two scale.
    std::vector<Case> cases = {
        {"cf32", IqFormat::Cf32, 128.0, {0.1f, -2.5f, 1e6f, -0.0f, nan, -inf, 3.0e-7f, 0.999f}, {}, ".cf32", "cf32_le"},
        {"ci16 at its default scale 32767", IqFormat::Ci16, 0.0,
         {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.25f, -0.25f, 1e-4f, -1e-4f, nan, inf, -inf},
         {0, 32767, -32767, 32767, -32768, 8192, -8192, 3, -3, 0, 32767, -32768}, ".ci16", "ci16_le"},
        // Halves (exact at a power of two) go to the even neighbour.
        {"ci16 at a 16-bit radio's 32768", IqFormat::Ci16, 32768.0,
         {-1.0f, 1.0f, 0.5f / 32768, 1.5f / 32768, 2.5f / 32768, -1.5f / 32768, 32767.0f / 32768, -1.0f / 32768},
         {-32768, 32767, 0, 2, 2, -2, 32767, -1}, ".ci16", "ci16_le"},
        {"ci8 at its default scale 127", IqFormat::Ci8, 0.0,
         {1.0f, -1.0f, 0.5f, -1.5f, 0.3f, -0.3f, 5.0f, nan},
         {127, -127, 64, -128, 38, -38, 127, 0}, ".ci8", "ci8"},
        {"ci8 with a scale that is no number", IqFormat::Ci8, std::numeric_limits<double>::quiet_NaN(),
         {1.0f, -1.0f}, {127, -127}, ".ci8", "ci8"},
    };
    // An 8-bit radio's samples, which its driver divided by 128, come back as
    // the integers it delivered, every one of them.
    Case native{"ci8 at an 8-bit radio's 128", IqFormat::Ci8, 128.0, {}, {}, ".ci8", "ci8"};
    // Division by 128 is exact in a float, so multiplying by the same scale gives back v without
    // any rounding. The loop covers the full range of eight bits, from -1.0 for -128 to 127/128
    // for 127.
    for (int v = -128; v <= 127; ++v) {
        native.values.push_back(static_cast<float>(v) / 128.0f);
        native.stored.push_back(v);
    }
    cases.push_back(native);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<IqSample> block = samples_of(c.values);
        constexpr std::size_t repeats = 1500;
        std::vector<IqSample> all;
        for (std::size_t r = 0; r < repeats; ++r) all.insert(all.end(), block.begin(), block.end());
        std::string expected;
        // For cf32 the expectation is the input's own bytes, NaN, -inf and -0.0 included, although
        // the case passes a scale of 128 that would change the values if it were applied.
        if (c.format == IqFormat::Cf32) {
            expected = bytes_of(all);
        } else {
            const std::string one = integer_bytes(c.stored, c.format == IqFormat::Ci16 ? 2 : 1);
            for (std::size_t r = 0; r < repeats; ++r) expected += one;
        }
        IqRecorder rec;
        // Set once before the start; the pair opened by the later rate change must keep this
        // format without being told again.
        rec.set_format(c.format, c.full_scale);
        std::vector<std::string> paths;
        // The first round starts the recording and the second changes the rate of the running one,
        // which ends the first pair and opens another.
        for (std::uint32_t rate : {250000u, 500000u}) {
            const std::string said = stderr_of([&] {
                if (rate == 250000u) rec.start(7e6, rate, dir);
                else rec.set_rate(rate);
            });
            ASSERT_TRUE(rec.is_open());
            // Noted now because path() names the new file once the rate has changed.
            paths.push_back(rec.path());
            EXPECT_EQ(said, "Recording to " + rec.path() + "\n");
            // One sample past a third, so the split falls inside a repeat when a block has more
            // than one sample. The cf32 case has 4 samples repeated 1500 times, 6000 in all, and
            // splits after 2001, one sample into a block.
            const std::size_t split = all.size() / 3 + 1;
            rec.write(std::span(all).first(split));
            rec.write(std::span(all).subspan(split));
        }
        rec.close();
        // The files are compared only after close, when the buffered rest has been written.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const std::string name = fs::path(paths[i]).filename().string();
            // Both pairs have the same frequency and may begin within the same second, in which
            // case the second name gets a suffix. Only the beginning and the extension are
            // therefore fixed.
            EXPECT_EQ(name.rfind("iq_7.000MHz_", 0), 0u) << name;
            EXPECT_TRUE(name.ends_with(c.extension)) << name;
            EXPECT_EQ(read_file(paths[i]), expected) << name;
            EXPECT_EQ(read_file(paths[i] + ".sigmf-meta"),
                      expected_metadata(name, i == 0 ? "250000" : "500000", "7000000", c.datatype));
            fs::remove(paths[i]);
            fs::remove(paths[i] + ".sigmf-meta");
        }
    }
}

// A failed write leaves whole samples of the format's size, and the captures
// are counted in samples: a retune past what reached the disk is dropped.
TEST_F(RecordingTest, AFailedWriteLeavesWholeIntegerSamples) {
    struct Case {
        IqFormat format;
        // Bytes of one I/Q pair: two 16-bit values make 4, two 8-bit values make 2.
        std::size_t sample_bytes;
    };
    for (const Case c : {Case{IqFormat::Ci16, 4}, Case{IqFormat::Ci8, 2}}) {
        SCOPED_TRACE(sigmf_datatype(c.format));
        IqRecorder rec;
        rec.set_format(c.format);
        stderr_of([&] { rec.start(7e6, 1000, dir); });
        const std::string path = rec.path();
        // The captures begin at samples 0, 1000 and 2000. Since 1500 samples reach the disk, the
        // one at 2000 has no data left and must vanish, while the one at 1000 stays with 500
        // samples.
        rec.write(std::vector<IqSample>(1000, IqSample(0.5f, -0.5f)));
        rec.retune(8e6);
        rec.write(std::vector<IqSample>(1000, IqSample(0.5f, -0.5f)));
        rec.retune(9e6);
        std::string said;
        {
            // 1500 samples and one byte more reach the disk.
            FileSizeLimit limit(1500 * c.sample_bytes + 1);
            // The block is large enough to force writing in both formats: 20000 samples are 80000
            // or 40000 bytes, far past the limit of 6001 or 3001.
            said = stderr_of([&] { rec.write(std::vector<IqSample>(20000, IqSample(0.5f, -0.5f))); });
        }
        EXPECT_EQ(said, "Recording to " + path + " stopped: write failed: " + std::strerror(EFBIG) + "\n");
        EXPECT_FALSE(rec.is_open());
        // The odd byte that still fitted under the limit has been cut off, so the file ends on a
        // sample boundary.
        EXPECT_EQ(fs::file_size(path), 1500 * c.sample_bytes);
        const SigmfCapture kept[] = {{0, 7e6}, {1000, 8e6}};
        EXPECT_EQ(read_file(path + ".sigmf-meta"),
                  sigmf_metadata(fs::path(path).filename().string(), 1000, kept, c.format));
        fs::remove(path);
        fs::remove(path + ".sigmf-meta");
    }
}

// The stem joins the kind, the frequency in MHz with three decimals and the start second.
// format_frequency writes plain digits without an exponent, so even 1e21 comes out as 22 digits.
TEST(RecordingNames, StemAndFrequencyText) {
    EXPECT_EQ(recording_stem("iq", 7e6, 1734200000), "iq_7.000MHz_1734200000");
    EXPECT_EQ(recording_stem("audio", 100.1e6, 0), "audio_100.100MHz_0");
    EXPECT_EQ(format_frequency(0.1), "0.1");
    EXPECT_EQ(format_frequency(1e21), "1000000000000000000000");
}

TEST_F(RecordingTest, IqDataIsTheSamplesBackToBackAndStopSaysSo) {
    IqRecorder rec;
    stderr_of([&] { rec.start(100e6, 1000000, dir); });
    std::string path = rec.path();
    // 3000 samples are 24000 bytes, so part of them is written during the call, while the five
    // samples of the second block can wait in the buffer until stop. The comparison shows that
    // both ways keep the order.
    auto a = ramp(3000);  // more than the 8192-byte buffer
    auto b = ramp(5, 9000.0f);
    rec.write(a);
    rec.write(b);
    EXPECT_EQ(stderr_of([&] { rec.stop(); }), "Recording stopped\n");
    EXPECT_FALSE(rec.is_open());
    EXPECT_EQ(read_file(path), bytes_of(a) + bytes_of(b));
}

TEST_F(RecordingTest, DotDirectoryGivesDotSlashPath) {
    // The working directory is changed for the whole process. It is put back before the checks, so
    // that later file access and the removal of the temporary directory do not depend on it.
    fs::path old = fs::current_path();
    fs::current_path(dir);
    IqRecorder iq;
    WavRecorder wav;
    std::string said = stderr_of([&] {
        iq.start(7e6, 1000, ".");
        wav.start(7e6, 48000, 1, ".");
    });
    fs::current_path(old);
    EXPECT_EQ(iq.path().rfind("./iq_7.000MHz_", 0), 0u);
    EXPECT_EQ(wav.path().rfind("./audio_7.000MHz_", 0), 0u);
    EXPECT_EQ(said, "Recording to " + iq.path() + "\nWAV recording to " + wav.path() + "\n");
}

// Ending a recorder that was not started must be harmless, silent and without any file, for stop
// as well as for close.
TEST_F(RecordingTest, StopWithoutRecordingPrintsNothing) {
    IqRecorder iq;
    WavRecorder wav;
    EXPECT_EQ(stderr_of([&] {
                  iq.stop();
                  wav.stop();
                  iq.close();
                  wav.close();
              }),
              "");
    EXPECT_TRUE(names_in(dir).empty());
}

// The message names the file it could not create, with the directory made
// absolute, so a relative one (the working directory ".") is told in full.
TEST_F(RecordingTest, UncreatableFilesReportAndLeaveNoRecording) {
    struct Case {
        std::string dir;
        std::string shown;  // the directory as the message gives it
    };
    // The process id makes it unlikely that such a directory exists below the working directory,
    // so the start has to fail.
    const std::string relative = "tidelark_no_such_dir_" + std::to_string(::getpid()) + "/sub";
    // The last case shows that the message gives a tidied path: the leading "./" and the trailing
    // "/." are gone and the working directory stands in front.
    const Case cases[] = {
        {dir + "/no/such/dir", dir + "/no/such/dir"},
        {relative, (fs::current_path() / relative).string()},
        {"./" + relative + "/.", (fs::current_path() / relative).string()},
    };
    for (const Case& c : cases) {
        IqRecorder iq;
        WavRecorder wav;
        const std::string iq_said = stderr_of([&] { iq.start(7e6, 1000, c.dir); });
        const std::string wav_said = stderr_of([&] { wav.start(7e6, 48000, 1, c.dir); });
        // The start time in the middle of the name is not known in advance, so the message is
        // checked by its beginning, its end and its number of lines.
        const std::string iq_start = "failed to open recording file: " + c.shown + "/iq_7.000MHz_";
        const std::string wav_start = "failed to open WAV file: " + c.shown + "/audio_7.000MHz_";
        const std::string end = ": No such file or directory\n";
        EXPECT_EQ(iq_said.rfind(iq_start, 0), 0u) << iq_said;
        EXPECT_EQ(wav_said.rfind(wav_start, 0), 0u) << wav_said;
        EXPECT_TRUE(iq_said.ends_with(".cf32" + end)) << iq_said;
        EXPECT_TRUE(wav_said.ends_with(".wav" + end)) << wav_said;
        // Exactly one newline means that one failure gives one message, with no further line about
        // the metadata.
        EXPECT_EQ(std::count(iq_said.begin(), iq_said.end(), '\n'), 1);
        EXPECT_FALSE(iq.is_open());
        EXPECT_FALSE(wav.is_open());
    }
}

// For the IQ pair the plain data name is taken, and with "_1" the metadata name is taken, so "_2"
// is the first suffix at which both are free. For WAV only the plain name is taken, so "_1" is
// enough.
TEST_F(RecordingTest, TakenNamesGetSuffixesAndStayIntact) {
    // Occupy the names of the next few seconds so the start cannot dodge them.
    std::int64_t now = now_secs();
    for (std::int64_t s = now; s < now + 5; ++s) {
        std::string stem = recording_stem("iq", 7e6, s);
        std::ofstream(dir + "/" + stem + ".cf32") << "keep";
        // Only the metadata of "_1" is taken: the pair must move on to "_2" together.
        std::ofstream(dir + "/" + stem + "_1.cf32.sigmf-meta") << "keep meta";
        std::ofstream(dir + "/" + recording_stem("audio", 7e6, s) + ".wav") << "keep wav";
    }
    IqRecorder iq;
    WavRecorder wav;
    stderr_of([&] {
        iq.start(7e6, 1000, dir);
        wav.start(7e6, 48000, 1, dir);
    });
    std::string iq_name = fs::path(iq.path()).filename().string();
    std::string wav_name = fs::path(wav.path()).filename().string();
    EXPECT_EQ(iq_name.substr(iq_name.size() - 7), "_2.cf32") << iq_name;
    EXPECT_EQ(wav_name.substr(wav_name.size() - 6), "_1.wav") << wav_name;
    // The dataset entry must name the file with its suffix, otherwise the metadata would point to
    // the older recording.
    EXPECT_NE(read_file(iq.path() + ".sigmf-meta").find("\"core:dataset\": \"" + iq_name + "\"\n"),
              std::string::npos);
    iq.close();
    wav.close();
    // The files that were there first must keep their contents: a start may neither truncate nor
    // overwrite them, including in the names it tried and passed over.
    for (std::int64_t s = now; s < now + 5; ++s) {
        std::string stem = recording_stem("iq", 7e6, s);
        EXPECT_EQ(read_file(dir + "/" + stem + ".cf32"), "keep");
        EXPECT_EQ(read_file(dir + "/" + stem + "_1.cf32.sigmf-meta"), "keep meta");
        EXPECT_EQ(read_file(dir + "/" + recording_stem("audio", 7e6, s) + ".wav"), "keep wav");
    }
}

// A start during a running recording ends that recording first. Both starts usually fall into the
// same second, so the second needs a name of its own. The two ramps begin at different values, so
// samples landing in the wrong file would be noticed.
TEST_F(RecordingTest, TwoQuickStartsKeepBothRecordings) {
    IqRecorder rec;
    auto first = ramp(100, 1.0f);
    auto second = ramp(200, 5000.0f);
    stderr_of([&] { rec.start(7e6, 1000, dir); });
    std::string first_path = rec.path();
    rec.write(first);
    stderr_of([&] { rec.start(7e6, 1000, dir); });
    std::string second_path = rec.path();
    rec.write(second);
    rec.close();
    ASSERT_NE(first_path, second_path);
    EXPECT_EQ(read_file(first_path), bytes_of(first));
    EXPECT_EQ(read_file(second_path), bytes_of(second));
    EXPECT_TRUE(fs::exists(first_path + ".sigmf-meta"));
    EXPECT_TRUE(fs::exists(second_path + ".sigmf-meta"));
}

// Samples written before the change stay in the first pair and later ones go to the second, each
// with the rate at which it was recorded, since a metadata document has a single sample rate.
TEST_F(RecordingTest, RateChangeContinuesInNewPairWithNewRate) {
    IqRecorder rec;
    stderr_of([&] { rec.start(7e6, 1000000, dir); });
    std::string first_path = rec.path();
    auto a = ramp(10);
    auto b = ramp(20, 100.0f);
    rec.write(a);
    EXPECT_EQ(stderr_of([&] { rec.set_rate(1000000); }), "");  // same rate: same file
    EXPECT_EQ(rec.path(), first_path);
    std::string said = stderr_of([&] { rec.set_rate(2048000); });
    std::string second_path = rec.path();
    ASSERT_NE(second_path, first_path);
    EXPECT_EQ(said, "Recording to " + second_path + "\n");
    rec.write(b);
    rec.close();
    EXPECT_EQ(read_file(first_path), bytes_of(a));
    EXPECT_EQ(read_file(second_path), bytes_of(b));
    EXPECT_NE(read_file(first_path + ".sigmf-meta").find("\"core:sample_rate\": 1000000,"), std::string::npos);
    EXPECT_NE(read_file(second_path + ".sigmf-meta").find("\"core:sample_rate\": 2048000,"), std::string::npos);

    // A rate change on a recorder that is not running must not start a recording.
    IqRecorder closed;
    EXPECT_EQ(stderr_of([&] { closed.set_rate(5); }), "");
    EXPECT_FALSE(closed.is_open());
}

// Retunes while recording: each case retunes (r), writes (w, a count of
// samples) or misses samples of the stream (l, a count) in turn; the captures
// are where the samples after each retune or gap begin.
struct RetuneCase {
    const char* name;
    // The number is a frequency in Hz for 'r' and a sample count for 'w' and 'l'. A double holds
    // both exactly at these sizes.
    std::vector<std::pair<char, double>> steps;
    // Each entry gives the first sample, the frequency and the number of samples missed up to
    // there. That last number is a running total: gaps of 5 and 7 give 5 and then 12.
    std::vector<SigmfCapture> captures;
};

TEST_F(RecordingTest, RetunesBecomeCaptureSegmentsAtTheirSample) {
    // A capture comes into being only when samples follow. Retunes with nothing written between
    // them collapse into the last one, and a return to the previous frequency leaves no segment,
    // unless a gap lies between: then the segment stays to mark it. Losses before the first sample
    // or after the last one leave no mark in the captures.
    const RetuneCase cases[] = {
        {"one retune", {{'w', 100}, {'r', 101e6}, {'w', 50}}, {{0, 100e6}, {100, 101e6}}},
        {"two retunes", {{'w', 10}, {'r', 101e6}, {'w', 20}, {'r', 99.5e6}, {'w', 5}},
         {{0, 100e6}, {10, 101e6}, {30, 99.5e6}}},
        {"same frequency again", {{'w', 10}, {'r', 100e6}, {'w', 10}}, {{0, 100e6}}},
        {"before any sample", {{'r', 101e6}, {'w', 10}}, {{0, 101e6}}},
        {"two with nothing between", {{'w', 10}, {'r', 101e6}, {'r', 102e6}, {'w', 10}}, {{0, 100e6}, {10, 102e6}}},
        {"there and straight back", {{'w', 10}, {'r', 101e6}, {'r', 100e6}, {'w', 10}}, {{0, 100e6}}},
        {"at the very end", {{'w', 10}, {'r', 101e6}}, {{0, 100e6}}},
        {"a gap", {{'w', 10}, {'l', 500}, {'w', 10}}, {{0, 100e6}, {10, 100e6, 500}}},
        {"two gaps", {{'w', 10}, {'l', 5}, {'w', 10}, {'l', 7}, {'w', 1}},
         {{0, 100e6}, {10, 100e6, 5}, {20, 100e6, 12}}},
        {"a gap, then a retune", {{'w', 10}, {'l', 500}, {'r', 101e6}, {'w', 10}}, {{0, 100e6}, {10, 101e6, 500}}},
        {"a retune, then a gap", {{'w', 10}, {'r', 101e6}, {'l', 5}, {'w', 10}}, {{0, 100e6}, {10, 101e6, 5}}},
        {"there and back across a gap", {{'w', 10}, {'r', 101e6}, {'l', 5}, {'r', 100e6}, {'w', 10}},
         {{0, 100e6}, {10, 100e6, 5}}},
        {"a gap before any sample", {{'l', 500}, {'w', 10}}, {{0, 100e6}}},
        {"a gap at the very end", {{'w', 10}, {'l', 5}}, {{0, 100e6}}},
    };
    for (const RetuneCase& c : cases) {
        SCOPED_TRACE(c.name);
        IqRecorder rec;
        stderr_of([&] { rec.start(100e6, 250000, dir); });
        const std::string path = rec.path();
        std::size_t written = 0;
        std::string told;
        for (auto [step, value] : c.steps) {
            if (step == 'r') {
                rec.retune(value);
            } else if (step == 'l') {
                told += stderr_of([&] { rec.lost(static_cast<std::uint64_t>(value)); });
            } else {
                // Each block continues the count where the one before ended, so the file as a
                // whole holds one unbroken ramp.
                auto samples = ramp(static_cast<std::size_t>(value), static_cast<float>(written));
                rec.write(samples);
                written += samples.size();
            }
        }
        // Closing writes captures that are still pending, and it must do so without printing.
        EXPECT_EQ(stderr_of([&] { rec.close(); }), "");
        bool wrote = false;
        bool gap = false;  // samples missed between two written ones
        for (auto [step, value] : c.steps) {
            // A loss counts for the message once something has been written, even if nothing
            // follows. The case "a gap at the very end" is therefore announced, although its
            // captures show no gap.
            gap = gap || (step == 'l' && wrote);
            wrote = wrote || step == 'w';
        }
        const std::string gap_told = "Recording to " + path + " missed samples (the computer fell behind); "
                                     "the gaps are marked in its metadata\n";
        // `told` collects the output of the losses one after the other, so the message appearing
        // twice in the "two gaps" case would fail here.
        EXPECT_EQ(told, gap ? gap_told : "") << "told once, at the first gap";
        const std::string name = fs::path(path).filename().string();
        // The expected document comes from sigmf_metadata itself; its exact text is compared with
        // literals in the CaptureSegmentsInOrder test.
        EXPECT_EQ(read_file(path + ".sigmf-meta"), sigmf_metadata(name, 250000, c.captures));
        EXPECT_EQ(read_file(path).size(), written * sizeof(IqSample));
        // Rewriting the metadata goes through a second file, which must be gone by the time the
        // recording is closed.
        EXPECT_EQ(names_in(dir), (std::set<std::string>{name, name + ".sigmf-meta"})) << "no temporary file left";
        fs::remove(path);
        fs::remove(path + ".sigmf-meta");
    }
}

namespace {

// The whole document of a data file x.cf32 at 2.4 Msps around its captures.
std::string metadata_around(const std::string& captures) {
    // The caller's text goes between the brackets of the captures list, braces included, so one
    // string can hold several segments joined by "}, {".
    return "{\n"
           "  \"_schema\": \"https://raw.githubusercontent.com/sigmf/SigMF/v1.0.0/sigmf-schema.json\",\n"
           "  \"global\": {\n"
           "    \"core:datatype\": \"cf32_le\",\n"
           "    \"core:sample_rate\": 2400000,\n"
           "    \"core:version\": \"1.0.0\",\n"
           "    \"core:dataset\": \"x.cf32\"\n"
           "  },\n"
           "  \"captures\": [" + captures + "],\n"
           "  \"annotations\": []\n"
           "}\n";
}

}  // namespace

// Segments in order; once one follows a gap, every segment carries its global index.
TEST(SigmfMetadata, CaptureSegmentsInOrder) {
    struct Case {
        const char* what;
        std::vector<SigmfCapture> captures;
        const char* text;
    };
    // The global index is the position in the stream with the missed samples counted in: 4096
    // recorded plus 8192 missed gives 12288. Without a gap it would repeat the sample start, and
    // it is left out.
    const Case cases[] = {
        {"retune", {{0, 100e6}, {4096, 100100000.5}},
         "{\n"
         "    \"core:sample_start\": 0,\n"
         "    \"core:frequency\": 100000000\n"
         "  }, {\n"
         "    \"core:sample_start\": 4096,\n"
         "    \"core:frequency\": 100100000.5\n"
         "  }"},
        {"gap", {{0, 100e6, 0}, {4096, 100e6, 8192}},
         "{\n"
         "    \"core:sample_start\": 0,\n"
         "    \"core:global_index\": 0,\n"
         "    \"core:frequency\": 100000000\n"
         "  }, {\n"
         "    \"core:sample_start\": 4096,\n"
         "    \"core:global_index\": 12288,\n"
         "    \"core:frequency\": 100000000\n"
         "  }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sigmf_metadata("x.cf32", 2400000, c.captures), metadata_around(c.text)) << c.what;
    }
    // The overload that takes one frequency must give the same bytes as a list with a single
    // capture at sample 0.
    EXPECT_EQ(sigmf_metadata("x.cf32", 1000, 7e6), expected_metadata("x.cf32", "1000", "7000000"));
}

TEST_F(RecordingTest, MetadataOnDiskFollowsTheCapturesWhileRecording) {
    IqRecorder rec;
    stderr_of([&] { rec.start(100e6, 1000, dir); });
    const std::string meta = rec.path() + ".sigmf-meta";
    const std::string name = fs::path(rec.path()).filename().string();
    rec.write(ramp(10));
    rec.retune(101e6);
    // A retune storm is not a metadata write per retune: within a second of
    // the last write the file keeps its captures until a later block.
    EXPECT_EQ(read_file(meta), sigmf_metadata(name, 1000, 100e6));
    // Just over the one second that must lie between two metadata writes, so the next block is
    // allowed to write.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The block brings the rewrite about: it gives the new capture its first samples, and the
    // interval has passed by then.
    rec.write(ramp(10, 10.0f));
    const SigmfCapture both[] = {{0, 100e6}, {10, 101e6}};
    EXPECT_EQ(read_file(meta), sigmf_metadata(name, 1000, both)) << "rewritten while still recording";
    EXPECT_EQ(names_in(dir).size(), 2u);
}

TEST_F(RecordingTest, MetadataIsSyncedAndRewrittenByReplacingTheFile) {
    IqRecorder rec;
    // Discards the paths noted so far, so that the next call returns only what start has synced.
    tidelark::testing::take_synced_paths();
    stderr_of([&] { rec.start(100e6, 1000, dir); });
    // The comparison uses the resolved path, which stays right even if the temporary directory is
    // reached through a symbolic link.
    const fs::path meta = fs::canonical(rec.path() + ".sigmf-meta");
    const std::string name = fs::path(rec.path()).filename().string();
    // The order matters. First the contents of the file are made durable, then the directory that
    // holds its name; with the first alone the name could still be lost in a crash.
    EXPECT_EQ(tidelark::testing::take_synced_paths(),
              (std::vector<std::string>{meta.string(), meta.parent_path().string()}));
    // The link refers to the file itself and not to its name. If the metadata were rewritten in
    // place, the new text would show up here too; when the file is replaced, the link keeps the
    // old one.
    fs::create_hard_link(meta, meta.parent_path() / "reader");  // holds the first document, as a reader would
    rec.write(ramp(10));
    rec.retune(101e6);
    rec.write(ramp(10, 10.0f));
    // The new capture is written here at the latest. The steps since start normally take far less
    // than a second, so this is the single rewrite that the sync check below expects.
    rec.close();
    const SigmfCapture both[] = {{0, 100e6}, {10, 101e6}};
    EXPECT_EQ(read_file(meta), sigmf_metadata(name, 1000, both));
    EXPECT_EQ(read_file(meta.parent_path() / "reader"), sigmf_metadata(name, 1000, 100e6));
    // The new document under a name of its own, then the directory with it in place.
    const std::vector<std::string> synced = tidelark::testing::take_synced_paths();
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_EQ(fs::path(synced[0]).parent_path(), meta.parent_path());
    // Syncing a file of another name shows that the complete document existed before it took the
    // place of the old one, so a reader finds either the old text or the new one.
    EXPECT_NE(synced[0], meta.string());
    EXPECT_EQ(synced[1], meta.parent_path().string());
}

TEST_F(RecordingTest, StartTakesTheFirstCaptureFromTheSamplesAndTheNameFromTheRequest) {
    IqRecorder rec;
    // The first argument is the requested frequency, which names the file. The last one is the
    // frequency the arriving samples still have, and the first capture must state that one.
    stderr_of([&] { rec.start(101e6, 1000, dir, 100e6); });
    EXPECT_EQ(fs::path(rec.path()).filename().string().rfind("iq_101.000MHz_", 0), 0u);
    EXPECT_EQ(rec.captures(), (std::vector<SigmfCapture>{{0, 100e6}}));
}

TEST_F(RecordingTest, RateChangeAfterARetuneStartsTheNewPairAtTheNewFrequency) {
    IqRecorder rec;
    stderr_of([&] { rec.start(100e6, 1000000, dir); });
    const std::string first = rec.path();
    rec.write(ramp(10));
    rec.retune(101e6);
    rec.write(ramp(10, 10.0f));
    // Without a frequency, the new pair takes the one from the last retune, both in its name and
    // as its first capture.
    stderr_of([&] { rec.set_rate(2000000); });
    const std::string second = rec.path();
    EXPECT_EQ(fs::path(second).filename().string().rfind("iq_101.000MHz_", 0), 0u);
    EXPECT_EQ(rec.captures(), (std::vector<SigmfCapture>{{0, 101e6}}));
    // With a frequency given, the new pair begins there at once and no capture for the old
    // frequency remains in it.
    stderr_of([&] { rec.set_rate(1000000, 102e6); });
    EXPECT_EQ(fs::path(rec.path()).filename().string().rfind("iq_102.000MHz_", 0), 0u);
    EXPECT_EQ(rec.captures(), (std::vector<SigmfCapture>{{0, 102e6}}));
    // Nothing has been written into this pair yet, so the retune replaces its first capture and
    // does not add a second. The file keeps its name with 102 MHz.
    stderr_of([&] { rec.set_rate(1000000, 103e6); });  // same rate: a retune in the same pair
    EXPECT_EQ(rec.captures(), (std::vector<SigmfCapture>{{0, 103e6}}));
    rec.close();
    const SigmfCapture old_pair[] = {{0, 100e6}, {10, 101e6}};
    EXPECT_EQ(read_file(first + ".sigmf-meta"),
              sigmf_metadata(fs::path(first).filename().string(), 1000000, old_pair));
    EXPECT_NE(read_file(second + ".sigmf-meta").find("\"core:frequency\": 101000000\n"), std::string::npos);
}

TEST_F(RecordingTest, CapturesPastWhatReachedTheDiskAreDroppedWhenAWriteFails) {
    IqRecorder rec;
    stderr_of([&] { rec.start(7e6, 1000, dir); });
    const std::string path = rec.path();
    rec.write(ramp(1000));
    rec.retune(8e6);
    rec.write(ramp(1000));
    rec.retune(9e6);
    {
        // 12000 bytes hold 1500 samples of 8 bytes, so the capture at 1000 survives and the one at
        // 2000 does not. The test relies on buffering: of the 16000 bytes handed over before, no
        // more than 12000 may be on disk when the limit begins.
        FileSizeLimit limit(12000);  // 1500 samples reach the disk
        stderr_of([&] { rec.write(ramp(3000)); });
    }
    EXPECT_FALSE(rec.is_open());
    const SigmfCapture kept[] = {{0, 7e6}, {1000, 8e6}};
    EXPECT_EQ(read_file(path + ".sigmf-meta"), sigmf_metadata(fs::path(path).filename().string(), 1000, kept));
}

TEST_F(RecordingTest, IqWriteFailureStopsWithMessageAndWholeSamples) {
    IqRecorder rec;
    stderr_of([&] { rec.start(7e6, 1000, dir); });
    std::string path = rec.path();
    auto samples = ramp(3000);
    std::string said;
    {
        FileSizeLimit limit(10004);  // 1250.5 samples: the last one is cut in half
        said = stderr_of([&] { rec.write(samples); });
    }
    EXPECT_EQ(said, "Recording to " + path + " stopped: write failed: " + std::strerror(EFBIG) + "\n");
    EXPECT_FALSE(rec.is_open());
    // The half sample has been removed, so the file holds 1250 samples or 10000 bytes, although
    // 10004 would have fitted.
    EXPECT_EQ(read_file(path), bytes_of(std::span(samples).first(1250)));
    EXPECT_EQ(stderr_of([&] { rec.stop(); }), "");  // already stopped: nothing more
}

TEST_F(RecordingTest, FullDiskStopsIqAndWavWithValidFiles) {
    std::string mnt = dir + "/small";
    fs::create_directory(mnt);
    // Mounting takes privileges that an ordinary user or a container may lack, hence the skip. A
    // tmpfs of 64 KiB fills up quickly and reports ENOSPC as a real full disk does.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Declared before the recorders and therefore destroyed after them: their files are closed by
    // then, and the mount is no longer busy when it is taken away.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mnt};

    IqRecorder iq;
    WavRecorder wav;
    stderr_of([&] {
        iq.start(7e6, 1000, mnt);
        wav.start(7e6, 48000, 2, mnt);
    });
    std::string iq_path = iq.path(), wav_path = wav.path();
    auto block = ramp(1024);
    std::vector<float> audio(2048, 0.25f);
    std::string said = stderr_of([&] {
        // One round offers 8192 bytes to each recorder, so 64 rounds offer far more than the mount
        // can hold and the loop ends early once both have stopped. The bound keeps a recorder that
        // does not notice the failure from looping for ever. One of the two may still be given
        // blocks after it has stopped.
        for (int i = 0; i < 64 && (iq.is_open() || wav.is_open()); ++i) {
            iq.write(block);
            wav.write(audio, true);
        }
    });
    EXPECT_FALSE(iq.is_open());
    EXPECT_FALSE(wav.is_open());
    std::string enospc = std::strerror(ENOSPC);
    EXPECT_NE(said.find("Recording to " + iq_path + " stopped: write failed: " + enospc + "\n"), std::string::npos)
        << said;
    EXPECT_NE(said.find("WAV recording to " + wav_path + " stopped: write failed: " + enospc + "\n"),
              std::string::npos)
        << said;
    std::string iq_bytes = read_file(iq_path);
    EXPECT_EQ(iq_bytes.size() % 8, 0u);
    EXPECT_GT(iq_bytes.size(), 0u);
    std::string wav_bytes = read_file(wav_path);
    ASSERT_GE(wav_bytes.size(), kWavHeaderBytes);
    // Even on a full disk the sizes in the header must match the data that is really there.
    // Rewriting them needs no new space, since the header already has its blocks.
    std::uint32_t data = u32_at(wav_bytes, kWavDataSizeOffset);
    EXPECT_EQ(data, wav_bytes.size() - kWavHeaderBytes);
    EXPECT_EQ(u32_at(wav_bytes, 4), data + kWavRiffOverhead);
    // A stereo frame is two floats of 4 bytes, so a remainder would mean that a frame was cut.
    EXPECT_EQ(data % 8, 0u);
    for (float v : floats_of(wav_bytes, kWavHeaderBytes)) ASSERT_EQ(v, 0.25f);
}

// A start on a disk that is already full creates the files (a new name costs
// no block) but cannot write a byte into them: nothing may be left behind.
TEST_F(RecordingTest, AStartOnAFullDiskLeavesNoFiles) {
    std::string mnt = dir + "/small";
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mnt};
    {
        std::ofstream filler(mnt + "/filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        // Writes up to 256 KiB into 64 KiB and stops at the first failure. The scope around it
        // closes the file before the recorders start.
        for (int i = 0; i < 64 && filler; ++i) filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }

    IqRecorder iq;
    WavRecorder wav;
    const std::string enospc = std::strerror(ENOSPC);
    std::string iq_path;
    const std::string iq_said = stderr_of([&] {
        // The IQ start succeeds, because opening needs no data block; the failed metadata gives
        // only a warning. The recording ends when the first samples have to go to disk, and the
        // stop that follows has nothing more to say.
        iq.start(7e6, 1000, mnt);
        iq_path = iq.path();
        for (int i = 0; i < 4 && iq.is_open(); ++i) iq.write(ramp(1024));
        iq.stop();
    });
    // The WAV recorder writes its header during the start, so here the start itself fails and
    // reports ENOSPC as an error of opening the file.
    const std::string wav_said = stderr_of([&] { wav.start(7e6, 48000, 2, mnt); });
    EXPECT_EQ(iq_said, "Recording to " + iq_path + "\nWarning: failed to write SigMF metadata: " + iq_path +
                           ".sigmf-meta: " + enospc + "\nRecording to " + iq_path + " stopped: write failed: " +
                           enospc + "\n");
    EXPECT_EQ(wav_said.rfind("failed to open WAV file: " + mnt + "/audio_7.000MHz_", 0), 0u) << wav_said;
    EXPECT_TRUE(wav_said.ends_with(".wav: " + enospc + "\n")) << wav_said;
    EXPECT_FALSE(iq.is_open());
    EXPECT_FALSE(wav.is_open());
    EXPECT_EQ(names_in(mnt), std::set<std::string>{"filler"});
}

// A file size limit of a few bytes: the WAV header fits, not one frame.
TEST_F(RecordingTest, AWavRecordingThatFailedBeforeItsFirstFrameLeavesNoFile) {
    WavRecorder rec;
    stderr_of([&] { rec.start(7e6, 48000, 2, dir); });
    const std::string path = rec.path();
    std::vector<float> audio(2 * 3000, 0.75f);
    std::string said;
    {
        // A stereo frame takes 8 bytes and only 7 are left, so no whole frame remains. The limit
        // is also too small to rely on a capture file for the message, hence the pipe.
        FileSizeLimit limit(kWavHeaderBytes + 7);  // less than one stereo frame after the header
        said = stderr_through_pipe([&] { rec.write(audio, true); });
    }
    EXPECT_EQ(said, "WAV recording to " + path + " stopped: write failed: " + std::strerror(EFBIG) + "\n");
    EXPECT_FALSE(rec.is_open());
    // The name is added to the message only when the check fails, and then the set has a first
    // element to show.
    EXPECT_TRUE(names_in(dir).empty()) << *names_in(dir).begin();
}

namespace {

// Runs `action` with `work` as the working directory, the way the program
// records into ".", and gives back what it printed.
// A mount of its own over `at` until the end of the scope.
struct Unmount {
    std::string at;
    // Files on the mount must be closed before this runs, since umount refuses a mount that is in
    // use.
    ~Unmount() { ::umount(at.c_str()); }
};

// Restores the old directory by its absolute path, which works even if `action` has deleted
// `work`. The pipe is used because some actions lower the file size limit, which would cut a
// capture file short.
template <class F>
std::string printed_in(const fs::path& work, F&& action) {
    const fs::path old = fs::current_path();
    fs::current_path(work);
    std::string said = stderr_through_pipe(action);
    fs::current_path(old);
    return said;
}

// `pattern` with each "{dir}" standing for `dir`, matched literally.
std::regex with_dir(std::string pattern, const std::string& dir) {
    // The characters with a meaning in a regular expression. Each one found in the directory gets
    // a backslash, so the dot in "/tmp/a.b" becomes "\." and matches nothing but a dot.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    const std::string literal = std::regex_replace(dir, special, R"(\$&)");
    // The search goes on behind the inserted text, so that text is not searched again. The 5 in
    // the replacement is the length of "{dir}".
    for (auto at = pattern.find("{dir}"); at != std::string::npos; at = pattern.find("{dir}", at + literal.size())) {
        pattern.replace(at, 5, literal);
    }
    return std::regex(pattern);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline takes the newline away and gives no empty last line for text that ends in one, so
    // the number of lines equals the number of messages.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Makes `work` read-only: a read-only tmpfs over it (root passes any
// permission), else its permissions. False when neither can be had.
bool make_read_only(const fs::path& work, std::optional<Unmount>& mounted) {
    if (::mount("tmpfs", work.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0) {
        // Built in place inside the optional. A temporary that was copied in would unmount the
        // directory as soon as it was destroyed.
        mounted.emplace(work.string());
        return true;
    }
    // Root may be without the right to mount, as in a container, and permissions would not stop it
    // from writing, so the case cannot be set up.
    if (::geteuid() == 0) return false;
    // Read and execute still allow entering the directory, which the test needs to do, but no file
    // can be created in it.
    fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec);
    return true;
}

}  // namespace

// Every failure message names the file in the absolute directory the recording
// started in, also when that was the working directory "." and it has been
// deleted since (then the message says so); the start messages keep the
// directory as given. In the patterns {dir} stands for the absolute directory.
TEST_F(RecordingTest, FailureMessagesNameTheAbsoluteDirectory) {
    struct Case {
        const char* what;
        bool read_only;
        std::function<void(const fs::path& work)> act;  // run in `work`
        // One pattern for each printed line, in the order of printing; an unexpected or a missing
        // line fails the case.
        std::vector<std::string> lines;
    };
    const std::string iq = R"(iq_7\.000MHz_\d+\.cf32)";
    const std::string wav = R"(audio_7\.000MHz_\d+\.wav)";
    const std::string gone = R"( \(the directory {dir} no longer exists\))";
    const std::string started = "Recording to \\./" + iq;
    const std::string wav_started = "WAV recording to \\./" + wav;
    const std::string too_large = std::strerror(EFBIG);
    const std::string enoent = std::strerror(ENOENT);
    // Which of the two errors appears depends on how make_read_only succeeded: EROFS from the
    // mount, EACCES from the permissions.
    const std::string read_only = "(" + std::string(std::strerror(EROFS)) + "|" + std::strerror(EACCES) + ")";
    const std::vector<float> audio(3000, 0.5f);
    const Case cases[] = {
        {"a read-only directory", true,
         [](const fs::path&) {
             IqRecorder iq_rec;
             WavRecorder wav_rec;
             iq_rec.start(7e6, 1000, ".");
             wav_rec.start(7e6, 48000, 1, ".");
         },
         {"failed to open recording file: {dir}/" + iq + ": " + read_only,
          "failed to open WAV file: {dir}/" + wav + ": " + read_only}},
        {"a file size limit", false,
         [&](const fs::path&) {
             IqRecorder iq_rec;
             WavRecorder wav_rec;
             iq_rec.start(7e6, 1000, ".");
             wav_rec.start(7e6, 48000, 1, ".");
             // Declared after the recorders and therefore lifted before they are destroyed. The
             // WAV header was already written by the start; the 24000 bytes of samples and 12000
             // bytes of audio that follow go past the limit.
             FileSizeLimit limit(1000);
             iq_rec.write(ramp(3000));
             wav_rec.write(audio, false);
         },
         {started, wav_started, "Recording to {dir}/" + iq + " stopped: write failed: " + too_large,
          "WAV recording to {dir}/" + wav + " stopped: write failed: " + too_large}},
        {"the directory deleted while recording, then a new rate and a full WAV file", false,
         [&](const fs::path& work) {
             IqRecorder iq_rec;
             WavRecorder wav_rec;
             // Room for two mono frames of 4 bytes. The third of the 3000 forces a new file, which
             // cannot be created once the directory is gone.
             wav_rec.set_max_data_bytes(8);
             iq_rec.start(7e6, 1000, ".");
             wav_rec.start(7e6, 48000, 1, ".");
             iq_rec.write(ramp(10));
             // Leaves a second capture that the metadata on disk may not have yet. Ending the pair
             // for the new rate then has to rewrite the metadata, and that gives the expected
             // warning. The new pair would begin at 8 MHz, as the next pattern says.
             iq_rec.retune(8e6);
             iq_rec.write(ramp(10));
             fs::remove_all(work);
             iq_rec.set_rate(2000);
             wav_rec.write(audio, false);
         },
         {started, wav_started,
          "Warning: failed to write SigMF metadata: {dir}/" + iq + "\\.sigmf-meta: " + enoent + gone,
          R"(failed to open recording file: {dir}/iq_8\.000MHz_\d+\.cf32: )" + enoent + gone,
          "WAV file \\./" + wav + " reached its size limit; recording continues in a new file",
          "failed to open WAV file: {dir}/" + wav + ": " + enoent + gone}},
        {"the directory deleted while recording, then a file size limit", false,
         [&](const fs::path& work) {
             IqRecorder iq_rec;
             WavRecorder wav_rec;
             iq_rec.start(7e6, 1000, ".");
             wav_rec.start(7e6, 48000, 1, ".");
             // Files that are open stay writable after their names are removed, so the writes fail
             // because of the limit and not because of the deletion. The message must give both:
             // EFBIG and the vanished directory.
             fs::remove_all(work);
             FileSizeLimit limit(1000);
             iq_rec.write(ramp(3000));
             wav_rec.write(audio, false);
         },
         {started, wav_started, "Recording to {dir}/" + iq + " stopped: write failed: " + too_large + gone,
          "WAV recording to {dir}/" + wav + " stopped: write failed: " + too_large + gone}},
        {"the directory deleted before the start", false,
         [](const fs::path& work) {
             fs::remove(work);
             IqRecorder iq_rec;
             WavRecorder wav_rec;
             iq_rec.start(7e6, 1000, ".");
             wav_rec.start(7e6, 48000, 1, ".");
         },
         {"failed to open recording file: {dir}/" + iq + ": " + enoent + gone,
          "failed to open WAV file: {dir}/" + wav + ": " + enoent + gone}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory per case keeps the leftovers of one from disturbing the next. The canonical
        // form is needed because the working directory is reported without symbolic links.
        const fs::path work = fs::canonical(dir) / ("work" + std::to_string(n++));
        fs::create_directory(work);
        // Lives until the end of the round. By then printed_in has left the directory and the
        // case's recorders are gone, so the unmount finds nothing in use.
        std::optional<Unmount> mounted;
        if (c.read_only && !make_read_only(work, mounted)) {
            std::cout << "skipped \"" << c.what << "\": cannot make a directory read-only here\n";
            // Only this case is left out; GTEST_SKIP would end the test together with the cases
            // that need no mount.
            continue;
        }
        const std::string said = printed_in(work, [&] { c.act(work); });
        const std::vector<std::string> lines = lines_of(said);
        // Fatal on purpose, since the loop below pairs lines and patterns by index.
        ASSERT_EQ(lines.size(), c.lines.size()) << said;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(std::regex_match(lines[i], with_dir(c.lines[i], work.string())))
                << lines[i] << "\n  does not match\n" << c.lines[i];
        }
    }
}

// ------------------------------------------------------------------------ WAV

// The Broadcast Wave chunk between fmt and data: 602 bytes of EBU Tech 3285
// version 1, its times in UTC; a time reference past 32 bits carries over.
TEST(WavBext, DescribesTheRecordingAndWhenItBegan) {
    // Longer than the 256 bytes of the description field, so the text must be cut and must not run
    // into the field behind it.
    const std::string long_text(300, 'x');
    struct Case {
        std::uint32_t rate;
        WavOrigin origin;
        std::string date;
        std::string time;
        std::uint64_t reference;
        std::string description;
    };
    // The reference counts samples since midnight: 65600123 ms times 48 per ms is 3148805904,
    // which fits in 32 bits. At 96 kHz it is 6297611808, so the high word is 1 and the low word
    // 2002644512.
    const Case cases[] = {
        // 2024-12-14 18:13:20.123 UTC: 65600123 ms after midnight.
        {48000, {"100600000 Hz FM", 1734200000123}, "2024-12-14", "18:13:20", 65600123ull * 48, "100600000 Hz FM"},
        {96000, {"7074000 Hz USB", 1734200000123}, "2024-12-14", "18:13:20", 65600123ull * 96, "7074000 Hz USB"},
        {48000, {long_text, 0}, "1970-01-01", "00:00:00", 0, std::string(256, 'x')},
    };
    for (const Case& c : cases) {
        const auto h = wav_header(1, c.rate, 0, c.origin);
        const std::string b(h.begin(), h.end());
        EXPECT_EQ(b.substr(60, 4), "bext");
        EXPECT_EQ(u32_at(b, 64), 602u);
        // The chunk's name is at 60 and its size at 64, so the contents begin at 68 and end at
        // 670, where the data chunk follows.
        const std::string bext = b.substr(68, 602);
        // Text shorter than its field is filled up with zero bytes; the 256 characters of the cut
        // description leave no room for a terminating zero.
        EXPECT_EQ(bext.substr(0, 256), c.description + std::string(256 - c.description.size(), '\0'));
        EXPECT_EQ(bext.substr(256, 32), "tidelark" + std::string(24, '\0'));
        EXPECT_EQ(bext.substr(288, 32), std::string(32, '\0'));
        EXPECT_EQ(bext.substr(320, 10), c.date);
        EXPECT_EQ(bext.substr(330, 8), c.time);
        // The low word comes first. The high word is widened to 64 bits before the shift, since
        // shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ(u32_at(bext, 338) + (std::uint64_t{u32_at(bext, 342)} << 32), c.reference);
        EXPECT_EQ(u16_at(bext, 346), 1u);
        EXPECT_EQ(bext.substr(348), std::string(602 - 348, '\0'));
        EXPECT_EQ(b.substr(670, 4), "data");
    }
    EXPECT_EQ(wav_description(100.6e6, DemodMode::FM), "100600000 Hz FM");
    EXPECT_EQ(wav_description(7074000.5, DemodMode::USB), "7074000.5 Hz USB");
}

TEST_F(RecordingTest, WavHeaderFieldsAfterFinalizing) {
    struct Case {
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint32_t mask;
    };
    // The mask has one bit for each channel: 0x1 for mono, 0x3 for stereo.
    for (const Case& c : {Case{1, 48000, 0x1}, Case{2, 44100, 0x3}}) {
        SCOPED_TRACE(c.channels);
        WavRecorder rec;
        std::string said = stderr_of([&] { rec.start(100.1e6, c.rate, c.channels, dir, "100100000 Hz AM"); });
        std::string path = rec.path();
        EXPECT_EQ(said, "WAV recording to " + path + "\n");
        EXPECT_EQ(fs::path(path).filename().string().rfind("audio_100.100MHz_", 0), 0u);
        // The header is on disk from the start, with zero sizes.
        std::string fresh = read_file(path);
        // The header must be in the file before any audio arrives and not wait in a buffer. Its
        // two size fields stay zero until the recording ends.
        ASSERT_EQ(fresh.size(), kWavHeaderBytes);
        EXPECT_EQ(u32_at(fresh, 4), 0u);
        EXPECT_EQ(u32_at(fresh, kWavDataSizeOffset), 0u);

        std::vector<float> audio(3000 * c.channels);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i) * 0.001f;
        rec.write(audio, c.channels == 2);
        EXPECT_EQ(stderr_of([&] { rec.stop(); }), "WAV recording stopped\n");

        std::string b = read_file(path);
        std::uint32_t data = static_cast<std::uint32_t>(audio.size() * 4);
        ASSERT_EQ(b.size(), kWavHeaderBytes + data);
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        // The RIFF size covers what follows that field, so it is the data size plus a constant for
        // the rest of the header.
        EXPECT_EQ(u32_at(b, 4), data + kWavRiffOverhead);
        EXPECT_EQ(b.substr(8, 4), "WAVE");
        EXPECT_EQ(b.substr(12, 4), "fmt ");
        // The format chunk's contents take 40 bytes from offset 20 on, which puts the next chunk
        // at 60.
        EXPECT_EQ(u32_at(b, 16), 40u);
        EXPECT_EQ(u16_at(b, 20), 0xFFFE);
        EXPECT_EQ(u16_at(b, 22), c.channels);
        EXPECT_EQ(u32_at(b, 24), c.rate);
        // Bytes per second: 48000 * 1 * 4 = 192000 for the mono case and 44100 * 2 * 4 = 352800
        // for the stereo one.
        EXPECT_EQ(u32_at(b, 28), c.rate * c.channels * 4u);
        EXPECT_EQ(u16_at(b, 32), c.channels * 4);
        EXPECT_EQ(u16_at(b, 34), 32);
        EXPECT_EQ(u16_at(b, 36), 22);
        EXPECT_EQ(u16_at(b, 38), 32);
        EXPECT_EQ(u32_at(b, 40), c.mask);
        const unsigned char guid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        EXPECT_EQ(b.substr(44, 16), std::string(reinterpret_cast<const char*>(guid), 16));
        EXPECT_EQ(b.substr(60, 4), "bext");
        EXPECT_EQ(b.substr(68, 15), "100100000 Hz AM");
        EXPECT_EQ(b.substr(kWavDataSizeOffset - 4, 4), "data");
        EXPECT_EQ(u32_at(b, kWavDataSizeOffset), data);
        EXPECT_EQ(floats_of(b, kWavHeaderBytes), audio);
    }
}

TEST_F(RecordingTest, WavIsFinalizedOnDestructionAndOnNewStart) {
    std::string first_path, second_path;
    {
        // The optional lets the test destroy the recorder at a chosen point, inside a capture of
        // stderr.
        std::optional<WavRecorder> rec_holder(std::in_place);
        WavRecorder& rec = *rec_holder;
        stderr_of([&] { rec.start(7e6, 48000, 1, dir); });
        first_path = rec.path();
        std::vector<float> a(10, 0.5f);
        rec.write(a, false);
        stderr_of([&] { rec.start(7e6, 48000, 1, dir); });  // finalizes the first file silently
        second_path = rec.path();
        std::vector<float> b(7, -0.5f);
        rec.write(b, false);
        EXPECT_EQ(stderr_of([&] { rec_holder.reset(); }), "");
    }
    std::string first = read_file(first_path);
    std::string second = read_file(second_path);
    // Ten mono floats make 40 bytes in the first file and seven make 28 in the second. Zero sizes
    // would mean that a file was left without its final header.
    EXPECT_EQ(u32_at(first, kWavDataSizeOffset), 40u);
    EXPECT_EQ(u32_at(first, 4), 40u + kWavRiffOverhead);
    EXPECT_EQ(u32_at(second, kWavDataSizeOffset), 28u);
    EXPECT_EQ(u32_at(second, 4), 28u + kWavRiffOverhead);
    EXPECT_EQ(second.size(), kWavHeaderBytes + 28u);
}

TEST_F(RecordingTest, ModeChangeConvertsToTheFilesChannelCount) {
    WavRecorder mono, stereo;
    stderr_of([&] {
        // A trailing slash on the directory must be accepted as well. The two frequencies differ,
        // so the recorders cannot compete for a name.
        mono.start(7e6, 48000, 1, dir + "/");
        stereo.start(8e6, 48000, 2, dir);
    });
    std::string mono_path = mono.path(), stereo_path = stereo.path();
    const std::vector<float> mono_block = {0.5f, -0.25f};
    const std::vector<float> stereo_block = {1.0f, 3.0f, -2.0f, 0.0f};
    mono.write(mono_block, false);
    // The file keeps the channel count it was started with. Stereo going into a mono file is
    // averaged, so (1, 3) becomes 2 and (-2, 0) becomes -1; mono going into a stereo file is
    // written to both channels.
    mono.write(stereo_block, true);
    stereo.write(stereo_block, true);
    stereo.write(mono_block, false);
    mono.close();
    stereo.close();
    std::string m = read_file(mono_path);
    std::string s = read_file(stereo_path);
    EXPECT_EQ(floats_of(m, kWavHeaderBytes), (std::vector<float>{0.5f, -0.25f, 2.0f, -1.0f}));
    EXPECT_EQ(floats_of(s, kWavHeaderBytes), (std::vector<float>{1.0f, 3.0f, -2.0f, 0.0f, 0.5f, 0.5f, -0.25f, -0.25f}));
    EXPECT_EQ(u32_at(m, kWavDataSizeOffset), 16u);
    EXPECT_EQ(u32_at(s, kWavDataSizeOffset), 32u);
}

TEST_F(RecordingTest, SizeLimitRollsOverIntoNewFilesLosingNothing) {
    WavRecorder rec;
    rec.set_max_data_bytes(44);  // rounded down to 5 stereo frames (40 bytes)
    stderr_of([&] { rec.start(7e6, 48000, 2, dir); });
    std::string first_path = rec.path();
    // Twelve frames at five per file give 5, 5 and 2, or 40, 40 and 16 bytes, so a single write
    // has to open two further files.
    std::vector<float> audio(2 * 12);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
    std::string said = stderr_of([&] { rec.write(audio, true); });
    std::string third_path = rec.path();
    rec.close();

    std::set<std::string> names = names_in(dir);
    ASSERT_EQ(names.size(), 3u);
    // The recorder tells only its current path, and that was the first and later the third file.
    // The middle one is found by striking those two from the listing.
    names.erase(fs::path(first_path).filename().string());
    names.erase(fs::path(third_path).filename().string());
    ASSERT_EQ(names.size(), 1u);
    std::string second_path = dir + "/" + *names.begin();
    std::vector<float> joined;
    for (const auto& p : {first_path, second_path, third_path}) {
        std::string b = read_file(p);
        std::uint32_t data = u32_at(b, kWavDataSizeOffset);
        EXPECT_EQ(data, b.size() - kWavHeaderBytes) << p;
        EXPECT_EQ(u32_at(b, 4), data + kWavRiffOverhead) << p;
        std::vector<float> values = floats_of(b, kWavHeaderBytes);
        joined.insert(joined.end(), values.begin(), values.end());
    }
    // Joined in order, the three files must give back the input, with no frame lost, doubled or
    // split at the borders.
    EXPECT_EQ(joined, audio);
    EXPECT_EQ(u32_at(read_file(first_path), kWavDataSizeOffset), 40u);
    EXPECT_EQ(u32_at(read_file(third_path), kWavDataSizeOffset), 16u);
    EXPECT_NE(said.find("WAV file " + first_path + " reached its size limit; recording continues in a new file\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("WAV recording to " + third_path + "\n"), std::string::npos) << said;
}

TEST_F(RecordingTest, WavWriteFailureStopsWithConsistentHeader) {
    WavRecorder rec;
    stderr_of([&] { rec.start(7e6, 48000, 2, dir); });
    std::string path = rec.path();
    std::vector<float> audio(2 * 3000, 0.75f);
    std::string said;
    {
        // 125 frames take 1000 bytes, and the 2 bytes left over are a quarter of a frame, which
        // must be cut off. The final sizes can still be written, since the header lies below the
        // limit.
        FileSizeLimit limit(kWavHeaderBytes + 1002);  // 125 stereo frames and a quarter
        said = stderr_of([&] { rec.write(audio, true); });
    }
    EXPECT_EQ(said, "WAV recording to " + path + " stopped: write failed: " + std::strerror(EFBIG) + "\n");
    EXPECT_FALSE(rec.is_open());
    std::string b = read_file(path);
    EXPECT_EQ(b.size(), kWavHeaderBytes + 1000u);
    EXPECT_EQ(u32_at(b, kWavDataSizeOffset), 1000u);
    EXPECT_EQ(u32_at(b, 4), 1000u + kWavRiffOverhead);
    EXPECT_EQ(stderr_of([&] { rec.stop(); }), "");
}

// A WAV recording that never received a frame of audio (demodulator off,
// squelch closed throughout) leaves no file, however it ends; one that did
// keeps its file, also when it ends right at the size limit.
TEST_F(RecordingTest, AWavRecordingWithoutAudioLeavesNoFile) {
    struct Case {
        const char* what;
        std::size_t frames;  // mono frames written before the end
        // Takes the optional and not the recorder, so that a case can also destroy it.
        std::function<void(std::optional<WavRecorder>&)> end;
        const char* said;  // at the end
        std::size_t files;
    };
    // Five frames fill the first file exactly, and it stays the only one: the next file is opened
    // when a further frame arrives. The sixth frame opens it, hence two files.
    const Case cases[] = {
        {"stopped", 0, [](auto& rec) { rec->stop(); },
         "WAV recording stopped: no audio was received, file removed\n", 0},
        {"closed", 0, [](auto& rec) { rec->close(); }, "", 0},
        {"destroyed", 0, [](auto& rec) { rec.reset(); }, "", 0},
        {"stopped after an empty block", 0,
         [](auto& rec) {
             rec->write({}, false);
             rec->stop();
         },
         "WAV recording stopped: no audio was received, file removed\n", 0},
        {"stopped at the size limit", 5, [](auto& rec) { rec->stop(); }, "WAV recording stopped\n", 1},
        {"stopped one frame past the size limit", 6, [](auto& rec) { rec->stop(); }, "WAV recording stopped\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<WavRecorder> rec(std::in_place);
        rec->set_max_data_bytes(5 * 4);
        stderr_of([&] { rec->start(7e6, 48000, 1, dir); });
        const std::vector<float> audio(c.frames, 0.5f);
        // With zero frames this is a write of an empty block, which must not count as audio.
        stderr_of([&] { rec->write(audio, false); });
        EXPECT_EQ(stderr_of([&] { c.end(rec); }), c.said);
        const std::set<std::string> names = names_in(dir);
        ASSERT_EQ(names.size(), c.files);
        std::size_t frames = 0;
        for (const std::string& name : names) {
            const std::string bytes = read_file(fs::path(dir) / name);
            // Strictly greater than the header, so a file that is left over must hold at least
            // some audio.
            ASSERT_GT(bytes.size(), kWavHeaderBytes) << name;
            EXPECT_EQ(u32_at(bytes, kWavDataSizeOffset), bytes.size() - kWavHeaderBytes) << name;
            frames += (bytes.size() - kWavHeaderBytes) / 4;
            // Clears the directory so that the next case counts only its own files.
            fs::remove(fs::path(dir) / name);
        }
        EXPECT_EQ(frames, c.frames);
    }
}

// The empty file cannot be removed when its directory has become read-only
// meanwhile: it stays, finished as a valid WAV file without samples, and the
// stop says why.
TEST_F(RecordingTest, AnEmptyWavFileThatCannotBeRemovedStaysValid) {
    WavRecorder rec;
    stderr_of([&] { rec.start(7e6, 48000, 2, dir); });
    const std::string path = rec.path();
    // A read-only mount of the directory over itself; the open file stays on the writable one.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot mount here";
    // Set up between the two mounts, so that the bind mount is also undone when the remount is
    // refused and the test is skipped.
    Unmount unmount{dir};
    if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        GTEST_SKIP() << "cannot remount read-only here";
    }
    EXPECT_EQ(stderr_of([&] { rec.stop(); }), "WAV recording stopped: no audio was received; could not remove " +
                                                   path + ": " + std::strerror(EROFS) + "\n");
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), kWavHeaderBytes);
    // The RIFF field differs from the zero that the start wrote, which shows that the header was
    // finished although the data size is still 0.
    EXPECT_EQ(u32_at(bytes, 4), kWavRiffOverhead);
    EXPECT_EQ(u32_at(bytes, kWavDataSizeOffset), 0u);
}
