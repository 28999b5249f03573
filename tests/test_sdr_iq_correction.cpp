// IQ correction in the streaming thread, through the real SoapySDR library and
// the project's device module: a radio with a DC offset and an IQ imbalance,
// corrected by the radio's own automatic modes or by tidelark, measured on the
// blocks the thread hands out.
#include <gtest/gtest.h>
#include <fftw3.h>

#include <SoapySDR/Device.h>
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "spectrum_measure.hpp"
#include "sdr/stream.hpp"

using namespace tidelark;
namespace fs = std::filesystem;

namespace {

// The AM station's carrier (99.8 MHz, 0.10 of full scale, the strongest line of
// the band) at -100 kHz, alone in a 512 kHz view of 99.9 MHz, over the band's
// noise floor. 5 % of full scale DC on I, Q 5 % strong and 3 degrees off: the
// carrier's mirror at +100 kHz is 28.9 dB under it.
const std::string kClean = "driver=synth,pace=0,freq=99.9e6,rate=512000";
const std::string kImpaired = kClean + ",dc_offset=0.05,iq_gain=0.05,iq_phase_deg=3";
constexpr double kRate = 512000.0;
constexpr double kToneHz = -100000.0;
constexpr double kSidebandHz = 400.0;  // the carrier's 50 % AM
constexpr double kDcOffset = 0.05;

constexpr std::size_t kBlock = 16384;  // the FFT size: spectrum and demodulator blocks alike
// The noise floor in one bin of a 16384-point spectrum is only 57 dB under the
// carrier; frames of 2^18 samples (16 blocks in a row) put it 69 dB under, so
// that a mirror 60 dB down can be told from the noise.
constexpr std::size_t kFft = 262144;
constexpr std::size_t kFrames = 8;
constexpr std::size_t kSettleBlocks = 16;  // 0.51 s: the corrector's 0.25 s averages have filled
constexpr std::size_t kMeasuredBlocks = kFft / kBlock * kFrames;
constexpr std::size_t kBlocks = kSettleBlocks + kMeasuredBlocks;
constexpr int kHalfWidth = 4;  // bins on each side that hold a windowed line
constexpr auto kWait = std::chrono::seconds(10);

double db(double ratio) { return 10.0 * std::log10(ratio); }

struct LogFile {
    fs::path path;
    LogFile() {
        char name[] = "/tmp/tidelark-iq-calls-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        path = name;
    }
    ~LogFile() { fs::remove(path); }
};

// The calls that set the radio's own correction modes.
std::vector<std::string> mode_setters(const fs::path& log) {
    std::ifstream in(log);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("setDCOffsetMode ") || line.starts_with("setIQBalanceMode ")) found.push_back(line);
    }
    return found;
}

