// Decodes the RDS of an FM broadcast recording (cf32, interleaved float32
// I/Q) and prints as JSON what came out and when, in seconds of the recording.
// The sensitivity measurement (bench/run_rds_sensitivity.sh) runs it.
//
//     rds_decode_file [--chain] FILE RATE_HZ [MAX_BURST]
//
// Plain, the RDS receiver takes a bare discriminator's output; with --chain,
// the program's WBFM demodulator decodes it from its channel-filtered
// composite and pilot, as the program does (MAX_BURST then stays the default).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demod/demodulator.hpp"
#include "demod/rds_decoder.hpp"
#include "demod/rds_demod.hpp"

using namespace tidelark;

namespace {

// JSON string body: quotes, backslashes and control characters escaped.
std::string json_text(const std::string& text) {
    std::string out;
    // Read as unsigned char, so that bytes from 0x80 up, as in UTF-8 text, stay positive and pass
    // through unchanged. As a signed char they would be negative and land in the control character
    // branch.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string seconds_or_null(double seconds) {
    // The times in main start at -1 and keep that value when the event did not occur, so a
    // negative time becomes a JSON null and 0.0 stays a real time.
    if (seconds < 0.0) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const bool chain = argc > 1 && std::strcmp(argv[1], "--chain") == 0;
    if (chain) {
        // Drops the option, so that FILE, RATE_HZ and MAX_BURST have the same indices in both
        // forms. With --chain FILE RATE_HZ, argc goes from 4 to 3 and argv[1] is FILE.
        --argc;
        ++argv;
    }
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: rds_decode_file [--chain] FILE RATE_HZ [MAX_BURST]\n");
        return 2;
    }
    const int max_burst = argc == 4 ? std::atoi(argv[3]) : kRdsDefaultMaxBurst;
    const double rate = std::strtod(argv[2], nullptr);
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    FmDiscriminator discriminator;
    RdsDemodulator demod(rate);
    RdsDecoder bare_decoder(max_burst);
    Demodulator wbfm(DemodulatorConfig{static_cast<std::uint32_t>(rate), 48000, DemodMode::WBFM, -200.0f, 0.0f});
    // The loop and the report read their results through this one name, whichever path feeds the
    // decoder.
    const RdsDecoder& decoder = chain ? wbfm.rds() : bare_decoder;
    std::vector<float> audio;
    // The block size sets how finely the times resolve, as the decoder is looked at once per
    // block: at 256000 Hz, 4096 samples are 16 ms.
    std::vector<IqSample> iq(4096);
    std::vector<float> mpx(iq.size());
    std::vector<std::uint8_t> bits;
    std::uint64_t samples = 0;
    double ps_time = -1.0;
    double radiotext_time = -1.0;
    double sync_time = -1.0;
    std::string first_ps;
    for (;;) {
        // Counts whole samples, so a partial one at the end of the file is left out. The last
        // block may be short, which is why the code below uses n and not iq.size().
        const std::size_t n = std::fread(iq.data(), sizeof(IqSample), iq.size(), file);
        if (n == 0) break;
        if (chain) {
            // The audio is a by-product here and is not read.
            wbfm.process(std::span<const IqSample>(iq.data(), n), audio);
        } else {
            for (std::size_t i = 0; i < n; ++i) mpx[i] = discriminator.step(iq[i]);
            bits.clear();
            demod.process(std::span<const float>(mpx.data(), n), bits);
            bare_decoder.push_bits(bits);
        }
        samples += n;
        // The end of the block just processed, so a reported time is at or after the sample that
        // brought the event.
        const double now = static_cast<double>(samples) / rate;
        // The negative time serves as the "not seen yet" mark. The first name is kept apart
        // because the station's name may have changed by the end of the recording, and both are
        // printed.
        if (ps_time < 0.0 && !decoder.station().ps.empty()) {
            ps_time = now;
            first_ps = decoder.station().ps;
        }
        if (sync_time < 0.0 && decoder.synchronized()) sync_time = now;
        if (radiotext_time < 0.0 && !decoder.station().radiotext.empty()) radiotext_time = now;
    }
    std::fclose(file);
    const RdsStation& station = decoder.station();
    const RdsBlockCounts& counts = decoder.counts();
    // One JSON object on one line. Without a programme identification "pi" is -1, while events
    // that did not occur have null as their time.
    std::printf(
        "{\"ps\": \"%s\", \"first_ps\": \"%s\", \"ps_time\": %s, \"radiotext\": \"%s\", \"radiotext_time\": %s, "
        "\"pi\": %d, \"clean\": %llu, \"corrected\": %llu, \"uncorrectable\": %llu, \"groups\": %llu, "
        "\"sync_time\": %s, \"seconds\": %.3f}\n",
        json_text(station.ps).c_str(), json_text(first_ps).c_str(), seconds_or_null(ps_time).c_str(),
        json_text(station.radiotext).c_str(), seconds_or_null(radiotext_time).c_str(),
        station.pi ? static_cast<int>(*station.pi) : -1, static_cast<unsigned long long>(counts.clean),
        static_cast<unsigned long long>(counts.corrected), static_cast<unsigned long long>(counts.uncorrectable),
        static_cast<unsigned long long>(counts.groups), seconds_or_null(sync_time).c_str(),
        static_cast<double>(samples) / rate);
    return 0;
}
