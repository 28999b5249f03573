// The RDS receiver's cost at the multiplex rate, beside the WBFM demodulator
// it rides on and plain passes over the same block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "demod/demodulator.hpp"
#include "demod/rds_decoder.hpp"
#include "demod/rds_demod.hpp"

using namespace tidelark;

namespace {

constexpr std::size_t kBlock = 16384;

// A stereo multiplex (tones, pilot) with a 57 kHz subcarrier carrying
// alternating symbols, in discriminator units; only its spectrum matters here.
std::vector<float> multiplex(double rate) {
    std::vector<float> out(kBlock);
    const double tau = 2.0 * std::numbers::pi;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double pilot = tau * 19000.0 * t;
        const double data = std::cos(tau * kRdsBitRate / 2.0 * t);
        out[i] = static_cast<float>(0.4 * std::sin(tau * 1000.0 * t) + 0.1 * std::sin(pilot) +
                                    0.04 * data * std::sin(3.0 * pilot));
    }
    return out;
}

// FM at 75 kHz deviation of the same multiplex, for the WBFM demodulator.
IqBlock broadcast(double rate) {
    const std::vector<float> mpx = multiplex(rate);
    IqBlock out(mpx.size());
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = IqSample(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
        phase = std::remainder(phase + 2.0 * std::numbers::pi * 75000.0 * mpx[i] / rate, 2.0 * std::numbers::pi);
    }
    return out;
}

void BM_RdsDemodulate(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const std::vector<float> mpx = multiplex(rate);
    RdsDemodulator demod(rate);
    std::vector<std::uint8_t> bits;
    bits.reserve(1024);
    for (auto _ : state) {
        bits.clear();
        demod.process(mpx, bits);
        benchmark::DoNotOptimize(bits.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mpx.size()));
    state.counters["taps"] = static_cast<double>(demod.band_pass_taps());
}
BENCHMARK(BM_RdsDemodulate)->Arg(250000)->Arg(300000)->Arg(2400000);

// Bits to groups: a whole second's worth of bits per iteration.
void BM_RdsDecodeBits(benchmark::State& state) {
    std::vector<std::uint8_t> bits(1188);
    std::uint32_t x = 1;
    for (auto& bit : bits) {
        x = x * 1664525u + 1013904223u;
        bit = static_cast<std::uint8_t>(x >> 31);
    }
    RdsDecoder decoder;
    for (auto _ : state) decoder.push_bits(bits);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bits.size()));
}
BENCHMARK(BM_RdsDecodeBits);

// The WBFM demodulator at the same rates, with the mixer on as in use and
// without its own RDS receiver, so the share above compares the two alone.
void BM_Wbfm(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const IqBlock block = broadcast(rate);
    Demodulator demod(DemodulatorConfig{rate, 48000, DemodMode::WBFM, -80.0f, 0.0f, false});
    demod.apply(cmd::SetDemodOffset{-1000.0});
    std::vector<float> audio;
    for (auto _ : state) {
        demod.process(block, audio);
        benchmark::DoNotOptimize(audio.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Wbfm)->Arg(250000)->Arg(2400000);

// Floor: copying the multiplex block.
void BM_FloorMemcpy(benchmark::State& state) {
    const std::vector<float> mpx = multiplex(250000.0);
    std::vector<float> copy(mpx.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), mpx.data(), mpx.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mpx.size()));
}
BENCHMARK(BM_FloorMemcpy);

// Floor: one plain pass summing the block.
void BM_FloorSum(benchmark::State& state) {
    const std::vector<float> mpx = multiplex(250000.0);
    for (auto _ : state) {
        float sum = 0.0f;
        for (float v : mpx) sum += v;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mpx.size()));
}
BENCHMARK(BM_FloorSum);

}  // namespace

BENCHMARK_MAIN();
