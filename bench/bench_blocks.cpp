// The signal blocks one by one on a block of 16384 samples, against plain
// passes over the same data (a memcpy of the block, and the sum of its
// magnitudes).
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "blocks/agc.hpp"
#include "blocks/auto_notch.hpp"
#include "blocks/ctcss_detector.hpp"
#include "blocks/discriminator.hpp"
#include "blocks/fir_decimator.hpp"
#include "blocks/fir_design.hpp"
#include "blocks/high_pass.hpp"
#include "blocks/iq_corrector.hpp"
#include "blocks/mixer.hpp"
#include "blocks/noise_blanker.hpp"
#include "blocks/non_finite.hpp"
#include "blocks/notch.hpp"
#include "blocks/pll.hpp"
#include "blocks/resampler.hpp"
#include "blocks/sideband_filter.hpp"

using namespace tidelark::blocks;

namespace {

using Sample = std::complex<float>;
// Samples each iteration handles and the length of the work buffers. A block of complex floats is
// 16384 * 8 = 131072 bytes.
constexpr std::size_t kBlock = 16384;

// Built on the first call and shared by reference afterwards, so a benchmark that works in place
// must take its own copy.
const std::vector<Sample>& signal() {
    static const std::vector<Sample> block = [] {
        std::vector<Sample> out(kBlock);
        double phase = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The magnitude stays at 0.5 and only the phase moves, by -0.25 to 0.35 radians per
            // sample.
            out[i] = std::polar(0.5f, static_cast<float>(phase));
            // Wrapping to within pi of zero keeps the phase small, so the cast to float loses
            // little precision however long the block is.
            phase = std::remainder(phase + 0.3 * std::sin(i * 0.001) + 0.05, 2.0 * std::numbers::pi);
        }
        return out;
    }();
    return block;
}

