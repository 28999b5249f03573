// The radio front end through the real SoapySDR library and the project's
// device module (found on SOAPY_SDR_PLUGIN_PATH).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <algorithm>
#include <cmath>
#include <thread>

#include "sdr/reconnect.hpp"

using namespace tidelark;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The call log without the reads, which are logged only when asked for.
std::vector<std::string> calls(const fs::path& path) {
    std::vector<std::string> out;
    for (auto& line : read_lines(path)) {
        if (line.rfind("readStream", 0) != 0) out.push_back(line);
    }
    return out;
}

struct LogFile {
    fs::path path;
    LogFile() {
        char name[] = "/tmp/tidelark-calls-XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path = name;
    }
    ~LogFile() { fs::remove(path); }
};

RadioDevice open_or_die(const std::string& args) {
    auto device = open_device(args);
    EXPECT_TRUE(device.ok()) << (device.ok() ? "" : display(device.error()));
    return device.ok() ? *device : RadioDevice{};
}


IqSample counter_sample(std::size_t k) {
    float v = static_cast<float>(k % 16777216);
    return {v, -v};
}

struct StreamRun {
    Channel<IqBlock> spectrum;
    Channel<IqBlock> demod;
    Channel<Command> commands;
    Channel<RadioEvent> events = make_channel<RadioEvent>(0);
    Channel<TuningMark> marks = make_channel<TuningMark>(0);
    std::thread thread;
    Result<void, RadioError> result = Ok{};

    StreamRun(RadioDevice device, std::size_t block_size, std::size_t spectrum_capacity = 4,
              std::size_t demod_capacity = 1000, std::vector<DeviceArg> stream_args = {},
              RadioSettings settings = {}, double ppm = 0.0, double converter_hz = 0.0,
              std::string reopen_args = {}, double radio_lost_s = 0.0)
        : spectrum(make_channel<IqBlock>(spectrum_capacity)),
          demod(make_channel<IqBlock>(demod_capacity)),
          commands(make_channel<Command>(0)) {
        StreamParams params{std::move(device),
                            block_size,
                            std::move(spectrum.sender),
                            std::move(demod.sender),
                            std::move(commands.receiver),
                            std::move(stream_args),
                            settings,
                            ppm,
                            std::move(events.sender),
                            std::move(marks.sender),
                            converter_hz,
                            false,
                            {},
                            0.0};
        params.device_args = std::move(reopen_args);
        params.radio_lost_s = radio_lost_s;
        // With a device string to open it again by, the thread body that does.
        thread = std::thread([this, p = std::move(params)]() mutable {
            if (p.device_args.empty()) {
                result = stream_samples(std::move(p));
            } else {
                run_stream_thread(std::move(p));
            }
        });
    }
    ~StreamRun() {
        if (thread.joinable()) {
            commands.sender.try_send(cmd::Quit{});
            thread.join();
        }
    }
    void finish() { thread.join(); }
    IqBlock next_demod_block() {
        auto block = demod.receiver.recv();
        return block ? *block : IqBlock{};
    }
    // The next report of a setting command, skipping overflow counts.
    SettingReport next_report() {
        RadioEvent event;
        while (events.receiver.recv_for(event, std::chrono::seconds(10)) == RecvStatus::Received) {
            if (auto* report = std::get_if<SettingReport>(&event)) return *report;
        }
        ADD_FAILURE() << "no setting report within 10 s";
        return {};
    }
    // The next event of kind T, skipping the others.
    template <class T>
    std::optional<T> next_event() {
        RadioEvent event;
        while (events.receiver.recv_for(event, std::chrono::seconds(10)) == RecvStatus::Received) {
            if (auto* wanted = std::get_if<T>(&event)) return *wanted;
        }
        return std::nullopt;
    }
    std::vector<TuningMark> all_marks() {
        std::vector<TuningMark> out;
        while (auto mark = marks.receiver.try_recv()) out.push_back(*mark);
        return out;
    }
};

// Waits until the call log holds `count` lines that start with `prefix` after the
// line `after` (from the start when empty).
bool wait_for_calls(const fs::path& log, const std::string& after, const std::string& prefix, std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
        auto lines = read_lines(log);
        auto from = after.empty() ? lines.begin() : std::find(lines.begin(), lines.end(), after);
        if (from != lines.end()) {
            auto n = static_cast<std::size_t>(std::count_if(
                from, lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
            if (n >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::size_t count_reads(const fs::path& log) {
    auto lines = read_lines(log);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("readStream", 0) == 0; }));
}

// How many reads the call log shows before `line`.
std::size_t reads_before(const fs::path& log, const std::string& line) {
    auto lines = read_lines(log);
    auto at = std::find(lines.begin(), lines.end(), line);
    EXPECT_NE(at, lines.end()) << line;
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), at, [](const std::string& l) { return l.rfind("readStream", 0) == 0; }));
}

}  // namespace

TEST(DeviceArgs, SplitTrimAndSkip) {
    using Args = std::vector<DeviceArg>;
    EXPECT_EQ(parse_device_args("driver=rtlsdr, serial = 0001 ,junk"),
              (Args{{"driver", "rtlsdr"}, {"serial", "0001"}}));
    EXPECT_EQ(parse_device_args("a=b=c"), (Args{{"a", "b=c"}}));
    EXPECT_EQ(parse_device_args(""), Args{});
    EXPECT_EQ(parse_device_args(",,driver=x,"), (Args{{"driver", "x"}}));
    EXPECT_EQ(parse_device_args("k=1,k=2"), (Args{{"k", "1"}, {"k", "2"}}));
    EXPECT_EQ(parse_device_args(" =v"), (Args{{"", "v"}}));
}

TEST(DeviceArgs, RemoteStreamOptionsGoToTheStream) {
    using Args = std::vector<DeviceArg>;
    EXPECT_EQ(stream_args_of("driver=rtlsdr,serial=1"), Args{});
    EXPECT_EQ(stream_args_of("driver=remote,remote=tcp://h:55132,remote:driver=rtlsdr,remote:format=CS8"),
              (Args{{"remote:format", "CS8"}}));
}

TEST(RadioErrors, CodesByNameAndDisplayForm) {
    const std::pair<int, const char*> cases[] = {{-1, "Timeout"},    {-2, "StreamError"}, {-3, "Corruption"},
                                                 {-4, "Overflow"},   {-5, "NotSupported"}, {-6, "TimeError"},
                                                 {-7, "Underflow"},  {-8, "Other"},       {1, "Other"}};
    for (auto [status, name] : cases) EXPECT_EQ(code_name(code_from_status(status)), name) << status;
    EXPECT_EQ(display(RadioError{RadioErrorCode::Overflow, "late"}), "Overflow: late");
}

TEST(HardwareFrequency, PpmCorrection) {
    EXPECT_EQ(hardware_frequency(100e6, 0.0), 100e6);
    EXPECT_DOUBLE_EQ(hardware_frequency(100e6, 10.0), 100e6 * 1e6 / 1000010.0);
    EXPECT_NEAR(hardware_frequency(100e6, 10.0), 99999000.0099999, 1e-6);
    EXPECT_NEAR(hardware_frequency(100e6, -20.0), 100002000.0400008, 1e-6);
    // The converter comes off before the correction: a 125 MHz up-converter
    // puts 7 MHz at 132 MHz; a 9.75 GHz LNB puts 10.5 GHz at 750 MHz.
    EXPECT_EQ(hardware_frequency(7e6, 0.0, -125e6), 132e6);
    EXPECT_EQ(hardware_frequency(10.5e9, 0.0, 9.75e9), 750e6);
    EXPECT_DOUBLE_EQ(hardware_frequency(10.5e9, 10.0, 9.75e9), 750e6 * 1e6 / 1000010.0);
    EXPECT_LT(hardware_frequency(100e6, 0.0, 9.75e9), 0.0);
}

