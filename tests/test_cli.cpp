// The real program's command line, listing mode and start-up, as a user meets them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process.hpp"

using tidelark::testing::run_process;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory and deletes the whole tree when it goes out of scope. Pass it by
// reference: a copy would delete the directory while the original still uses it.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the XXXXXX, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/tidelark-cli-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Every run gets a configuration directory of its own so nothing of the user's is read.
std::map<std::string, std::string> isolated(const TempDir& dir, std::map<std::string, std::string> env = {}) {
    // Set last, so it also replaces an XDG_CONFIG_HOME that the caller put into env.
    env["XDG_CONFIG_HOME"] = dir.path.string();
    return env;
}

// Puts the program's path in front, so that the tests list only the arguments a user would type.
std::vector<std::string> with_binary(std::vector<std::string> args) {
    args.insert(args.begin(), TIDELARK_BINARY);
    return args;
}

}  // namespace

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    TempDir dir;
    auto help = run_process(with_binary({"--help"}), isolated(dir));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // Each piece is searched for on its own, which leaves the column layout free, but a line break
    // inside one of these texts would fail the test.
    for (const char* text : {"Terminal SDR spectrum analyzer and waterfall", "-f,--freq FREQ",
                             "Center frequency in Hz (overrides config)", "-s,--samplerate SAMPLERATE",
                             "Sample rate in Hz (overrides config)", "-g,--gain GAIN",
                             "Gain in dB (omit for auto/AGC; overrides config)", "-d,--device DEVICE",
                             "SoapySDR device args (overrides config)", "-F,--fft-size FFT_SIZE",
                             "FFT size, must be power of 2 (overrides config)", "-p,--ppm PPM",
                             "Oscillator frequency correction in PPM (overrides config)", "-l,--list-devices",
                             "List available SDR devices and exit", "-V,--version", "-h,--help"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    }
    auto version = run_process(with_binary({"-V"}), isolated(dir));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tidelark 0.3.0\n");
    EXPECT_EQ(run_process(with_binary({"--version"}), isolated(dir)).out, "tidelark 0.3.0\n");
}

