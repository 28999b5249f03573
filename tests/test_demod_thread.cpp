/*
 * Runs the demodulation thread against in-memory channels and checks what it leaves behind: queued
 * audio, pilot level, recording files, recorder status and RDS updates. A ThreadRig keeps the
 * sending ends, the audio queue and the pilot, while the receiving ends move into the parameters
 * the thread is started with. Tests feed IQ blocks, commands and tuning marks, then release the IQ
 * sender or send Quit so that join returns and the results can be read without racing the worker.
 * Where the order between channels matters, messages are queued before the thread starts;
 * otherwise the tests poll with a bounded wait.
 */
#include "demod/demod_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "demod/audio_hand_off.hpp"
#include "demod_signals.hpp"
#include "recording/recording.hpp"

using namespace tidelark;
using namespace tidelark::testing;

namespace {

// One rig serves one thread: params moves both receivers out, so a second call would pass on
// emptied ones. The senders stay here, which lets a test end the thread by releasing the IQ sender
// while the audio queue and the pilot remain readable after join.
struct ThreadRig {
    Channel<IqBlock> iq = make_channel<IqBlock>(8);
    Channel<Command> commands = make_channel<Command>(0);
    SharedAudioQueue audio = std::make_shared<AudioQueue>();
    // Starts at a level the thread has to overwrite: a 0 read later proves that the thread
    // published it.
    SharedFloat pilot = make_shared_float(-1.0f);

    DemodThreadParams params(DemodMode mode, std::uint32_t audio_buf_ms = 100) {
        DemodThreadParams p;
        p.iq = std::move(iq.receiver);
        p.commands = std::move(commands.receiver);
        p.audio = audio;
        p.iq_rate = 192000;  // a ratio of exactly 1/4
        p.squelch_db = -80.0f;
        p.volume_db = 0.0f;
        p.audio_rate = 48000;
        p.audio_channels = 2;
        p.audio_buf_ms = audio_buf_ms;
        p.mode = mode;
        p.pilot_level = pilot;
        p.audio_drained = false;
        return p;
    }