TEST(Listing, Format) {
    EXPECT_EQ(format_device_listing({}), "No SDR devices found.\n");
    EXPECT_EQ(format_device_listing({"driver=a, serial=1", ""}), "Available SDR devices:\n  0: driver=a, serial=1\n  1: \n");
    auto devices = list_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], "driver=synth, label=tidelark synthetic band (simulated)");
}

TEST(BlockAccumulator, CutsExactBlocksKeepingTheSurplus) {
    BlockAccumulator accumulator(4);
    std::vector<IqSample> samples;
    for (int i = 0; i < 11; ++i) samples.emplace_back(static_cast<float>(i), 0.0f);
    IqBlock block;
    accumulator.append(std::span(samples).first(3));
    EXPECT_FALSE(accumulator.next_block(block));
    accumulator.append(std::span(samples).subspan(3, 4));
    ASSERT_TRUE(accumulator.next_block(block));
    EXPECT_EQ(block, IqBlock(samples.begin(), samples.begin() + 4));
    EXPECT_EQ(accumulator.pending(), 3u);
    accumulator.append(std::span(samples).subspan(7));
    ASSERT_TRUE(accumulator.next_block(block));
    EXPECT_EQ(block, IqBlock(samples.begin() + 4, samples.begin() + 8));
    EXPECT_EQ(accumulator.pending(), 3u);
    accumulator.clear();
    EXPECT_FALSE(accumulator.next_block(block));
}

TEST(OpenDevice, FailureCarriesTheDriversText) {
    auto failed = open_device("driver=synth,fail_open=radio unplugged");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(display(failed.error()), "Other: radio unplugged");
    auto nul = open_device(std::string("driver=synth\0x=y", 16));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().code, RadioErrorCode::Other);
}

TEST(DeviceLabel, DriverThenHardwareKeyThenSdr) {
    const std::pair<const char*, const char*> cases[] = {
        {"driver=synth", "SYNTH"},
        {"driver=synth,hw_info=nodriver,hw_key=XYZ", "XYZ"},
        {"driver=synth,fail_hw_info=1,hw_key=K1", "K1"},
        {"driver=synth,hw_info=nodriver,hw_key=", ""},
        {"driver=synth,fail_hw_info=1,fail_hw_key=1", "SDR"},
        {"driver=synth,hw_info=nodriver,fail_hw_key=1", "SDR"},
    };
    for (auto [args, label] : cases) EXPECT_EQ(device_label(open_or_die(args)), label) << args;
}

TEST(GainRangeQuery, DeviceRangeOrZeroToSixty) {
    auto range = gain_range(open_or_die("driver=synth"));
    EXPECT_EQ(range.min_db, 0.0);
    EXPECT_EQ(range.max_db, 50.0);
    auto fallback = gain_range(open_or_die("driver=synth,no_gain_range=1"));
    EXPECT_EQ(fallback.min_db, 0.0);
    EXPECT_EQ(fallback.max_db, 60.0);
}

TEST(ConfigureDevice, AppliesInOrderAndStopsAtTheFirstFailure) {
    {
        LogFile log;
        auto device = open_or_die("driver=synth,call_log=" + log.path.string());
        ASSERT_TRUE(configure_device(device, 99999000.5, 2400000.0, 20.0).ok());
        ASSERT_TRUE(configure_device(device, 1e8, 1e6, std::nullopt).ok());
        EXPECT_EQ(calls(log.path), (std::vector<std::string>{"make", "setFrequency 1 0 99999000.5",
                                                             "setSampleRate 1 0 2400000", "setGainMode 1 0 0",
                                                             "setGain 1 0 20", "setFrequency 1 0 1e+08",
                                                             "setSampleRate 1 0 1e+06", "setGainMode 1 0 1"}));
    }
    {
        LogFile log;
        auto device = open_or_die("driver=synth,fail_sample_rate=bad rate,call_log=" + log.path.string());
        auto result = configure_device(device, 1e8, 3e9, 10.0);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(display(result.error()), "Other: bad rate");
        // the failing call is logged too; the gain calls are never made
        EXPECT_EQ(calls(log.path), (std::vector<std::string>{"make", "setFrequency 1 0 1e+08", "setSampleRate 1 0 3e+09"}));
    }
}

TEST(StreamSamples, BlocksHoldEverySampleInOrderWithoutGapOrRepeat) {
    StreamRun run(open_or_die("driver=synth,signal=counter,pace=0,samples_per_read=1000"), 2048);
    std::size_t k = 0;
    for (int b = 0; b < 20; ++b) {
        IqBlock block = run.next_demod_block();
        ASSERT_EQ(block.size(), 2048u);
        for (const auto& sample : block) ASSERT_EQ(sample, counter_sample(k++)) << "block " << b;
    }
}

TEST(StreamSamples, SpectrumGetsACopyAndAFullSpectrumChannelStarvesNothing) {
    StreamRun run(open_or_die("driver=synth,signal=counter,pace=0,samples_per_read=1000"), 1024, 4);
    for (int b = 0; b < 12; ++b) {
        IqBlock block = run.next_demod_block();  // the spectrum side is never drained
        ASSERT_EQ(block.front(), counter_sample(1024u * static_cast<std::size_t>(b)));
    }
    EXPECT_EQ(run.spectrum.receiver.size(), 4u);
    EXPECT_EQ(run.spectrum.receiver.try_recv()->front(), counter_sample(0));
}

// Each consumer gets its own blocks of the same samples: the spectrum thread
// blocks of the FFT size, the demodulation thread blocks of 1024 to 16384
// samples; every read (2.4 Msps here) is at least 10 ms of them in whole blocks.
TEST(StreamSamples, SmallAndLargeFftSizesKeepTheDemodulationBlocksWithinBounds) {
    const std::pair<std::size_t, std::size_t> cases[] = {{2, 1024}, {16, 1024}, {1000, 1024}, {4096, 4096},
                                                         {65536, 16384}};
    for (auto [fft_size, demod_size] : cases) {
        EXPECT_EQ(demod_block_size(fft_size), demod_size);
        LogFile log;
        StreamRun run(open_or_die("driver=synth,signal=counter,call_log_reads=1,call_log=" + log.path.string()),
                      fft_size, 4096);
        for (std::size_t b = 0; b < 6; ++b) {
            IqBlock block = run.next_demod_block();
            ASSERT_EQ(block.size(), demod_size) << fft_size;
            for (std::size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], counter_sample(b * demod_size + i));
        }
        ASSERT_TRUE(wait_for_calls(log.path, "", "readStream", 8));
        run.commands.sender.try_send(cmd::Quit{});
        run.finish();
        std::size_t k = 0;
        while (auto block = run.spectrum.receiver.try_recv()) {
            ASSERT_EQ(block->size(), fft_size);
            for (const IqSample& sample : *block) ASSERT_EQ(sample, counter_sample(k++)) << fft_size;
        }
        EXPECT_GE(k, fft_size);
        for (const std::string& line : read_lines(log.path)) {
            if (line.rfind("readStream", 0) == 0) {
                ASSERT_EQ(line, "readStream " + std::to_string(stream_read_size(2.4e6, demod_size)) + " 1000000");
            }
        }
    }
}