TEST(CommandLine, UsageErrorsNameTheOptionAndTheTextAndExitWithTwo) {
    // Each text in mentions must appear in the error output. The option is expected under its long
    // name even when the short one was typed: "-F 0" has to be reported as --fft-size.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    // The size cases sit on different sides of the limit of 1048576 (2^20): 1048577 is just one
    // above it, 268435456 is 2^28 and so a power of two refused for its size alone, and the row of
    // nines does not fit into 64 bits yet must get the same "at most" message. The case with -l
    // shows that a bad value is an error even when only a listing was asked for.
    const Case cases[] = {
        {{"--freq", "abc"}, {"--freq", "abc"}},
        {{"--fft-size", "2k"}, {"--fft-size", "2k"}},
        {{"--fft-size=-5"}, {"--fft-size", "-5"}},
        {{"-F", "0"}, {"--fft-size", "0"}},
        {{"-F1"}, {"--fft-size", "1"}},
        {{"-F", "1048577"}, {"--fft-size", "1048577", "at most 1048576"}},
        {{"--fft-size=268435456"}, {"--fft-size", "268435456", "at most 1048576"}},
        {{"-F", "99999999999999999999999"}, {"--fft-size", "99999999999999999999999", "at most 1048576"}},
        {{"--freq=-5e6"}, {"--freq", "-5e6", "at least 0"}},
        {{"-fnan"}, {"--freq", "nan"}},
        {{"--freq=inf"}, {"--freq", "inf"}},
        {{"--ppm=-1000000"}, {"--ppm", "-1000000"}},
        {{"-p-2e6"}, {"--ppm", "-2e6"}},
        {{"--ppm=inf"}, {"--ppm", "inf"}},
        {{"-l", "--freq", "abc"}, {"--freq", "abc"}},
        {{"--bogus"}, {"--bogus"}},
        {{"stray"}, {"stray"}},
        {{"--freq"}, {"--freq"}},
        {{"-s", "fast"}, {"--samplerate", "fast"}},
        {{"-g", "loud"}, {"--gain", "loud"}},
        // The configuration file refuses the same values.
        {{"-s", "nan"}, {"--samplerate", "nan", "finite number above 0"}},
        {{"-s", "0"}, {"--samplerate", "0", "finite number above 0"}},
        {{"-s", "-1"}, {"--samplerate", "-1", "finite number above 0"}},
        {{"--samplerate=inf"}, {"--samplerate", "inf", "finite number above 0"}},
        {{"-g", "nan"}, {"--gain", "nan", "finite number"}},
        {{"-ginf"}, {"--gain", "inf", "finite number"}},
        {{"--gain=-inf"}, {"--gain", "-inf", "finite number"}},
        // Saved into the configuration, which holds UTF-8 only: refused, not echoed.
        {{"-d", "driver=caf\xe9"}, {"--device", "not valid UTF-8"}},
        {{"--device=\xff\xfe"}, {"--device", "not valid UTF-8"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto result = run_process(with_binary(c.args), isolated(dir));
        EXPECT_EQ(result.status, 2) << c.args[0];
        // Usage errors leave standard output empty, so a script that reads it does not take an
        // error for a result.
        EXPECT_EQ(result.out, "") << c.args[0];
        for (const auto& text : c.mentions) {
            EXPECT_NE(result.err.find(text), std::string::npos) << text << " in: " << result.err;
        }
        // find_first_of looks for any one of the three raw bytes. Only the two --device cases send
        // them, but the check costs nothing for the others.
        EXPECT_EQ(result.err.find_first_of("\xe9\xff\xfe"), std::string::npos) << result.err;
    }
}

TEST(CommandLine, AttachedFormsAndTheListingModeIgnoringOtherOptions) {
    TempDir dir;
    // A broken configuration would warn if it were read: listing mode never reads it.
    fs::create_directories(dir.path / "tidelark");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(dir.path / "tidelark" / "config.toml") << "freq = \"broken\"\n";
    // The options still have to parse, in both their attached and separate forms. 1000 is not a
    // power of two, yet -F1000 must not stop a listing.
    for (auto args : std::vector<std::vector<std::string>>{
             {"-l", "--freq=100e6", "--ppm=-2.5", "-F1000"},
             {"-l", "-f100e6", "-p-2.5", "--fft-size=4096", "-s2.4e6", "-g20"},
             {"--list-devices", "--device", "driver=nothing", "-s", "1e6", "-g", "20"}}) {
        auto result = run_process(with_binary(args), isolated(dir, {{"SOAPY_SDR_PLUGIN_PATH", "/nonexistent"}}));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "No SDR devices found.\n");
        EXPECT_EQ(result.err.find("Warning"), std::string::npos) << result.err;
    }
}

TEST(Listing, ShowsTheSimulatedDeviceWhenTheModuleIsOnThePluginPath) {
    TempDir dir;
    auto result = run_process(with_binary({"-l"}), isolated(dir, {{"SOAPY_SDR_PLUGIN_PATH", TIDELARK_PLUGIN_DIR}}));
    EXPECT_EQ(result.status, 0);
    // The whole output is compared, so a further device found by the program would fail the test
    // as well.
    EXPECT_EQ(result.out,
              "Available SDR devices:\n"
              "  0: driver=synth, label=tidelark synthetic band (simulated)\n");
}

TEST(StartUp, FailuresNameTheDeviceAndTheDriversTextAndExitWithOne) {
    struct Case {
        std::string device;
        std::string expected_err;
    };
    // The text after each fail_ key comes back as the driver's message behind "Other: ". A failed
    // open names the device string, whereas a failure in a later step is reported as one of
    // configuration.
    const Case cases[] = {
        {"driver=synth,fail_open=no such radio", "Error: Failed to open SDR device 'driver=synth,fail_open=no such radio': Other: no such radio\n"},
        {"driver=synth,fail_frequency=tuner refused", "Error: Failed to configure device: Other: tuner refused\n"},
        {"driver=synth,fail_sample_rate=rate refused", "Error: Failed to configure device: Other: rate refused\n"},
        {"driver=synth,fail_gain_mode=no agc", "Error: Failed to configure device: Other: no agc\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto result = run_process(with_binary({"-d", c.device}), isolated(dir));
        EXPECT_EQ(result.status, 1) << c.device;
        EXPECT_EQ(result.err, c.expected_err);
        EXPECT_EQ(result.out, "");
    }
    // Without -g the gain is left to AGC, as the help text says, so this failure needs a run with
    // a gain given and stands apart from the table.
    auto gain = run_process(with_binary({"-d", "driver=synth,fail_gain=gain refused", "-g", "20"}), isolated(dir));
    EXPECT_EQ(gain.status, 1);
    EXPECT_EQ(gain.err, "Error: Failed to configure device: Other: gain refused\n");
    auto missing = run_process(with_binary({"-d", "driver=nothing-like-this"}), isolated(dir));
    EXPECT_EQ(missing.status, 1);
    // rfind with position 0 matches only at the very start, so this is a "starts with" test. What
    // follows "Other: " is left open, as its wording is not fixed here.
    EXPECT_EQ(missing.err.rfind("Error: Failed to open SDR device 'driver=nothing-like-this': Other: ", 0), 0u)
        << missing.err;
}

TEST(StartUp, ControlCharactersFromTheDriverAreNeutralised) {
    TempDir dir;
    auto result = run_process(with_binary({"-d", "driver=synth,fail_open=bad\x1b[2Jthing"}), isolated(dir));
    EXPECT_EQ(result.status, 1);
    // ESC [ 2 J tells a terminal to clear its screen. Only the escape byte is replaced, by U+FFFD
    // (EF BF BD in UTF-8); the harmless rest, "[2J", stays readable.
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
    EXPECT_NE(result.err.find("bad\xEF\xBF\xBD[2Jthing"), std::string::npos) << result.err;
}

TEST(StartUp, ConfigurationIsFoundByXdgConfigHomeThenHome) {
    TempDir dir;
    auto write_config = [](const fs::path& base, const std::string& text) {
        fs::create_directories(base / "tidelark");
        std::ofstream(base / "tidelark" / "config.toml") << text;
    };
    // The device in this file fails to open with a text of its own, so the error message proves
    // which file was read and the run ends by itself.
    const std::string valid =
        "freq = 100000000\nsample_rate = 2400000.0\ndevice = \"driver=synth,fail_open=from the file\"\n"
        "fft_size = 1024\ncolor_scheme = \"classic\"\navg_alpha = 0.3\n";
    write_config(dir.path / "xdg", valid);
    // No -d is passed here, since it would override the device from the file.
    auto from_xdg = run_process(with_binary({}), {{"XDG_CONFIG_HOME", (dir.path / "xdg").string()}});
    EXPECT_EQ(from_xdg.status, 1);
    EXPECT_EQ(from_xdg.err,
              "Error: Failed to open SDR device 'driver=synth,fail_open=from the file': Other: from the file\n");

    // Under HOME the configuration lies one level deeper, in .config. This file is broken on
    // purpose: its warning shows that it was found.
    write_config(dir.path / "home" / ".config", "freq = \"not a number\"\n");
    auto from_home = run_process(with_binary({"-d", "driver=synth,fail_open=x"}),
                                 {{"-XDG_CONFIG_HOME", ""}, {"HOME", (dir.path / "home").string()}});
    EXPECT_EQ(from_home.status, 1);
    EXPECT_EQ(from_home.err.rfind("Warning: failed to parse config (", 0), 0u) << from_home.err;
    // Together with the check above, this fixes the start and the end of the warning but leaves
    // the path and the parser's message between them open. It also shows that the program carries
    // on with defaults and reaches the device given by -d.
    EXPECT_NE(from_home.err.find("), using defaults\nError: Failed to open SDR device 'driver=synth,fail_open=x'"),
              std::string::npos)
        << from_home.err;
}
