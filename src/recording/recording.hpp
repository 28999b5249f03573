#pragma once
// Recorders owned by the demodulation thread: raw IQ to SigMF (a .cf32, .ci16
// or .ci8 data file with its .sigmf-meta beside it, e.g. a.cf32.sigmf-meta)
// and demodulated audio to 32-bit float WAV.
// Both print their own messages on standard error and never stop the thread.
// A message about a failure names the file in the absolute directory the
// recording started in, and says so when that directory has been deleted.
//
// Files are created exclusively: a name that is taken gets a suffix "_1", "_2", ...
// before its extension, so an existing recording is never truncated. The first
// failed write or flush stops the recording with one message; the file keeps
// every whole sample (IQ) or frame (WAV) written before it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands.hpp"
#include "recording/iq_format.hpp"

namespace tidelark {

class RecordingDir;

// A line on standard error, where the recorders say what they do (the bottom
// line shows it while the screen is up), written whole at once.
void say_line(const std::string& line);

// Milliseconds since 1970 by the system clock (UTC); 0 before it.
std::int64_t unix_ms_now();
// That time in UTC as strftime writes it by `format` (at most 63 characters).
std::string utc_text(std::int64_t unix_ms, const char* format);

// One SigMF capture segment: from data sample `sample_start` on, the samples
// were taken at `frequency_hz`. `lost_before` counts the samples of the
// radio's stream that never reached the recording before this segment (its
// SigMF global index is sample_start + lost_before).
struct SigmfCapture {
    std::uint64_t sample_start = 0;
    double frequency_hz = 0.0;
    std::uint64_t lost_before = 0;
    bool operator==(const SigmfCapture&) const = default;
};

// A retune during a recording adds a capture segment to the metadata at the
// exact sample where it took effect; a new rate continues the recording in a
// new file pair, as SigMF holds one rate per recording. The metadata file is
// written when the recording starts and rewritten (whole, through a temporary
// file renamed over it) when its captures have changed: at most once a second
// while recording, and when the recording ends.
//
// The data file holds the samples as 32-bit floats unchanged (cf32, the
// default) or as integers (ci16, ci8): each value times the full scale,
// rounded to the nearest integer (halves to even) and clamped to the type's
// range; a value that is not a number becomes 0. Sample counts and indexes
// are in samples whatever the format.
class IqRecorder {
public:
    IqRecorder();
    IqRecorder(const IqRecorder&) = delete;
    IqRecorder& operator=(const IqRecorder&) = delete;
    ~IqRecorder();  // closes silently

    // The format of the recordings started from now on, and of the file pair
    // a new rate opens. `full_scale` is what a value of 1.0 becomes in an
    // integer format (128 gives an 8-bit radio's samples back as the integers
    // it delivered); 0, or a value that is not finite and above 0, gives the
    // format's default_full_scale. Ignored for cf32.
    void set_format(IqFormat format, double full_scale = 0.0);

    // Opens a new recording in `dir` (closing an open one silently first),
    // named after `center_freq_hz`. The first capture segment holds
    // `capture_freq_hz` when given (the frequency the samples about to arrive
    // were taken at), else `center_freq_hz`.
    void start(double center_freq_hz, std::uint32_t iq_rate, const std::string& dir,
               std::optional<double> capture_freq_hz = std::nullopt);
    // Appends samples, converted to the recording's format.
    void write(std::span<const IqSample> samples);
    // The samples appended from now on were taken at `frequency_hz`: a new
    // capture segment, unless that is the frequency of the current one. Two
    // retunes with no sample between them leave one segment, the later one.
    void retune(double frequency_hz);
    // `samples` of the stream never arrived before the samples appended from
    // now on: a new capture segment marks the gap with its global index.
    void lost(std::uint64_t samples);
    // The IQ rate changed: an open recording continues in a new file pair,
    // named after and starting at `frequency_hz` when given, else at the
    // frequency of the current capture segment.
    void set_rate(std::uint32_t iq_rate, std::optional<double> frequency_hz = std::nullopt);
    // Stops on the user's request ("Recording stopped"); nothing when closed.
    void stop();
    // Flushes and closes, printing nothing (thread end).
    void close();
    bool is_open() const;
    // Path of the open data file; empty when closed.
    std::string path() const;
    // The capture segments of the open recording; empty when closed.
    std::vector<SigmfCapture> captures() const;

private:
    struct Impl;
    // start() in a directory already resolved: a new rate's file pair goes
    // where the recording began.
    void open(double center_freq_hz, std::uint32_t iq_rate, std::shared_ptr<const RecordingDir> dir,
              std::optional<double> capture_freq_hz);
    void write_metadata_if_due();
    std::unique_ptr<Impl> impl_;
    IqFormat format_ = IqFormat::Cf32;
    float scale_ = 1.0f;  // for an integer format
};

// What a WAV file's Broadcast Wave chunk (bext, EBU Tech 3285) says of its
// recording: the description, and the UTC time of its first sample, from
// which come the origination date and time and the time reference (samples
// since midnight).
struct WavOrigin {
    std::string description;  // ASCII, at most 256 bytes kept
    std::int64_t unix_ms = 0;
};

// RIFF header, fmt chunk (WAVE_FORMAT_EXTENSIBLE, 32-bit float), bext chunk
// (602 bytes, no coding history) and the data chunk's header.
inline constexpr std::size_t kWavHeaderBytes = 678;
inline constexpr std::size_t kWavDataSizeOffset = kWavHeaderBytes - 4;
// The RIFF size field holds the file's size less 8.
inline constexpr std::uint32_t kWavRiffOverhead = kWavHeaderBytes - 8;

class WavRecorder {
public:
    // Largest data chunk whose RIFF size still fits in 32 bits.
    static constexpr std::uint64_t max_riff_data_bytes = 0xFFFFFFFFull - kWavRiffOverhead;