    // Counts floats, not frames: with two channels a frame adds two. The lock is needed because
    // the worker fills the same queue while a test polls.
    std::size_t queued() {
        std::lock_guard lock(audio->mutex);
        return audio->size();
    }
};

// Waits (bounded) until `done` holds; the tests assert on the outcome only.
bool eventually(const std::function<bool()>& done) {
    // Up to 5000 sleeps of at least 1 ms, so a condition that stays false costs 5 s or more. The
    // call after the loop decides the result, so a predicate that has just returned true runs
    // again and must give the same answer twice.
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

}  // namespace

TEST(DemodThread, EndsOnQuit) {
    ThreadRig rig;
    std::thread worker(run_demod_thread, rig.params(DemodMode::FM));
    rig.iq.sender.try_send(IqBlock(4800, IqSample(1.0f, 0.0f)));
    rig.commands.sender.try_send(cmd::Quit{});
    worker.join();
    // The IQ sender is still alive: only Quit can have ended the thread.
    EXPECT_EQ(rig.iq.sender.try_send(IqBlock(1)), SendStatus::Closed);
}

TEST(DemodThread, EndsWhenTheIqChannelCloses) {
    ThreadRig rig;
    std::thread worker(run_demod_thread, rig.params(DemodMode::Off));
    rig.iq.sender.try_send(IqBlock(100, IqSample(1.0f, 0.0f)));
    rig.iq.sender.release();
    worker.join();
    EXPECT_EQ(rig.pilot->load(), 0.0f);  // published even in Off
    EXPECT_EQ(rig.queued(), 0u);
}

TEST(DemodThread, ClosedCommandChannelKeepsProcessingUntilIqCloses) {
    ThreadRig rig;
    std::thread worker(run_demod_thread, rig.params(DemodMode::FM, 1000));
    rig.commands.sender.try_send(cmd::SetVolume{-6.0f});
    rig.commands.sender.release();
    rig.iq.sender.try_send(IqBlock(24000, IqSample(1.0f, 0.0f)));
    // At the 1/4 ratio 24000 IQ samples give 6000 frames, which is 12000 floats. Waiting for them
    // before sending the second block shows that the thread goes on taking IQ after the command
    // sender is gone.
    EXPECT_TRUE(eventually([&] { return rig.queued() == 2 * 6000u; }));
    rig.iq.sender.try_send(IqBlock(24000, IqSample(1.0f, 0.0f)));
    EXPECT_TRUE(eventually([&] { return rig.queued() == 2 * 12000u; }));
    rig.iq.sender.release();
    worker.join();
}

TEST(DemodThread, UndrainedQueueStopsAtItsBound) {
    ThreadRig rig;
    std::thread worker(run_demod_thread, rig.params(DemodMode::WBFM));
    // Six blocks make 36000 frames, or 0.75 s of audio, against a bound of 100 ms in a queue that
    // nobody drains. The channel holds eight blocks, so they fit even if the thread has not taken
    // one yet.
    for (int i = 0; i < 6; ++i) {
        while (rig.iq.sender.try_send(IqBlock(24000, IqSample(1.0f, 0.0f))) == SendStatus::Full) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    rig.iq.sender.release();
    worker.join();
    EXPECT_EQ(rig.queued(), max_buffered_samples(100, 48000, 2));
}

TEST(DemodThread, PrimesAnEmptyDrainedQueueWithHalfOfItsBound) {
    ThreadRig rig;
    auto params = rig.params(DemodMode::FM, 200);
    // With this flag set, an empty queue is first filled with silence to half its bound, ahead of
    // the demodulated audio.
    params.audio_drained = true;
    std::thread worker(run_demod_thread, std::move(params));
    rig.iq.sender.try_send(IqBlock(19200, IqSample(1.0f, 0.0f)));  // 4800 frames
    rig.iq.sender.release();
    worker.join();
    std::vector<float> queued(rig.queued());
    ASSERT_EQ(queued.size(), max_buffered_samples(200, 48000, 2) / 2 + 2 * 4800);
    rig.audio->pop_into(queued);
    EXPECT_EQ(queued.front(), 0.0f);
}

TEST(DemodThread, RecordsEveryIqBlockButOnlyTheAudioThatPassesTheSquelch) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tidelark_demod_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ThreadRig rig;
    auto params = rig.params(DemodMode::WBFM, 1000);
    // The loud block's amplitude of 1 is 0 dB and the quiet one's 0.001 is -60 dB, so a threshold
    // of -20 dB passes the first and blocks the second.
    params.squelch_db = -20.0f;
    params.output_dir = dir.string();
    // Everything is queued before the thread starts, so the recordings are
    // open before the first block whatever the scheduling.
    rig.commands.sender.try_send(cmd::StartIqRecording{100.1e6});
    rig.commands.sender.try_send(cmd::StartWavRecording{100.1e6});
    const IqBlock loud(19200, IqSample(1.0f, 0.0f));  // 4800 frames each
    const IqBlock quiet(19200, IqSample(0.001f, 0.0f));
    for (const IqBlock* block : {&loud, &quiet, &loud}) rig.iq.sender.try_send(*block);
    rig.iq.sender.release();  // the thread closes both files on its way out
    std::thread worker(run_demod_thread, std::move(params));
    worker.join();

    std::uintmax_t iq_bytes = 0;
    std::uintmax_t wav_bytes = 0;
    std::uint16_t wav_channels = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".cf32") iq_bytes = entry.file_size();
        if (entry.path().extension() == ".wav") {
            wav_bytes = entry.file_size();
            std::ifstream in(entry.path(), std::ios::binary);
            // In the canonical WAV header the channel count is a 16-bit little-endian number at
            // byte 22; reading it straight into an integer relies on a little-endian host.
            in.seekg(22);
            in.read(reinterpret_cast<char*>(&wav_channels), 2);
        }
    }
    fs::remove_all(dir);
    // Three blocks of 19200 samples at 8 bytes: the squelch does not touch the IQ file, while the
    // WAV file below holds just the two loud blocks, 4800 stereo frames of 4-byte samples each.
    EXPECT_EQ(iq_bytes, 3u * 19200u * 8u);
    EXPECT_EQ(wav_bytes, kWavHeaderBytes + 2u * 4800u * 2u * 4u);
    EXPECT_EQ(wav_channels, 2u);
}

// The IQ recording takes its format and full scale from the params: an 8-bit
// radio's samples at its full scale of 128 are stored as the integers it gave.
TEST(DemodThread, RecordsIqInTheFormatAndScaleOfItsParams) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tidelark_iq_format_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ThreadRig rig;
    auto params = rig.params(DemodMode::Off);
    params.output_dir = dir.string();
    params.iq_format = IqFormat::Ci8;
    params.iq_full_scale = 128.0;
    rig.commands.sender.try_send(cmd::StartIqRecording{100e6});
    IqBlock block;
    std::string expected;
    // The pairs (v, v + 1) run from (-128, -127) to (126, 127), so the 128 samples cover each of
    // the 256 byte values once. Division by 128 is exact in a float, which lets the file be
    // compared byte for byte.
    for (int v = -128; v < 128; v += 2) {
        block.emplace_back(static_cast<float>(v) / 128.0f, static_cast<float>(v + 1) / 128.0f);
        expected += static_cast<char>(v);
        expected += static_cast<char>(v + 1);
    }
    rig.iq.sender.try_send(block);
    rig.iq.sender.release();
    std::thread worker(run_demod_thread, std::move(params));
    worker.join();

    std::vector<fs::path> data;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".sigmf-meta") data.push_back(entry.path());
    }
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].extension(), ".ci8");
    const auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(data[0]), expected);
    EXPECT_EQ(read(data[0].string() + ".sigmf-meta"),
              sigmf_metadata(data[0].filename().string(), 192000, 100e6, IqFormat::Ci8));
    fs::remove_all(dir);
}

