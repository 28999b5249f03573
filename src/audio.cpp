#include "audio.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <tuple>

namespace tidelark {

namespace {

constexpr std::uint32_t preferred_rate = 44100;
// Sound servers offer up to 32 channels; nothing past that is worth a candidate.
constexpr unsigned max_candidate_channels = 32;
// How long the playback thread waits for room before it looks at its stop flag again.
constexpr int wait_for_room_ms = 100;
constexpr int first_backoff_ms = 100;
constexpr int max_backoff_ms = 2000;
constexpr int realtime_priority = 10;
// ALSA's own choice is the largest buffer a device allows: 12 s through the
// PulseAudio plugin, which would put the sound that far behind the picture.
// Ask for what aplay would at most and let the device take the nearest it can.
constexpr unsigned buffer_time_us = 100000;
constexpr unsigned period_time_us = 25000;

int channel_rank(std::uint16_t channels) {
    if (channels == 2) return 0;
    if (channels == 1) return 1;
    return 2;
}

int format_rank(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return 0;
        case SampleFormat::S16: return 1;
        case SampleFormat::U16: return 2;
        default: return 3;
    }
}

bool holds_preferred_rate(const SupportedConfig& c) {
    return c.min_rate <= preferred_rate && preferred_rate <= c.max_rate;
}

// Smaller is better, compared field by field.
auto preference_key(const SupportedConfig& c) {
    return std::make_tuple(channel_rank(c.channels), -static_cast<int>(c.channels), format_rank(c.format),
                           holds_preferred_rate(c) ? 0 : 1, -static_cast<std::int64_t>(c.max_rate));
}

SampleFormat sample_format_of(snd_pcm_format_t format) {
    switch (format) {
        case SND_PCM_FORMAT_FLOAT_LE: return SampleFormat::F32;
        case SND_PCM_FORMAT_S16_LE: return SampleFormat::S16;
        case SND_PCM_FORMAT_U16_LE: return SampleFormat::U16;
        case SND_PCM_FORMAT_S32_LE: return SampleFormat::S32;
        case SND_PCM_FORMAT_U8: return SampleFormat::U8;
        case SND_PCM_FORMAT_FLOAT64_LE: return SampleFormat::F64;
        default: return SampleFormat::Other;
    }
}

// The formats the playback loop can convert float samples into, best first.
constexpr snd_pcm_format_t playable_formats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S16_LE,
                                                 SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_U16_LE};

std::size_t bytes_per_sample(snd_pcm_format_t format) {
    return format == SND_PCM_FORMAT_S16_LE || format == SND_PCM_FORMAT_U16_LE ? 2 : 4;
}

// ALSA's plugins print their own diagnostics on stderr, which is the user's
// screen while the interface runs; our errors carry the cause instead.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

struct HwParams {
    HwParams() { snd_pcm_hw_params_malloc(&ptr); }
    ~HwParams() {
        if (ptr) snd_pcm_hw_params_free(ptr);
    }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
    snd_pcm_hw_params_t* ptr = nullptr;
};

AudioError error_with(const char* message, int alsa_error) { return {message, snd_strerror(alsa_error)}; }

