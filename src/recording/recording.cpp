#include "recording/recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_io.hpp"

namespace tidelark {

static_assert(std::endian::native == std::endian::little,
              "recordings are written as the little-endian bytes of memory");
static_assert(sizeof(IqSample) == 8, "an IQ sample is two packed 32-bit floats");

std::int64_t unix_ms_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string utc_text(std::int64_t unix_ms, const char* format) {
    const std::time_t seconds = static_cast<std::time_t>(std::max<std::int64_t>(0, unix_ms) / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &utc));
}

void say_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

namespace {

constexpr std::size_t write_buffer_bytes = 8192;
// Enough to step over any realistic pile of same-second recordings.
constexpr int max_name_suffix = 10000;
constexpr const char* sigmf_schema =
    "https://raw.githubusercontent.com/sigmf/SigMF/v1.0.0/sigmf-schema.json";

std::int64_t unix_seconds_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A file created by us, written through one fixed 8192-byte buffer with raw
// write(2), so the first failure is seen exactly and what reached the disk is known.
class BufferedFile {
public:
    BufferedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)), buffer_(write_buffer_bytes) {}
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Appends `count` items of `size` bytes (at most the buffer's size) that
    // fill(to, first, n) writes straight into the buffer: items first to
    // first + n - 1 at `to`. False once a write has failed, like append.
    template <class Fill>
    bool append_items(std::size_t count, std::size_t size, Fill fill) {
        std::size_t done = 0;
        while (done < count && !error_) {
            if (buffer_.size() - used_ < size && !flush()) return false;
            const std::size_t n = std::min(count - done, (buffer_.size() - used_) / size);
            fill(buffer_.data() + used_, done, n);
            used_ += n * size;
            done += n;
        }
        return !error_;
    }

    // False once a write has failed; everything after that is dropped.
    bool append(const void* data, std::size_t size) {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0 && !error_) {
            if (used_ == buffer_.size() && !flush()) return false;
            std::size_t n = std::min(size, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, bytes, n);
            used_ += n;
            bytes += n;
            size -= n;
        }
        return !error_;
    }

    bool flush() {
        if (error_) return false;
        error_ = base::write_all(fd_, std::string_view(buffer_.data(), used_), on_disk_);
        used_ = 0;
        return !error_;
    }

    // Cuts the file back to `length` bytes (dropping a partly written sample).
    void truncate_to(std::uint64_t length) {
        if (length < on_disk_ && ::ftruncate(fd_, static_cast<off_t>(length)) == 0) on_disk_ = length;
    }

    bool write_at(std::uint64_t offset, std::uint32_t value) {
        unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
        return ::pwrite(fd_, bytes, 4, static_cast<off_t>(offset)) == 4;
    }

    std::uint64_t on_disk() const { return on_disk_; }
    bool failed() const { return error_.has_value(); }
    const std::string& error_text() const { return error_->text; }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t on_disk_ = 0;
    base::IoStatus error_;
};

struct CreatedFile {
    int fd = -1;
    std::string path;
    std::string name;
    int error = 0;
};

// Creates dir/stem{suffix}ext exclusively, taking the first suffix ("", "_1",
// "_2", ...) for which neither that name nor its companion (name + companion_ext)
// exists. O_EXCL keeps a file created meanwhile by someone else intact.
CreatedFile create_unique(const std::string& dir, const std::string& stem, const char* ext,
                          const char* companion_ext, char separator = '_') {
    CreatedFile result;
    for (int n = 0; n <= max_name_suffix; ++n) {
        std::string name = stem + (n == 0 ? "" : separator + std::to_string(n)) + ext;
        std::string path = dir + "/" + name;
        if (companion_ext != nullptr && path_exists(path + companion_ext)) continue;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return {fd, path, name, 0};
        result.path = path;
        result.name = name;
        if (errno != EEXIST) {
            result.error = errno;
            return result;
        }
    }
    result.error = EEXIST;
    return result;
}

