// The two threads that every IQ block passes, per block size (the FFT size):
// the streaming thread (read, cut, hand over with its tuning marks) through the
// real SoapySDR library and the device module, against the same reads alone;
// and the demodulation thread's loop (receive, marks, record check, detector,
// pilot) against the detector alone over the same samples in one long block.
// Items are samples: at 3.2 Msps a thread keeps up only above 3.2 M items/s,
// and it shares two cores with the others.
#include <benchmark/benchmark.h>

#include <SoapySDR/Device.h>
#include <SoapySDR/Formats.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "demod/demod_thread.hpp"
#include "demod/demodulator.hpp"
#include "sdr/stream.hpp"

using namespace tidelark;

namespace {

constexpr std::size_t kSamples = std::size_t{1} << 20;  // per iteration
constexpr double kFastestRate = 3.2e6;

const bool environment_ready = [] {
    setenv("SOAPY_SDR_PLUGIN_PATH", TIDELARK_PLUGIN_DIR, 1);
    setenv("SOAPY_SDR_ROOT", "/nonexistent", 1);
    // Each iteration queues a mebisample of blocks and frees them at its end.
    // Left to itself the allocator sometimes gives that memory back to the
    // system and faults it in again on the next iteration, which then costs
    // five times as much, depending on what ran before: the running program,
    // whose consumer frees blocks as they come, never pays that.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    return true;
}();


void report(benchmark::State& state) {
    const auto samples = static_cast<double>(state.iterations()) * kSamples;
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.counters["x_realtime"] = benchmark::Counter(samples / kFastestRate, benchmark::Counter::kIsRate);
}

std::string synth_args(std::size_t reads) {
    // Counting samples is cheaper than the band, so the device costs little of
    // either side; the stream ends with an injected stream error after `reads`.
    return "driver=synth,pace=0,signal=counter,read_error=-2,read_error_after=" + std::to_string(reads);
}

// The samples of each read the streaming thread makes at 3.2 Msps for this
// FFT size: 5 ms in whole blocks of demod_block_size.
std::size_t read_size(std::size_t fft_size) { return stream_read_size(kFastestRate, demod_block_size(fft_size)); }

// Floor: the reads the streaming thread makes for this FFT size, made
// directly through the library.
void BM_DeviceReadsAlone(benchmark::State& state) {
    const std::size_t block = read_size(static_cast<std::size_t>(state.range(0)));
    const std::size_t reads = kSamples / block;
    std::vector<IqSample> buffer(block);
    void* buffers[] = {buffer.data()};
    for (auto _ : state) {
        SoapySDRDevice* device = SoapySDRDevice_makeStrArgs(synth_args(reads).c_str());
        const std::size_t channel = 0;
        SoapySDRStream* stream = SoapySDRDevice_setupStream(device, SOAPY_SDR_RX, SOAPY_SDR_CF32, &channel, 1, nullptr);
        SoapySDRDevice_activateStream(device, stream, 0, 0, 0);
        for (std::size_t i = 0; i < reads; ++i) {
            int flags = 0;
            long long time_ns = 0;
            SoapySDRDevice_readStream(device, stream, buffers, block, &flags, &time_ns, 1000000);
            benchmark::DoNotOptimize(buffer.data());
        }
        SoapySDRDevice_deactivateStream(device, stream, 0, 0);
        SoapySDRDevice_closeStream(device, stream);
        SoapySDRDevice_unmake(device);
    }
    report(state);
}

// stream_samples as the program runs it: the spectrum channel of 4 blocks
// (full after four: the rest is dropped, as when the spectrum thread lags),
// the demodulation channel holding every block, marks and reports beside.
// With `feeder`, another thread wakes every 50 us for the whole run and, with
// `flood`, sends a new frequency each time (about ten times what a fast mouse
// wheel or a rig client sends): each read takes them all and tunes to the
// newest. A feeder that only wakes is the fair floor for the flood: a second
// busy thread changes how this machine schedules the streaming thread.
void stream_samples_run(benchmark::State& state, bool feeder_runs, bool flood) {
    const auto block = static_cast<std::size_t>(state.range(0));
    const std::size_t reads = kSamples / read_size(block);
    const std::size_t blocks = kSamples / demod_block_size(block);
    std::uint64_t tunings = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto spectrum = make_channel<IqBlock>(4);
        auto demod = make_channel<IqBlock>(blocks + 1);
        auto commands = make_channel<Command>(0);
        auto events = make_channel<RadioEvent>(0);
        auto marks = make_channel<TuningMark>(0);
        auto device = open_device(synth_args(reads));
        if (!device.ok()) {
            state.SkipWithError(device.error().message.c_str());
            return;
        }
        std::atomic<bool> done{false};
        std::thread feeder;
        if (feeder_runs) {
            feeder = std::thread([&done, flood, sender = commands.sender]() mutable {
                for (double hz = 100e6; !done.load(std::memory_order_relaxed); hz += 1000.0) {
                    if (flood) sender.try_send(cmd::SetFrequency{hz});
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        }
        StreamParams params{*device,
                            block,
                            std::move(spectrum.sender),
                            std::move(demod.sender),
                            std::move(commands.receiver),
                            {},
                            known_settings(100e6, kFastestRate, std::nullopt),
                            0.0,
                            std::move(events.sender),
                            std::move(marks.sender),
                            0.0,
                            false,
                            {},
                            0.0};
        state.ResumeTiming();
        auto result = stream_samples(std::move(params));
        benchmark::DoNotOptimize(result.ok());
        state.PauseTiming();
        done = true;
        if (feeder.joinable()) feeder.join();
        while (auto event = events.receiver.try_recv()) tunings += std::holds_alternative<SettingReport>(*event);
        if (demod.receiver.size() != blocks) state.SkipWithError("blocks went missing");
        demod.receiver.release();
        state.ResumeTiming();
    }
    report(state);
    if (flood) state.counters["tunings_per_read"] = static_cast<double>(tunings) / (state.iterations() * reads);
}

void BM_StreamSamples(benchmark::State& state) { stream_samples_run(state, false, false); }
void BM_StreamSamplesBesideAFeeder(benchmark::State& state) { stream_samples_run(state, true, false); }
void BM_StreamSamplesTuningFlood(benchmark::State& state) { stream_samples_run(state, true, true); }

std::vector<IqSample> broadcast_samples() {
    // A 75 kHz-deviation FM carrier with a 1 kHz tone at 3.2 Msps.
    std::vector<IqSample> samples(kSamples);
    double phase = 0.0;
    for (std::size_t i = 0; i < kSamples; ++i) {
        const double t = static_cast<double>(i) / kFastestRate;
        phase += 2.0 * M_PI * 75000.0 * std::sin(2.0 * M_PI * 1000.0 * t) / kFastestRate;
        samples[i] = IqSample(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
    }
    return samples;
}

const std::vector<IqSample>& broadcast() {
    static const std::vector<IqSample> samples = broadcast_samples();
    return samples;
}

// Floor: the detector alone over the same samples in 64 Ki-sample blocks.
void BM_DemodulatorAlone(benchmark::State& state) {
    const auto mode = static_cast<DemodMode>(state.range(0));
    Demodulator demod(DemodulatorConfig{static_cast<std::uint32_t>(kFastestRate), 48000, mode, -80.0f, 0.0f});
    std::vector<float> audio;
    const std::vector<IqSample>& samples = broadcast();
    constexpr std::size_t kLong = 65536;
    for (auto _ : state) {
        for (std::size_t at = 0; at < kSamples; at += kLong) {
            demod.process(std::span(samples).subspan(at, kLong), audio);
            benchmark::DoNotOptimize(audio.data());
        }
    }
    report(state);
    state.SetLabel(std::string(display_text(mode)));
}

// The demodulation thread's loop over blocks of the given size, queued ahead
// with the tuning mark the streaming thread sends with the first one.
void BM_DemodThreadLoop(benchmark::State& state) {
    const auto mode = static_cast<DemodMode>(state.range(0));
    const auto block = static_cast<std::size_t>(state.range(1));
    const std::vector<IqSample>& samples = broadcast();
    for (auto _ : state) {
        state.PauseTiming();
        auto iq = make_channel<IqBlock>(0);
        auto commands = make_channel<Command>(0);
        auto marks = make_channel<TuningMark>(0);
        marks.sender.try_send(TuningMark{0, 0, 100e6, kFastestRate});
        for (std::size_t at = 0; at < kSamples; at += block) {
            iq.sender.try_send(IqBlock(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                       samples.begin() + static_cast<std::ptrdiff_t>(at + block)));
        }
        iq.sender.release();
        DemodThreadParams params;
        params.iq = std::move(iq.receiver);
        params.commands = std::move(commands.receiver);
        params.audio = std::make_shared<AudioQueue>();
        params.iq_rate = static_cast<std::uint32_t>(kFastestRate);
        params.squelch_db = -80.0f;
        params.audio_rate = 48000;
        params.audio_channels = 2;
        params.audio_buf_ms = 500;
        params.mode = mode;
        params.pilot_level = make_shared_float(0.0f);
        params.audio_drained = false;
        params.marks = std::move(marks.receiver);
        state.ResumeTiming();
        run_demod_thread(std::move(params));
    }
    report(state);
    state.SetLabel(std::string(display_text(mode)) + " blocks of " + std::to_string(block));
}

void block_sizes(benchmark::internal::Benchmark* b) {
    for (long size : {16, 64, 256, 1024, 4096, 65536}) b->Arg(size);
}

void modes_and_block_sizes(benchmark::internal::Benchmark* b) {
    for (long mode : {static_cast<long>(DemodMode::Off), static_cast<long>(DemodMode::WBFM)}) {
        for (long size : {16, 64, 256, 1024, 4096, 65536}) b->Args({mode, size});
    }
}

}  // namespace

BENCHMARK(BM_DeviceReadsAlone)->Apply(block_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamSamples)->Apply(block_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamSamplesBesideAFeeder)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamSamplesTuningFlood)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DemodulatorAlone)->Arg(static_cast<long>(DemodMode::WBFM))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemodThreadLoop)->Apply(modes_and_block_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
