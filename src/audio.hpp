#pragma once
// Sound-card output over ALSA: opens the PCM device "default", picks its
// preferred configuration and plays the shared audio queue on a thread of its own.
//
// The playback thread is the only reader of the queue and only ever tries its
// lock: when the producer holds it, or the queue runs dry, the card plays silence.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "channels.hpp"
#include "base/result.hpp"

namespace tidelark {

struct AudioError {
    std::string message;  // what the caller shows
    std::string cause;    // the audio system's own text, when there is one
};

enum class SampleFormat { F32, S16, U16, S32, U8, F64, Other };

// One configuration a device supports: a channel count and a sample format over
// a range of rates (Hz, inclusive).
struct SupportedConfig {
    std::uint16_t channels;
    SampleFormat format;
    std::uint32_t min_rate;
    std::uint32_t max_rate;
};

struct StreamConfig {
    std::uint16_t channels;
    std::uint32_t sample_rate;
    bool operator==(const StreamConfig&) const = default;
};

// The device's default output configuration: the preferred entry (2 channels,
// then 1, then more before fewer; F32, S16, U16, then the rest; ranges holding
// 44100 Hz first; the higher maximum rate), run at 44100 Hz when its range
// holds it and at its maximum otherwise. Nothing when the list has no usable entry.
std::optional<StreamConfig> choose_default_config(std::span<const SupportedConfig> configs);

// The data callback: fills `out` with the oldest queued samples, then zeros.
// Only tries the lock; when it is held the whole of `out` is silence. Never
// waits, never allocates.
void fill_from_queue(AudioQueue& queue, std::span<float> out);

// Text shown for a stream error (a negative ALSA/errno code): a device that has
// gone reads "The requested device is no longer available. ...", anything else
// "A backend-specific error has occurred: <ALSA's description>".
std::string describe_stream_error(int alsa_error);
// True for the codes with which ALSA (or its sound-server plugin) reports a
// device or server that has gone away.
bool is_device_gone(int alsa_error);

struct AudioOutput;
Result<AudioOutput, AudioError> open_output_stream();

// A running playback stream. Releasing it stops the thread (within about one
// wait of 100 ms), drops what is still buffered and closes the device.
class AudioStream {
public:
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;
    ~AudioStream();

    // Kernel thread id of the playback thread (0 until it has started).
    int thread_tid() const { return tid_.load(); }
    // False once the playback thread has given up (the device went away).
    bool running() const { return running_.load(); }

    struct Device;  // the ALSA handle and its negotiated format

private:
    friend Result<AudioOutput, AudioError> open_output_stream();
    AudioStream(std::unique_ptr<Device> device, SharedAudioQueue queue);
    Result<void, AudioError> start();
    void play();
    bool recover(int error);

    std::unique_ptr<Device> device_;
    SharedAudioQueue queue_;
    std::vector<float> period_;         // one period of float samples, allocated once
    std::vector<unsigned char> converted_;  // the same period in the device's format, if not float
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> tid_{0};
    int last_reported_ = 0;  // error already shown; reset by a successful write
    int backoff_ms_ = 0;     // wait before retrying after a backend error
    std::thread thread_;
};

struct AudioOutput {
    std::unique_ptr<AudioStream> stream;
    std::uint32_t sample_rate;
    std::uint16_t channels;
    SharedAudioQueue buffer;
};

// Opens "default" for playback and starts the stream. Errors carry one of the
// messages "no default audio output device", "no default output config",
// "failed to build audio output stream", "failed to start audio stream";
// nothing is left open after a failure.
Result<AudioOutput, AudioError> open_output_stream();

}  // namespace tidelark
