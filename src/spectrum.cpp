#include "spectrum.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "blocks/cpu.hpp"
#include "frame_max.hpp"

namespace tidelark {

// FFTW_ESTIMATE: a whole processor is built in tens of microseconds for any
// size, including awkward ones such as 1000 or a large prime, and the plan (so
// the exact rounding) is the same on every run. FFTW_MEASURE times candidate
// algorithms first: about 80 ms of planning at 1000 or 1024 points and 130 ms at
// 4096 on the development machine (far longer for large primes) before the
// first frame, to make the transform 20-30 % faster, which is under a tenth of
// a whole process call (bench/run_spectrum.sh prints both).
const unsigned fft_plan_flags = FFTW_ESTIMATE;

std::mutex& fft_planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

namespace detail {
void FftwFree::operator()(void* memory) const { fftwf_free(memory); }

void FftwPlanDestroy::operator()(fftwf_plan_s* plan) const {
    std::lock_guard lock(fft_planner_mutex());
    fftwf_destroy_plan(plan);
}
}  // namespace detail

namespace {

// Lane sets for the vector kernels. Four lanes is the x86-64 baseline (SSE2);
// eight lanes are compiled for AVX2 with FMA and chosen at run time, by the
// same choice as the signal blocks' kernels.
struct Lanes4 {
    typedef float F __attribute__((vector_size(16)));
    typedef std::int32_t I __attribute__((vector_size(16)));
    static constexpr std::size_t count = 4;
    static constexpr I even{0, 2, 4, 6};
    static constexpr I odd{1, 3, 5, 7};
};
struct Lanes8 {
    typedef float F __attribute__((vector_size(32)));
    typedef std::int32_t I __attribute__((vector_size(32)));
    static constexpr std::size_t count = 8;
    static constexpr I even{0, 2, 4, 6, 8, 10, 12, 14};
    static constexpr I odd{1, 3, 5, 7, 9, 11, 13, 15};
};

#define DSP_INLINE [[gnu::always_inline]] inline

// The kernels pass vectors by value only between always-inlined functions with
// internal linkage, so the AVX calling convention that -Wpsabi warns about is
// never used across a call (the warning fires where templates are instantiated,
// at the end of this file, hence no matching pop).
#pragma GCC diagnostic ignored "-Wpsabi"

template <class V>
DSP_INLINE V load(const float* from) {
    V v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <class V>
DSP_INLINE void store(float* to, const V& v) {
    std::memcpy(to, &v, sizeof v);
}

template <class V>
DSP_INLINE V splat(float x) {
    return V{} + x;
}

// std::bit_cast is an ordinary function template: unoptimised builds call it,
// compiled for the baseline target, so an AVX caller and it disagree on how an
// eight-lane vector is returned. The builtin is expanded in place.
template <class To, class From>
DSP_INLINE To bits_as(const From& from) {
    return __builtin_bit_cast(To, from);
}

// 10 * log10(p) for p > 0, -100 otherwise (NaN included). Writes p as
// 2^e * m with m in [sqrt(1/2), sqrt(2)) and evaluates ln(m) by the series
// 2 * atanh(t), t = (m - 1) / (m + 1), |t| < 0.172, whose remainder after the
// t^9 term is below 1e-9. Subnormal powers are scaled up first so that their
// exponent field is meaningful. +inf reads as exponent 128, mantissa 1: the
// largest finite power's dB, which keeps the average finite.
template <class L>
DSP_INLINE typename L::F power_db(const typename L::F& p) {
    using F = typename L::F;
    using I = typename L::I;
    constexpr float two_pow_24 = 16777216.0f;
    const I tiny = p < std::numeric_limits<float>::min();
    const F scaled = tiny ? p * two_pow_24 : p;
    const I bits = bits_as<I>(scaled);

    I exponent = ((bits >> 23) & 0xff) - 127 - (tiny & 24);
    F m = bits_as<F>((bits & 0x007fffff) | 0x3f800000);
    const I above_sqrt2 = m > 1.41421356f;
    m = above_sqrt2 ? m * 0.5f : m;
    exponent -= above_sqrt2;  // true lanes are -1

    const F t = (m - 1.0f) / (m + 1.0f);
    const F t2 = t * t;
    F series = splat<F>(2.0f / 9.0f);
    series = series * t2 + 2.0f / 7.0f;
    series = series * t2 + 2.0f / 5.0f;
    series = series * t2 + 2.0f / 3.0f;
    series = series * t2 + 2.0f;
    const F ln_m = series * t;

    constexpr float db_per_octave = 3.01029995663981f;  // 10 * log10(2)
    constexpr float db_per_neper = 4.34294481903252f;   // 10 / ln(10)
    const F db = __builtin_convertvector(exponent, F) * db_per_octave + ln_m * db_per_neper;
    return p > 0.0f ? db : splat<F>(silent_db);
}

// L::count interleaved complex bins to their powers re^2 + im^2.
template <class L>
DSP_INLINE typename L::F power_of_bins(const float* interleaved) {
    using F = typename L::F;
    const F low = load<F>(interleaved);
    const F high = load<F>(interleaved + L::count);
    const F low_sq = low * low;
    const F high_sq = high * high;
    return __builtin_shuffle(low_sq, high_sq, L::even) + __builtin_shuffle(low_sq, high_sq, L::odd);
}

template <class L>
DSP_INLINE void average_lanes(const float* interleaved, float* avg, float keep, float weight) {
    using F = typename L::F;
    store(avg, load<F>(avg) * keep + power_db<L>(power_of_bins<L>(interleaved)) * weight);
}

template <class L>
DSP_INLINE void average_run(const float* in, float* avg, std::size_t n, float alpha) {
    const float keep = 1.0f - alpha;
    const std::size_t whole = n / L::count * L::count;
    for (std::size_t k = 0; k < whole; k += L::count) average_lanes<L>(in + 2 * k, avg + k, keep, alpha);

    // The last few bins go through the same arithmetic on a zero-padded copy.
    const std::size_t rest = n - whole;
    if (rest == 0) return;
    float tail_in[2 * L::count] = {};
    float tail_avg[L::count] = {};
    std::memcpy(tail_in, in + 2 * whole, rest * 2 * sizeof(float));
    std::memcpy(tail_avg, avg + whole, rest * sizeof(float));
    average_lanes<L>(tail_in, tail_avg, keep, alpha);
    std::memcpy(avg + whole, tail_avg, rest * sizeof(float));
}

void average_run_baseline(const float* in, float* avg, std::size_t n, float alpha) {
    average_run<Lanes4>(in, avg, n, alpha);
}

// The same arithmetic as average_lanes on powers summed beforehand.
template <class L>
DSP_INLINE void average_summed_lanes(const float* power, float* avg, float keep, float weight, float scale) {
    using F = typename L::F;
    store(avg, load<F>(avg) * keep + power_db<L>(load<F>(power) * scale) * weight);
}

template <class L>
DSP_INLINE void average_summed_run(const float* power, float* avg, std::size_t n, float alpha, float scale) {
    const float keep = 1.0f - alpha;
    const std::size_t whole = n / L::count * L::count;
    for (std::size_t k = 0; k < whole; k += L::count) average_summed_lanes<L>(power + k, avg + k, keep, alpha, scale);
    const std::size_t rest = n - whole;
    if (rest == 0) return;
    float tail_power[L::count] = {};
    float tail_avg[L::count] = {};
    std::memcpy(tail_power, power + whole, rest * sizeof(float));
    std::memcpy(tail_avg, avg + whole, rest * sizeof(float));
    average_summed_lanes<L>(tail_power, tail_avg, keep, alpha, scale);
    std::memcpy(avg + whole, tail_avg, rest * sizeof(float));
}

// Powers as average_lanes computes them, so a step of one block rounds alike.
// `First` is a template argument: the loop holds no choice.
template <class L, bool First>
DSP_INLINE void gather_run(const float* in, float* power, std::size_t n) {
    using F = typename L::F;
    const std::size_t whole = n / L::count * L::count;
    for (std::size_t k = 0; k < whole; k += L::count) {
        const F p = power_of_bins<L>(in + 2 * k);
        if constexpr (First) {
            store(power + k, p);
        } else {
            store(power + k, load<F>(power + k) + p);
        }
    }
    for (std::size_t k = whole; k < n; ++k) {
        const float p = in[2 * k] * in[2 * k] + in[2 * k + 1] * in[2 * k + 1];
        power[k] = First ? p : power[k] + p;
    }
}

template <class L>
DSP_INLINE void gather_run(const float* in, float* power, std::size_t n, bool first) {
    if (first) {
        gather_run<L, true>(in, power, n);
    } else {
        gather_run<L, false>(in, power, n);
    }
}

void summed_run_baseline(const float* power, float* avg, std::size_t n, float alpha, float scale) {
    average_summed_run<Lanes4>(power, avg, n, alpha, scale);
}
void gather_run_baseline(const float* in, float* power, std::size_t n, bool first) {
    gather_run<Lanes4>(in, power, n, first);
}

using AverageRun = void (*)(const float*, float*, std::size_t, float);
using SummedRun = void (*)(const float*, float*, std::size_t, float, float);
using GatherRun = void (*)(const float*, float*, std::size_t, bool);

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2,fma")]] void average_run_avx2(const float* in, float* avg, std::size_t n, float alpha) {
    average_run<Lanes8>(in, avg, n, alpha);
}
[[gnu::target("avx2,fma")]] void summed_run_avx2(const float* power, float* avg, std::size_t n, float alpha,
                                                 float scale) {
    average_summed_run<Lanes8>(power, avg, n, alpha, scale);
}
[[gnu::target("avx2,fma")]] void gather_run_avx2(const float* in, float* power, std::size_t n, bool first) {
    gather_run<Lanes8>(in, power, n, first);
}

AverageRun pick_average_run() { return blocks::pick_kernel(average_run_baseline, average_run_avx2); }
SummedRun pick_summed_run() { return blocks::pick_kernel(summed_run_baseline, summed_run_avx2); }
GatherRun pick_gather_run() { return blocks::pick_kernel(gather_run_baseline, gather_run_avx2); }
#else
// Elsewhere the compiler maps the four-lane vectors onto the native ones.
AverageRun pick_average_run() { return average_run_baseline; }
SummedRun pick_summed_run() { return summed_run_baseline; }
GatherRun pick_gather_run() { return gather_run_baseline; }
#endif

std::vector<float> hann_window(std::size_t n) {
    std::vector<float> w(n, 0.0f);
    if (n < 2) return w;  // the formula is 0/0 there; no spectrum comes of it anyway
    const float last = static_cast<float>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = 0.5f * (1.0f - std::cos(6.2831855f * static_cast<float>(i) / last));
    }
    return w;
}

std::vector<float> doubled(const std::vector<float>& values) {
    std::vector<float> pairs;
    pairs.reserve(values.size() * 2);
    for (float v : values) {
        pairs.push_back(v);
        pairs.push_back(v);
    }
    return pairs;
}

IqSample* fftw_samples(std::size_t n) {
    return static_cast<IqSample*>(fftwf_malloc(sizeof(IqSample) * std::max<std::size_t>(n, 1)));
}

// Windowing with the mean removed: the same operations, lane by lane, on
// either lane set.
template <class L>
DSP_INLINE void window_run(const float* x, const float* w, float* b, std::size_t floats, IqSample mean) {
    using F = typename L::F;
    F means{};
    for (std::size_t i = 0; i < L::count; i += 2) {
        means[i] = mean.real();
        means[i + 1] = mean.imag();
    }
    const std::size_t whole = floats / L::count * L::count;
    for (std::size_t i = 0; i < whole; i += L::count) store(b + i, (load<F>(x + i) - means) * load<F>(w + i));
    for (std::size_t i = whole; i < floats; i += 2) {
        b[i] = (x[i] - mean.real()) * w[i];
        b[i + 1] = (x[i + 1] - mean.imag()) * w[i + 1];
    }
}

using WindowRun = void (*)(const float*, const float*, float*, std::size_t, IqSample);
void window_run_baseline(const float* x, const float* w, float* b, std::size_t floats, IqSample mean) {
    window_run<Lanes4>(x, w, b, floats, mean);
}
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2,fma")]] void window_run_avx2(const float* x, const float* w, float* b, std::size_t floats,
                                                 IqSample mean) {
    window_run<Lanes8>(x, w, b, floats, mean);
}
WindowRun pick_window_run() { return blocks::pick_kernel(window_run_baseline, window_run_avx2); }
#else
WindowRun pick_window_run() { return window_run_baseline; }
#endif

}  // namespace