TEST(StreamReadSize, AtLeastTenMillisecondsInWholeDemodulationBlocks) {
    struct Case {
        double rate_hz;
        std::size_t demod_size;
        std::size_t read_size;
    };
    const Case cases[] = {
        {2.4e6, 1024, 24576},   // 24000 samples, rounded up to 24 blocks
        {2.048e6, 1024, 20480},  // 20480 exactly: no block more
        {20e6, 1024, 200704},   // 200000 samples: 196 blocks
        {20e6, 16384, 212992},
        {250e3, 1024, 3072},
        {250e3, 16384, 16384},  // never less than one block
        {1e3, 1024, 1024},
        {64e6, 4096, 643072},  // 640000 samples: 157 blocks
        {std::nan(""), 2048, 2048},  // the radio could not say
        {0.0, 1024, 1024},
        {-2.4e6, 1024, 1024},
        {std::numeric_limits<double>::infinity(), 1024, 1024},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stream_read_size(c.rate_hz, c.demod_size), c.read_size) << c.rate_hz << " " << c.demod_size;
    }
}

// The read size follows the rate: sized when the stream starts, and again
// for a new rate (here from 2.4 Msps to 250 ksps and to 20 Msps) from the
// first read after it on, while the blocks keep their sizes.
TEST(StreamSamples, ReadsAreSizedForTheRateAndResizedWhenItChanges) {
    LogFile log;
    StreamRun run(open_or_die("driver=synth,signal=counter,pace=0,call_log_reads=1,call_log=" + log.path.string()),
                  2048, 4, 100000, {}, known_settings(100e6, 2.4e6, std::nullopt));
    ASSERT_EQ(run.next_demod_block().size(), 2048u);
    for (double rate : {250e3, 20e6}) {
        run.commands.sender.try_send(cmd::SetSampleRate{rate});
        EXPECT_FALSE(run.next_report().refused);
    }
    const std::string to_20m = "setSampleRate 1 0 2e+07";
    ASSERT_TRUE(wait_for_calls(log.path, to_20m, "readStream", 3));
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    while (auto block = run.demod.receiver.try_recv()) ASSERT_EQ(block->size(), 2048u);
    while (auto block = run.spectrum.receiver.try_recv()) ASSERT_EQ(block->size(), 2048u);
    // The read sizes in the order of the calls, a rate change starting a new size.
    std::vector<std::string> sizes;
    for (const std::string& line : read_lines(log.path)) {
        std::string size;
        if (line.rfind("readStream ", 0) == 0) {
            size = line.substr(11, line.find(' ', 11) - 11);
        } else if (line.rfind("setSampleRate", 0) == 0) {
            size = "|";
        } else {
            continue;
        }
        if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{"24576", "|", "4096", "|", "200704"}));
}

TEST(BlockAccumulator, SkippingABlockPassesOverItsSamples) {
    BlockAccumulator accumulator(2, 8);
    std::vector<IqSample> samples;
    for (int i = 0; i < 7; ++i) samples.emplace_back(static_cast<float>(i), 0.0f);
    accumulator.append(samples);
    IqBlock block;
    EXPECT_TRUE(accumulator.skip_block());
    ASSERT_TRUE(accumulator.next_block(block));
    EXPECT_EQ(block, IqBlock(samples.begin() + 2, samples.begin() + 4));
    EXPECT_TRUE(accumulator.skip_block());
    EXPECT_EQ(accumulator.pending(), 1u);
    EXPECT_FALSE(accumulator.skip_block());
    accumulator.append(std::span(samples).first(1));
    ASSERT_TRUE(accumulator.next_block(block));
    EXPECT_EQ(block, (IqBlock{samples[6], samples[0]}));
}

TEST(StreamSamples, RateChangeDropsThePartialBlockButRetuningDoesNot) {
    LogFile log;
    // Paced, so the commands land within the first blocks; reads of 1500 never
    // leave an empty accumulator there, so the rate change always drops samples.
    StreamRun run(open_or_die("driver=synth,signal=counter,samples_per_read=1500,call_log=" + log.path.string()),
                  2048);
    std::vector<IqBlock> blocks{run.next_demod_block()};
    run.commands.sender.try_send(cmd::SetSampleRate{1e6});
    run.commands.sender.try_send(cmd::SetFrequency{101e6});
    for (int i = 0; i < 12; ++i) blocks.push_back(run.next_demod_block());
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    ASSERT_TRUE(run.result.ok());
    // Within a block samples are consecutive except where the rate change threw
    // away the partial block: exactly one jump, forward, at a block start.
    std::size_t jumps = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (std::size_t i = 1; i < blocks[b].size(); ++i) {
            ASSERT_EQ(blocks[b][i].real(), blocks[b][i - 1].real() + 1.0f) << "block " << b << " sample " << i;
        }
        if (b > 0 && blocks[b].front().real() != blocks[b - 1].back().real() + 1.0f) {
            ++jumps;
            EXPECT_GT(blocks[b].front().real(), blocks[b - 1].back().real());
            // the discarded part plus the rest of its read: the new block starts at a read boundary
            EXPECT_EQ(static_cast<std::size_t>(blocks[b].front().real()) % 1500u, 0u);
        }
    }
    EXPECT_EQ(jumps, 1u);
    auto lines = calls(log.path);
    auto find = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(find("setSampleRate 1 0 1e+06"), find("setFrequency 1 0 1.01e+08"));
    EXPECT_LT(find("setFrequency 1 0 1.01e+08"), find("deactivateStream 0 0"));
}

TEST(StreamSamples, CommandsReachTheDeviceInOrderAndQuitClosesTheStream) {
    LogFile log;
    {
        StreamRun run(open_or_die("driver=synth,call_log=" + log.path.string()), 1024);
        // One at a time, each after the report on the one before.
        const Command commands[] = {cmd::SetGain{12.5}, cmd::AutoGain{}, cmd::SetFrequency{88e6},
                                    cmd::SetSampleRate{250000.0}};
        for (const Command& command : commands) {
            run.commands.sender.try_send(command);
            run.commands.sender.try_send(cmd::FrequencyInput{"ignored"});
            EXPECT_EQ(run.next_report().commands, 1u);
        }
        run.commands.sender.try_send(cmd::Quit{});
        run.finish();
        EXPECT_TRUE(run.result.ok());
        EXPECT_TRUE(run.demod.receiver.closed() || run.demod.receiver.size() > 0);
    }
    EXPECT_EQ(calls(log.path),
              (std::vector<std::string>{"make", "setupStream 1 CF32 0 0", "activateStream 0 0 0",
                                        "setGainMode 1 0 0", "setGain 1 0 12.5", "setGainMode 1 0 1",
                                        "setFrequency 1 0 8.8e+07", "setSampleRate 1 0 250000",
                                        "deactivateStream 0 0", "closeStream", "unmake"}));
}

