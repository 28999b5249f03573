// The scanner's cost per spectrum frame against the spectrum processing of the
// same frame: one band at 2.4 Msps with channels on a 12.5 kHz raster (150
// measured per frame), 1024-point frames. With --simulate it runs the
// scanner's simulation instead (10 minutes of air at 25 and at 2344 frames per
// second, beside retuning to every channel in turn) and prints its figures.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <variant>
#include <vector>

#include "../tests/scan_simulation.hpp"
#include "scan/band_power.hpp"
#include "scan/scanner.hpp"
#include "spectrum.hpp"

namespace {

using namespace tidelark;

constexpr std::size_t kBins = 1024;
constexpr double kRate = 2.4e6;
constexpr double kCenter = 150e6;

IqBlock noise_block() {
    std::mt19937 rng(1234);
    std::normal_distribution<float> gauss(0.0f, 0.01f);
    IqBlock block(kBins);
    for (auto& s : block) s = {gauss(rng), gauss(rng)};
    return block;
}

SpectrumFrame noise_frame() {
    DspProcessor processor(kBins, 0.3f);
    SpectrumFrame frame;
    for (int i = 0; i < 20; ++i) frame = processor.process(noise_block());
    return frame;
}

// Every 12.5 kHz channel of the usable band clear of the DC strip.
std::vector<ScanChannel> raster() {
    std::vector<ScanChannel> list;
    for (double off = -950e3; off <= 950e3; off += 12.5e3) {
        if (std::abs(off) > 20e3) list.push_back(ScanChannel{kCenter + off, DemodMode::FM, 12500.0f, false, {}});
    }
    return list;
}

void BM_SpectrumProcess(benchmark::State& state) {
    DspProcessor processor(kBins, 0.3f);
    const IqBlock block = noise_block();
    for (auto _ : state) {
        SpectrumFrame frame = processor.process(block);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// on_frame on one band of 150 channels with the squelch 10 dB above the mean
// noise reading of a channel; with `carriers`, every tenth channel carries a
// tone 3 dB under the squelch, which the peak bound cannot settle, so those
// channels are summed every frame (nothing holds either way).
void scan_frames(benchmark::State& state, bool carriers) {
    SpectrumFrame frame = noise_frame();
    const auto list = raster();
    const double floor = tidelark::testing::mean_noise_channel_dbfs({frame}, 12500.0);
    ScanSettings settings;
    settings.squelch_dbfs = static_cast<float>(floor + 10.0);
    if (carriers) {
        const double tone_db = 10.0 * std::log10(0.375 * kBins * kBins) + settings.squelch_dbfs - 3.0;
        for (std::size_t i = 0; i < list.size(); i += 10) {
            const double k = std::round((list[i].freq_hz - kCenter) / (kRate / kBins)) + kBins / 2;
            frame[static_cast<std::size_t>(k)] = static_cast<float>(tone_db);
        }
    }
    Scanner scanner(settings);
    scanner.start(list, DemodMode::FM, kCenter, kRate, ScanClock::time_point{});
    auto now = ScanClock::time_point{};
    for (auto _ : state) {
        now += std::chrono::microseconds(427);
        const ScanDecision d = scanner.on_frame(frame, kCenter, kRate, now);
        if (!std::holds_alternative<std::monostate>(d)) state.SkipWithError("the benchmark's band held a channel");
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
    state.SetLabel(std::to_string(list.size()) + " channels");
}

void BM_ScanOnFrame(benchmark::State& state) { scan_frames(state, false); }
void BM_ScanOnFrameNearSquelch(benchmark::State& state) { scan_frames(state, true); }

// The block peaks alone, over the bins the raster's channels cover.
void BM_BlockPeaks(benchmark::State& state) {
    const SpectrumFrame frame = noise_frame();
    BlockPeaks peaks;
    for (auto _ : state) {
        peaks.load(frame, 100, 924);
        benchmark::DoNotOptimize(peaks.block(5));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBins));
}

// Every channel summed bin by bin, without the peak bound: the cost the
// bound saves.
void BM_SumEveryChannel(benchmark::State& state) {
    const SpectrumFrame frame = noise_frame();
    std::vector<BinSpan> spans;
    for (const ScanChannel& c : raster()) {
        spans.push_back(passband_bins(c.freq_hz - kCenter - 6250, c.freq_hz - kCenter + 6250, c.freq_hz - kCenter,
                                      kBins, kRate));
    }
    for (auto _ : state) {
        double total = 0.0;
        for (const BinSpan& s : spans) total += bin_power_sum(frame, s);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(spans.size()));
}

BENCHMARK(BM_SpectrumProcess);
BENCHMARK(BM_ScanOnFrame);
BENCHMARK(BM_ScanOnFrameNearSquelch);
BENCHMARK(BM_BlockPeaks);
BENCHMARK(BM_SumEveryChannel);

// The simulation of tests/test_scan_simulation.cpp at full length.
void simulate_all() {
    using namespace tidelark::testing;
    const double full_rate = kSimRate / static_cast<double>(kSimBins);
    const auto noise = noise_frames(256, 5);
    const float squelch = static_cast<float>(mean_noise_channel_dbfs(noise, 12500.0) + 10.0);
    std::printf("squelch %.1f dBFS, 10 dB above the mean noise reading of a 12.5 kHz channel\n", squelch);
    struct Case {
        const char* name;
        std::vector<ScanChannel> list;
        double center;
        bool naive;
    };
    const std::vector<Case> cases = {
        {"scanner, three positions", three_band_channels(), 152.5e6, false},
        {"scanner, one band", one_band_channels(151e6), 151e6, false},
        {"naive, one channel per retune", three_band_channels(), 0.0, true},
    };
    std::printf("%-32s %10s %6s %7s %6s %11s %8s %8s\n", "case", "frames/s", "sent", "missed", "false", "median ms",
                "p95 ms", "retunes");
    for (const Case& c : cases) {
        std::vector<ResolvedChannel> resolved;
        for (const ScanChannel& ch : c.list) resolved.push_back(resolve(ch, DemodMode::FM));
        const auto plan = schedule(c.list.size(), 600.0, ScanTiming{}.hang.count() / 1000.0, squelch, 17);
        for (double fps : {25.0, full_rate}) {
            SimResult r;
            if (c.naive) {
                NaiveScanner naive(resolved, ScanTiming{}, squelch);
                SimRadio radio(noise, naive.center_of(0), 0.005, 23);
                r = simulate(naive, radio, resolved, plan, naive.center_of(0), fps, 600.0);
            } else {
                ScanSettings settings;
                settings.squelch_dbfs = squelch;
                Scanner scanner(settings);
                scanner.start(c.list, DemodMode::FM, c.center, kSimRate, sim_time(0.0));
                SimRadio radio(noise, c.center, 0.005, 23);
                r = simulate(scanner, radio, resolved, plan, c.center, fps, 600.0);
            }
            std::printf("%-32s %10.0f %6zu %7zu %6zu %11.0f %8.0f %8zu\n", c.name, fps, r.transmissions, r.missed,
                        r.false_holds, r.percentile(0.5) * 1e3, r.percentile(0.95) * 1e3, r.retunes);
        }
    }
}

// How often noise alone crosses the squelch: the spectrum processor's frames
// of Gaussian noise, every block (consecutive frames share most of their
// average), 150 channels of 12.5 kHz, the squelch at several margins above
// their mean reading. Counts channel-frames above squelch and the times a
// channel was above in two frames in a row (a hold, were it scanning).
void false_alarms() {
    constexpr int kFrames = 20000;
    DspProcessor processor(kBins, 0.3f);
    std::mt19937 rng(29);
    std::normal_distribution<float> gauss(0.0f, 0.01f / std::sqrt(2.0f));
    IqBlock block(kBins);
    const auto list = raster();
    std::vector<BinSpan> spans;
    for (const ScanChannel& c : list) {
        spans.push_back(passband_bins(c.freq_hz - kCenter - 6250, c.freq_hz - kCenter + 6250, c.freq_hz - kCenter,
                                      kBins, kRate));
    }
    std::vector<float> readings;  // dBFS per frame and channel
    readings.reserve(static_cast<std::size_t>(kFrames) * spans.size());
    double sum = 0.0;
    for (int f = 0; f < kFrames + 20; ++f) {
        for (auto& x : block) x = {gauss(rng), gauss(rng)};
        const SpectrumFrame frame = processor.process(block);
        if (f < 20) continue;
        for (const BinSpan& s : spans) {
            const double p = bin_power_sum(frame, s);
            sum += p;
            readings.push_back(static_cast<float>(dbfs_of_bin_sum(p, kBins)));
        }
    }
    const double mean_dbfs = dbfs_of_bin_sum(sum / static_cast<double>(readings.size()), kBins);
    std::printf("\nnoise alone, %d frames at the full rate, %zu channels, mean reading %.1f dBFS\n", kFrames,
                spans.size(), mean_dbfs);
    std::printf("%10s %22s %22s\n", "margin dB", "channel-frames above", "two frames in a row");
    for (double margin : {2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0}) {
        const float squelch = static_cast<float>(mean_dbfs + margin);
        std::size_t above = 0;
        std::size_t pairs = 0;
        for (std::size_t c = 0; c < spans.size(); ++c) {
            bool last = false;
            for (int f = 0; f < kFrames; ++f) {
                const bool now = readings[static_cast<std::size_t>(f) * spans.size() + c] > squelch;
                above += now;
                pairs += now && last;
                last = now;
            }
        }
        std::printf("%10.0f %22zu %22zu\n", margin, above, pairs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--simulate") == 0) {
        simulate_all();
        false_alarms();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