// Call after the timing loop, when the iteration count is complete. It counts input samples, even
// where a block puts out fewer.
void items(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void BM_Mixer(benchmark::State& state) {
    Mixer mixer(2.4e6f);
    mixer.set_offset(-100000.0);
    std::vector<Sample> out(kBlock);
    for (auto _ : state) {
        mixer.process(signal().data(), kBlock, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    items(state);
}
BENCHMARK(BM_Mixer);

void BM_ZeroNonFinite(benchmark::State& state) {
    std::vector<Sample> work = signal();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zero_non_finite(work.data(), work.size()));
        // The samples are rewritten in place and only the return value is used, so this makes the
        // compiler treat the writes as seen.
        benchmark::ClobberMemory();
    }
    items(state);
}
BENCHMARK(BM_ZeroNonFinite);

// The broadcast channel at 2.4 Msps: 110 kHz pass band, decimation 9, in the
// two stages the demodulator plans (3 and 3), or in one.
void BM_ChannelDecimator(benchmark::State& state) {
    const bool two = state.range(0) != 0;
    std::vector<IqDecimator> stages;
    if (two) {
        // The first stage leaves 800 kHz, where 643333 to 956667 Hz folds onto 0 to 156667 Hz, the
        // range the second stage does not fully stop. Its stop band therefore starts at 800000 -
        // 156667, which leaves a wide, cheap transition.
        stages.emplace_back(lowpass_taps({110000, 800000 - 156667, 2.4e6, 75, 1}), 3);
        // The final rate is 2.4e6 / 9 = 266667 Hz. Anything from 266667 - 110000 = 156667 Hz up
        // would fold into the pass band, so the stop band starts there.
        stages.emplace_back(lowpass_taps({110000, 156667, 800000, 75, 1}), 3);
    } else {
        // The same 46667 Hz transition is 1.9 % of the rate here but 5.8 % at 800 kHz, and a
        // narrower relative transition needs more taps.
        stages.emplace_back(lowpass_taps({110000, 156667, 2.4e6, 75, 1}), 9);
    }
    std::vector<Sample> work(kBlock);
    for (auto _ : state) {
        // The stages overwrite their input, so each pass starts from a fresh copy, and the copy is
        // part of the measured time.
        std::memcpy(static_cast<void*>(work.data()), signal().data(), kBlock * sizeof(Sample));
        std::size_t n = kBlock;
        // Each stage's output count is the next one's input count: 16384, then about 5461, then
        // about 1820.
        for (auto& s : stages) n = s.process(work.data(), n, work.data());
        benchmark::DoNotOptimize(n);
    }
    items(state);
    state.SetLabel(two ? "3 x 3" : "9 in one");
}
BENCHMARK(BM_ChannelDecimator)->Arg(1)->Arg(0);

void BM_Discriminate(benchmark::State& state) {
    std::vector<float> out(kBlock);
    FmDiscriminator discriminator(1.0f);
    for (auto _ : state) {
        discriminator.process(signal().data(), kBlock, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    items(state);
}
BENCHMARK(BM_Discriminate);

void BM_PilotPll(benchmark::State& state) {
    // 266666.7 Hz is 2.4 Msps after decimation by 9. At that rate the test signal's frequency
    // peaks near 14.9 kHz, so it never sweeps across 19 kHz.
    PilotPll pll(19000.0, 266666.7);
    std::vector<float> x(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) x[i] = signal()[i].real();
    std::vector<float> ref(kBlock);
    std::vector<Sample> phasor(kBlock);
    for (auto _ : state) {
        // The callback is empty, so the result holds the loop's own work and none for a consumer
        // of the windows.
        pll.process(x.data(), kBlock, {ref.data(), phasor.data()}, [](const PilotWindow&) {});
        benchmark::DoNotOptimize(ref.data());
    }
    items(state);
}
BENCHMARK(BM_PilotPll);

void BM_SidebandFilter(benchmark::State& state) {
    SidebandFilter filter(complex_bandpass_taps(50, 3000, 250, 7500, 70));
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        filter.process(signal().data(), kBlock, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    items(state);
}
BENCHMARK(BM_SidebandFilter);

// The nominal resampler of WBFM at 2.4 Msps: 44.4 kHz to 44.1 kHz, per input frame.
void BM_Resampler(benchmark::State& state) {
    FractionalResampler r(15000, 29100, 44444.4, 85);
    // Input frames per output frame, about 1.0078. Because it is above 1, fewer than kBlock
    // outputs fall due per pass and fit in `out`; a step below 1 would need a larger buffer.
    r.set_step(44444.4 / 44100.0);
    std::vector<Sample> out(kBlock);
    double clock = 0.0;
    for (auto _ : state) {
        std::size_t due = 0;
        // `clock` is the next output's position in input frames. The first pass counts 16258
        // outputs and ends at about 16384.97.
        while (clock < static_cast<double>(kBlock)) {
            ++due;
            clock += r.step();
        }
        // The remainder, about 0.97 after the first pass, carries over, so the next pass counts
        // 16257 and the average ratio holds.
        clock -= static_cast<double>(kBlock);
        r.process(signal().data(), kBlock, out.data(), due);
        benchmark::DoNotOptimize(out.data());
    }
    items(state);
}
BENCHMARK(BM_Resampler);

// The AGC at the medium speed, at a channel rate of 24 kHz.
void BM_Agc(benchmark::State& state) {
    Agc agc(AgcSpeed::Medium, 24000.0);
    std::vector<Sample> work(kBlock);
    for (auto _ : state) {
        // Without the fresh copy, each pass would feed the AGC its own output from the pass
        // before.
        std::memcpy(static_cast<void*>(work.data()), signal().data(), kBlock * sizeof(Sample));
        benchmark::DoNotOptimize(agc.process_in_place(work.data(), kBlock));
        benchmark::ClobberMemory();
    }
    items(state);
}
BENCHMARK(BM_Agc);

// The impulse blanker at 2.4 Msps on the complex block (nothing blanked: the
// cost of watching every sample).
void BM_NoiseBlanker(benchmark::State& state) {
    // The signal's constant magnitude gives the blanker no impulse to find.
    NoiseBlanker blanker(2.4e6);
    std::vector<Sample> work(kBlock);
    for (auto _ : state) {
        std::memcpy(static_cast<void*>(work.data()), signal().data(), kBlock * sizeof(Sample));
        blanker.process_in_place(work.data(), kBlock);
        benchmark::DoNotOptimize(work.data());
    }
    items(state);
}
BENCHMARK(BM_NoiseBlanker);

// Tone squelch's detector on narrow-FM audio at 48 kHz.
void BM_CtcssDetector(benchmark::State& state) {
    CtcssDetector detector(162.2, 48000.0);
    std::vector<float> x(kBlock);
    // Filled before the loop, so taking the real part is not timed.
    for (std::size_t i = 0; i < kBlock; ++i) x[i] = signal()[i].real();
    for (auto _ : state) {
        detector.process(x.data(), kBlock);
        benchmark::DoNotOptimize(detector.present());
    }
    items(state);
}
BENCHMARK(BM_CtcssDetector);

// Tone squelch's 8th-order 300 Hz high-pass at 48 kHz.
void BM_HighPass(benchmark::State& state) {
    HighPass filter(HighPass::kToneCornerHz, 48000.0);
    std::vector<float> x(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) x[i] = signal()[i].real();
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        filter.process(x.data(), kBlock, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    items(state);
}
BENCHMARK(BM_HighPass);

// Audio at an SSB channel rate: the real part of the test signal.
const std::vector<float>& real_signal() {
    // Its first call also builds signal(), so the two must never depend on each other the other
    // way round.
    static const std::vector<float> block = [] {
        std::vector<float> out(kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) out[i] = signal()[i].real();
        return out;
    }();
    return block;
}

void BM_Notch(benchmark::State& state) {
    Notch notch(1000.0, 12000.0);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        // Input and output are separate buffers, so the shared block stays intact and no copy is
        // timed.
        notch.process(real_signal().data(), kBlock, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    items(state);
}
BENCHMARK(BM_Notch);

void BM_AutoNotch(benchmark::State& state) {
    AutoNotch notch(12000.0);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        notch.process(real_signal().data(), kBlock, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    items(state);
}
BENCHMARK(BM_AutoNotch);

// The radio-rate correction at 2.4 Msps, in place on a copy of the block (the
// copy is what BM_FloorMemcpy costs).
void BM_IqCorrector(benchmark::State& state) {
    IqCorrector corrector(2.4e6);
    std::vector<Sample> work(kBlock);
    for (auto _ : state) {
        std::memcpy(static_cast<void*>(work.data()), signal().data(), kBlock * sizeof(Sample));
        corrector.process_in_place(work.data(), kBlock);
        benchmark::DoNotOptimize(work.data());
    }
    items(state);
}
BENCHMARK(BM_IqCorrector);

// Subtract this from the benchmarks that refresh `work` on each pass to estimate the block's own
// cost.
void BM_FloorMemcpy(benchmark::State& state) {
    std::vector<Sample> copy(kBlock);
    for (auto _ : state) {
        std::memcpy(static_cast<void*>(copy.data()), signal().data(), kBlock * sizeof(Sample));
        benchmark::ClobberMemory();
    }
    items(state);
}
BENCHMARK(BM_FloorMemcpy);

void BM_FloorMagnitudeSum(benchmark::State& state) {
    for (auto _ : state) {
        float sum = 0.0f;
        // The plain square root avoids the overflow care that std::abs takes on complex values.
        // The sum comes to about 16384 * 0.5 = 8192.
        for (const Sample& s : signal()) sum += std::sqrt(s.real() * s.real() + s.imag() * s.imag());
        benchmark::DoNotOptimize(sum);
    }
    items(state);
}
BENCHMARK(BM_FloorMagnitudeSum);

}  // namespace

// Supplies main, which runs the benchmarks that the BENCHMARK lines registered during static
// initialization.
BENCHMARK_MAIN();
