#pragma once
// The command line: its options, their checks and how they override the
// configuration.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

#include "config.hpp"

namespace tidelark {

// The command line. Every value is optional: an absent option keeps the
// configuration's value.
struct Cli {
    std::optional<double> freq;        // Hz
    std::optional<double> samplerate;  // Hz
    std::optional<double> gain;        // dB, manual
    std::optional<std::string> device;
    std::optional<std::size_t> fft_size;
    std::optional<double> ppm;
    bool list_devices = false;
};

// Either the parsed options, or the exit status after help, version or a usage
// error was printed (help and version on `out`, usage errors on `err`).
struct CliParse {
    std::optional<Cli> cli;
    int exit_status = 0;
};
CliParse parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The options given replace the configuration's values (and are saved with it).
void apply_overrides(const Cli& cli, Config& config);

}  // namespace tidelark
