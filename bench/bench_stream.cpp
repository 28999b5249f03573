// The streaming thread's per-read work: cutting reads into blocks and handing
// each block to the two consumers, against a plain copy of the same samples.
#include <benchmark/benchmark.h>

#include <cstring>

#include "sdr/stream.hpp"

using namespace tidelark;

namespace {

constexpr std::size_t kRead = 1000;  // a driver that returns 1000 samples per read

std::vector<IqSample> make_samples(std::size_t n) {
    std::vector<IqSample> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = {static_cast<float>(i), -static_cast<float>(i)};
    return samples;
}

// Floor: the samples of one read copied once into an accumulator-sized buffer.
void BM_PlainCopy(benchmark::State& state) {
    auto block_size = static_cast<std::size_t>(state.range(0));
    auto samples = make_samples(kRead);
    std::vector<IqSample> destination(block_size * 2);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(destination.data() + offset, samples.data(), kRead * sizeof(IqSample));
        offset = (offset + kRead) % block_size;
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRead));
}

// The accumulator plus the hand-off: a copy for the spectrum channel and the
// block itself for the demodulation channel, both drained as consumers would.
void BM_CutAndHandOff(benchmark::State& state) {
    auto block_size = static_cast<std::size_t>(state.range(0));
    auto samples = make_samples(kRead);
    auto spectrum = make_channel<IqBlock>(4);
    auto demod = make_channel<IqBlock>(8);
    BlockAccumulator accumulator(block_size);
    IqBlock block;
    for (auto _ : state) {
        accumulator.append(samples);
        while (accumulator.next_block(block)) {
            spectrum.sender.try_send(block);
            demod.sender.try_send(std::move(block));
            benchmark::DoNotOptimize(spectrum.receiver.try_recv());
            benchmark::DoNotOptimize(demod.receiver.try_recv());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRead));
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Arg(1024)->Arg(2048)->Arg(4096);
BENCHMARK(BM_CutAndHandOff)->Arg(1024)->Arg(2048)->Arg(4096);
BENCHMARK_MAIN();