    WavRecorder();
    WavRecorder(const WavRecorder&) = delete;
    WavRecorder& operator=(const WavRecorder&) = delete;
    ~WavRecorder();  // finalizes silently

    // Opens a new file with `channels` channels (2 for WBFM, else 1); its bext
    // chunk carries `description` and the time it was opened.
    void start(double center_freq_hz, std::uint32_t audio_rate, std::uint16_t channels,
               const std::string& dir, const std::string& description = {});
    // Opens `stem`.wav in `dir` (a name that is taken gets "-1", "-2", ...
    // before ".wav") without a message; its bext chunk carries `origin`.
    // False when it could not be opened (said on standard error).
    bool start_named(const std::string& stem, std::uint32_t audio_rate, std::uint16_t channels,
                     const std::string& dir, const WavOrigin& origin);
    // Appends one block's audio: mono values when `stereo` is false, else
    // left/right pairs. Converted to the file's channel count.
    void write(std::span<const float> audio, bool stereo);
    // Stops on the user's request ("WAV recording stopped"); nothing when closed.
    // A recording that never received a frame of audio leaves no file: stop,
    // close and the destructor remove it, and stop says so.
    void stop();
    void close();
    bool is_open() const;
    // Path of the open file; empty when closed.
    std::string path() const;

    // A file is finalized once its sample data would pass `bytes` (rounded down
    // to whole frames) and the recording continues in a new file. The default is
    // the 32-bit RIFF limit; tests lower it.
    void set_max_data_bytes(std::uint64_t bytes);

private:
    struct Impl;
    // start() in a directory already resolved: the file after a roll-over goes
    // where the recording began.
    struct WavName {
        std::string stem;
        char separator;  // before the number that makes a taken name free
        bool announce;   // "WAV recording to ..." on standard error
    };
    void open(double center_freq_hz, std::uint32_t audio_rate, std::uint16_t channels,
              std::shared_ptr<const RecordingDir> dir, const WavOrigin& origin, const WavName& name);
    // One frame of the file's channel count; rolls over at the size limit.
    bool append_frame(const float* frame);
    void append_frames(const float* frames, std::size_t count);

    std::unique_ptr<Impl> impl_;
    std::uint64_t max_data_bytes_ = max_riff_data_bytes;
};

// What a recorder of the demodulation thread really does, for the UI loop's
// indicators: one 32-bit word, written and read with relaxed atomics like the
// pilot level, holding whether the recorder is open and how many start and
// stop commands for it the thread has handled (modulo 2^31). While the count
// is behind the commands the UI has sent, the state is still on its way; once
// it has caught up, the open flag is the truth, also when a start failed or a
// full disk ended the recording by itself.
class RecorderStatus {
public:
    struct Reading {
        std::uint32_t handled = 0;  // modulo 2^31
        bool open = false;
    };
    static constexpr std::uint32_t count_mask = 0x7FFFFFFFu;

    void publish(std::uint32_t handled, bool open) {
        word_.store(((handled & count_mask) << 1) | (open ? 1u : 0u), std::memory_order_relaxed);
    }
    Reading read() const {
        const std::uint32_t word = word_.load(std::memory_order_relaxed);
        return {word >> 1, (word & 1u) != 0};
    }

private:
    std::atomic<std::uint32_t> word_{0};
};

struct RecordingStatus {
    RecorderStatus iq;
    RecorderStatus wav;
    std::atomic<std::uint32_t> wav_files{0};  // files of the present per-transmission recording
};
using SharedRecordingStatus = std::shared_ptr<RecordingStatus>;

// Name without extension: "{prefix}_{MHz with 3 decimals}MHz_{unix_secs}",
// e.g. recording_stem("iq", 100.1e6, 1734200000) == "iq_100.100MHz_1734200000".
std::string recording_stem(const char* prefix, double freq_hz, std::int64_t unix_secs);

// Shortest decimal text that reads back as the same double, never with an
// exponent, without a fractional part when whole (100100000, 100100000.5).
std::string format_frequency(double freq_hz);

// The SigMF metadata document for data file `data_name` (no directory) of
// samples in `format`, with one capture segment at sample 0.
std::string sigmf_metadata(const std::string& data_name, std::uint32_t iq_rate, double freq_hz,
                           IqFormat format = IqFormat::Cf32);
// The same with the given capture segments, in order of their sample_start.
std::string sigmf_metadata(const std::string& data_name, std::uint32_t iq_rate,
                           std::span<const SigmfCapture> captures, IqFormat format = IqFormat::Cf32);

// The WAVE_FORMAT_EXTENSIBLE float header with its bext chunk for
// `data_bytes` of samples. With 0 it is the header of a file just created:
// both size fields 0.
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint16_t channels, std::uint32_t sample_rate,
                                                     std::uint32_t data_bytes, const WavOrigin& origin = {});

// The description a WAV file's bext chunk gives the channel: "100600000 Hz FM".
std::string wav_description(double channel_hz, DemodMode mode);

}  // namespace tidelark
