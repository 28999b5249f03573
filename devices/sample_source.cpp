/*
 * Supplies complex samples from one of two places: a generator that writes either the synthetic
 * band or a counting ramp, or a recording read from disk. A recording is opened by a factory that
 * reads one sample as a check and rewinds before handing the source over. After that the FILE
 * position is the playback state. A small text scan extracts rate and frequency from metadata.
 */
#include "sample_source.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tidelark::devices {

size_t SynthSource::fill(std::span<std::complex<float>> out) {
    if (signal_ == SignalKind::Band) {
        band_.generate(out);
        return out.size();
    }
    for (auto& sample : out) {
        // A float holds integers exactly up to 2^24, so wrapping there keeps neighbouring values
        // distinct: 16777215 is followed by 0.
        const auto k = static_cast<float>(counter_ % 16777216);
        sample = {k, -k};
        ++counter_;
    }
    return out.size();
}

namespace {

std::optional<double> number_after_key(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\"");
    if (at == std::string::npos) return std::nullopt;
    // Skips the key and its two quotes. For core:sample_rate that is 16 + 2 characters, landing on
    // the colon.
    size_t i = at + key.size() + 2;
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' ||
                               json[i] == '\r' || json[i] == ':'))
        ++i;
    if (i >= json.size()) return std::nullopt;
    const char* start = json.c_str() + i;
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (end == start) return std::nullopt;
    return value;
}

}  // namespace

RecordingMeta parse_sigmf_meta(const std::string& json) {
    return {number_after_key(json, "core:sample_rate"), number_after_key(json, "core:frequency")};
}

Result<std::unique_ptr<ReplaySource>, std::string> ReplaySource::open(const std::string& path, bool loop) {
    if (path.empty()) return fail(std::string("replay needs file=PATH (a cf32 recording)"));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return fail("cannot open recording " + path + ": " + std::strerror(errno));
    // Ownership passes here, so the failing return below also closes the file.
    std::unique_ptr<ReplaySource> source(new ReplaySource(file, loop));
    std::complex<float> probe;
    if (std::fread(&probe, sizeof probe, 1, file) != 1)
        return fail("recording " + path + " holds no samples (or cannot be read)");
    source->restart();
    return source;
}

void ReplaySource::restart() {
    std::rewind(file_.get());
}

size_t ReplaySource::fill(std::span<std::complex<float>> out) {
    // The file's interleaved little-endian floats are the layout of
    // std::complex<float> on the little-endian machines this runs on.
    size_t filled = 0;
    bool rewound = false;
    while (filled < out.size()) {
        const size_t got = std::fread(out.data() + filled, sizeof(std::complex<float>),
                                      out.size() - filled, file_.get());
        filled += got;
        if (filled == out.size()) break;
        // An empty read right at the end of the file still earns one rewind. A second one means
        // that nothing can be read, and stopping avoids an endless loop.
        if (!loop_ || (got == 0 && rewound)) break;
        std::rewind(file_.get());
        rewound = true;
    }
    return filled;
}

}  // namespace tidelark::devices
