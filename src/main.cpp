#include "main.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <limits>

#include "config.hpp"
#include "fatal.hpp"
#include "sdr.hpp"
#include "text.hpp"

namespace tidelark {
namespace {

constexpr const char* kAbout = "Terminal SDR spectrum analyzer and waterfall";
constexpr const char* kVersion = "0.3.0";

// An FFT size is a plain unsigned decimal of at least 2: a size of 0 never
// completes a block and 1 makes the window undefined. Digits only, so "-5" is
// refused rather than wrapped round to a huge unsigned value.
std::string check_fft_size(const std::string& text) {
    std::size_t value = 0;
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digits || ec != std::errc() || end != text.data() + text.size()) {
        return "Value " + text + " is not an unsigned integer";
    }
    if (value < 2) return "Value " + text + " is too small: the FFT size must be at least 2";
    return {};
}

// A correction of -1000000 ppm or less divides the tuning by zero or flips its sign.
std::string check_ppm(const std::string& text) {
    double value = 0.0;
    if (!CLI::detail::lexical_cast(text, value)) return {};  // the conversion reports it
    if (!(value > -1000000.0)) return "Value " + text + " is out of range: the correction must be above -1000000";
    return {};
}

void apply_overrides(const Cli& cli, Config& config) {
    if (cli.freq) config.freq = *cli.freq;
    if (cli.samplerate) config.sample_rate = *cli.samplerate;
    if (cli.gain) config.gain = *cli.gain;
    if (cli.device) config.device = *cli.device;
    if (cli.fft_size) config.fft_size = *cli.fft_size;
    if (cli.ppm) config.ppm = *cli.ppm;
}

int fail_with(const std::string& message) {
    std::fprintf(stderr, "Error: %s\n", neutralize_controls(message).c_str());
    return 1;
}

struct Radio {
    RadioDevice device;
    std::string label;
    GainRange gains;
};

// Opens, labels and configures the radio named by the configuration.
Result<Radio, std::string> start_radio(const Config& config) {
    auto device = open_device(config.device);
    if (!device.ok()) {
        return fail("Failed to open SDR device '" + config.device + "': " + display(device.error()));
    }
    Radio radio{*device, device_label(*device), gain_range(*device)};
    double tuning = hardware_frequency(config.freq, config.ppm);
    if (auto configured = configure_device(radio.device, tuning, config.sample_rate, config.gain); !configured.ok()) {
        return fail("Failed to configure device: " + display(configured.error()));
    }
    return radio;
}

}  // namespace

CliParse parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{kAbout, "tidelark"};
    app.set_version_flag("-V,--version", std::string("tidelark ") + kVersion);
    Cli cli;
    std::string fft_text;
    app.add_option("-f,--freq", cli.freq, "Center frequency in Hz (overrides config)")->type_name("FREQ");
    app.add_option("-s,--samplerate", cli.samplerate, "Sample rate in Hz (overrides config)")
        ->type_name("SAMPLERATE");
    app.add_option("-g,--gain", cli.gain, "Gain in dB (omit for auto/AGC; overrides config)")->type_name("GAIN");
    app.add_option("-d,--device", cli.device, "SoapySDR device args (overrides config)")->type_name("DEVICE");
    auto* fft = app.add_option("-F,--fft-size", fft_text, "FFT size, must be power of 2 (overrides config)")
                    ->type_name("FFT_SIZE")
                    ->check(CLI::Validator(check_fft_size, "", "FFT_SIZE"));
    app.add_option("-p,--ppm", cli.ppm, "Oscillator frequency correction in PPM (overrides config)")
        ->type_name("PPM")
        ->check(CLI::Validator(check_ppm, "", "PPM"));
    app.add_flag("-l,--list-devices", cli.list_devices, "List available SDR devices and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return {std::nullopt, app.exit(e, out, err)};
    } catch (const CLI::CallForVersion& e) {
        return {std::nullopt, app.exit(e, out, err)};
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return {std::nullopt, 2};
    }
    if (fft->count() > 0) cli.fft_size = std::stoull(fft_text);
    return {cli, 0};
}

int run_main(int argc, char** argv) {
    auto parsed = parse_cli(argc, argv, std::cout, std::cerr);
    if (!parsed.cli) return parsed.exit_status;
    const Cli& cli = *parsed.cli;
    if (cli.list_devices) {
        std::fputs(format_device_listing(list_devices()).c_str(), stdout);
        return 0;
    }
    Config config = load();
    apply_overrides(cli, config);
    install_fatal_error_hook();

    auto radio = start_radio(config);
    if (!radio.ok()) return fail_with(radio.error());
    return 0;
}

}  // namespace tidelark
