#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <optional>
#include <string>

#include "commands.hpp"
#include "settings_rules.hpp"

namespace tidelark {
namespace {

constexpr const char* kAbout = "Terminal SDR spectrum analyzer and waterfall";
constexpr const char* kVersion = "0.3.0";

// An FFT size is a plain unsigned decimal from min_fft_size to max_fft_size.
// Digits only, so "-5" is refused rather than wrapped round to a huge unsigned
// value.
std::string check_fft_size(const std::string& text) {
    std::size_t value = 0;
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digits || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
        end != text.data() + text.size()) {
        return "Value " + text + " is not an unsigned integer";
    }
    const std::optional<Breach> breach =
        ec == std::errc::result_out_of_range ? Breach::TooHigh : fft_size_breach(value);
    if (breach == Breach::TooHigh) {
        return "Value " + text + " is too large: the FFT size must be at most " + std::to_string(max_fft_size);
    }
    if (breach == Breach::TooLow) {
        return "Value " + text + " is too small: the FFT size must be at least " + std::to_string(min_fft_size);
    }
    return {};
}

// A number option against the rule its configuration key follows
// (settings_rules.hpp), so an option never sets what the file would refuse.
// Text that is no number at all is left to the conversion, which reports it.
std::string check_number(const std::string& text, std::optional<Breach> (*breach_of)(double), const char* rule) {
    double value = 0.0;
    if (!CLI::detail::lexical_cast(text, value) || !breach_of(value)) return {};
    return "Value " + text + " is out of range: " + rule;
}

std::string check_freq(const std::string& text) {
    return check_number(text, freq_breach, "the frequency must be a finite number of at least 0");
}

std::string check_samplerate(const std::string& text) {
    return check_number(text, sample_rate_breach, "the sample rate must be a finite number above 0");
}

std::string check_gain(const std::string& text) {
    return check_number(text, gain_breach, "the gain must be a finite number");
}

std::string check_ppm(const std::string& text) {
    return check_number(text, ppm_breach, "the correction must be a finite number above -1000000");
}

// The device string is saved in the configuration file, which holds UTF-8
// text only: one that is not would keep every later save, bookmarks included,
// from being written. The bytes themselves are not echoed.
std::string check_device(const std::string& text) {
    const std::optional<Breach> breach = device_breach(text);
    if (!breach) return {};
    if (*breach == Breach::NotUtf8) return "Value is not valid UTF-8 text";
    return "Value must not contain a NUL character";
}

}  // namespace

CliParse parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{kAbout, "tidelark"};
    app.set_version_flag("-V,--version", std::string("tidelark ") + kVersion);
    Cli cli;
    std::string fft_text;
    app.add_option("-f,--freq", cli.freq, "Center frequency in Hz (overrides config)")
        ->type_name("FREQ")
        ->check(CLI::Validator(check_freq, "", "FREQ"));
    app.add_option("-s,--samplerate", cli.samplerate, "Sample rate in Hz (overrides config)")
        ->type_name("SAMPLERATE")
        ->check(CLI::Validator(check_samplerate, "", "SAMPLERATE"));
    app.add_option("-g,--gain", cli.gain, "Gain in dB (omit for auto/AGC; overrides config)")
        ->type_name("GAIN")
        ->check(CLI::Validator(check_gain, "", "GAIN"));
    app.add_option("-d,--device", cli.device, "SoapySDR device args (overrides config)")
        ->type_name("DEVICE")
        ->check(CLI::Validator(check_device, "", "DEVICE"));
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

void apply_overrides(const Cli& cli, Config& config) {
    if (cli.freq) config.freq = *cli.freq;
    if (cli.samplerate) config.sample_rate = *cli.samplerate;
    if (cli.gain) config.gain = *cli.gain;
    if (cli.device) config.device = *cli.device;
    if (cli.fft_size) config.fft_size = *cli.fft_size;
    if (cli.ppm) config.ppm = *cli.ppm;
}

}  // namespace tidelark
