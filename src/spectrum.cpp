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
DSP_INLINE typename L::F power(const float* interleaved) {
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
    store(avg, load<F>(avg) * keep + power_db<L>(power<L>(interleaved)) * weight);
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

using AverageRun = void (*)(const float*, float*, std::size_t, float);

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2,fma")]] void average_run_avx2(const float* in, float* avg, std::size_t n, float alpha) {
    average_run<Lanes8>(in, avg, n, alpha);
}

AverageRun pick_average_run() { return blocks::pick_kernel(average_run_baseline, average_run_avx2); }
#else
// Elsewhere the compiler maps the four-lane vectors onto the native ones.
AverageRun pick_average_run() { return average_run_baseline; }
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

// The sums run in sample order in 32-bit floats, deliberately not vectorised:
// any regrouping would change the rounding of the mean.
IqSample block_mean(std::span<const IqSample> block) {
    if (block.empty()) return {};
    float sum_re = 0.0f;
    float sum_im = 0.0f;
    for (const IqSample& s : block) {
        sum_re += s.real();
        sum_im += s.imag();
    }
    const float count = static_cast<float>(block.size());
    return {sum_re / count, sum_im / count};
}

}  // namespace

void average_power_db(std::span<const IqSample> bins, std::span<float> avg, float alpha) {
    static const AverageRun run = pick_average_run();
    run(reinterpret_cast<const float*>(bins.data()), avg.data(), avg.size(), alpha);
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
      windowed_(fftw_samples(fft_size)),
      bins_(fftw_samples(fft_size)) {
    const std::optional<int> length = fft_plan_length(fft_size);
    if (!length) return;
    auto* in = reinterpret_cast<fftwf_complex*>(windowed_.get());
    auto* out = reinterpret_cast<fftwf_complex*>(bins_.get());
    std::lock_guard lock(fft_planner_mutex());
    plan_.reset(fftwf_plan_dft_1d(*length, in, out, FFTW_FORWARD, fft_plan_flags));
}

void DspProcessor::remove_mean_and_window(std::span<const IqSample> block) {
    const IqSample mean = block_mean(block);
    const std::size_t used = std::min(block.size(), fft_size_);
    const float* x = reinterpret_cast<const float*>(block.data());
    const float* w = window_pairs_.data();
    float* b = reinterpret_cast<float*>(windowed_.get());

    using F = Lanes4::F;
    const F mean4{mean.real(), mean.imag(), mean.real(), mean.imag()};
    const std::size_t floats = used * 2;
    const std::size_t whole = floats / 4 * 4;
    for (std::size_t i = 0; i < whole; i += 4) store(b + i, (load<F>(x + i) - mean4) * load<F>(w + i));
    for (std::size_t i = whole; i < floats; i += 2) {
        b[i] = (x[i] - mean.real()) * w[i];
        b[i + 1] = (x[i + 1] - mean.imag()) * w[i + 1];
    }
    std::fill(b + floats, b + fft_size_ * 2, 0.0f);
}

SpectrumFrame DspProcessor::process(std::span<const IqSample> block) {
    const float weight = alpha;
    if (plan_) {
        remove_mean_and_window(block);
        fftwf_execute(plan_.get());
        // Display order starts at bin floor(N/2): the two contiguous runs of
        // the rotation are read in place instead of rotating the buffer.
        const std::size_t half = fft_size_ / 2;
        const std::size_t upper = fft_size_ - half;
        const std::span<const IqSample> bins(bins_.get(), fft_size_);
        const std::span<float> avg(avg_db_);
        average_power_db(bins.subspan(half), avg.first(upper), weight);
        average_power_db(bins.first(half), avg.subspan(upper), weight);
    }
    return SpectrumFrame(avg_db_.begin(), avg_db_.end());
}

void run_spectrum_thread(Receiver<IqBlock> blocks, Sender<SpectrumFrame> frames,
                         SharedFloat shared_alpha, std::size_t fft_size) {
    DspProcessor processor(fft_size, shared_alpha->load());
    while (std::optional<IqBlock> block = blocks.recv()) {
        processor.alpha = shared_alpha->load();
        SpectrumFrame frame = processor.process(*block);
        block.reset();
        (void)frames.try_send(std::move(frame));
    }
}

}  // namespace tidelark