// The streaming thread's marks put each retune at its sample in the IQ
// recording, move the rate (with a new file pair) where the radio's did, and
// mark where samples the thread never got are missing.
TEST(DemodThread, FollowsTheRadioThroughTheMarksBesideTheBlocks) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tidelark_marks_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ThreadRig rig;
    auto marks = make_channel<TuningMark>(0);
    auto params = rig.params(DemodMode::Off);
    params.output_dir = dir.string();
    params.marks = std::move(marks.receiver);
    // The user has pressed ] and then R: the UI already shows 101 MHz, while
    // the first samples to arrive were still taken at 100 MHz.
    rig.commands.sender.try_send(cmd::StartIqRecording{101e6});
    // A mark holds block index, sample within that block, frequency, rate and the number of
    // samples lost just before it. With blocks of 1000 samples, {1, 300} is sample 1300 of the
    // first file; the rate change at block 2 opens a second file, where {3, 500} becomes sample
    // 1500.
    const TuningMark sent[] = {{0, 0, 100e6, 192000.0, 0},
                               {1, 0, 100e6, 192000.0, 5000},
                               {1, 300, 101e6, 192000.0, 0},
                               {2, 0, 101e6, 96000.0, 0},
                               {3, 0, 101e6, 96000.0, 64},
                               {3, 500, 102e6, 96000.0, 0},
                               {3, 700, 102e6, 96000.0, 0}};  // the same again: nothing new
    for (const TuningMark& mark : sent) marks.sender.try_send(mark);
    std::vector<IqSample> all;
    for (int b = 0; b < 4; ++b) {
        IqBlock block(1000);
        // The real part is the sample's index over the whole run, so a block written twice,
        // dropped or put in the wrong file changes the bytes that are compared. Filled before the
        // insert below, while all.size() is still the block's start.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = IqSample(static_cast<float>(all.size() + i), 0.0f);
        all.insert(all.end(), block.begin(), block.end());
        rig.iq.sender.try_send(std::move(block));
    }
    rig.iq.sender.release();
    std::thread worker(run_demod_thread, std::move(params));
    worker.join();

    std::vector<fs::path> data;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".cf32") data.push_back(entry.path());
    }
    std::sort(data.begin(), data.end());  // "..._N.cf32" sorts before "..._N_1.cf32"
    ASSERT_EQ(data.size(), 2u);
    const auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto bytes = [&](std::size_t from, std::size_t count) {
        return std::string(reinterpret_cast<const char*>(all.data() + from), count * sizeof(IqSample));
    };
    // The name follows the 101 MHz of the start command although the first samples belong to 100
    // MHz; the captures in the metadata carry the frequencies the samples were taken at.
    EXPECT_EQ(data[0].filename().string().rfind("iq_101.000MHz_", 0), 0u);
    EXPECT_EQ(read(data[0]), bytes(0, 2000));
    // The third number is the running total of lost samples in this file: it becomes 5000 at
    // sample 1000 and stays 5000 at the retune at 1300. The second file starts again from 0.
    const SigmfCapture first[] = {{0, 100e6, 0}, {1000, 100e6, 5000}, {1300, 101e6, 5000}};
    EXPECT_EQ(read(data[0].string() + ".sigmf-meta"), sigmf_metadata(data[0].filename().string(), 192000, first));
    EXPECT_EQ(data[1].filename().string().rfind("iq_101.000MHz_", 0), 0u);
    EXPECT_EQ(read(data[1]), bytes(2000, 2000));
    // Block 3 starts at sample 1000 of this file with 64 samples lost, and the retune comes 500
    // later. The repeated 102 MHz mark at sample 1700 adds no capture.
    const SigmfCapture second[] = {{0, 101e6, 0}, {1000, 101e6, 64}, {1500, 102e6, 64}};
    EXPECT_EQ(read(data[1].string() + ".sigmf-meta"), sigmf_metadata(data[1].filename().string(), 96000, second));
    fs::remove_all(dir);
}

