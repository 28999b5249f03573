// The radio front end through the real SoapySDR library and the project's
// device module (found on SOAPY_SDR_PLUGIN_PATH).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sdr.hpp"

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
    std::thread thread;
    Result<void, RadioError> result = Ok{};

    StreamRun(RadioDevice device, std::size_t block_size, std::size_t spectrum_capacity = 4,
              std::size_t demod_capacity = 1000, std::vector<DeviceArg> stream_args = {})
        : spectrum(make_channel<IqBlock>(spectrum_capacity)),
          demod(make_channel<IqBlock>(demod_capacity)),
          commands(make_channel<Command>(0)) {
        StreamParams params{std::move(device), block_size, std::move(spectrum.sender), std::move(demod.sender),
                            std::move(commands.receiver), std::move(stream_args)};
        thread = std::thread([this, p = std::move(params)]() mutable { result = stream_samples(std::move(p)); });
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
};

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
    StreamRun run(open_or_die("driver=synth,signal=counter,pace=0,samples_per_read=1000"), 1000, 4);
    for (int b = 0; b < 12; ++b) {
        IqBlock block = run.next_demod_block();  // the spectrum side is never drained
        ASSERT_EQ(block.front(), counter_sample(1000u * static_cast<std::size_t>(b)));
    }
    EXPECT_EQ(run.spectrum.receiver.size(), 4u);
    EXPECT_EQ(run.spectrum.receiver.try_recv()->front(), counter_sample(0));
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
        StreamRun run(open_or_die("driver=synth,pace=0,call_log=" + log.path.string()), 1024);
        run.commands.sender.try_send(cmd::SetGain{12.5});
        run.commands.sender.try_send(cmd::AutoGain{});
        run.commands.sender.try_send(cmd::SetFrequency{88e6});
        run.commands.sender.try_send(cmd::FrequencyInput{"ignored"});
        run.commands.sender.try_send(cmd::SetSampleRate{250000.0});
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
    StreamRun run(open_or_die("driver=synth,pace=0,read_error=-4,read_error_after=5,read_error_text=buffer overrun,"
                              "call_log=" + log.path.string()),
                  1024);
    run.finish();
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(display(run.result.error()), "Overflow: buffer overrun");
    // The channels close: the consumers see the end after what was delivered.
    std::size_t delivered = 0;
    while (run.demod.receiver.recv()) ++delivered;
    EXPECT_EQ(delivered, 5u);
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
    run_stream_thread(StreamParams{open_or_die("driver=synth,pace=0,read_error=-7,read_error_after=0,read_error_text=gone"),
                                   256, std::move(spectrum.sender), std::move(demod.sender),
                                   std::move(commands.receiver), {}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SDR thread error: Underflow: gone\n");
}