// A mouse wheel spun fast or a rig client sending thousands of frequencies a
// second: commands that pile up during a read reach the radio as the newest of
// each setting, in the order those came, before the next read; a report answers
// every command it replaced, and a Quit behind them all still closes the stream.
TEST(StreamSamples, SettingsPilingUpDuringAReadReachTheRadioAsTheNewest) {
    LogFile log;
    constexpr int kFlood = 20000;
    // 16384 samples at 250 ksps: each read takes 65 ms, as at the largest FFT sizes.
    StreamRun run(open_or_die("driver=synth,rate=250000,call_log_reads=1,call_log=" + log.path.string()), 65536);
    run.next_demod_block();
    for (int i = 1; i <= kFlood; ++i) {
        run.commands.sender.try_send(cmd::SetFrequency{100e6 + i});
        if (i % 1000 == 0) run.commands.sender.try_send(cmd::SetGain{static_cast<double>(i / 1000)});
    }
    std::uint64_t answered = 0;
    std::uint64_t gains_answered = 0;
    std::optional<double> last_frequency;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < kFlood && std::chrono::steady_clock::now() < deadline) {
        const SettingReport report = run.next_report();
        ASSERT_FALSE(report.refused);
        if (report.setting == RadioSetting::Gain) {
            gains_answered += report.commands;
            continue;
        }
        answered += report.commands;
        last_frequency = report.actual;
    }
    EXPECT_EQ(answered, static_cast<std::uint64_t>(kFlood));
    EXPECT_EQ(last_frequency, 100e6 + kFlood);
    while (gains_answered < kFlood / 1000 && std::chrono::steady_clock::now() < deadline) {
        gains_answered += run.next_report().commands;
    }
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    EXPECT_TRUE(run.result.ok());

    // At most one change of each setting between two reads, the newest last.
    const std::vector<std::string> lines = read_lines(log.path);
    std::size_t tunes = 0;
    std::size_t tunes_since_read = 0;
    for (const std::string& line : lines) {
        if (line.rfind("readStream", 0) == 0) tunes_since_read = 0;
        if (line.rfind("setFrequency", 0) != 0) continue;
        ++tunes;
        EXPECT_LE(++tunes_since_read, 1u);
    }
    EXPECT_LT(tunes, 100u) << "the radio was tuned to frequencies already replaced";
    const auto last_tune = std::find_if(lines.rbegin(), lines.rend(),
                                        [](const std::string& l) { return l.rfind("setFrequency", 0) == 0; });
    ASSERT_NE(last_tune, lines.rend());
    EXPECT_EQ(*last_tune, "setFrequency 1 0 100020000");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"deactivateStream 0 0", "closeStream", "unmake"}));
}

TEST(StreamSamples, StreamArgumentsReachSetupStream) {
    LogFile log;
    {
        StreamRun run(open_or_die("driver=synth,pace=0,call_log=" + log.path.string()), 256, 4, 1000,
                      {{"remote:format", "CS8"}});
        run.commands.sender.try_send(cmd::Quit{});
        run.finish();
    }
    auto lines = calls(log.path);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "setupStream 1 CF32 0 1"), lines.end());
}

TEST(StreamSamples, ReadErrorEndsTheThreadWithItsNameAndTheDriversText) {
    LogFile log;
    StreamRun run(open_or_die("driver=synth,pace=0,read_error=-3,read_error_after=5,read_error_text=buffer garbled,"
                              "call_log=" + log.path.string()),
                  1024);
    run.finish();
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(display(run.result.error()), "Corruption: buffer garbled");
    // The channels close: the consumers see the end after what was delivered.
    // Every block of the five good reads of 10 ms at 2.4 Msps.
    std::size_t delivered = 0;
    while (run.demod.receiver.recv()) ++delivered;
    EXPECT_EQ(delivered, 5 * stream_read_size(2.4e6, 1024) / 1024);
    auto lines = calls(log.path);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"deactivateStream 0 0", "closeStream", "unmake"}));
}

TEST(StreamSamples, ThreadBodyPrintsTheError) {
    auto spectrum = make_channel<IqBlock>(4);
    auto demod = make_channel<IqBlock>(8);
    auto commands = make_channel<Command>(0);
    ::testing::internal::CaptureStderr();
    run_stream_thread(StreamParams{open_or_die("driver=synth,pace=0,read_error=-5,read_error_after=0,read_error_text=gone"),
                                   256, std::move(spectrum.sender), std::move(demod.sender),
                                   std::move(commands.receiver), {}, {}, 0.0, {}, {}, 0.0, false, {}, 0.0});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SDR thread error: NotSupported: gone\n");
}

// ---- Faults the stream survives, and those that end it -----------------------

TEST(ReadResults, TimeoutsOverflowsTimeErrorsAndUnderflowsAreTransient) {
    const std::pair<int, ReadOutcome> cases[] = {
        {1024, ReadOutcome::Samples}, {1, ReadOutcome::Samples},    {0, ReadOutcome::Nothing},
        {-1, ReadOutcome::Nothing},   {-4, ReadOutcome::Lost},      {-2, ReadOutcome::Fatal},
        {-3, ReadOutcome::Fatal},     {-5, ReadOutcome::Fatal},     {-6, ReadOutcome::Hiccup},
        {-7, ReadOutcome::Hiccup},    {-8, ReadOutcome::Fatal},     {-1000, ReadOutcome::Fatal}};
    for (auto [result, outcome] : cases) EXPECT_EQ(classify_read(result), outcome) << result;
}

TEST(StreamSamples, ErrorsThatEndAStreamEndItWithTheirName) {
    const std::pair<int, const char*> cases[] = {
        {-2, "StreamError"}, {-3, "Corruption"}, {-5, "NotSupported"}, {-12, "Other"}};
    for (auto [code, name] : cases) {
        StreamRun run(open_or_die("driver=synth,pace=0,read_error_after=3,read_error_text=gone,read_error=" +
                                  std::to_string(code)),
                      256);
        run.finish();
        ASSERT_FALSE(run.result.ok()) << code;
        EXPECT_EQ(display(run.result.error()), std::string(name) + ": gone");
    }
}

TEST(StreamSamples, IsolatedOverflowsLoseSamplesBetweenBlocksButNeverInside) {
    // Reads of 300 samples, every fifth lost: a block of 1024 that would span a
    // lost read is dropped with it, so each block is 1000 consecutive samples.
    StreamRun run(open_or_die("driver=synth,signal=counter,samples_per_read=300,overflow_every=5"), 1024);
    std::size_t gaps = 0;
    float last = -1.0f;
    for (int b = 0; b < 30; ++b) {
        IqBlock block = run.next_demod_block();
        ASSERT_EQ(block.size(), 1024u);
        for (std::size_t i = 1; i < block.size(); ++i) ASSERT_EQ(block[i].real(), block[i - 1].real() + 1.0f);
        if (b > 0 && block.front().real() != last + 1.0f) {
            ++gaps;
            // a new block after a loss starts with the first read after it
            EXPECT_EQ(static_cast<int>(block.front().real()) % 1500, 0) << "block " << b;
        }
        last = block.back().real();
    }
    EXPECT_GT(gaps, 0u);
    RadioEvent event;
    ASSERT_EQ(run.events.receiver.recv_for(event, std::chrono::seconds(10)), RecvStatus::Received);
    ASSERT_TRUE(std::holds_alternative<OverflowReport>(event));
    EXPECT_EQ(std::get<OverflowReport>(event).total, 1u) << "the first loss is told at once";
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    EXPECT_TRUE(run.result.ok());
}

TEST(StreamSamples, TimeErrorsAndUnderflowsAreToldOnceAndTheStreamGoesOn) {
    for (const auto& [code, name] : {std::pair{-6, "TimeError"}, std::pair{-7, "Underflow"}}) {
        // Reads of 300 samples: after 4 good reads, 50 reads fail, then the stream recovers.
        StreamRun run(open_or_die("driver=synth,signal=counter,samples_per_read=300,read_error_after=4,"
                                  "read_error_count=50,read_error_text=late \x1b[1m,read_error=" +
                                  std::to_string(code)),
                      1024);
        std::vector<IqBlock> blocks;
        for (int b = 0; b < 5; ++b) blocks.push_back(run.next_demod_block());
        for (const IqBlock& block : blocks) {
            for (std::size_t i = 1; i < block.size(); ++i) ASSERT_EQ(block[i].real(), block[i - 1].real() + 1.0f);
        }
        // The partial block before the hiccups was dropped with them.
        EXPECT_EQ(blocks[0].front().real(), 0.0f) << name;
        EXPECT_EQ(blocks[1].front().real(), 1200.0f) << name;
        RadioEvent event;
        ASSERT_EQ(run.events.receiver.recv_for(event, std::chrono::seconds(10)), RecvStatus::Received);
        ASSERT_TRUE(std::holds_alternative<HiccupReport>(event)) << name;
        EXPECT_EQ(display(std::get<HiccupReport>(event).error), std::string(name) + ": late \xef\xbf\xbd[1m");
        run.commands.sender.try_send(cmd::Quit{});
        run.finish();
        EXPECT_TRUE(run.result.ok()) << name;
        EXPECT_FALSE(run.events.receiver.try_recv().has_value()) << name << ": told more than once";
    }
}

