// One WAV file per transmission: which openings make a file, what each file
// holds (pre-roll, the transmission, the hang), and their names.

#include "recording/transmission_recorder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tidelark {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlockFrames = 480;          // 10 ms
constexpr std::int64_t kEpochMs = 1734200000000;   // 2024-12-14 18:13:20 UTC

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> samples_of(const fs::path& path) {
    const std::string bytes = read_file(path);
    std::vector<float> out((bytes.size() - kWavHeaderBytes) / 4);
    std::memcpy(out.data(), bytes.data() + kWavHeaderBytes, out.size() * 4);
    return out;
}

class Transmissions : public ::testing::Test {
protected:
    Transmissions() : dir(fs::temp_directory_path() / ("tidelark_tx_" + std::to_string(::getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Transmissions() override { fs::remove_all(dir); }

    // `ms` of blocks with the squelch open or closed; every frame's value is
    // its index since the start, so a file shows which stretch it holds.
    void run(int ms, bool open) {
        for (int t = 0; t < ms; t += 10) {
            std::vector<float> audio(kBlockFrames);
            for (float& v : audio) v = static_cast<float>(frame++);
            recorder.block(audio, false, open, TransmissionChannel{100.6e6, DemodMode::FM}, kEpochMs + frame * 1000 / kRate);
        }
    }

    std::vector<fs::path> files() const {
        std::vector<fs::path> out(fs::directory_iterator(dir), fs::directory_iterator{});
        std::sort(out.begin(), out.end());
        return out;
    }

    // The frames from `first_ms` to `end_ms` after the start, as run() numbered them.
    static std::vector<float> frames_between(int first_ms, int end_ms) {
        std::vector<float> out;
        for (std::int64_t f = first_ms * 48; f < end_ms * 48; ++f) out.push_back(static_cast<float>(f));
        return out;
    }

    fs::path dir;
    TransmissionRecorder recorder;
    std::int64_t frame = 0;
};

TEST_F(Transmissions, EachOpeningGetsAFileFromItsPreRollToTheHangAfterIt) {
    recorder.start(kRate, 1, dir.string(), TransmissionTiming{250, 250, 1000});
    run(1000, false);
    run(500, true);    // 1000 ms: a transmission
    run(400, false);   // a pause within the hang...
    run(300, true);    // ...so the reply stays in the same file
    run(2000, false);  // the file ends 1000 ms after this closing
    run(100, true);    // 4200 ms: too short to be a transmission
    run(1000, false);
    run(600, true);    // 5300 ms: the second transmission, cut by the stop
    recorder.stop();

    const std::vector<fs::path> written = files();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(recorder.files(), 2u);
    // 1734200001000 ms is 18:13:21 UTC; the second began at 18:13:25.3.
    EXPECT_EQ(written[0].filename(), "tx_20241214T181321Z_100600000_FM.wav");
    EXPECT_EQ(written[1].filename(), "tx_20241214T181325Z_100600000_FM.wav");
    EXPECT_EQ(samples_of(written[0]), frames_between(750, 3200));
    EXPECT_EQ(samples_of(written[1]), frames_between(5050, 5900));
    // The bext chunk says when its first frame was heard and what it was.
    const std::string header = read_file(written[0]).substr(0, kWavHeaderBytes);
    EXPECT_EQ(header.substr(68, 15), "100600000 Hz FM");
    EXPECT_EQ(header.substr(68 + 320, 18), "2024-12-1418:13:20");
}

TEST_F(Transmissions, ATakenNameGetsANumberAndStoppingBetweenTransmissionsLeavesNoFile) {
    recorder.start(kRate, 2, dir.string(), TransmissionTiming{250, 250, 200});
    run(300, true);    // the same second twice: the second file is "-1"
    run(200, false);
    run(300, true);
    run(300, false);
    recorder.stop();
    recorder.stop();
    const std::vector<fs::path> written = files();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].filename(), "tx_20241214T181320Z_100600000_FM-1.wav");
    EXPECT_EQ(written[1].filename(), "tx_20241214T181320Z_100600000_FM.wav");
    // Mono audio into a stereo file: each value twice.
    const std::vector<float> stereo = samples_of(written[1]);
    ASSERT_EQ(stereo.size(), 2u * 500 * 48);
    EXPECT_EQ(stereo[0], stereo[1]);
    EXPECT_FALSE(recorder.is_on());
    run(1000, true);  // off: nothing more
    EXPECT_EQ(files().size(), 2u);
}

// The radio went away mid-transmission: that file ends with what it has; the
// recorder stays on, and the next transmission's pre-roll holds nothing from
// before the break.
TEST_F(Transmissions, ABreakEndsTheFileAndTheNextPreRollStartsAfterIt) {
    recorder.start(kRate, 1, dir.string(), TransmissionTiming{250, 250, 1000});
    run(500, false);
    run(600, true);  // 500 ms: on the air when the radio goes
    recorder.break_off();
    EXPECT_TRUE(recorder.is_on());
    EXPECT_EQ(files().size(), 1u);
    run(100, false);  // 1200 ms: the radio is back, 100 ms before the next opening
    run(400, true);
    recorder.stop();
    const std::vector<fs::path> written = files();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(samples_of(written[0]), frames_between(250, 1100));
    EXPECT_EQ(samples_of(written[1]), frames_between(1100, 1600));
}

TEST(FrameRingTest, KeepsTheNewestFramesInOrder) {
    struct Case {
        std::vector<std::vector<float>> pushes;
        std::size_t keep;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{{1, 2}, {3, 4}}, 10, {1, 2, 3, 4}},
        {{{1, 2, 3}, {4, 5, 6, 7}}, 10, {3, 4, 5, 6, 7}},   // capacity 5: the oldest dropped
        {{{1, 2, 3, 4, 5, 6, 7, 8}}, 10, {4, 5, 6, 7, 8}},  // one push longer than the ring
        {{{1, 2, 3, 4}, {5, 6}}, 2, {5, 6}},
        {{{1, 2, 3}, {4}}, 0, {}},
    };
    for (const Case& c : cases) {
        FrameRing ring;
        ring.reset(5, 1);
        for (const auto& push : c.pushes) ring.push(push);
        ring.keep_last(c.keep);
        std::vector<float> got(ring.first_run().begin(), ring.first_run().end());
        got.insert(got.end(), ring.second_run().begin(), ring.second_run().end());
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(ring.frames(), c.expected.size());
    }
}

}  // namespace
}  // namespace tidelark
