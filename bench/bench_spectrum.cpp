// Spectrum processor throughput against FFTW alone on the same size and plan
// flags (the floor), plus what FFTW_MEASURE would buy per block and cost at
// start-up, which is why the processor plans with fft_plan_flags.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <complex>
#include <mutex>
#include <random>
#include <vector>

#include "frame_max.hpp"
#include "spectrum.hpp"

namespace {

using tidelark::IqSample;

std::vector<IqSample> noise_block(std::size_t n) {
    std::mt19937 rng(1234);
    std::normal_distribution<float> gauss(0.0f, 0.3f);
    std::vector<IqSample> block(n);
    for (auto& s : block) s = {0.01f + gauss(rng), -0.02f + gauss(rng)};
    return block;
}

void BM_process(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    tidelark::DspProcessor processor(n, 0.3f);
    const auto block = noise_block(n);
    for (auto _ : state) {
        tidelark::SpectrumFrame frame = processor.process(block);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The spectrum thread's work per block at a rate whose steps combine
// blocks_per_step blocks: each block gathered, then per step the dB and the
// average, and the peak kept for the frame the UI loop takes when it can.
void BM_thread_step(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t blocks = tidelark::blocks_per_step(static_cast<double>(state.range(1)));
    tidelark::DspProcessor processor(n, 0.3f);
    tidelark::FrameMaximum waiting;
    const auto block = noise_block(n);
    // The thread takes the means of the blocks waiting four at a time.
    const std::span<const tidelark::IqSample> views[4] = {block, block, block, block};
    tidelark::IqSample means[4];
    for (auto _ : state) {
        for (std::size_t i = 0; i < blocks; ++i) {
            if (i % 4 == 0) tidelark::block_means(std::span(views).first(std::min<std::size_t>(4, blocks - i)), means);
            processor.gather(block, means[i % 4]);
        }
        processor.finish_step();
        tidelark::merge_max(waiting, processor.average());
        benchmark::DoNotOptimize(waiting.values.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blocks * n));
}

// The same out-of-place transform the processor runs, on fftwf_malloc'd
// buffers, and nothing else.
class FftwAlone {
public:
    FftwAlone(std::size_t n, unsigned flags)
        : in_(fftwf_alloc_complex(n)), out_(fftwf_alloc_complex(n)) {
        std::lock_guard lock(tidelark::fft_planner_mutex());
        plan_ = fftwf_plan_dft_1d(static_cast<int>(n), in_, out_, FFTW_FORWARD, flags);
        const auto block = noise_block(n);
        for (std::size_t i = 0; i < n; ++i) {
            in_[i][0] = block[i].real();
            in_[i][1] = block[i].imag();
        }
    }
    FftwAlone(const FftwAlone&) = delete;
    FftwAlone& operator=(const FftwAlone&) = delete;
    ~FftwAlone() {
        {
            std::lock_guard lock(tidelark::fft_planner_mutex());
            fftwf_destroy_plan(plan_);
        }
        fftwf_free(in_);
        fftwf_free(out_);
    }
    void execute() { fftwf_execute(plan_); }
    const fftwf_complex* out() const { return out_; }

private:
    fftwf_complex* in_;
    fftwf_complex* out_;
    fftwf_plan plan_ = nullptr;
};

void run_fftw_alone(benchmark::State& state, unsigned flags) {
    const auto n = static_cast<std::size_t>(state.range(0));
    FftwAlone fft(n, flags);
    for (auto _ : state) {
        fft.execute();
        benchmark::DoNotOptimize(fft.out());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_fftw_alone(benchmark::State& state) { run_fftw_alone(state, tidelark::fft_plan_flags); }
void BM_fftw_alone_measure(benchmark::State& state) { run_fftw_alone(state, FFTW_MEASURE); }

// Start-up cost of one processor: planning, window and buffers.
void BM_construct(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        tidelark::DspProcessor processor(n, 0.3f);
        benchmark::DoNotOptimize(processor.window().data());
    }
}

void BM_plan_measure(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // A fresh planner each time, or the second plan would reuse wisdom.
        fftwf_forget_wisdom();
        FftwAlone fft(n, FFTW_MEASURE);
        benchmark::DoNotOptimize(fft.out());
    }
}

#define DSP_SIZES Arg(1024)->Arg(4096)->Arg(1000)

BENCHMARK(BM_process)->DSP_SIZES;
BENCHMARK(BM_thread_step)->Args({1024, 2400000})->Args({1024, 10000000})->Args({1024, 20000000});
BENCHMARK(BM_fftw_alone)->DSP_SIZES;
BENCHMARK(BM_fftw_alone_measure)->DSP_SIZES;
BENCHMARK(BM_construct)->DSP_SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plan_measure)->DSP_SIZES->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