TEST(StreamSamples, OverflowCountsAreToldAtMostEveryFewSeconds) {
    // Every read overflows: the radio streams, nothing arrives, and the stream
    // keeps reading (the call log goes on) until told to quit.
    LogFile log;
    const auto started = std::chrono::steady_clock::now();
    StreamRun run(open_or_die("driver=synth,pace=0,read_error=-4,call_log_reads=1,call_log=" + log.path.string()),
                  256);
    ASSERT_TRUE(wait_for_calls(log.path, "", "readStream", 5000));
    std::vector<std::uint64_t> totals;
    RadioEvent event;
    while (run.events.receiver.recv_for(event, std::chrono::milliseconds(3500)) == RecvStatus::Received) {
        totals.push_back(std::get<OverflowReport>(event).total);
        if (totals.size() == 2) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    EXPECT_TRUE(run.result.ok()) << display(run.result.error());
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0], 1u);
    EXPECT_GT(totals[1], 1000u) << "the second report counts every loss since";
    EXPECT_GE(seconds, 3.0) << "two reports came within the quiet time";
    EXPECT_TRUE(run.demod.receiver.closed() || run.demod.receiver.size() == 0);
}

// Each setter fault and each out-of-range value, refused by the radio through
// the real library: the stream goes on at what the radio had, and the report
// says what was refused, with the radio's text and its actual value.
struct RefusalCase {
    const char* args;
    Command command;
    RadioSetting setting;
    std::optional<double> requested;
    std::optional<double> actual;
    const char* message;
};

TEST(StreamSamples, RefusedSettingsLeaveTheStreamRunningAtWhatTheRadioHas) {
    const RefusalCase cases[] = {
        {"fail_frequency=tuner locked", cmd::SetFrequency{101e6}, RadioSetting::Frequency, 101e6, 100e6,
         "tuner locked"},
        {"", cmd::SetFrequency{7e9}, RadioSetting::Frequency, 7e9, 100e6,
         "synth: frequency out of range 0 to 6 GHz: 7e+09"},
        {"fail_sample_rate=no such rate", cmd::SetSampleRate{1e6}, RadioSetting::SampleRate, 1e6, 2.4e6,
         "no such rate"},
        {"", cmd::SetSampleRate{0.0}, RadioSetting::SampleRate, 0.0, 2.4e6,
         "synth: sample rate out of range 1 kHz to 64 MHz: 0"},
        // The radio's text reaches the report with its escape bytes neutralised.
        {"fail_gain=\x1b[31mhot\x1b[0m", cmd::SetGain{20.0}, RadioSetting::Gain, 20.0, 30.0,
         "\xef\xbf\xbd[31mhot\xef\xbf\xbd[0m"},
        {"fail_gain_mode=no manual", cmd::SetGain{20.0}, RadioSetting::Gain, 20.0, 30.0, "no manual"},
        {"fail_gain_mode=no auto", cmd::AutoGain{}, RadioSetting::Gain, std::nullopt, 30.0, "no auto"},
    };
    for (const RefusalCase& c : cases) {
        LogFile log;
        // The synthetic radio starts on a manual gain of 30 dB.
        StreamRun run(open_or_die(std::string("driver=synth,signal=counter,samples_per_read=512,") + c.args +
                                  ",call_log_reads=1,call_log=" + log.path.string()),
                      1024, 4, 1000, {}, known_settings(100e6, 2.4e6, 30.0));
        run.next_demod_block();
        run.commands.sender.try_send(c.command);
        const SettingReport report = run.next_report();
        EXPECT_TRUE(report.refused) << c.args;
        EXPECT_EQ(report.setting, c.setting) << c.args;
        EXPECT_EQ(report.requested, c.requested) << c.args;
        EXPECT_EQ(report.actual, c.actual) << c.args;
        EXPECT_EQ(report.message, c.message) << c.args;
        // Still streaming: more reads in the log and blocks of consecutive samples.
        const std::size_t reads = count_reads(log.path);
        ASSERT_TRUE(wait_for_calls(log.path, "", "readStream", reads + 10)) << c.args;
        IqBlock later = run.next_demod_block();
        for (std::size_t i = 1; i < later.size(); ++i) ASSERT_EQ(later[i].real(), later[i - 1].real() + 1.0f);
        run.commands.sender.try_send(cmd::Quit{});
        run.finish();
        EXPECT_TRUE(run.result.ok()) << c.args;
        for (const TuningMark& mark : run.all_marks()) {
            EXPECT_TRUE(mark.block == 0 && mark.offset == 0) << c.args << ": only the starting mark";
        }
    }
}

TEST(StreamSamples, NegativeOrEndlessFrequenciesNeverReachTheRadio) {
    for (double hz : {-5e6, std::nan(""), HUGE_VAL}) {
        LogFile log;
        StreamRun run(open_or_die("driver=synth,pace=0,call_log=" + log.path.string()), 1024);
        run.commands.sender.try_send(cmd::SetFrequency{hz});
        const SettingReport report = run.next_report();
        EXPECT_TRUE(report.refused) << hz;
        EXPECT_EQ(report.message, "not a frequency a radio can tune");
        EXPECT_EQ(report.actual, 100e6);
        run.commands.sender.try_send(cmd::Quit{});
        run.finish();
        for (const std::string& line : calls(log.path)) EXPECT_EQ(line.rfind("setFrequency", 0), std::string::npos);
    }
}

TEST(StreamSamples, AcceptedSettingsAreReportedInCentreFrequencies) {
    StreamRun run(open_or_die("driver=synth,pace=0"), 1024, 4, 1000, {}, RadioSettings{}, 10.0);
    run.commands.sender.try_send(cmd::SetFrequency{hardware_frequency(145500000.0, 10.0)});
    run.commands.sender.try_send(cmd::SetGain{12.0});
    const SettingReport tuned = run.next_report();
    EXPECT_FALSE(tuned.refused);
    EXPECT_EQ(tuned.requested, 145500000.0);
    EXPECT_EQ(tuned.actual, 145500000.0);
    const SettingReport gain = run.next_report();
    EXPECT_EQ(gain.setting, RadioSetting::Gain);
    EXPECT_EQ(gain.actual, 12.0);
    run.commands.sender.try_send(cmd::AutoGain{});
    const SettingReport automatic = run.next_report();
    EXPECT_FALSE(automatic.requested);
    EXPECT_FALSE(automatic.actual);
}

// ---- Where a change took effect ----------------------------------------------

// Behind a 125 MHz up-converter the radio tunes 125 MHz above the antenna;
// reports and marks give the antenna's frequency, as the user sees it.
TEST(StreamSamples, ReportsAndMarksCarryTheAntennaFrequencyBehindAConverter) {
    StreamRun run(open_or_die("driver=synth"), 1024, 4, 100000, {}, known_settings(132e6, 2.4e6, std::nullopt), 0.0,
                  -125e6);
    run.next_demod_block();
    run.commands.sender.try_send(cmd::SetFrequency{133e6});
    const SettingReport tuned = run.next_report();
    EXPECT_FALSE(tuned.refused);
    EXPECT_EQ(tuned.actual, 8e6);
    run.commands.sender.try_send(cmd::SetFrequency{-1e6});  // below what the converter reaches
    const SettingReport refused = run.next_report();
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.requested, -126e6);
    EXPECT_EQ(refused.actual, 8e6);
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    std::vector<double> centres;
    for (const TuningMark& mark : run.all_marks()) centres.push_back(mark.center_hz);
    EXPECT_EQ(centres, (std::vector<double>{7e6, 8e6}));
}