// Waits until the log holds `count` of them.
std::vector<std::string> mode_calls(const fs::path& log, std::size_t count) {
    std::vector<std::string> calls;
    for (int i = 0; i < 1000; ++i) {
        calls = mode_setters(log);
        if (calls.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return calls;
}

RadioDevice open_or_die(const std::string& args) {
    auto device = open_device(args);
    EXPECT_TRUE(device.ok()) << (device.ok() ? "" : display(device.error()));
    return device.ok() ? *device : RadioDevice{};
}

struct Modes {
    bool dc_offset = false;
    bool iq_balance = false;
    bool operator==(const Modes&) const = default;
};

// SoapySDR 0.8.1's C layer passes SoapySDRDevice_setIQBalanceMode on to the
// driver's setIQBalance; the C++ call reaches the mode.
void set_modes(const RadioDevice& device, Modes modes) {
    EXPECT_EQ(SoapySDRDevice_setDCOffsetMode(device.get(), SOAPY_SDR_RX, 0, modes.dc_offset), 0);
    reinterpret_cast<SoapySDR::Device*>(device.get())->setIQBalanceMode(SOAPY_SDR_RX, 0, modes.iq_balance);
}

Modes modes_of(const RadioDevice& device) {
    return {SoapySDRDevice_getDCOffsetMode(device.get(), SOAPY_SDR_RX, 0),
            SoapySDRDevice_getIQBalanceMode(device.get(), SOAPY_SDR_RX, 0)};
}

std::ostream& operator<<(std::ostream& out, const Modes& m) {
    return out << "{DC " << m.dc_offset << ", IQ " << m.iq_balance << "}";
}

// The streaming thread on a device, with channels large enough that the first
// `capacity` blocks of each kind are all delivered, in a row.
struct Stream {
    RadioDevice device;
    Channel<IqBlock> spectrum;
    Channel<IqBlock> demod;
    Channel<Command> commands = make_channel<Command>(0);
    Channel<TuningMark> marks = make_channel<TuningMark>(0);
    std::thread thread;
    Result<void, RadioError> result = Ok{};
    std::uint64_t received = 0;  // demodulator blocks taken so far

    Stream(RadioDevice radio, bool iq_correction, std::size_t capacity)
        : device(std::move(radio)), spectrum(make_channel<IqBlock>(capacity)), demod(make_channel<IqBlock>(capacity)) {
        StreamParams params{device, kBlock, std::move(spectrum.sender), std::move(demod.sender),
                            std::move(commands.receiver), {}, {}, 0.0, {}, std::move(marks.sender), 0.0,
                            iq_correction, {}, 0.0};
        thread = std::thread([this, p = std::move(params)]() mutable { result = stream_samples(std::move(p)); });
    }
    ~Stream() {
        (void)commands.sender.try_send(cmd::Quit{});
        thread.join();
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : display(result.error()));
    }

    IqBlock next(Channel<IqBlock>& channel) {
        IqBlock block;
        EXPECT_EQ(channel.receiver.recv_for(block, kWait), RecvStatus::Received);
        if (&channel == &demod) ++received;
        return block;
    }
    // The first `count` demodulator blocks after the `skip` before them, as one run of samples.
    std::vector<IqSample> samples(std::size_t skip, std::size_t count) {
        for (std::size_t i = 0; i < skip; ++i) next(demod);
        std::vector<IqSample> out;
        out.reserve(count * kBlock);
        for (std::size_t i = 0; i < count; ++i) {
            const IqBlock block = next(demod);
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }
    void send(Command command) { ASSERT_EQ(commands.sender.try_send(std::move(command)), SendStatus::Sent); }
};

// ---- The spectrum of what the thread hands out ----------------------------------

std::size_t bin_of(double hz) {
    const auto n = static_cast<long>(kFft);
    const long k = std::lround(hz / kRate * static_cast<double>(kFft));
    return static_cast<std::size_t>((k % n + n) % n);
}

double band_power(const std::vector<double>& p, std::size_t centre) {
    double sum = 0.0;
    for (std::size_t k = centre + kFft - kHalfWidth; k <= centre + kFft + kHalfWidth; ++k) sum += p[k % kFft];
    return sum;
}

struct Figures {
    double mirror_dbc;        // the carrier's mirror against the carrier
    double dc_over_floor_db;  // the bins around 0 Hz against as many noise bins
};

Figures measure(const std::vector<IqSample>& x) {
    const std::vector<double> p = averaged_spectrum(x, kFft);
    std::vector<std::size_t> lines{0};
    for (double hz : {kToneHz, -kToneHz}) {
        for (double side : {-kSidebandHz, 0.0, kSidebandHz}) lines.push_back(bin_of(hz + side));
    }
    double floor = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < kFft; ++k) {
        const bool near_a_line = std::any_of(lines.begin(), lines.end(), [&](std::size_t c) {
            const std::size_t d = (k + kFft - c) % kFft;
            return std::min(d, kFft - d) <= 2 * kHalfWidth;
        });
        if (near_a_line) continue;
        floor += p[k];
        ++count;
    }
    floor /= static_cast<double>(count);
    return {db(band_power(p, bin_of(-kToneHz)) / band_power(p, bin_of(kToneHz))),
            db(band_power(p, 0) / ((2 * kHalfWidth + 1) * floor))};
}

// ---- Per block: the offset left and how improper the signal is -----------------

struct BlockState {
    double mean;      // |mean of the block|
    double improper;  // |E[y^2]| / E[|y|^2], dB: the mirror makes a signal improper
};

BlockState state_of(const IqBlock& block) {
    std::complex<double> sum{}, square{};
    double power = 0.0;
    for (const IqSample& s : block) {
        const std::complex<double> y(s);
        sum += y;
        square += y * y;
        power += std::norm(y);
    }
    return {std::abs(sum) / static_cast<double>(block.size()), 20.0 * std::log10(std::abs(square) / power)};
}

// Uncorrected the mean is 0.05 and the improperness -23 dB; corrected, a few
// 1e-4 (the first chunk of a fresh corrector) and under -60 dB.
bool corrected(const BlockState& s) { return s.mean < 0.005 && s.improper < -40.0; }
bool uncorrected(const BlockState& s) { return std::abs(s.mean - kDcOffset) < 0.005 && s.improper > -30.0; }

// Takes blocks until one is in the state wanted (the blocks queued before a
// command still have the old one), then checks the next `steady` stay in it.
bool turns(Stream& stream, bool (*wanted)(const BlockState&), std::size_t steady) {
    bool reached = false;
    for (int i = 0; i < 64 && !reached; ++i) reached = wanted(state_of(stream.next(stream.demod)));
    if (!reached) return false;
    for (std::size_t i = 0; i < steady; ++i) {
        const BlockState s = state_of(stream.next(stream.demod));
        if (!wanted(s)) {
            ADD_FAILURE() << "block " << i << " fell back: mean " << s.mean << ", improper " << s.improper << " dB";
            return false;
        }
    }
    return true;
}

// Takes blocks until the tuning mark `is_it` picks comes with them, then the
// block that holds the change (where the corrector starts afresh, its first
// milliseconds uncorrected), and checks that the `steady` after it are corrected.
bool corrected_after(Stream& stream, bool (*is_it)(const TuningMark&), std::size_t steady) {
    std::optional<std::uint64_t> at;
    for (int i = 0; i < 64 && !at; ++i) {
        stream.next(stream.demod);
        while (auto mark = stream.marks.receiver.try_recv()) {
            if (is_it(*mark)) at = mark->block;
        }
    }
    if (!at) {
        ADD_FAILURE() << "no mark of the change";
        return false;
    }
    while (stream.received <= *at) stream.next(stream.demod);
    for (std::size_t i = 0; i < steady; ++i) {
        const BlockState s = state_of(stream.next(stream.demod));
        if (!corrected(s)) {
            ADD_FAILURE() << "block " << i << " after the change: mean " << s.mean << ", improper " << s.improper << " dB";
            return false;
        }
    }
    return true;
}

// The samples a device delivers from its start, read directly.
std::vector<IqSample> read_directly(const std::string& args, std::size_t count) {
    RadioDevice device = open_or_die(args);
    std::size_t channel = 0;
    SoapySDRKwargs no_args{};
    SoapySDRStream* stream =
        SoapySDRDevice_setupStream(device.get(), SOAPY_SDR_RX, SOAPY_SDR_CF32, &channel, 1, &no_args);
    EXPECT_NE(stream, nullptr);
    EXPECT_EQ(SoapySDRDevice_activateStream(device.get(), stream, 0, 0, 0), 0);
    std::vector<IqSample> out(count);
    for (std::size_t done = 0; done < count;) {
        void* buffs[] = {out.data() + done};
        int flags = 0;
        long long time_ns = 0;
        const int got = SoapySDRDevice_readStream(device.get(), stream, buffs, count - done, &flags, &time_ns, 1000000);
        if (got <= 0) {
            ADD_FAILURE() << "read returned " << got;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    SoapySDRDevice_deactivateStream(device.get(), stream, 0, 0);
    SoapySDRDevice_closeStream(device.get(), stream);
    return out;
}

}  // namespace

// Wherever the correction is done, by the radio, by tidelark or shared, the
// demodulator's blocks have the mirror 60 dB under the carrier and nothing at
// 0 Hz above the noise, and the spectrum's blocks are the very same samples.
// Without it both are there, so the correction is what removed them.
TEST(IqCorrectionInStream, RemovesMirrorAndDcWhoeverDoesIt) {
    struct Case {
        const char* name;
        std::string args;
        bool on;
        Modes modes;  // the radio's own, while streaming
    };
    const Case cases[] = {
        {"tidelark's", kImpaired, true, {false, false}},
        {"none", kImpaired, false, {false, false}},
        {"the radio's own", kImpaired + ",hw_correction=1", true, {true, true}},
        {"none, radio able", kImpaired + ",hw_correction=1", false, {false, false}},
        {"the radio's DC, tidelark's balance", kImpaired + ",hw_correction=dc", true, {true, false}},
        {"the radio's balance, tidelark's DC", kImpaired + ",hw_correction=iq", true, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream(open_or_die(c.args), c.on, kBlocks);
        const std::vector<IqSample> x = stream.samples(kSettleBlocks, kMeasuredBlocks);
        ASSERT_EQ(x.size(), kMeasuredBlocks * kBlock);
        EXPECT_EQ(modes_of(stream.device), c.modes);
        const Figures f = measure(x);
        std::printf("  correction %-36s mirror %6.1f dBc, DC %5.1f dB over the noise\n", c.name, f.mirror_dbc,
                    f.dc_over_floor_db);
        if (c.on) {
            EXPECT_LT(f.mirror_dbc, -60.0);
            EXPECT_LT(f.dc_over_floor_db, 3.0);
        } else {
            EXPECT_NEAR(f.mirror_dbc, -28.9, 1.0);
            EXPECT_GT(f.dc_over_floor_db, 40.0);
        }
        // The spectrum thread's blocks are cut from the same corrected reads.
        for (std::size_t i = 0; i < kBlocks; ++i) {
            const IqBlock block = stream.next(stream.spectrum);
            if (i < kSettleBlocks) continue;
            const std::size_t from = (i - kSettleBlocks) * kBlock;
            ASSERT_TRUE(std::equal(block.begin(), block.end(), x.begin() + static_cast<std::ptrdiff_t>(from))) << i;
        }
    }
}

// With the radio doing all of it, tidelark's corrector stays out: the samples
// are exactly those of the same band without the impairments.
TEST(IqCorrectionInStream, LeavesTheRadiosOwnCorrectionAlone) {
    Stream stream(open_or_die(kImpaired + ",hw_correction=1"), true, 8);
    const std::vector<IqSample> got = stream.samples(0, 4);
    const std::vector<IqSample> clean = read_directly(kClean, got.size());
    ASSERT_EQ(got.size(), clean.size());
    EXPECT_TRUE(got == clean);
}

// The radio's modes are left alone until the correction is first switched on,
// and switching it off puts them back as they were, be it on (a radio that
// starts with its automatic DC removal on) or off.
TEST(IqCorrectionInStream, SwitchingOffRestoresTheRadiosModes) {
    for (const Modes before : {Modes{true, false}, Modes{false, false}, Modes{true, true}}) {
        SCOPED_TRACE(::testing::PrintToString(before));
        LogFile log;
        RadioDevice device = open_or_die(kImpaired + ",hw_correction=1,call_log=" + log.path.string());
        set_modes(device, before);
        ASSERT_EQ(mode_calls(log.path, 2).size(), 2u);

        Stream stream(device, false, 4);
        for (int i = 0; i < 4; ++i) stream.next(stream.demod);
        EXPECT_EQ(mode_calls(log.path, 2).size(), 2u) << "touched while the correction was never on";
        EXPECT_EQ(modes_of(device), before);

        stream.send(cmd::SetIqCorrection{true});
        const auto on = mode_calls(log.path, 4);
        ASSERT_EQ(on.size(), 4u);
        EXPECT_EQ(on[2], "setDCOffsetMode 1 0 1");
        EXPECT_EQ(on[3], "setIQBalanceMode 1 0 1");
        EXPECT_EQ(modes_of(device), (Modes{true, true}));

        stream.send(cmd::SetIqCorrection{false});
        const auto off = mode_calls(log.path, 6);
        ASSERT_EQ(off.size(), 6u);
        EXPECT_EQ(off[4], std::string("setDCOffsetMode 1 0 ") + (before.dc_offset ? "1" : "0"));
        EXPECT_EQ(off[5], std::string("setIQBalanceMode 1 0 ") + (before.iq_balance ? "1" : "0"));
        EXPECT_EQ(modes_of(device), before);
    }
}

// tidelark's corrector switched on and off while streaming, and kept through a
// change of rate (rebuilt for it) and a retune (measuring afresh): after each
// change a run of blocks all corrected, or, switched off, all uncorrected.
TEST(IqCorrectionInStream, SwitchesAndFollowsTheRadioWhileStreaming) {
    Stream stream(open_or_die(kImpaired), false, 4);
    constexpr std::size_t kSteady = 8;
    EXPECT_TRUE(turns(stream, uncorrected, kSteady));
    stream.send(cmd::SetIqCorrection{true});
    EXPECT_TRUE(turns(stream, corrected, kSteady));

    stream.send(cmd::SetSampleRate{256000.0});
    EXPECT_TRUE(corrected_after(stream, [](const TuningMark& m) { return m.sample_rate_hz == 256000.0; }, kSteady));
    stream.send(cmd::SetFrequency{99.85e6});  // the carrier at -50 kHz, still alone in the view
    EXPECT_TRUE(corrected_after(stream, [](const TuningMark& m) { return m.center_hz == 99.85e6; }, kSteady));
    stream.send(cmd::SetIqCorrection{false});
    EXPECT_TRUE(turns(stream, uncorrected, kSteady));
}