// The working directory as an absolute path, and whether it has been deleted.
// getcwd fails for a deleted one; the kernel still tells its last name, with
// " (deleted)" after it.
std::pair<std::string, bool> working_directory() {
    if (char* cwd = ::getcwd(nullptr, 0)) {
        std::string path = cwd;
        std::free(cwd);
        return {path, false};
    }
    char link[4096];
    const ssize_t n = ::readlink("/proc/self/cwd", link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return {"", true};
    std::string path(link, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return {path, true};
}

}  // namespace

// Where a recording's files go: `given` names them (so the start message shows
// the directory as the user gave it), while failure messages name them in the
// absolute directory, resolved once at the start so that it can still be named
// when it has been deleted since. The directory itself is held open to tell
// whether it has.
class RecordingDir {
public:
    explicit RecordingDir(std::string given) : given_(std::move(given)) {
        std::filesystem::path base;
        if (!given_.starts_with('/')) {
            auto [cwd, deleted] = working_directory();
            base = cwd;
            deleted_at_start_ = deleted;
        }
        // The files are given_ + "/" + name, so an empty given_ is the root.
        std::filesystem::path absolute = (base / (given_ + "/")).lexically_normal();
        if (!absolute.has_filename()) absolute = absolute.parent_path();
        absolute_ = absolute.string();
        fd_ = ::open((given_ + "/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    RecordingDir(const RecordingDir&) = delete;
    RecordingDir& operator=(const RecordingDir&) = delete;
    ~RecordingDir() {
        if (fd_ >= 0) ::close(fd_);
    }

    const std::string& given() const { return given_; }

    // The absolute path of file `name` in it.
    std::string path_of(const std::string& name) const {
        return absolute_ == "/" ? "/" + name : absolute_ + "/" + name;
    }

    // To end a failure message with: says that the directory is gone, if it is.
    std::string gone_note() const {
        return gone() ? " (the directory " + absolute_ + " no longer exists)" : "";
    }

private:
    bool gone() const {
        if (deleted_at_start_) return true;
        // A directory that never existed is told by the error itself.
        if (fd_ < 0) return false;
        struct stat held {};
        if (::fstat(fd_, &held) == 0 && held.st_nlink == 0) return true;
        struct stat now {};
        return ::stat(absolute_.c_str(), &now) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }

    std::string given_;
    std::string absolute_;
    bool deleted_at_start_ = false;
    int fd_ = -1;
};

namespace {

std::string open_failure(const char* what, const RecordingDir& dir, const CreatedFile& created) {
    return std::string(what) + dir.path_of(created.name) + ": " + std::strerror(created.error) + dir.gone_note();
}

void put_u16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::string recording_stem(const char* prefix, double freq_hz, std::int64_t unix_secs) {
    char text[128];
    std::snprintf(text, sizeof text, "%s_%.3fMHz_%lld", prefix, freq_hz / 1e6, static_cast<long long>(unix_secs));
    return text;
}

std::string format_frequency(double freq_hz) {
    // JSON has no form for these; a recording of one would be meaningless anyway.
    if (!std::isfinite(freq_hz)) return "0";
    char text[400];
    auto [end, ec] = std::to_chars(text, text + sizeof text, freq_hz, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(text, end);
}

std::string sigmf_metadata(const std::string& data_name, std::uint32_t iq_rate, double freq_hz, IqFormat format) {
    const SigmfCapture first{0, freq_hz};
    return sigmf_metadata(data_name, iq_rate, std::span(&first, 1), format);
}

std::string sigmf_metadata(const std::string& data_name, std::uint32_t iq_rate,
                           std::span<const SigmfCapture> captures, IqFormat format) {
    // data_name is built by us from digits, letters, '_' and '.', so it needs no escaping.
    std::string doc;
    doc += "{\n";
    doc += "  \"_schema\": \"" + std::string(sigmf_schema) + "\",\n";
    doc += "  \"global\": {\n";
    doc += "    \"core:datatype\": \"" + std::string(sigmf_datatype(format)) + "\",\n";
    doc += "    \"core:sample_rate\": " + std::to_string(iq_rate) + ",\n";
    doc += "    \"core:version\": \"1.0.0\",\n";
    doc += "    \"core:dataset\": \"" + data_name + "\"\n";
    doc += "  },\n";
    // A recording without gaps keeps the plain form; one with gaps gives every
    // segment its place in the radio's stream.
    const bool gaps = std::any_of(captures.begin(), captures.end(), [](const SigmfCapture& c) { return c.lost_before > 0; });
    doc += "  \"captures\": [";
    for (std::size_t i = 0; i < captures.size(); ++i) {
        doc += i == 0 ? "{\n" : "  }, {\n";
        doc += "    \"core:sample_start\": " + std::to_string(captures[i].sample_start) + ",\n";
        if (gaps) {
            const std::uint64_t global_index = captures[i].sample_start + captures[i].lost_before;
            doc += "    \"core:global_index\": " + std::to_string(global_index) + ",\n";
        }
        doc += "    \"core:frequency\": " + format_frequency(captures[i].frequency_hz) + "\n";
    }
    doc += captures.empty() ? "],\n" : "  }],\n";
    doc += "  \"annotations\": []\n";
    doc += "}\n";
    return doc;
}

namespace {

constexpr std::size_t kBextBytes = 602;

void put_text(std::uint8_t* at, std::size_t size, std::string_view text) {
    std::memcpy(at, text.data(), std::min(size, text.size()));
}

// bext, EBU Tech 3285 version 1: description 256, originator 32, originator
// reference 32, date 10, time 8, time reference 2 x 4, version 2, UMID 64,
// 190 reserved; no coding history.
void put_bext(std::uint8_t* at, std::uint32_t sample_rate, const WavOrigin& origin) {
    std::memcpy(at, "bext", 4);
    put_u32(at + 4, kBextBytes);
    std::uint8_t* b = at + 8;
    put_text(b, 256, origin.description);
    put_text(b + 256, 32, "tidelark");
    const std::int64_t ms = std::max<std::int64_t>(0, origin.unix_ms);
    put_text(b + 320, 10, utc_text(ms, "%Y-%m-%d"));
    put_text(b + 330, 8, utc_text(ms, "%H:%M:%S"));
    const std::uint64_t since_midnight = static_cast<std::uint64_t>(ms % 86400000) * sample_rate / 1000;
    put_u32(b + 338, static_cast<std::uint32_t>(since_midnight));
    put_u32(b + 342, static_cast<std::uint32_t>(since_midnight >> 32));
    put_u16(b + 346, 1);
}

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint16_t channels, std::uint32_t sample_rate,
                                                     std::uint32_t data_bytes, const WavOrigin& origin) {
    static constexpr std::uint8_t ieee_float_guid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put_u32(&h[4], data_bytes == 0 ? 0 : data_bytes + kWavRiffOverhead);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put_u32(&h[16], 40);
    put_u16(&h[20], 0xFFFE);
    put_u16(&h[22], channels);
    put_u32(&h[24], sample_rate);
    put_u32(&h[28], sample_rate * channels * 4u);
    put_u16(&h[32], static_cast<std::uint16_t>(channels * 4));
    put_u16(&h[34], 32);
    put_u16(&h[36], 22);
    put_u16(&h[38], 32);
    put_u32(&h[40], channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u);
    std::memcpy(&h[44], ieee_float_guid, 16);
    put_bext(&h[60], sample_rate, origin);
    static_assert(60 + 8 + kBextBytes + 8 == kWavHeaderBytes);
    std::memcpy(&h[60 + 8 + kBextBytes], "data", 4);
    put_u32(&h[kWavDataSizeOffset], data_bytes);
    return h;
}

std::string wav_description(double channel_hz, DemodMode mode) {
    return format_frequency(channel_hz) + " Hz " + std::string(display_text(mode));
}

// ---------------------------------------------------------------- IQ recorder

struct IqRecorder::Impl {
    BufferedFile file;
    IqFormat format;
    float scale;  // for an integer format
    std::uint32_t iq_rate;
    std::shared_ptr<const RecordingDir> dir;
    std::string data_name;
    std::vector<SigmfCapture> captures;  // never empty, the first at sample 0
    std::uint64_t samples = 0;           // appended so far
    std::uint64_t lost = 0;              // of the stream, between appended samples
    bool metadata_stale = false;         // captures changed since the file was written
    bool metadata_warned = false;
    bool metadata_on_disk = false;       // written by us at least once
    std::chrono::steady_clock::time_point metadata_written = std::chrono::steady_clock::now();

    // False when the write failed.
    bool append(std::span<const IqSample> samples);
    void rewrite_metadata();
    // The samples appended from now on were taken at `frequency_hz`, after
    // `lost` samples of the stream were missed.
    void begin_capture(double frequency_hz);
    // Ends the recording's files: whole samples in the data file, and metadata
    // whose captures all point into it.
    void finish();
};

namespace {

// A retune storm (a held tuning key) must not turn into a metadata write per
// retune; the captures are complete on disk when the recording ends.
constexpr auto metadata_rewrite_interval = std::chrono::seconds(1);

std::string metadata_path(const std::string& data_path) { return data_path + ".sigmf-meta"; }

// Flushes and cuts the file (`name` in `dir`) back to whole samples of
// `sample_bytes`; reports a failure once.
void finish_iq(BufferedFile& file, const RecordingDir& dir, const std::string& name, std::size_t sample_bytes) {
    file.flush();
    if (!file.failed()) return;
    say_line("Recording to " + dir.path_of(name) + " stopped: write failed: " + file.error_text() +
               dir.gone_note());
    file.truncate_to(file.on_disk() - file.on_disk() % sample_bytes);
}

// `count` values times `scale` as little-endian integers of type Int at `to`:
// rounded to the nearest, halves to even, clamped to Int's range; a value
// that is not a number becomes 0.
template <class Int>
void put_integers(const float* values, std::size_t count, float scale, char* to) {
    constexpr float low = std::numeric_limits<Int>::min();
    constexpr float high = std::numeric_limits<Int>::max();
    // Adding 1.5 * 2^23 leaves no bits below the units, so the sum is the value
    // rounded by the current (to nearest) rounding; exact for |v| < 2^22.
    constexpr float round_shift = 12582912.0f;
    for (std::size_t i = 0; i < count; ++i) {
        float v = values[i] * scale;
        v = v == v ? v : 0.0f;
        v = v < low ? low : (v > high ? high : v);
        const Int n = static_cast<Int>(static_cast<std::int32_t>((v + round_shift) - round_shift));
        std::memcpy(to + i * sizeof(Int), &n, sizeof(Int));
    }
}

std::string metadata_failure(const RecordingDir& dir, const std::string& data_name, const base::IoError& error) {
    return "Warning: failed to write SigMF metadata: " + dir.path_of(metadata_path(data_name)) + ": " + error.text +
           dir.gone_note();
}

// True when the metadata file was written whole. Synced like every rewrite, so
// a power cut right after the start leaves a whole document, not an empty one.
bool write_sigmf_metadata(const RecordingDir& dir, const std::string& data_name, std::uint32_t iq_rate,
                          std::span<const SigmfCapture> captures, IqFormat format) {
    const std::string meta_path = metadata_path(dir.given() + "/" + data_name);
    const std::string doc = sigmf_metadata(data_name, iq_rate, captures, format);
    if (const base::IoStatus error = base::write_new_file(meta_path, doc)) {
        say_line(metadata_failure(dir, data_name, *error));
        return false;
    }
    return true;
}

}  // namespace

bool IqRecorder::Impl::append(std::span<const IqSample> samples) {
    const std::size_t size = bytes_per_sample(format);
    // Two floats make a sample (std::complex's layout): I then Q, as the file has them.
    const float* values = reinterpret_cast<const float*>(samples.data());
    switch (format) {
        case IqFormat::Ci16:
            return file.append_items(samples.size(), size, [&](char* to, std::size_t first, std::size_t n) {
                put_integers<std::int16_t>(values + 2 * first, 2 * n, scale, to);
            });
        case IqFormat::Ci8:
            return file.append_items(samples.size(), size, [&](char* to, std::size_t first, std::size_t n) {
                put_integers<std::int8_t>(values + 2 * first, 2 * n, scale, to);
            });
        case IqFormat::Cf32: break;
    }
    return file.append(samples.data(), samples.size_bytes());
}

void IqRecorder::Impl::rewrite_metadata() {
    const std::string doc = sigmf_metadata(data_name, iq_rate, captures, format);
    metadata_written = std::chrono::steady_clock::now();
    // Replaced whole and synced: a reader, a crash or a power cut never meets a
    // half-written document, nor loses the one before.
    if (const base::IoStatus error = base::replace_file(metadata_path(file.path()), doc)) {
        if (!metadata_warned) say_line(metadata_failure(*dir, data_name, *error));
        metadata_warned = true;
        return;
    }
    metadata_stale = false;
    metadata_on_disk = true;
}

void IqRecorder::Impl::begin_capture(double frequency_hz) {
    const SigmfCapture next{samples, frequency_hz, lost};
    if (captures.back().sample_start == samples) {
        captures.back() = next;  // nothing was taken under the one it replaces
        const SigmfCapture* before = captures.size() > 1 ? &captures[captures.size() - 2] : nullptr;
        if (before && before->frequency_hz == next.frequency_hz && before->lost_before == next.lost_before) {
            captures.pop_back();
        }
    } else {
        captures.push_back(next);
    }
    metadata_stale = true;
}

void IqRecorder::Impl::finish() {
    finish_iq(file, *dir, data_name, bytes_per_sample(format));
    if (file.failed() && file.on_disk() == 0) {
        // Failed before a single sample reached the disk: the files (created
        // by us, exclusively) would describe nothing, so none is left behind.
        ::unlink(file.path().c_str());
        if (metadata_on_disk) ::unlink(metadata_path(file.path()).c_str());
        return;
    }
    // A retune after the last sample, or past what a failed write left, has
    // no samples to describe.
    const std::uint64_t kept = file.on_disk() / bytes_per_sample(format);
    while (captures.size() > 1 && captures.back().sample_start >= kept) {
        captures.pop_back();
        metadata_stale = true;
    }
    if (metadata_stale) rewrite_metadata();
}

IqRecorder::IqRecorder() = default;
IqRecorder::~IqRecorder() { close(); }

void IqRecorder::set_format(IqFormat format, double full_scale) {
    format_ = format;
    const bool given = std::isfinite(full_scale) && full_scale > 0.0;
    scale_ = static_cast<float>(given ? full_scale : default_full_scale(format));
}

void IqRecorder::start(double center_freq_hz, std::uint32_t iq_rate, const std::string& dir,
                       std::optional<double> capture_freq_hz) {
    open(center_freq_hz, iq_rate, std::make_shared<const RecordingDir>(dir), capture_freq_hz);
}

void IqRecorder::open(double center_freq_hz, std::uint32_t iq_rate, std::shared_ptr<const RecordingDir> dir,
                      std::optional<double> capture_freq_hz) {
    close();
    std::string stem = recording_stem("iq", center_freq_hz, unix_seconds_now());
    CreatedFile created = create_unique(dir->given(), stem, data_extension(format_), ".sigmf-meta");
    if (created.fd < 0) {
        say_line(open_failure("failed to open recording file: ", *dir, created));
        return;
    }
    say_line("Recording to " + created.path);
    std::vector<SigmfCapture> captures{{0, capture_freq_hz.value_or(center_freq_hz)}};
    const bool metadata = write_sigmf_metadata(*dir, created.name, iq_rate, captures, format_);
    impl_.reset(new Impl{BufferedFile(created.fd, created.path), format_, scale_, iq_rate, std::move(dir),
                         created.name, std::move(captures)});
    impl_->metadata_on_disk = metadata;
}

void IqRecorder::write(std::span<const IqSample> samples) {
    if (!impl_) return;
    if (!impl_->append(samples)) {
        impl_->finish();
        impl_.reset();
        return;
    }
    impl_->samples += samples.size();
    if (impl_->metadata_stale) write_metadata_if_due();
}

void IqRecorder::retune(double frequency_hz) {
    if (!impl_) return;
    if (impl_->captures.back().frequency_hz == frequency_hz) return;
    impl_->begin_capture(frequency_hz);
    write_metadata_if_due();
}

void IqRecorder::lost(std::uint64_t samples) {
    // Samples lost before the first one recorded are no gap in the recording.
    if (!impl_ || samples == 0 || impl_->samples == 0) return;
    if (impl_->lost == 0) {
        say_line("Recording to " + impl_->file.path() + " missed samples (the computer fell behind); "
                   "the gaps are marked in its metadata");
    }
    impl_->lost += samples;
    impl_->begin_capture(impl_->captures.back().frequency_hz);
    write_metadata_if_due();
}

void IqRecorder::write_metadata_if_due() {
    if (std::chrono::steady_clock::now() - impl_->metadata_written >= metadata_rewrite_interval) {
        impl_->rewrite_metadata();
    }
}

void IqRecorder::set_rate(std::uint32_t iq_rate, std::optional<double> frequency_hz) {
    if (!impl_) return;
    if (impl_->iq_rate == iq_rate) {
        if (frequency_hz) retune(*frequency_hz);
        return;
    }
    const double freq_hz = frequency_hz.value_or(impl_->captures.back().frequency_hz);
    open(freq_hz, iq_rate, impl_->dir, std::nullopt);
}

void IqRecorder::stop() {
    if (!impl_) return;
    close();
    say_line("Recording stopped");
}

void IqRecorder::close() {
    if (!impl_) return;
    impl_->finish();
    impl_.reset();
}

bool IqRecorder::is_open() const { return impl_ != nullptr; }

std::string IqRecorder::path() const { return impl_ ? impl_->file.path() : std::string(); }

std::vector<SigmfCapture> IqRecorder::captures() const { return impl_ ? impl_->captures : std::vector<SigmfCapture>{}; }

// --------------------------------------------------------------- WAV recorder

struct WavRecorder::Impl {
    BufferedFile file;
    std::string name;
    double freq_hz;
    std::uint32_t rate;
    std::uint16_t channels;
    std::shared_ptr<const RecordingDir> dir;
    std::uint64_t frame_limit_bytes;  // whole frames only
    std::string description;          // for the bext chunk of each file
    std::uint64_t data_bytes = 0;     // appended so far, buffered or not

    // Flushes, cuts back to whole frames and writes the true sizes into the
    // header. A file without a whole frame (no audio ever came, or a write
    // failed before the first frame reached the disk) would only mislead, so
    // it is removed. Gives the error when such a file could not be removed, else 0.
    int finish();
};

namespace {

std::uint64_t frame_bytes(std::uint16_t channels) { return std::uint64_t{channels} * 4; }

}  // namespace

int WavRecorder::Impl::finish() {
    file.flush();
    if (file.failed()) {
        say_line("WAV recording to " + dir->path_of(name) + " stopped: write failed: " + file.error_text() +
                   dir->gone_note());
    }
    std::uint64_t data = file.on_disk() > kWavHeaderBytes ? file.on_disk() - kWavHeaderBytes : 0;
    data -= data % frame_bytes(channels);
    int remove_error = 0;
    if (data == 0) {
        // Ours: created exclusively. Gone already is as good as removed.
        if (::unlink(file.path().c_str()) == 0 || errno == ENOENT) return 0;
        remove_error = errno;
    }
    file.truncate_to(kWavHeaderBytes + data);
    auto data32 = static_cast<std::uint32_t>(data);
    file.write_at(4, data32 + kWavRiffOverhead);
    file.write_at(kWavDataSizeOffset, data32);
    return remove_error;
}

WavRecorder::WavRecorder() = default;
WavRecorder::~WavRecorder() { close(); }

void WavRecorder::set_max_data_bytes(std::uint64_t bytes) {
    max_data_bytes_ = std::min(bytes, max_riff_data_bytes);
}

void WavRecorder::start(double center_freq_hz, std::uint32_t audio_rate, std::uint16_t channels,
                        const std::string& dir, const std::string& description) {
    close();
    auto resolved = std::make_shared<const RecordingDir>(dir);
    const WavName name{recording_stem("audio", center_freq_hz, unix_seconds_now()), '_', true};
    open(center_freq_hz, audio_rate, channels, std::move(resolved), WavOrigin{description, unix_ms_now()}, name);
}

bool WavRecorder::start_named(const std::string& stem, std::uint32_t audio_rate, std::uint16_t channels,
                              const std::string& dir, const WavOrigin& origin) {
    close();
    open(0.0, audio_rate, channels, std::make_shared<const RecordingDir>(dir), origin, WavName{stem, '-', false});
    return impl_ != nullptr;
}

void WavRecorder::open(double center_freq_hz, std::uint32_t audio_rate, std::uint16_t channels,
                       std::shared_ptr<const RecordingDir> dir, const WavOrigin& origin, const WavName& wanted) {
    close();
    if (channels == 0) channels = 1;
    CreatedFile created = create_unique(dir->given(), wanted.stem, ".wav", nullptr, wanted.separator);
    if (created.fd < 0) {
        say_line(open_failure("failed to open WAV file: ", *dir, created));
        return;
    }
    std::uint64_t frame = frame_bytes(channels);
    std::uint64_t limit = std::max(frame, max_data_bytes_ - max_data_bytes_ % frame);
    auto impl = std::unique_ptr<Impl>(new Impl{BufferedFile(created.fd, created.path), created.name, center_freq_hz,
                                               audio_rate, channels, dir, limit, origin.description});
    auto header = wav_header(channels, audio_rate, 0, origin);
    if (!impl->file.append(header.data(), header.size()) || !impl->file.flush()) {
        say_line("failed to open WAV file: " + dir->path_of(created.name) + ": " + impl->file.error_text() +
                   dir->gone_note());
        ::unlink(created.path.c_str());  // ours: created exclusively a moment ago
        return;
    }
    if (wanted.announce) say_line("WAV recording to " + created.path);
    impl_ = std::move(impl);
}

void WavRecorder::write(std::span<const float> audio, bool stereo) {
    if (!impl_) return;
    const std::uint16_t channels = impl_->channels;
    if ((channels == 2) == stereo && channels <= 2) {
        append_frames(audio.data(), audio.size() / channels);
        return;
    }
    const std::size_t in_step = stereo ? 2 : 1;
    float frame[2];
    for (std::size_t i = 0; i + in_step <= audio.size(); i += in_step) {
        if (channels == 1) {
            frame[0] = stereo ? (audio[i] + audio[i + 1]) * 0.5f : audio[i];
        } else {
            frame[0] = audio[i];
            frame[1] = stereo ? audio[i + 1] : audio[i];
        }
        if (!append_frame(frame)) return;
    }
}

// Frames already in the file's layout: as many at once as fit under the size
// limit, the frame that crosses it through append_frame's roll-over.
void WavRecorder::append_frames(const float* frames, std::size_t count) {
    while (count > 0 && impl_) {
        const std::uint64_t size = frame_bytes(impl_->channels);
        const std::uint64_t room = (impl_->frame_limit_bytes - std::min(impl_->frame_limit_bytes, impl_->data_bytes)) / size;
        const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(count, room));
        if (run == 0) {
            if (!append_frame(frames)) return;
            frames += impl_ ? impl_->channels : 0;
            --count;
            continue;
        }
        if (!impl_->file.append(frames, run * size)) {
            impl_->finish();
            impl_.reset();
            return;
        }
        impl_->data_bytes += run * size;
        frames += run * impl_->channels;
        count -= run;
    }
}

bool WavRecorder::append_frame(const float* frame) {
    const std::uint64_t size = frame_bytes(impl_->channels);
    if (impl_->data_bytes + size > impl_->frame_limit_bytes) {
        std::string full = impl_->file.path();
        impl_->finish();
        if (impl_->file.failed()) {
            impl_.reset();
            return false;
        }
        say_line("WAV file " + full + " reached its size limit; recording continues in a new file");
        const std::unique_ptr<Impl> full_file = std::move(impl_);
        const WavName next{recording_stem("audio", full_file->freq_hz, unix_seconds_now()), '_', true};
        open(full_file->freq_hz, full_file->rate, full_file->channels, full_file->dir,
             WavOrigin{full_file->description, unix_ms_now()}, next);
        if (!impl_) return false;
    }
    if (!impl_->file.append(frame, size)) {
        impl_->finish();
        impl_.reset();
        return false;
    }
    impl_->data_bytes += size;
    return true;
}

void WavRecorder::stop() {
    if (!impl_) return;
    const bool no_audio = impl_->data_bytes == 0;
    const std::string shown = impl_->dir->path_of(impl_->name);
    const int remove_error = impl_->finish();
    impl_.reset();
    if (!no_audio) {
        say_line("WAV recording stopped");
    } else if (remove_error == 0) {
        say_line("WAV recording stopped: no audio was received, file removed");
    } else {
        say_line("WAV recording stopped: no audio was received; could not remove " + shown + ": " +
                   std::strerror(remove_error));
    }
}

void WavRecorder::close() {
    if (!impl_) return;
    impl_->finish();
    impl_.reset();
}

bool WavRecorder::is_open() const { return impl_ != nullptr; }

std::string WavRecorder::path() const { return impl_ ? impl_->file.path() : std::string(); }

}  // namespace tidelark
