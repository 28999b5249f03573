// Block processing of the demodulator, per mode, with the channel mixer off
// (offset 0) and on, against plain passes over the same block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <filesystem>

#include "demod/demodulator.hpp"
#include "demod/squelch.hpp"
#include "recording/recording.hpp"
#include "recording/transmission_recorder.hpp"

using namespace tidelark;

namespace {

constexpr std::uint32_t kIqRate = 2400000;
constexpr std::size_t kBlock = 16384;

// A stereo broadcast at 2.4 Msps: 1 kHz left, 3 kHz right, 10 % pilot.
const IqBlock& broadcast() {
    static const IqBlock block = [] {
        IqBlock out(kBlock);
        const double tau = 2.0 * std::numbers::pi;
        double phase = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / kIqRate;
            const double left = std::sin(tau * 1000.0 * t);
            const double right = std::sin(tau * 3000.0 * t);
            const double wp = tau * 19000.0 * t;
            const double m = 0.9 * ((left + right) / 2 + (left - right) / 2 * std::sin(2 * wp)) + 0.1 * std::sin(wp);
            out[i] = IqSample(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
            phase = std::remainder(phase + tau * 75000.0 * m / kIqRate, tau);
        }
        return out;
    }();
    return block;
}

// Runs the broadcast through `demod` for as long as the benchmark asks.
void demodulate_broadcast(benchmark::State& state, Demodulator& demod) {
    const IqBlock& block = broadcast();
    std::vector<float> audio;
    for (auto _ : state) {
        demod.process(block, audio);
        benchmark::DoNotOptimize(audio.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void BM_Demodulate(benchmark::State& state) {
    const auto mode = static_cast<DemodMode>(state.range(0));
    const bool mixer = state.range(1) != 0;
    Demodulator demod(DemodulatorConfig{kIqRate, 48000, mode, -80.0f, 0.0f});
    if (mixer) demod.apply(cmd::SetDemodOffset{-100000.0});
    demodulate_broadcast(state, demod);
    state.SetLabel(std::string(display_text(mode)) + (mixer ? " mixer on" : " mixer off"));
}

void demod_args(benchmark::internal::Benchmark* b) {
    for (DemodMode mode :
         {DemodMode::AM, DemodMode::FM, DemodMode::WBFM, DemodMode::USB, DemodMode::LSB, DemodMode::CW}) {
        for (int mixer : {0, 1}) b->Args({static_cast<int>(mode), mixer});
    }
}
BENCHMARK(BM_Demodulate)->Apply(demod_args);

// The same with the channel controls on that the mode has: AGC, manual and
// automatic notch and noise blanker in AM and CW, the tone squelch in FM (its
// tone absent from the broadcast, so the audio is muted but every block of it
// runs: the detector, the high-pass, the notch and the gate). Against the
// plain case of the same mode and mixer, what the controls cost.
void BM_DemodulateControls(benchmark::State& state) {
    const auto mode = static_cast<DemodMode>(state.range(0));
    const bool mixer = state.range(1) != 0;
    ChannelControls controls;
    if (mode == DemodMode::FM) {
        controls.tone_squelch = true;
        controls.ctcss_tenth_hz = 885;
    } else {
        controls.agc = AgcSpeed::Medium;
        controls.notch = true;
        controls.auto_notch = true;
        controls.noise_blanker = true;
    }
    Demodulator demod(DemodulatorConfig{kIqRate, 48000, mode, -80.0f, 0.0f, true, 75e-6, controls});
    if (mixer) demod.apply(cmd::SetDemodOffset{-100000.0});
    demodulate_broadcast(state, demod);
    state.SetLabel(std::string(display_text(mode)) + (mixer ? " controls mixer on" : " controls mixer off"));
}

void controls_args(benchmark::internal::Benchmark* b) {
    for (DemodMode mode : {DemodMode::AM, DemodMode::FM, DemodMode::CW}) {
        for (int mixer : {0, 1}) b->Args({static_cast<int>(mode), mixer});
    }
}
BENCHMARK(BM_DemodulateControls)->Apply(controls_args);

// WBFM with the mixer on, with and without the RDS receiver on the composite:
// what RDS adds to the mode's cost. The receiver's work per sample does not
// depend on what the subcarrier carries, so the same broadcast serves.
void BM_WbfmRds(benchmark::State& state) {
    const bool rds = state.range(0) != 0;
    Demodulator demod(DemodulatorConfig{kIqRate, 48000, DemodMode::WBFM, -80.0f, 0.0f, rds});
    demod.apply(cmd::SetDemodOffset{-100000.0});
    demodulate_broadcast(state, demod);
    state.SetLabel(rds ? "WBFM RDS on" : "WBFM RDS off");
}
BENCHMARK(BM_WbfmRds)->Arg(0)->Arg(1);

// The demodulation thread's work per block while an IQ recording runs: every
// block goes to the recorder (to a file on disk) and through WBFM. Recordings
// are restarted every 256 blocks (32 MiB) outside the timing, so the disk does
// not fill up.
void BM_WbfmWithIqRecording(benchmark::State& state) {
    const bool demodulate = state.range(0) != 0;
    const std::string out_dir = std::filesystem::is_directory("/var/tmp") ? "/var/tmp" : ".";
    Demodulator demod(DemodulatorConfig{kIqRate, 48000, DemodMode::WBFM, -80.0f, 0.0f});
    demod.apply(cmd::SetDemodOffset{-100000.0});
    const IqBlock& block = broadcast();
    std::vector<float> audio;
    IqRecorder recorder;
    std::int64_t blocks = 0;
    auto finish = [&] {
        const std::string data = recorder.path();
        recorder.close();
        std::filesystem::remove(data);
        std::filesystem::remove(data + ".sigmf-meta");
    };
    auto restart = [&] {
        if (recorder.is_open()) finish();
        recorder.start(100e6, kIqRate, out_dir);
    };
    restart();
    for (auto _ : state) {
        recorder.write(block);
        if (demodulate) demod.process(block, audio);
        benchmark::DoNotOptimize(audio.data());
        if (++blocks % 256 == 0) {
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
    }
    finish();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
    state.SetLabel(demodulate ? "recorder + WBFM" : "recorder alone");
}
BENCHMARK(BM_WbfmWithIqRecording)->Arg(0)->Arg(1)->UseRealTime();

// The IQ recorder's write of one 16384-sample block in each format (arg 0:
// cf32, 1: ci16, 2: ci8), against a memcpy of the bytes the format stores
// (second arg 1: the floor). The files go to /dev/shm when there is one, so
// what is measured is the conversion and the copies, not a disk; they are
// restarted every 256 blocks outside the timing.
void BM_IqRecorderWriteByFormat(benchmark::State& state) {
    const auto format = static_cast<IqFormat>(state.range(0));
    const bool floor = state.range(1) != 0;
    const std::size_t bytes = kBlock * bytes_per_sample(format);
    const IqBlock& block = broadcast();
    static const char* const names[] = {"cf32", "ci16", "ci8"};
    state.SetLabel(std::string(names[state.range(0)]) + (floor ? " memcpy floor" : " recorder write"));
    if (floor) {
        // The stored bytes of the block, copied: the least any write of them costs.
        const std::vector<char> stored(bytes, 1);
        std::vector<char> copy(bytes);
        for (auto _ : state) {
            std::memcpy(copy.data(), stored.data(), bytes);
            benchmark::ClobberMemory();
        }
    } else {
        const std::string out_dir = std::filesystem::is_directory("/dev/shm")   ? "/dev/shm"
                                    : std::filesystem::is_directory("/var/tmp") ? "/var/tmp"
                                                                                : ".";
        IqRecorder recorder;
        recorder.set_format(format);
        auto finish = [&] {
            const std::string data = recorder.path();
            recorder.close();
            std::filesystem::remove(data);
            std::filesystem::remove(data + ".sigmf-meta");
        };
        recorder.start(100e6, kIqRate, out_dir);
        std::int64_t blocks = 0;
        for (auto _ : state) {
            recorder.write(block);
            if (++blocks % 256 == 0) {
                state.PauseTiming();
                finish();
                recorder.start(100e6, kIqRate, out_dir);
                state.ResumeTiming();
            }
        }
        finish();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_IqRecorderWriteByFormat)->ArgsProduct({{0, 1, 2}, {0, 1}});

// The per-transmission recorder's work on one block of the default FFT size
// (1024 IQ samples, 20 frames of 48 kHz audio), counted per IQ sample so it
// compares with the demodulator's: between transmissions (the pre-roll ring)
// and during one (the ring and the file). Files are restarted every 65536
// blocks outside the timing.
void BM_TransmissionRecorderPerBlock(benchmark::State& state) {
    constexpr std::int64_t kDefaultBlock = 1024;
    const bool open = state.range(0) != 0;
    const std::string out_dir = std::filesystem::is_directory("/var/tmp") ? "/var/tmp" : ".";
    TransmissionRecorder recorder;
    recorder.start(48000, 1, out_dir, TransmissionTiming{});
    const std::vector<float> audio(20, 0.25f);
    const TransmissionChannel channel{100.6e6, DemodMode::FM};
    std::int64_t blocks = 0;
    std::int64_t unix_ms = 1734200000000;
    auto finish = [&] {
        const std::string path = recorder.path();
        recorder.stop();
        if (!path.empty()) std::filesystem::remove(path);
        recorder.start(48000, 1, out_dir, TransmissionTiming{});
    };
    for (auto _ : state) {
        recorder.block(audio, false, open, channel, unix_ms);
        if (++blocks % 65536 == 0) {
            state.PauseTiming();
            finish();
            state.ResumeTiming();
        }
    }
    finish();
    recorder.stop();
    state.SetItemsProcessed(state.iterations() * kDefaultBlock);
    state.SetLabel(open ? "tx recorder recording" : "tx recorder between");
}
BENCHMARK(BM_TransmissionRecorderPerBlock)->Arg(0)->Arg(1);

// What the demodulation thread adds to every block so that the UI's [REC] and
// [WAV] follow the recorders: both recorders' state into the shared cell. Counted
// per sample of a block of the default FFT size (1024), the smallest common one.
void BM_RecorderStatusPerBlock(benchmark::State& state) {
    constexpr std::int64_t kDefaultBlock = 1024;
    IqRecorder iq;
    WavRecorder wav;
    RecordingStatus status;
    std::uint32_t iq_commands = 0;
    std::uint32_t wav_commands = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(iq_commands);
        benchmark::DoNotOptimize(wav_commands);
        status.iq.publish(iq_commands, iq.is_open());
        status.wav.publish(wav_commands, wav.is_open());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kDefaultBlock);
    state.SetLabel("recorder state, per 1024 samples");
}
BENCHMARK(BM_RecorderStatusPerBlock);

// Floor: one plain pass over the block, the squelch's mean magnitude.
void BM_FloorMagnitudeSum(benchmark::State& state) {
    const IqBlock& block = broadcast();
    for (auto _ : state) benchmark::DoNotOptimize(mean_magnitude(block));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_FloorMagnitudeSum);

// Floor: copying the block.
void BM_FloorMemcpy(benchmark::State& state) {
    const IqBlock& block = broadcast();
    IqBlock copy(block.size());
    for (auto _ : state) {
        std::memcpy(static_cast<void*>(copy.data()), block.data(), block.size() * sizeof(IqSample));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_FloorMemcpy);

}  // namespace

BENCHMARK_MAIN();