TEST(StreamSamples, MarksPointAtTheFirstSampleTakenAfterEachChange) {
    // Reads of 300 samples into blocks of 1024: a retune after n reads takes
    // effect at sample 300 n, inside a block; a new rate drops the partial
    // block, so it takes effect at the start of the next one.
    LogFile log;
    StreamRun run(open_or_die("driver=synth,signal=counter,samples_per_read=300,call_log_reads=1,call_log=" +
                              log.path.string()),
                  1024, 4, 100000, {}, known_settings(100e6, 2.4e6, std::nullopt));
    std::vector<IqBlock> blocks{run.next_demod_block()};
    std::vector<TuningMark> marks = run.all_marks();
    // Takes blocks until the one that holds the `count`-th mark has arrived
    // (its mark comes first).
    const auto take_until_mark = [&](std::size_t count) {
        while (marks.size() < count || marks.back().block >= blocks.size()) {
            blocks.push_back(run.next_demod_block());
            for (const TuningMark& mark : run.all_marks()) marks.push_back(mark);
            if (blocks.size() > 10000) return false;
        }
        return true;
    };
    run.commands.sender.try_send(cmd::SetFrequency{101e6});
    EXPECT_FALSE(run.next_report().refused);
    run.commands.sender.try_send(cmd::SetFrequency{7e9});  // refused: no mark
    EXPECT_TRUE(run.next_report().refused);
    ASSERT_TRUE(take_until_mark(2));
    // A new rate drops the partial block, and with it any retune inside it:
    // so this one comes after the block holding the retune.
    run.commands.sender.try_send(cmd::SetSampleRate{2e6});
    EXPECT_FALSE(run.next_report().refused);
    run.commands.sender.try_send(cmd::SetFrequency{102e6});
    EXPECT_FALSE(run.next_report().refused);
    ASSERT_TRUE(take_until_mark(4)) << marks.size() << " marks";
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_EQ(marks[0], (TuningMark{0, 0, 100e6, 2.4e6}));
    const std::pair<const char*, TuningMark> changes[] = {
        {"setFrequency 1 0 1.01e+08", marks[1]}, {"setSampleRate 1 0 2e+06", marks[2]},
        {"setFrequency 1 0 1.02e+08", marks[3]}};
    for (const auto& [call, mark] : changes) {
        ASSERT_LT(mark.block, blocks.size()) << call;
        const auto sample = static_cast<std::size_t>(blocks[mark.block].front().real()) + mark.offset;
        EXPECT_EQ(sample, 300 * reads_before(log.path, call)) << call;
    }
    EXPECT_EQ(marks[1].center_hz, 101e6);
    EXPECT_EQ(marks[1].sample_rate_hz, 2.4e6);
    EXPECT_EQ(marks[2].offset, 0u);
    EXPECT_EQ(marks[2].center_hz, 101e6);
    EXPECT_EQ(marks[2].sample_rate_hz, 2e6);
    EXPECT_EQ(marks[3].center_hz, 102e6);
    EXPECT_EQ(marks[3].sample_rate_hz, 2e6);
}

// Samples of the counter signal missed between two blocks delivered in turn.
std::uint64_t missed_between(const IqBlock& earlier, const IqBlock& later) {
    return static_cast<std::uint64_t>(later.front().real() - earlier.back().real()) - 1;
}

// The marks of the blocks up to `last`, those of later blocks left out.
std::vector<TuningMark> marks_up_to(std::vector<TuningMark> marks, std::uint64_t last) {
    std::erase_if(marks, [&](const TuningMark& mark) { return mark.block > last; });
    return marks;
}

// Blocks 0, 1 and 2 delivered, with block 2 after a stretch of dropped blocks
// during which `during` happened. A slow test thread may also miss blocks
// before block 1.
struct DroppedStretch {
    IqBlock first, before, after;
};