// What the UI's indicators follow: per recorder the count of start and stop
// commands handled and whether it is open, also after a start that failed and
// after the thread has ended.
TEST(DemodThread, ReportsWhatTheRecordersReallyDo) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tidelark_status_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ThreadRig rig;
    auto params = rig.params(DemodMode::FM);
    params.output_dir = dir.string();  // not there yet: the first start fails
    auto status = std::make_shared<RecordingStatus>();
    params.recording = status;
    std::thread worker(run_demod_thread, std::move(params));
    auto reads = [&](const RecorderStatus& recorder, std::uint32_t handled, bool open) {
        return eventually([&] {
            const RecorderStatus::Reading reading = recorder.read();
            return reading.handled == handled && reading.open == open;
        });
    };

    ::testing::internal::CaptureStderr();
    rig.commands.sender.try_send(cmd::StartIqRecording{100e6});
    // The failed start still counts as handled. Waiting for it before creating the directory
    // matters: otherwise the first start might find the directory and succeed.
    EXPECT_TRUE(reads(status->iq, 1, false));
    fs::create_directories(dir);
    rig.commands.sender.try_send(cmd::StartIqRecording{100e6});
    rig.commands.sender.try_send(cmd::StartWavRecording{100e6});
    EXPECT_TRUE(reads(status->iq, 2, true));
    EXPECT_TRUE(reads(status->wav, 1, true));
    rig.commands.sender.try_send(cmd::StopIqRecording{});
    // A stop adds to the same count as a start, so start, start, stop gives 3; the WAV recorder's
    // own count stays at 1.
    EXPECT_TRUE(reads(status->iq, 3, false));
    EXPECT_TRUE(reads(status->wav, 1, true));
    rig.iq.sender.release();
    worker.join();
    ::testing::internal::GetCapturedStderr();
    // Closing at the thread's end is no command, so the count stays at 1 while the open flag
    // falls.
    EXPECT_TRUE(reads(status->wav, 1, false));  // closed on the way out
    fs::remove_all(dir);
}

// The UI hears of the PS and the radiotext once each, and of the PS's end when
// the radio's samples come from another frequency.
TEST(DemodThread, PublishesWhatRdsSaysAndItsEndOnARetune) {
    ThreadRig rig;
    auto updates = make_channel<RdsUpdate>(0);
    auto marks = make_channel<TuningMark>(0);
    auto params = rig.params(DemodMode::WBFM, 100);
    params.iq_rate = 1024000;
    params.rds = std::move(updates.sender);
    params.marks = std::move(marks.receiver);
    marks.sender.try_send(TuningMark{0, 0, 99.5e6, 1024000.0});
    std::thread worker(run_demod_thread, std::move(params));
    const IqBlock& signal = rds_station();
    std::uint64_t blocks = 0;
    // Cuts the signal into blocks of at most 16384 samples and counts those accepted. The block is
    // kept across refused attempts, and the count later serves as the index of the next block in
    // the retune mark.
    auto send = [&](std::span<const IqSample> samples) {
        for (std::size_t start = 0; start < samples.size(); start += 16384) {
            IqBlock block(samples.begin() + static_cast<std::ptrdiff_t>(start),
                          samples.begin() + static_cast<std::ptrdiff_t>(std::min(start + 16384, samples.size())));
            while (rig.iq.sender.try_send(block) == SendStatus::Full) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ++blocks;
        }
    };
    std::vector<RdsUpdate> received;
    // Moves whatever has arrived into received and then searches the whole history, so an update
    // taken by an earlier call still counts and repeated calls by eventually give the same answer.
    auto take = [&](const RdsUpdate& wanted) {
        return eventually([&] {
            RdsUpdate update;
            while (updates.receiver.try_recv(update) == RecvStatus::Received) received.push_back(update);
            return std::find(received.begin(), received.end(), wanted) != received.end();
        });
    };
    send(signal);
    EXPECT_TRUE(take(RdsUpdate{std::string(kRdsPs), std::nullopt}) ||
                take(RdsUpdate{std::string(kRdsPs), std::string(kRdsText)}));
    EXPECT_TRUE(take(RdsUpdate{std::nullopt, std::string(kRdsText)}) ||
                take(RdsUpdate{std::string(kRdsPs), std::string(kRdsText)}));
    const std::size_t before_retune = received.size();
    // A PS that is present but empty announces its end, which must not happen while the station is
    // still being received; nullopt says nothing about the PS.
    for (std::size_t i = 0; i < before_retune; ++i) EXPECT_NE(received[i].ps, std::optional<std::string>(""));

    // blocks is the index of the next block to be sent, so the retune falls on its sample 100,
    // inside the first block after the full signal.
    marks.sender.try_send(TuningMark{blocks, 100, 100.3e6, 1024000.0});
    send(std::span(signal).first(16384));
    EXPECT_TRUE(take(RdsUpdate{std::string(), std::nullopt}));
    rig.iq.sender.release();
    worker.join();
    std::size_t ps_updates = 0;
    std::size_t text_updates = 0;
    for (const RdsUpdate& update : received) {
        ps_updates += update.ps.has_value();
        text_updates += update.radiotext.has_value();
    }
    EXPECT_EQ(ps_updates, 2u);  // the name, then its end
    EXPECT_EQ(text_updates, 1u);
}