void print_stream_error(int alsa_error) {
    std::string line = "audio stream error: " + describe_stream_error(alsa_error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::optional<StreamConfig> choose_default_config(std::span<const SupportedConfig> configs) {
    const SupportedConfig* best = nullptr;
    for (const SupportedConfig& c : configs) {
        if (c.channels == 0 || c.min_rate > c.max_rate || c.max_rate == 0) continue;
        if (best == nullptr || preference_key(c) < preference_key(*best)) best = &c;
    }
    if (best == nullptr) return std::nullopt;
    return StreamConfig{best->channels, holds_preferred_rate(*best) ? preferred_rate : best->max_rate};
}

void fill_from_queue(AudioQueue& queue, std::span<float> out) {
    std::unique_lock lock(queue.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    queue.pop_into(out);
}

bool is_device_gone(int alsa_error) {
    switch (-alsa_error) {
        case ENODEV:
        case ENXIO:
        case EBADFD:
        case ENOTTY:
        case EIO:
        case ESHUTDOWN:
        case ECONNRESET:
        case ECONNREFUSED:
            return true;
        default:
            return false;
    }
}

std::string describe_stream_error(int alsa_error) {
    if (is_device_gone(alsa_error))
        return "The requested device is no longer available. For example, it has been unplugged.";
    return std::string("A backend-specific error has occurred: ") + snd_strerror(alsa_error);
}

// ------------------------------------------------------------------ the stream

struct AudioStream::Device {
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() {
        if (pcm) snd_pcm_close(pcm);
    }
    snd_pcm_t* pcm = nullptr;
    snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    snd_pcm_uframes_t period_frames = 0;
};

namespace {

std::vector<SampleFormat> formats_offered(snd_pcm_hw_params_t* hw) {
    snd_pcm_format_mask_t* mask = nullptr;
    snd_pcm_format_mask_malloc(&mask);
    if (mask == nullptr) return {};
    snd_pcm_hw_params_get_format_mask(hw, mask);
    std::vector<SampleFormat> formats;
    for (int f = 0; f <= static_cast<int>(SND_PCM_FORMAT_LAST); ++f) {
        auto format = static_cast<snd_pcm_format_t>(f);
        if (!snd_pcm_format_mask_test(mask, format)) continue;
        SampleFormat ours = sample_format_of(format);
        if (std::find(formats.begin(), formats.end(), ours) == formats.end()) formats.push_back(ours);
    }
    snd_pcm_format_mask_free(mask);
    return formats;
}

Result<std::vector<SupportedConfig>, AudioError> supported_configs(snd_pcm_t* pcm) {
    HwParams hw;
    if (hw.ptr == nullptr) return fail(AudioError{"no default output config", snd_strerror(-ENOMEM)});
    int err = snd_pcm_hw_params_any(pcm, hw.ptr);
    if (err < 0) return fail(error_with("no default output config", err));
    unsigned min_channels = 0, max_channels = 0, min_rate = 0, max_rate = 0;
    int dir = 0;
    if ((err = snd_pcm_hw_params_get_channels_min(hw.ptr, &min_channels)) < 0 ||
        (err = snd_pcm_hw_params_get_channels_max(hw.ptr, &max_channels)) < 0 ||
        (err = snd_pcm_hw_params_get_rate_min(hw.ptr, &min_rate, &dir)) < 0 ||
        (err = snd_pcm_hw_params_get_rate_max(hw.ptr, &max_rate, &dir)) < 0)
        return fail(error_with("no default output config", err));
    std::vector<SupportedConfig> configs;
    std::vector<SampleFormat> formats = formats_offered(hw.ptr);
    max_channels = std::min(max_channels, max_candidate_channels);
    for (unsigned ch = std::max(min_channels, 1u); ch <= max_channels; ++ch)
        for (SampleFormat format : formats)
            configs.push_back({static_cast<std::uint16_t>(ch), format, min_rate, max_rate});
    return configs;
}

// Installs interleaved access, `format`, the channels, the exact rate and a
// buffer of about 100 ms in periods of about 25 ms (or the nearest the device has).
int configure(snd_pcm_t* pcm, StreamConfig config, snd_pcm_format_t format, snd_pcm_uframes_t& period) {
    HwParams hw;
    if (hw.ptr == nullptr) return -ENOMEM;
    int err = 0;
    if ((err = snd_pcm_hw_params_any(pcm, hw.ptr)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw.ptr, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw.ptr, format)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw.ptr, config.channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw.ptr, config.sample_rate, 0)) < 0)
        return err;
    unsigned buffer_time = buffer_time_us, period_time = period_time_us;
    int dir_near = 0;
    // Best effort: a device that refuses keeps its own sizes.
    if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw.ptr, &buffer_time, &dir_near) == 0) {
        dir_near = 0;
        snd_pcm_hw_params_set_period_time_near(pcm, hw.ptr, &period_time, &dir_near);
    }
    if ((err = snd_pcm_hw_params(pcm, hw.ptr)) < 0) return err;
    int dir = 0;
    if ((err = snd_pcm_hw_params_get_period_size(hw.ptr, &period, &dir)) < 0) return err;
    return period == 0 ? -EINVAL : 0;
}

// Float first; a device that cannot take float gets a format we convert to.
Result<void, AudioError> build(AudioStream::Device& device, StreamConfig config) {
    int first_error = 0;
    for (snd_pcm_format_t format : playable_formats) {
        snd_pcm_uframes_t period = 0;
        int err = configure(device.pcm, config, format, period);
        if (err == 0) {
            device.format = format;
            device.channels = config.channels;
            device.rate = config.sample_rate;
            device.period_frames = period;
            return Ok{};
        }
        if (first_error == 0) first_error = err;
    }
    return fail(error_with("failed to build audio output stream", first_error));
}

// Converts one period of float samples into the device's integer format.
void convert(std::span<const float> in, snd_pcm_format_t format, unsigned char* out) {
    for (float v : in) {
        float x = std::clamp(v, -1.0f, 1.0f);
        if (format == SND_PCM_FORMAT_S16_LE || format == SND_PCM_FORMAT_U16_LE) {
            auto s = static_cast<std::int32_t>(std::lround(x * 32767.0f));
            auto u = static_cast<std::uint16_t>(format == SND_PCM_FORMAT_U16_LE ? s + 32768 : s);
            out[0] = static_cast<unsigned char>(u);
            out[1] = static_cast<unsigned char>(u >> 8);
            out += 2;
        } else {  // S32_LE
            auto s = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::llround(x * 2147483647.0)));
            for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(s >> (8 * i));
            out += 4;
        }
    }
}