DroppedStretch drop_a_stretch(StreamRun& run, const std::function<void()>& during) {
    DroppedStretch taken;
    taken.first = run.next_demod_block();
    // The next block delivered fills the channel; the blocks cut after it are dropped.
    for (int i = 0; i < 1000 && run.demod.receiver.size() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    during();
    taken.before = run.next_demod_block();
    taken.after = run.next_demod_block();
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    return taken;
}

// The mark a gap before block 1 brings, if there was one.
std::vector<TuningMark> gap_before_block_one(const DroppedStretch& taken) {
    const std::uint64_t missed = missed_between(taken.first, taken.before);
    if (missed == 0) return {};
    return {TuningMark{1, 0, 100e6, 2.4e6, missed}};
}

TEST(StreamSamples, AMarkInADroppedBlockHoldsFromTheStartOfTheNextOneDelivered) {
    LogFile log;
    StreamRun run(open_or_die("driver=synth,signal=counter,samples_per_read=300,call_log_reads=1,call_log=" +
                              log.path.string()),
                  1024, 4, 1, {}, known_settings(100e6, 2.4e6, std::nullopt));
    const DroppedStretch taken = drop_a_stretch(run, [&] {
        run.commands.sender.try_send(cmd::SetFrequency{101e6});
        ASSERT_TRUE(wait_for_calls(log.path, "setFrequency 1 0 1.01e+08", "readStream", 12));
    });
    ASSERT_EQ(taken.first.front().real(), 0.0f);
    const std::size_t retune_sample = 300 * reads_before(log.path, "setFrequency 1 0 1.01e+08");
    EXPECT_LE(static_cast<std::size_t>(taken.before.back().real()), retune_sample);
    EXPECT_GE(static_cast<std::size_t>(taken.after.front().real()), retune_sample);
    std::vector<TuningMark> expected{{0, 0, 100e6, 2.4e6, 0}};
    for (const TuningMark& mark : gap_before_block_one(taken)) expected.push_back(mark);
    expected.push_back({2, 0, 101e6, 2.4e6, missed_between(taken.before, taken.after)});
    EXPECT_EQ(marks_up_to(run.all_marks(), 2), expected);
}

TEST(StreamSamples, SamplesTheDemodulationThreadMissedAreCountedAtTheNextBlockItGets) {
    StreamRun run(open_or_die("driver=synth,signal=counter,samples_per_read=300"), 1024, 4, 1, {},
                  known_settings(100e6, 2.4e6, std::nullopt));
    const DroppedStretch taken =
        drop_a_stretch(run, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    const std::uint64_t missed = missed_between(taken.before, taken.after);
    EXPECT_GT(missed, 0u);
    EXPECT_EQ(missed % 1024, 0u) << "whole blocks";
    std::vector<TuningMark> expected{{0, 0, 100e6, 2.4e6, 0}};
    for (const TuningMark& mark : gap_before_block_one(taken)) expected.push_back(mark);
    expected.push_back({2, 0, 100e6, 2.4e6, missed});
    EXPECT_EQ(marks_up_to(run.all_marks(), 2), expected);
}

// A retune right after a stretch of dropped blocks lands in the first block
// delivered after it, behind the mark that counts the gap: every mark must
// still give the tuning of the very sample it points at.
TEST(StreamSamples, EveryMarkGivesTheTuningOfItsSampleAlsoAfterAGap) {
    LogFile log;
    StreamRun run(open_or_die("driver=synth,signal=counter,samples_per_read=300,call_log_reads=1,call_log=" +
                              log.path.string()),
                  1024, 4, 1, {}, known_settings(100e6, 2.4e6, std::nullopt));
    std::vector<IqBlock> blocks{run.next_demod_block()};
    for (int i = 0; i < 1000 && run.demod.receiver.size() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    blocks.push_back(run.next_demod_block());
    run.commands.sender.try_send(cmd::SetFrequency{101e6});
    ASSERT_TRUE(wait_for_calls(log.path, "setFrequency 1 0 1.01e+08", "readStream", 12));
    for (int i = 0; i < 3; ++i) blocks.push_back(run.next_demod_block());
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    const std::size_t retune_sample = 300 * reads_before(log.path, "setFrequency 1 0 1.01e+08");
    const std::vector<TuningMark> marks = marks_up_to(run.all_marks(), blocks.size() - 1);
    std::uint64_t missed = 0;
    for (const TuningMark& mark : marks) {
        const auto sample = static_cast<std::size_t>(blocks[mark.block][mark.offset].real());
        EXPECT_EQ(mark.center_hz, sample < retune_sample ? 100e6 : 101e6) << "mark at sample " << sample;
        missed += mark.missed_before;
    }
    const auto last = static_cast<std::uint64_t>(blocks.back().back().real());
    EXPECT_EQ(missed, last + 1 - 1024 * blocks.size()) << "every sample missed is counted once";
    EXPECT_GT(missed, 0u);
}

TEST(CentreFrequency, UndoesThePpmCorrectionExactly) {
    for (double ppm : {0.0, 10.0, -20.0, 2.5, 123.456, -999.0, 54321.0}) {
        for (double centre : {0.0, 7000000.0, 99999000.01, 100000000.0, 101100000.0, 145500000.5, 433920000.0,
                              1090000000.0, 2400000001.25, 5800000000.0}) {
            EXPECT_EQ(center_frequency(hardware_frequency(centre, ppm), ppm), centre) << centre << " at " << ppm;
        }
    }
    // every tenth of a hertz from 100 MHz up, at a typical correction
    for (int i = 0; i < 100000; ++i) {
        const double centre = 100000000.0 + i * 0.1;
        const double typed = std::stod(std::to_string(centre));  // the double nearest its decimal text
        ASSERT_EQ(center_frequency(hardware_frequency(typed, 37.0), 37.0), typed) << typed;
    }
    EXPECT_TRUE(std::isnan(center_frequency(std::nan(""), 10.0)));
    // with a converter before the radio, typed antenna frequencies come back too
    for (double converter : {-125000000.0, 9750000000.0, 10600000000.0, -0.5}) {
        for (double ppm : {0.0, 37.0}) {
            for (double centre : {7074000.0, 14200000.25, 10489550000.0, 10700000000.5, 11000000000.0}) {
                EXPECT_EQ(center_frequency(hardware_frequency(centre, ppm, converter), ppm, converter), centre)
                    << centre << " at " << ppm << " through " << converter;
            }
        }
    }
}

// ---- A radio that goes away and comes back -------------------------------------

TEST(RadioLoss, ReopeningIsTriedEverySecondForAMinuteThenEveryFive) {
    using namespace std::chrono;
    const std::pair<steady_clock::duration, milliseconds> cases[] = {
        {seconds(0), seconds(1)}, {seconds(59), seconds(1)}, {seconds(60), seconds(5)}, {hours(30), seconds(5)}};
    for (auto [away, delay] : cases) EXPECT_EQ(reopen_delay(away), delay) << duration_cast<seconds>(away).count();
}

// Unplugged while streaming, retuned while away, plugged back: the thread
// says both, the demodulation thread gets the end of the stream between the
// blocks of the two openings, and the radio gets what the user set meanwhile.
TEST(RadioLoss, AnUnpluggedRadioIsOpenedAgainWithTheSettingsSetMeanwhile) {
    LogFile log;
    const fs::path unplug = log.path.string() + ".unplugged";
    const std::string args = "driver=synth,pace=0,call_log=" + log.path.string() + ",unplug=" + unplug.string();
    StreamRun run(open_or_die(args), 1024, 4, 8, {}, {}, 0.0, 0.0, args);
    ASSERT_FALSE(run.next_demod_block().empty());
    std::ofstream(unplug).put('x');
    const auto lost = run.next_event<RadioLost>();
    ASSERT_TRUE(lost);
    EXPECT_EQ(display(lost->error), "StreamError: device unplugged (USB device gone)");

    run.commands.sender.try_send(cmd::SetFrequency{123e6});
    run.commands.sender.try_send(cmd::SetGain{20.0});
    const SettingReport tuned = run.next_report();
    EXPECT_FALSE(tuned.refused);
    EXPECT_EQ(tuned.actual, 123e6);
    EXPECT_EQ(run.next_report().actual, std::optional<double>(20.0));
    fs::remove(unplug);
    ASSERT_TRUE(run.next_event<RadioBack>());

    std::uint64_t index = 1;  // of the next block: one was taken before the unplug
    while (!run.next_demod_block().empty()) ++index;
    EXPECT_FALSE(run.next_demod_block().empty());
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    const auto marks = run.all_marks();
    const auto retuned = std::find_if(marks.begin(), marks.end(), [](const TuningMark& m) { return m.center_hz == 123e6; });
    ASSERT_NE(retuned, marks.end());
    EXPECT_EQ(retuned->block, index + 1);  // the first block after the end of the stream
    EXPECT_EQ(retuned->offset, 0u);

    const auto lines = calls(log.path);
    const auto restored = std::find(lines.begin(), lines.end(), "setFrequency 1 0 1.23e+08");
    ASSERT_NE(restored, lines.end());
    ASSERT_GE(lines.end() - restored, 5);
    EXPECT_EQ(*(restored - 1), "make");
    EXPECT_EQ(std::vector<std::string>(restored + 2, restored + 5),
              (std::vector<std::string>{"setGainMode 1 0 0", "setGain 1 0 20", "setupStream 1 CF32 0 0"}));
    EXPECT_EQ(restored[1].rfind("setSampleRate 1 0 ", 0), 0u);
    // the dead handle went before the radio was made again
    const auto first_unmake = std::find(lines.begin(), lines.end(), "unmake");
    EXPECT_LT(first_unmake, restored);
}

// A radio that delivers nothing for radio_lost_s is lost too; a Quit while it
// is away ends the thread.
TEST(RadioLoss, SilenceLosesTheRadioAndQuitEndsTheWait) {
    const std::string args = "driver=synth,pace=0,timeout_after=5,timeout_wait_ms=20";
    StreamRun run(open_or_die(args), 1024, 4, 100, {}, {}, 0.0, 0.0, args, 0.25);
    const auto lost = run.next_event<RadioLost>();
    ASSERT_TRUE(lost);
    EXPECT_EQ(display(lost->error), "Timeout: no samples for 0.25 s");
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
}

// ---- The rates the rate keys step through ---------------------------------------

TEST(RateSteps, TheRadiosListOrItsRangesOrTheProgramsOwn) {
    const std::vector<double> own(std::begin(kRateSteps), std::end(kRateSteps));
    struct Case {
        const char* name;
        std::string driver;
        std::vector<double> listed;
        std::vector<RateRange> ranges;
        std::vector<double> steps;
    };
    const Case cases[] = {
        {"an RTL-SDR keeps the program's steps", "rtlsdr", {250000, 1024000, 2048000, 3200000},
         {{225001, 300000}, {900001, 3200000}}, own},
        {"a list, in order, once each", "airspy", {10e6, 2.5e6, 10e6}, {{2.5e6, 2.5e6}, {10e6, 10e6}}, {2.5e6, 10e6}},
        {"ranges only: the steps inside, and the ends up to 20 Msps", "lime", {}, {{1e6, 61.44e6}, {80e6, 90e6}},
         {1e6, 2e6, 2.4e6, 3.2e6, 20e6}},
        {"ranges only, above the steps", "hackrf", {}, {{8e6, 20e6}}, {8e6, 20e6}},
        {"nothing usable", "odd", {std::nan(""), -1.0, 0.0}, {}, own},
    };
    for (const Case& c : cases) EXPECT_EQ(rate_steps(c.driver, c.listed, c.ranges), c.steps) << c.name;
}

TEST(RateSteps, ReadFromTheRadio) {
    // The synthetic radio lists the program's own steps.
    EXPECT_EQ(rate_steps(open_or_die("driver=synth")),
              std::vector<double>(std::begin(kRateSteps), std::end(kRateSteps)));
}

// ---- Gain stages and antennas -----------------------------------------------------

// Unplugs the radio, sends `command` while it is away, plugs the radio back
// and ends the run: the report on the command, and the calls made from the
// radio's last opening on.
template <class Report>
struct Replugged {
    std::optional<Report> report;
    std::vector<std::string> reopened;
};

template <class Report>
Replugged<Report> command_while_unplugged(StreamRun& run, const fs::path& log, const fs::path& unplug,
                                          Command command) {
    Replugged<Report> out;
    std::ofstream(unplug).put('x');
    if (!run.next_event<RadioLost>()) ADD_FAILURE() << "the radio was not lost";
    run.commands.sender.try_send(std::move(command));
    out.report = run.next_event<Report>();
    fs::remove(unplug);
    if (!run.next_event<RadioBack>()) ADD_FAILURE() << "the radio did not come back";
    run.commands.sender.try_send(cmd::Quit{});
    run.finish();
    const auto lines = calls(log);
    const auto reopened = std::find(lines.rbegin(), lines.rend(), "make");
    if (reopened == lines.rend()) ADD_FAILURE() << "the radio was not made again";
    out.reopened.assign(reopened.base(), lines.end());
    return out;
}

// A stage is set between reads and answered with what the radio has (its own
// step), an unknown one is refused; an overall gain is spread over the stages
// and each one's new value reported. Stages and an antenna set while the
// radio is away are set when it opens again, after the overall gain.
TEST(GainStages, SetBetweenReadsReportedAndSetAgainAfterTheRadioCameBack) {
    LogFile log;
    const fs::path unplug = log.path.string() + ".unplugged";
    const std::string args =
        "driver=synth,pace=0,profile=hackrf,call_log=" + log.path.string() + ",unplug=" + unplug.string();
    StreamRun run(open_or_die(args), 1024, 4, 8, {}, {}, 0.0, 0.0, args);
    run.commands.sender.try_send(cmd::SetGainStage{"LNA", 13.0});
    auto stage = run.next_event<GainStageReport>();
    ASSERT_TRUE(stage);
    EXPECT_FALSE(stage->refused);
    EXPECT_EQ(stage->actual, std::optional<double>(16.0));  // LNA moves in 8 dB steps
    run.commands.sender.try_send(cmd::SetGainStage{"TUNER", 10.0});
    stage = run.next_event<GainStageReport>();
    ASSERT_TRUE(stage);
    EXPECT_TRUE(stage->refused);
    EXPECT_NE(stage->message.find("TUNER"), std::string::npos) << stage->message;

    run.commands.sender.try_send(cmd::SetGain{20.0});
    std::vector<std::pair<std::string, double>> spread;
    for (int i = 0; i < 3; ++i) {
        stage = run.next_event<GainStageReport>();
        ASSERT_TRUE(stage);
        EXPECT_FALSE(stage->requested);
        spread.emplace_back(stage->name, stage->actual.value_or(-1.0));
    }
    EXPECT_EQ(spread, (std::vector<std::pair<std::string, double>>{{"AMP", 14.0}, {"LNA", 8.0}, {"VGA", 0.0}}));

    const auto replugged =
        command_while_unplugged<GainStageReport>(run, log.path, unplug, cmd::SetGainStage{"VGA", 30.0});
    ASSERT_TRUE(replugged.report);
    EXPECT_FALSE(replugged.report->refused);
    const std::vector<std::string>& after = replugged.reopened;
    const auto overall = std::find(after.begin(), after.end(), "setGain 1 0 20");
    const auto vga = std::find(after.begin(), after.end(), "setGainElement 1 0 VGA 30");
    ASSERT_NE(overall, after.end());
    ASSERT_NE(vga, after.end());
    EXPECT_LT(overall, vga);
}

TEST(Antennas, ChosenBetweenReadsARefusalKeepsTheOneInUse) {
    LogFile log;
    const fs::path unplug = log.path.string() + ".unplugged";
    const std::string args =
        "driver=synth,pace=0,profile=sdrplay,call_log=" + log.path.string() + ",unplug=" + unplug.string();
    StreamRun run(open_or_die(args), 1024, 4, 8, {}, {}, 0.0, 0.0, args);
    run.commands.sender.try_send(cmd::SetAntenna{"Antenna B"});
    auto report = run.next_event<AntennaReport>();
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->refused);
    EXPECT_EQ(report->actual, std::optional<std::string>("Antenna B"));
    run.commands.sender.try_send(cmd::SetAntenna{"Antenna C"});
    report = run.next_event<AntennaReport>();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->refused);
    EXPECT_EQ(report->actual, std::optional<std::string>("Antenna B"));

    const auto replugged = command_while_unplugged<AntennaReport>(run, log.path, unplug, cmd::SetAntenna{"Hi-Z"});
    EXPECT_TRUE(replugged.report);
    const std::vector<std::string>& after = replugged.reopened;
    EXPECT_NE(std::find(after.begin(), after.end(), "setAntenna 1 0 Hi-Z"), after.end());
}

// ---- The radio's own settings ----------------------------------------------------

// Written between reads, answered with what the radio reads back; a value it
// refuses leaves what it had. While it is away a setting is kept and written
// first when it opens again.
TEST(RadioSettings, WrittenBetweenReadsAndAgainAfterTheRadioCameBack) {
    LogFile log;
    const fs::path unplug = log.path.string() + ".unplugged";
    const std::string args =
        "driver=synth,pace=0,profile=rtlsdr,call_log=" + log.path.string() + ",unplug=" + unplug.string();
    StreamRun run(open_or_die(args), 1024, 4, 8, {}, {}, 0.0, 0.0, args);
    run.commands.sender.try_send(cmd::WriteRadioSetting{"biastee", "true"});
    auto report = run.next_event<RadioSettingReport>();
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->refused);
    EXPECT_EQ(report->actual, std::optional<std::string>("true"));
    run.commands.sender.try_send(cmd::WriteRadioSetting{"offset_tune", "maybe"});
    report = run.next_event<RadioSettingReport>();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->refused);
    EXPECT_FALSE(report->message.empty());
    EXPECT_EQ(report->actual, std::optional<std::string>("false"));

    const auto replugged = command_while_unplugged<RadioSettingReport>(run, log.path, unplug,
                                                                       cmd::WriteRadioSetting{"direct_samp", "2"});
    ASSERT_TRUE(replugged.report);
    EXPECT_FALSE(replugged.report->refused);
    const std::vector<std::string>& after = replugged.reopened;
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2),
              (std::vector<std::string>{"writeSetting biastee true", "writeSetting direct_samp 2"}));
}