// The end of the radio's stream (an empty block) ends every file, validly;
// the recordings on then, and one started while the radio is away, begin new
// files with the first block after it, named after where the radio is now.
TEST(DemodThread, RecordingsEndWithTheRadioAndGoOnInNewFilesWhenItIsBack) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tidelark_away_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ThreadRig rig;
    rig.iq = make_channel<IqBlock>(1);  // room again: the block before was taken
    auto marks = make_channel<TuningMark>(0);
    auto params = rig.params(DemodMode::FM);
    params.output_dir = dir.string();
    params.marks = std::move(marks.receiver);
    auto status = std::make_shared<RecordingStatus>();
    params.recording = status;
    marks.sender.try_send(TuningMark{0, 0, 100e6, 192000.0, 0});
    // The empty block counts in the numbering: before is block 0, the empty one 1 and after 2, so
    // this mark applies from the first sample after the gap.
    marks.sender.try_send(TuningMark{2, 0, 101e6, 192000.0, 0});  // the radio comes back retuned
    rig.commands.sender.try_send(cmd::StartIqRecording{100e6});
    const IqBlock before(19200, IqSample(0.5f, 0.25f));
    const IqBlock after(19200, IqSample(0.25f, 0.5f));
    rig.iq.sender.try_send(before);
    ::testing::internal::CaptureStderr();
    std::thread worker(run_demod_thread, std::move(params));
    const auto send = [&](const IqBlock& block) {
        while (rig.iq.sender.try_send(block) == SendStatus::Full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    send(IqBlock{});
    const auto files = [&](const std::string& extension) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == extension) found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    // Taken: its commands come after it.
    EXPECT_TRUE(eventually([&] { return !rig.iq.sender.full(); }));
    rig.commands.sender.try_send(cmd::StartWavRecording{100e6});
    // The start counts as handled and the recorder as open although no file exists yet, so the
    // indicator shows what was asked for during the gap.
    EXPECT_TRUE(eventually([&] {
        const RecorderStatus::Reading wav = status->wav.read();
        return wav.handled == 1 && wav.open;
    }));
    EXPECT_TRUE(files(".wav").empty());  // not before the radio is back
    EXPECT_TRUE(status->iq.read().open);  // still on for the indicator
    send(after);
    rig.iq.sender.release();
    worker.join();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Recording goes on in new files when the radio is back\n"), std::string::npos) << said;
    EXPECT_NE(said.find("WAV recording starts when the radio is back\n"), std::string::npos) << said;

    const auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto bytes = [](const IqBlock& block) {
        return std::string(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(IqSample));
    };
    const std::vector<fs::path> data = files(".cf32");
    ASSERT_EQ(data.size(), 2u);
    const fs::path& first = data[0].filename().string().rfind("iq_100.000MHz_", 0) == 0 ? data[0] : data[1];
    const fs::path& second = &first == &data[0] ? data[1] : data[0];
    EXPECT_EQ(read(first), bytes(before));
    EXPECT_EQ(second.filename().string().rfind("iq_101.000MHz_", 0), 0u);
    EXPECT_EQ(read(second), bytes(after));
    const SigmfCapture capture[] = {{0, 101e6, 0}};
    EXPECT_EQ(read(second.string() + ".sigmf-meta"), sigmf_metadata(second.filename().string(), 192000, capture));
    const std::vector<fs::path> wav = files(".wav");
    ASSERT_EQ(wav.size(), 1u);
    EXPECT_NE(wav[0].filename().string().find("101.000"), std::string::npos) << wav[0];
    // FM gives one channel here, where WBFM in the squelch recording test gave two: 4800 frames of
    // 4 bytes. The block before the gap had been taken ahead of the start command, so it adds
    // nothing.
    EXPECT_EQ(fs::file_size(wav[0]), kWavHeaderBytes + 4800u * 4u);  // the block after, mono
    fs::remove_all(dir);
}
