// Throughput of the synthetic band through the real SoapySDR library,
// against a memcpy of the same samples as the floor.

#include <SoapySDR/Device.h>
#include <SoapySDR/Formats.h>
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Sample = std::complex<float>;
constexpr double realtime_rate = 3.2e6;

// Must run before the first SoapySDR call loads modules.
void point_soapy_at_the_module() {
    setenv("SOAPY_SDR_PLUGIN_PATH", TIDELARK_PLUGIN_DIR, 1);
    setenv("SOAPY_SDR_ROOT", "/nonexistent", 1);
}

void report(benchmark::State& state, size_t block) {
    const auto samples = static_cast<double>(state.iterations() * block);
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.counters["x_realtime"] = benchmark::Counter(samples / realtime_rate, benchmark::Counter::kIsRate);
}

// `sample_bytes` is the size of one complex sample in `format`.
void read_band(benchmark::State& state, const std::string& args, const char* format = SOAPY_SDR_CF32,
               size_t sample_bytes = sizeof(Sample)) {
    const auto block = static_cast<size_t>(state.range(0));
    SoapySDRDevice* device = SoapySDRDevice_makeStrArgs(args.c_str());
    if (!device) {
        state.SkipWithError(SoapySDRDevice_lastError());
        return;
    }
    const size_t channel = 0;
    SoapySDRStream* stream = SoapySDRDevice_setupStream(device, SOAPY_SDR_RX, format, &channel, 1, nullptr);
    SoapySDRDevice_activateStream(device, stream, 0, 0, 0);
    std::vector<unsigned char> buffer(block * sample_bytes);
    void* buffers[] = {buffer.data()};
    for (auto _ : state) {
        int flags = 0;
        long long time_ns = 0;
        const int n = SoapySDRDevice_readStream(device, stream, buffers, block, &flags, &time_ns, 1000000);
        if (n != static_cast<int>(block)) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    report(state, block);
    SoapySDRDevice_deactivateStream(device, stream, 0, 0);
    SoapySDRDevice_closeStream(device, stream);
    SoapySDRDevice_unmake(device);
}

// Every station of the band in view at 3.2 Msps.
void BM_SynthBand(benchmark::State& state) { read_band(state, "driver=synth,pace=0,rate=3200000"); }
BENCHMARK(BM_SynthBand)->Arg(1024)->Arg(16384);

// The same band converted to the integer wire formats of SoapyRemote.
void BM_SynthBandCs16(benchmark::State& state) {
    read_band(state, "driver=synth,pace=0,rate=3200000", SOAPY_SDR_CS16, 2 * sizeof(int16_t));
}
BENCHMARK(BM_SynthBandCs16)->Arg(1024)->Arg(16384);

void BM_SynthBandCs8(benchmark::State& state) {
    read_band(state, "driver=synth,pace=0,rate=3200000", SOAPY_SDR_CS8, 2 * sizeof(int8_t));
}
BENCHMARK(BM_SynthBandCs8)->Arg(1024)->Arg(16384);

// The CW beacon, the CTCSS FM and the fading AM in view, over the noise.
void BM_SynthNewStations(benchmark::State& state) {
    read_band(state, "driver=synth,pace=0,rate=3200000,freq=102400000");
}
BENCHMARK(BM_SynthNewStations)->Arg(1024)->Arg(16384);

// The default band with impulse noise and every impairment of an 8-bit radio.
void BM_SynthBandImpaired(benchmark::State& state) {
    read_band(state, "driver=synth,pace=0,rate=3200000,impulses=1000,dc_offset=0.03-0.02j,iq_gain=0.05,"
                     "iq_phase_deg=3,bits=8");
}
BENCHMARK(BM_SynthBandImpaired)->Arg(1024)->Arg(16384);

// The device path without the band: library call, counter fill.
void BM_SynthCounter(benchmark::State& state) {
    read_band(state, "driver=synth,pace=0,rate=3200000,signal=counter");
}
BENCHMARK(BM_SynthCounter)->Arg(1024)->Arg(16384);

// Floor: copying the same number of samples.
void BM_MemcpyFloor(benchmark::State& state) {
    const auto block = static_cast<size_t>(state.range(0));
    std::vector<Sample> from(block, Sample(0.25f, -0.25f)), to(block);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), block * sizeof(Sample));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    report(state, block);
}
BENCHMARK(BM_MemcpyFloor)->Arg(1024)->Arg(16384);

}  // namespace

int main(int argc, char** argv) {
    point_soapy_at_the_module();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
