// The streaming thread's per-read work: cutting reads into blocks and handing
// them to the two consumers, against a plain copy of the same samples. A read
// is what the streaming thread asks for at 2.4 Msps (5 ms in whole blocks);
// the blocks of a read go to each consumer in one batch, beside the same
// blocks sent one at a time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <vector>

#include "sdr/stream.hpp"

using namespace tidelark;

namespace {

constexpr double kRate = 2.4e6;

std::size_t read_size(std::size_t block_size) { return stream_read_size(kRate, block_size); }

std::vector<IqSample> make_samples(std::size_t n) {
    std::vector<IqSample> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = {static_cast<float>(i), -static_cast<float>(i)};
    return samples;
}

// Floor: the samples of one read copied once into an accumulator-sized buffer.
void BM_PlainCopy(benchmark::State& state) {
    const auto block_size = static_cast<std::size_t>(state.range(0));
    const std::size_t read = read_size(block_size);
    auto samples = make_samples(read);
    std::vector<IqSample> destination(read + block_size);
    for (auto _ : state) {
        std::memcpy(destination.data(), samples.data(), read * sizeof(IqSample));
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * read));
}

// The accumulator plus the hand-off: a copy for the spectrum channel and the
// block itself for the demodulation channel, drained as consumers would.
// `batched`: each consumer's blocks of the read go in one try_send_all, as the
// streaming thread sends them; else one try_send per block.
void cut_and_hand_off(benchmark::State& state, bool batched) {
    const auto block_size = static_cast<std::size_t>(state.range(0));
    const std::size_t read = read_size(block_size);
    const std::size_t per_read = read / block_size;
    auto samples = make_samples(read);
    auto spectrum = make_channel<IqBlock>(per_read);
    auto demod = make_channel<IqBlock>(per_read);
    BlockAccumulator accumulator(block_size, read);
    std::vector<IqBlock> to_spectrum;
    std::vector<IqBlock> to_demod;
    IqBlock block;
    for (auto _ : state) {
        accumulator.append(samples);
        while (accumulator.next_block(block)) {
            if (batched) {
                to_spectrum.push_back(block);
                to_demod.push_back(std::move(block));
            } else {
                spectrum.sender.try_send(block);
                demod.sender.try_send(std::move(block));
            }
        }
        if (batched) {
            spectrum.sender.try_send_all(std::span(to_spectrum));
            demod.sender.try_send_all(std::span(to_demod));
            to_spectrum.clear();
            to_demod.clear();
        }
        while (auto taken = spectrum.receiver.try_recv()) benchmark::DoNotOptimize(taken->data());
        while (auto taken = demod.receiver.try_recv()) benchmark::DoNotOptimize(taken->data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * read));
}

void BM_CutAndHandOff(benchmark::State& state) { cut_and_hand_off(state, true); }
void BM_CutAndHandOffPerBlock(benchmark::State& state) { cut_and_hand_off(state, false); }

}  // namespace

BENCHMARK(BM_PlainCopy)->Arg(1024)->Arg(2048)->Arg(4096);
BENCHMARK(BM_CutAndHandOff)->Arg(1024)->Arg(2048)->Arg(4096);
BENCHMARK(BM_CutAndHandOffPerBlock)->Arg(1024)->Arg(2048)->Arg(4096);
BENCHMARK_MAIN();
