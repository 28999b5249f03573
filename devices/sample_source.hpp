#pragma once
// Where a device's samples come from: the synthetic band, a counter, or a
// recording. The device handles pacing, formats and faults around it.

#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "device_options.hpp"
#include "base/result.hpp"
#include "synth_band.hpp"

namespace tidelark::devices {

class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Called when a stream is set up: counters and recordings start over.
    virtual void restart() = 0;
    virtual void tune(double center_hz, double rate_hz) = 0;
    virtual void set_level(float level) = 0;
    // Fills up to out.size() samples and returns how many; 0 only when a
    // recording played once has ended.
    virtual size_t fill(std::span<std::complex<float>> out) = 0;
};

class SynthSource final : public SampleSource {
public:
    SynthSource(SignalKind signal, uint64_t seed, double impulses_per_s, const KeyedLayout& keyed = {})
        : signal_(signal), band_(seed, impulses_per_s, keyed) {}
    void restart() override { counter_ = 0; }
    void tune(double center_hz, double rate_hz) override { band_.tune(center_hz, rate_hz); }
    void set_level(float level) override { band_.set_level(level); }
    size_t fill(std::span<std::complex<float>> out) override;

private:
    SignalKind signal_;
    SynthBand band_;
    uint64_t counter_ = 0;
};

// Rate and frequency a recording's metadata gives, when it gives them.
struct RecordingMeta {
    std::optional<double> rate_hz;
    std::optional<double> freq_hz;
};

// Reads "core:sample_rate" and the first "core:frequency" from SigMF JSON text.
RecordingMeta parse_sigmf_meta(const std::string& json);

class ReplaySource final : public SampleSource {
public:
    // Opens PATH (cf32 little-endian); the error names the file and the reason.
    static Result<std::unique_ptr<ReplaySource>, std::string> open(const std::string& path, bool loop);

    void restart() override;
    void tune(double, double) override {}
    void set_level(float) override {}
    size_t fill(std::span<std::complex<float>> out) override;

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    ReplaySource(std::FILE* file, bool loop) : file_(file), loop_(loop) {}

    std::unique_ptr<std::FILE, Closer> file_;
    bool loop_;
};

}  // namespace tidelark::devices