// Each sum runs in sample order in 32-bit floats: any regrouping would change
// the rounding of the mean. A single sum waits on its previous addition at
// every sample; the sums of several blocks side by side keep the adder busy
// and round exactly as one at a time.
IqSample block_mean(std::span<const IqSample> block) {
    IqSample mean;
    block_means(std::span(&block, 1), std::span(&mean, 1));
    return mean;
}

namespace {

// The sums of K blocks over their first n samples, side by side: K is known
// when compiling, so the K chains of additions are unrolled and overlap.
template <std::size_t... J>
void side_by_side_sums(const std::span<const IqSample>* blocks, std::size_t n, float* re_out, float* im_out,
                       std::index_sequence<J...>) {
    constexpr std::size_t K = sizeof...(J);
    const float* x[K] = {reinterpret_cast<const float*>(blocks[J].data())...};
    // Local sums, each its own variable: the compiler keeps them in
    // registers, as it could not behind pointers that might alias the samples.
    float re[K] = {};
    float im[K] = {};
    for (std::size_t i = 0; i < 2 * n; i += 2) {
        ((re[J] += x[J][i], im[J] += x[J][i + 1]), ...);
    }
    ((re_out[J] = re[J], im_out[J] = im[J]), ...);
}

}  // namespace

void block_means(std::span<const std::span<const IqSample>> blocks, std::span<IqSample> means) {
    constexpr std::size_t kSide = 4;
    for (std::size_t first = 0; first < blocks.size(); first += kSide) {
        const std::size_t count = std::min(kSide, blocks.size() - first);
        const std::span<const IqSample>* group = blocks.data() + first;
        float re[kSide] = {};
        float im[kSide] = {};
        std::size_t common = group[0].size();
        for (std::size_t j = 1; j < count; ++j) common = std::min(common, group[j].size());
        switch (count) {
            case 1: side_by_side_sums(group, common, re, im, std::make_index_sequence<1>{}); break;
            case 2: side_by_side_sums(group, common, re, im, std::make_index_sequence<2>{}); break;
            case 3: side_by_side_sums(group, common, re, im, std::make_index_sequence<3>{}); break;
            default: side_by_side_sums(group, common, re, im, std::make_index_sequence<4>{}); break;
        }
        for (std::size_t j = 0; j < count; ++j) {
            for (std::size_t i = common; i < group[j].size(); ++i) {
                re[j] += group[j][i].real();
                im[j] += group[j][i].imag();
            }
            const float n = static_cast<float>(group[j].size());
            means[first + j] = group[j].empty() ? IqSample{} : IqSample{re[j] / n, im[j] / n};
        }
    }
}