void request_realtime_priority() {
    sched_param param{};
    param.sched_priority = std::clamp(realtime_priority, sched_get_priority_min(SCHED_FIFO),
                                      sched_get_priority_max(SCHED_FIFO));
    // Without the privilege the stream still plays, only less protected from load.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

AudioStream::AudioStream(std::unique_ptr<Device> device, SharedAudioQueue queue)
    : device_(std::move(device)), queue_(std::move(queue)) {
    std::size_t samples = device_->period_frames * device_->channels;
    period_.assign(samples, 0.0f);
    if (device_->format != SND_PCM_FORMAT_FLOAT_LE) converted_.assign(samples * bytes_per_sample(device_->format), 0);
}

AudioStream::~AudioStream() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

Result<void, AudioError> AudioStream::start() {
    int err = snd_pcm_prepare(device_->pcm);
    if (err < 0) return fail(error_with("failed to start audio stream", err));
    running_.store(true);
    try {
        thread_ = std::thread([this] { play(); });
        pthread_setname_np(thread_.native_handle(), "tl-audio");
    } catch (const std::system_error& e) {
        running_.store(false);
        return fail(AudioError{"failed to start audio stream", e.what()});
    }
    return Ok{};
}

void AudioStream::play() {
    tid_.store(static_cast<int>(::gettid()));
    request_realtime_priority();
    snd_pcm_t* pcm = device_->pcm;
    const snd_pcm_uframes_t period = device_->period_frames;
    const void* data = converted_.empty() ? static_cast<const void*>(period_.data()) : converted_.data();
    while (!stop_.load(std::memory_order_relaxed)) {
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < period) {
            // Waiting here rather than in a blocking write keeps the stop flag in reach.
            int ready = snd_pcm_wait(pcm, wait_for_room_ms);
            if (ready < 0 && !recover(ready)) break;
            continue;
        }
        if (avail < 0) {
            if (!recover(static_cast<int>(avail))) break;
            continue;
        }
        fill_from_queue(*queue_, period_);
        if (!converted_.empty()) convert(period_, device_->format, converted_.data());
        snd_pcm_sframes_t written = snd_pcm_writei(pcm, data, period);
        if (written < 0) {
            if (!recover(static_cast<int>(written))) break;
            continue;
        }
        last_reported_ = 0;
    }
    snd_pcm_drop(pcm);
    running_.store(false);
}

// Brings the stream back after an error; false when there is nothing left to
// play on (the device or server is gone), after reporting it once.
bool AudioStream::recover(int error) {
    snd_pcm_t* pcm = device_->pcm;
    if (error == -EPIPE) {  // underrun: silence already went out
        snd_pcm_prepare(pcm);
        return true;
    }
    if (error == -EAGAIN || error == -EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // never a tight retry loop
        return true;
    }
    if (error == -ESTRPIPE) {
        int err = 0;
        while (!stop_.load() && (err = snd_pcm_resume(pcm)) == -EAGAIN)
            std::this_thread::sleep_for(std::chrono::milliseconds(first_backoff_ms));
        if (err < 0) snd_pcm_prepare(pcm);
        return true;
    }
    if (is_device_gone(error)) {
        print_stream_error(error);
        return false;
    }
    if (error != last_reported_) {
        print_stream_error(error);
        last_reported_ = error;
        backoff_ms_ = first_backoff_ms;
    }
    for (int slept = 0; slept < backoff_ms_ && !stop_.load(); slept += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    backoff_ms_ = std::min(backoff_ms_ * 2, max_backoff_ms);
    snd_pcm_prepare(pcm);
    return true;
}

Result<AudioOutput, AudioError> open_output_stream() {
    snd_lib_error_set_handler(quiet_alsa_errors);
    auto device = std::make_unique<AudioStream::Device>();
    int err = snd_pcm_open(&device->pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        device->pcm = nullptr;
        return fail(error_with("no default audio output device", err));
    }
    auto configs = supported_configs(device->pcm);
    if (!configs) return fail(std::move(configs).error());
    std::optional<StreamConfig> config = choose_default_config(configs.value());
    if (!config) return fail(AudioError{"no default output config", "the device offers no configuration"});
    auto built = build(*device, *config);
    if (!built) return fail(built.error());

    auto queue = std::make_shared<AudioQueue>();
    std::unique_ptr<AudioStream> stream(new AudioStream(std::move(device), queue));
    auto started = stream->start();
    if (!started) return fail(started.error());
    std::uint32_t rate = config->sample_rate;
    std::uint16_t channels = config->channels;
    return AudioOutput{std::move(stream), rate, channels, std::move(queue)};
}

}  // namespace tidelark
