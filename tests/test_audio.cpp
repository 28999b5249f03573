// The audio output: configuration choice, the queue-draining callback, and a
// real stream on a private PulseAudio server (playing, losing the server, and
// having none at all).

#include "audio.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "pulse_fixture.hpp"

using namespace tidelark;
using namespace std::chrono_literals;

namespace {

// Adds the batch under one hold of the mutex, so a callback on the stream's thread finds either
// none of it or all of it. Room for the whole batch is reserved before the first push.
void push_all(AudioQueue& queue, std::span<const float> samples) {
    std::lock_guard lock(queue.mutex);
    queue.reserve_more(samples.size());
    for (float v : samples) queue.push(v);
}

// Empties the queue and returns what it held, oldest first. The size is read under the same lock
// as the pop, so a running stream cannot take samples in between and leave the vector too long.
std::vector<float> drain(AudioQueue& queue) {
    std::lock_guard lock(queue.mutex);
    std::vector<float> rest(queue.size());
    queue.pop_into(rest);
    return rest;
}

}  // namespace

// ------------------------------------------------------------ configuration

TEST(ChooseDefaultConfig, PreferenceRules) {
    using F = SampleFormat;
    struct Case {
        const char* what;
        // Each entry reads channels, format, lowest rate, highest rate.
        std::vector<SupportedConfig> offered;
        // Holds nullopt when no entry can be used.
        std::optional<StreamConfig> expected;
    };
    // The rows fix a strict ranking: channel count first, then format, then whether the range
    // holds 44100, then the higher maximum. A later rule only breaks ties left by the earlier
    // ones. In the S16 row all three entries are stereo, so S16 wins on format and runs at 96000,
    // although the U16 range holds 44100. In the last row the stereo entries drop out, one for its
    // 0 channels and one for a minimum of 9000 above its maximum of 8000, which leaves mono at
    // 8000.
    const Case cases[] = {
        {"8000-48000 runs at 44100", {{2, F::F32, 8000, 48000}}, StreamConfig{2, 44100}},
        {"only 48000 runs at 48000", {{2, F::F32, 48000, 48000}}, StreamConfig{2, 48000}},
        {"stereo before mono whatever the format", {{1, F::F32, 8000, 48000}, {2, F::U16, 8000, 48000}},
         StreamConfig{2, 44100}},
        {"mono before six channels", {{6, F::F32, 8000, 48000}, {1, F::S16, 8000, 48000}}, StreamConfig{1, 44100}},
        {"more channels before fewer past stereo", {{4, F::F32, 8000, 48000}, {6, F::S16, 8000, 48000}},
         StreamConfig{6, 44100}},
        {"S16 before U16 before the rest, over the 44100 rule",
         {{2, F::Other, 8000, 48000}, {2, F::U16, 8000, 48000}, {2, F::S16, 96000, 96000}},
         StreamConfig{2, 96000}},
        {"F32 before S16", {{2, F::S16, 8000, 48000}, {2, F::F32, 22050, 22050}}, StreamConfig{2, 22050}},
        {"a range holding 44100 before a higher one", {{2, F::F32, 48000, 192000}, {2, F::F32, 8000, 44100}},
         StreamConfig{2, 44100}},
        {"then the higher maximum", {{2, F::F32, 32000, 32000}, {2, F::F32, 96000, 96000}},
         StreamConfig{2, 96000}},
        {"nothing offered", {}, std::nullopt},
        {"unusable entries are skipped", {{0, F::F32, 8000, 48000}, {2, F::F32, 9000, 8000}, {1, F::S16, 8000, 8000}},
         StreamConfig{1, 8000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(choose_default_config(c.offered), c.expected);
    }
}

TEST(StreamErrors, DeviceGoneAndBackendTexts) {
    const std::string gone = "The requested device is no longer available. For example, it has been unplugged.";
    // Errors arrive as negated errno values. These four share the one text, while EINVAL below
    // falls through to the general text with the system's own wording appended.
    for (int code : {ENODEV, EBADFD, ENOTTY, EIO}) EXPECT_EQ(describe_stream_error(-code), gone) << code;
    EXPECT_EQ(describe_stream_error(-EINVAL), "A backend-specific error has occurred: Invalid argument");
    EXPECT_FALSE(is_device_gone(-EPIPE));
}

// ----------------------------------------------------------- data callback

TEST(FillFromQueue, FewerSamplesThanAskedGivesThemThenZeros) {
    AudioQueue queue;
    const std::vector<float> in = {0.1f, -0.2f, 0.3f};
    push_all(queue, in);
    // Prefilled with 9 so that a slot the callback leaves untouched shows up. With 3 samples
    // queued and 8 asked for, the last 5 must be overwritten with zeros.
    std::vector<float> out(8, 9.0f);
    fill_from_queue(queue, out);
    EXPECT_EQ(out, (std::vector<float>{0.1f, -0.2f, 0.3f, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(drain(queue).empty());
}

TEST(FillFromQueue, MoreSamplesThanAskedGivesTheOldestAndKeepsTheRestInOrder) {
    AudioQueue queue;
    std::vector<float> in(3000);
    // Each sample's value is its own position, so a lost, repeated or swapped sample breaks the
    // comparison. A float holds whole numbers this small exactly.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    push_all(queue, in);
    std::vector<float> out(1024);
    fill_from_queue(queue, out);
    EXPECT_EQ(out, std::vector<float>(in.begin(), in.begin() + 1024));
    // The remaining 1976 samples, 1024 to 2999, must still be queued for the next call.
    EXPECT_EQ(drain(queue), std::vector<float>(in.begin() + 1024, in.end()));
}

TEST(FillFromQueue, HeldLockGivesSilenceAndLeavesTheQueue) {
    AudioQueue queue;
    const std::vector<float> in = {0.5f, 0.5f, 0.5f, 0.5f};
    push_all(queue, in);
    // The lock has to be held by another thread, since trying a std::mutex that the calling thread
    // already owns is undefined.
    std::promise<void> locked, release;
    std::thread producer([&] {
        std::lock_guard lock(queue.mutex);
        locked.set_value();
        release.get_future().wait();
    });
    // Without this wait the fill could run before the producer has the mutex, and would then find
    // the samples.
    locked.get_future().wait();
    std::vector<float> out(6, 9.0f);
    // The producer lets go only after this call returns, so a fill that waited for the mutex would
    // hang the test here.
    fill_from_queue(queue, out);
    release.set_value();
    producer.join();
    EXPECT_EQ(out, std::vector<float>(6, 0.0f));
    EXPECT_EQ(drain(queue), in);
}

// ------------------------------------------------ a real sound server

namespace {

// Rising zero crossings per second of one channel of interleaved audio.
double tone_frequency(std::span<const float> samples, unsigned channels, unsigned rate) {
    std::size_t frames = samples.size() / channels;
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = 1; i < frames; ++i) {
        // Looks at the first channel only, stepping a whole frame at a time.
        if (samples[(i - 1) * channels] < 0.0f && samples[i * channels] >= 0.0f) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // One crossing gives no interval, and first would equal last in the division below. Counting
    // intervals between the first and last crossing leaves out the partial cycles at the ends:
    // crossings at frames 44, 88 and 132 at 44100 Hz give 2 * 44100 / 88, about 1002 Hz.
    if (crossings < 2) return 0.0;
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

// Cuts the silence before and after the tone but keeps quiet samples inside it, because a sine
// passes through zero twice a cycle. Returns an empty vector when nothing exceeds the threshold.
std::vector<float> loud_part(const std::vector<float>& samples, float threshold) {
    std::vector<float> out;
    for (float v : samples)
        if (std::fabs(v) > threshold || !out.empty()) out.push_back(v);
    while (!out.empty() && std::fabs(out.back()) <= threshold) out.pop_back();
    return out;
}

}  // namespace

TEST(AudioOutput, NoSoundServerFailsWithAMessage) {
    tidelark::testing::PulseServer server;  // set up, never started: nothing listens
    auto opened = open_output_stream();
    ASSERT_FALSE(opened.ok());
    const std::string& message = opened.error().message;
    // Opening may fail at either of two stages, finding the device or asking for its
    // configuration, so both messages are accepted.
    EXPECT_TRUE(message == "no default audio output device" || message == "no default output config") << message;
    EXPECT_FALSE(opened.error().cause.empty());
}

TEST(AudioOutput, PlaysAToneAndSurvivesTheServerGoingAway) {
    tidelark::testing::PulseServer server;
    std::string why;
    ASSERT_TRUE(server.start(why)) << why;

    auto opened = open_output_stream();
    ASSERT_TRUE(opened.ok()) << opened.error().message << ": " << opened.error().cause;
    AudioOutput out = std::move(opened.value());
    EXPECT_EQ(out.sample_rate, 44100u);
    EXPECT_EQ(out.channels, 2u);
    ASSERT_TRUE(out.stream);
    ASSERT_TRUE(out.buffer);

    // 1.5 s of a 1 kHz tone on both channels.
    const double tone_hz = 1000.0;
    std::vector<float> tone(static_cast<std::size_t>(out.sample_rate * 1.5) * out.channels);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        // The integer division gives both samples of a frame the same time. At 44100 Hz in stereo,
        // samples 88200 and 88201 both belong to frame 44100, at 1 s.
        double t = static_cast<double>(i / out.channels) / out.sample_rate;
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * tone_hz * t));
    }
    std::vector<float> captured;
    // The recording of 2.5 s covers the 0.3 s wait and the 1.5 s tone with 0.7 s to spare. The
    // captured vector belongs to this thread until the join.
    std::thread recorder([&] { captured = server.record(2.5, out.sample_rate, out.channels); });
    std::this_thread::sleep_for(300ms);  // let the recorder attach before the tone starts
    push_all(*out.buffer, tone);
    recorder.join();

    std::vector<float> heard = loud_part(captured, 0.05f);
    // Guards the measurements below against a nearly empty capture: at least a quarter of the tone
    // must have been heard.
    ASSERT_GT(heard.size(), tone.size() / 4) << "captured " << captured.size() << " samples";
    double measured = tone_frequency(heard, out.channels, out.sample_rate);
    EXPECT_NEAR(measured, tone_hz, tone_hz * 0.05);
    float peak = 0.0f;
    for (float v : heard) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.5f, 0.1f);

    // The server vanishes: one message, no spinning, a prompt release.
    ::testing::internal::CaptureStderr();
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    server.kill();
    // Gives the stream samples to play after the server has gone, so it does not meet the loss
    // with an empty queue.
    push_all(*out.buffer, tone);
    std::this_thread::sleep_for(1s);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // User and system time of the whole process, so the stream's own thread is counted too.
    auto cpu_us = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    // Polls for up to 10 s. The capture of stderr ends only afterwards, so a message printed late
    // is still included.
    for (int i = 0; i < 100 && out.stream->running(); ++i) std::this_thread::sleep_for(100ms);
    std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(out.stream->running());
    // Compares the whole output, so a message printed twice fails as well.
    EXPECT_EQ(said,
              "audio stream error: The requested device is no longer available. For example, it has been "
              "unplugged.\n");
    // A generous bound that only a busy loop would break (1 s of wall time).
    EXPECT_LT(cpu_us(after) - cpu_us(before), 500000L);

    auto released_at = std::chrono::steady_clock::now();
    out.stream.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - released_at, 5s);  // hang guard only
}

TEST(AudioOutput, ReleasingAPlayingStreamStopsIt) {
    tidelark::testing::PulseServer server;
    std::string why;
    ASSERT_TRUE(server.start(why)) << why;
    auto opened = open_output_stream();
    ASSERT_TRUE(opened.ok()) << opened.error().message << ": " << opened.error().cause;
    AudioOutput out = std::move(opened.value());
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(out.stream->running());
    EXPECT_NE(out.stream->thread_tid(), 0);
    out.stream.reset();
    // The queue handle outlives the stream and is still usable by the producer.
    std::vector<float> more(100, 0.1f);
    // With the stream gone nothing else takes from the queue, so exactly these 100 samples must
    // come back.
    push_all(*out.buffer, more);
    EXPECT_EQ(drain(*out.buffer), more);
}