void average_power_db(std::span<const IqSample> bins, std::span<float> avg, float alpha) {
    static const AverageRun run = pick_average_run();
    run(reinterpret_cast<const float*>(bins.data()), avg.data(), avg.size(), alpha);
}

void gather_power(std::span<const IqSample> bins, std::span<float> power, bool first) {
    static const GatherRun run = pick_gather_run();
    run(reinterpret_cast<const float*>(bins.data()), power.data(), power.size(), first);
}

void average_summed_power_db(std::span<const float> power, std::span<float> avg, float alpha, float scale) {
    static const SummedRun run = pick_summed_run();
    run(power.data(), avg.data(), avg.size(), alpha, scale);
}

std::size_t blocks_per_step(double sample_rate_hz) {
    if (!(sample_rate_hz > kCombineAboveRate)) return 1;
    // Beyond any rate a radio delivers, a step stays a bounded number of blocks.
    return static_cast<std::size_t>(std::ceil(std::min(sample_rate_hz, 1e10) / kCombineAboveRate));
}

namespace detail {
void average_power_db_baseline(std::span<const IqSample> bins, std::span<float> avg, float alpha) {
    average_run_baseline(reinterpret_cast<const float*>(bins.data()), avg.data(), avg.size(), alpha);
}
}  // namespace detail

std::optional<int> fft_plan_length(std::size_t fft_size) {
    static_assert(max_fft_size <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
    if (fft_size == 0 || fft_size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(fft_size);
}

DspProcessor::DspProcessor(std::size_t fft_size, float initial_alpha)
    : alpha(initial_alpha),
      fft_size_(fft_size),
      window_(hann_window(fft_size)),
      window_pairs_(doubled(window_)),
      avg_db_(fft_size, silent_db),
      power_(fft_size, 0.0f),
      windowed_(fftw_samples(fft_size)),
      bins_(fftw_samples(fft_size)) {
    const std::optional<int> length = fft_plan_length(fft_size);
    if (!length) return;
    auto* in = reinterpret_cast<fftwf_complex*>(windowed_.get());
    auto* out = reinterpret_cast<fftwf_complex*>(bins_.get());
    std::lock_guard lock(fft_planner_mutex());
    plan_.reset(fftwf_plan_dft_1d(*length, in, out, FFTW_FORWARD, fft_plan_flags));
}

void DspProcessor::remove_mean_and_window(std::span<const IqSample> block, IqSample mean) {
    static const WindowRun run = pick_window_run();
    const std::size_t floats = std::min(block.size(), fft_size_) * 2;
    float* b = reinterpret_cast<float*>(windowed_.get());
    run(reinterpret_cast<const float*>(block.data()), window_pairs_.data(), b, floats, mean);
    std::fill(b + floats, b + fft_size_ * 2, 0.0f);
}

void DspProcessor::transform(std::span<const IqSample> block, IqSample mean) {
    remove_mean_and_window(block, mean);
    fftwf_execute(plan_.get());
}

void DspProcessor::update(std::span<const IqSample> block) { update(block, block_mean(block)); }

void DspProcessor::update(std::span<const IqSample> block, IqSample mean) {
    const float weight = alpha;
    if (!plan_) return;
    transform(block, mean);
    // Display order starts at bin floor(N/2): the two contiguous runs of
    // the rotation are read in place instead of rotating the buffer.
    const std::size_t half = fft_size_ / 2;
    const std::size_t upper = fft_size_ - half;
    const std::span<const IqSample> bins(bins_.get(), fft_size_);
    const std::span<float> avg(avg_db_);
    average_power_db(bins.subspan(half), avg.first(upper), weight);
    average_power_db(bins.first(half), avg.subspan(upper), weight);
}

SpectrumFrame DspProcessor::process(std::span<const IqSample> block) {
    update(block);
    return SpectrumFrame(avg_db_.begin(), avg_db_.end());
}

void DspProcessor::gather(std::span<const IqSample> block) { gather(block, block_mean(block)); }

void DspProcessor::gather(std::span<const IqSample> block, IqSample mean) {
    if (!plan_) return;
    transform(block, mean);
    const std::size_t half = fft_size_ / 2;
    const std::size_t upper = fft_size_ - half;
    const std::span<const IqSample> bins(bins_.get(), fft_size_);
    const std::span<float> power(power_);
    gather_power(bins.subspan(half), power.first(upper), gathered_ == 0);
    gather_power(bins.first(half), power.subspan(upper), gathered_ == 0);
    ++gathered_;
}

void DspProcessor::finish_step() {
    if (gathered_ == 0) return;
    average_summed_power_db(power_, avg_db_, alpha, 1.0f / static_cast<float>(gathered_));
    gathered_ = 0;
}

namespace {

// One block for the thread's processor: a step of its own, or one of a step
// of several.
class SpectrumSteps {
public:
    SpectrumSteps(std::size_t fft_size, SharedFloat alpha, SharedFloat rate)
        : processor_(fft_size, alpha->load()), alpha_(std::move(alpha)), rate_(std::move(rate)) {}

    // True when the block ended a step.
    bool take(std::span<const IqSample> block, IqSample mean) {
        const std::size_t step = rate_ ? blocks_per_step(rate_->load()) : 1;
        if (step == 1 && processor_.gathered() == 0) {
            processor_.alpha = alpha_->load();
            processor_.update(block, mean);
            return true;
        }
        processor_.gather(block, mean);
        if (processor_.gathered() < step) return false;
        processor_.alpha = alpha_->load();
        processor_.finish_step();
        return true;
    }

    std::span<const float> average() const { return processor_.average(); }

private:
    DspProcessor processor_;
    SharedFloat alpha_;
    SharedFloat rate_;
};

// The block received and those already waiting behind it, up to a batch.
std::size_t receive_batch(Receiver<IqBlock>& blocks, IqBlock first, std::span<IqBlock> batch) {
    batch[0] = std::move(first);
    std::size_t count = 1;
    while (count < batch.size()) {
        std::optional<IqBlock> more = blocks.try_recv();
        if (!more) break;
        batch[count++] = std::move(*more);
    }
    return count;
}

}  // namespace

void run_spectrum_thread(Receiver<IqBlock> blocks, Sender<SpectrumFrame> frames, SharedFloat shared_alpha,
                         SharedFloat shared_rate, std::size_t fft_size) {
    SpectrumSteps steps(fft_size, std::move(shared_alpha), std::move(shared_rate));
    FrameMaximum waiting;  // the steps since the last frame went
    std::array<IqBlock, 4> batch;
    std::array<std::span<const IqSample>, 4> views;
    std::array<IqSample, 4> means;
    while (std::optional<IqBlock> block = blocks.recv()) {
        const std::size_t count = receive_batch(blocks, std::move(*block), batch);
        for (std::size_t i = 0; i < count; ++i) views[i] = batch[i];
        block_means(std::span(views).first(count), std::span(means).first(count));
        for (std::size_t i = 0; i < count; ++i) {
            const bool stepped = steps.take(batch[i], means[i]);
            batch[i] = IqBlock{};
            if (!stepped) continue;
            merge_max(waiting, steps.average());
            if (frames.room() == 0) continue;
            (void)frames.try_send(SpectrumFrame(waiting.values.begin(), waiting.values.end()));
            waiting.frames = 0;
        }
    }
}

}  // namespace tidelark
