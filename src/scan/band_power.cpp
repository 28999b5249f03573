/*
 * Turns dB spectrum frames into linear power sums and block peaks. passband_bins picks a channel's
 * bins, which bin_power_sum adds at once or BatchSums gathers and converts in one pass;
 * bin_sum_of_dbfs and its inverse translate between such sums and dBFS. The vector loops are
 * templates over a lane type, built for four lanes and, on x86, for eight, with the kernel chosen
 * once on first use. BatchSums needs add, compute, then sum, with clear between frames; BlockPeaks
 * needs load before block.
 */
#include "scan/band_power.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "blocks/cpu.hpp"

namespace tidelark {

namespace {

struct Lanes4 {
    typedef float F __attribute__((vector_size(16)));
    typedef std::int32_t I __attribute__((vector_size(16)));
    static constexpr std::size_t count = 4;
};
struct Lanes8 {
    typedef float F __attribute__((vector_size(32)));
    typedef std::int32_t I __attribute__((vector_size(32)));
    static constexpr std::size_t count = 8;
};

#define SCAN_INLINE [[gnu::always_inline]] inline

// Vectors pass by value only between always-inlined functions with internal
// linkage, so the AVX calling convention -Wpsabi warns about never crosses a
// call.
#pragma GCC diagnostic ignored "-Wpsabi"

template <class V>
SCAN_INLINE V load(const float* from) {
    // memcpy rather than a pointer cast, so `from` needs no vector alignment: a bin span can start
    // at any float.
    V v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <class V>
SCAN_INLINE void store(float* to, const V& v) {
    std::memcpy(to, &v, sizeof v);
}

// 10^(db/10) = 2^t with t = db * log2(10) / 10, split as 2^k * 2^f with k
// the nearest integer and |f| <= 1/2; 2^f = e^x, x = f ln 2, by its Taylor
// series to the fifth power (remainder below 2.4e-6 for |x| <= 0.347), in
// Estrin's grouping so that the terms do not wait on each other. The clamp
// keeps k within the exponents of normal floats.
template <class L>
SCAN_INLINE typename L::F power_of_db(typename L::F db) {
    using F = typename L::F;
    using I = typename L::I;
    db = db > -300.0f ? db : F{} - 300.0f;  // not-a-number compares false: -300
    db = db < 300.0f ? db : F{} + 300.0f;
    constexpr float kLog2TenTenths = 0.33219281f;  // log2(10) / 10
    constexpr float kRound = 12582912.0f;          // 1.5 * 2^23: adding it rounds to an integer
    const F t = db * kLog2TenTenths;
    // For 10 dB, t is 3.3219, k is 3 and x is 0.2231; the series gives about 1.25, and 1.25 * 2^3
    // is 10. The add and subtract must not be cancelled as algebra: k would equal t, unrounded.
    const F k = (t + kRound) - kRound;
    const F x = (t - k) * 0.69314718f;
    const F x2 = x * x;
    const F low = x + 1.0f;
    const F mid = x * (1.0f / 6.0f) + 0.5f;
    const F high = x * (1.0f / 120.0f) + 1.0f / 24.0f;
    const F p = low + x2 * (mid + x2 * high);
    // A float's exponent field starts at bit 23 with a bias of 127, so k = 3 becomes 130 << 23,
    // the bits of 8.0. The clamp holds k within -100 to 100.
    const I exponent = (__builtin_convertvector(k, I) + 127) << 23;
    return p * __builtin_bit_cast(F, exponent);
}

template <class L>
SCAN_INLINE void db_to_power_run(const float* db, float* power, std::size_t n) {
    using F = typename L::F;
    const std::size_t whole = n / L::count * L::count;
    for (std::size_t i = 0; i < whole; i += L::count) store(power + i, power_of_db<L>(load<F>(db + i)));
    const std::size_t rest = n - whole;
    if (rest == 0) return;
    // A full load from db + whole would read past the end, so the leftovers go through a padded
    // copy. With n = 10 and eight lanes, 8 values are done above and 2 here.
    float tail[L::count] = {};
    std::memcpy(tail, db + whole, rest * sizeof(float));
    store(tail, power_of_db<L>(load<F>(tail)));
    std::memcpy(power + whole, tail, rest * sizeof(float));
}

void db_to_power_baseline(const float* db, float* power, std::size_t n) { db_to_power_run<Lanes4>(db, power, n); }

using DbToPower = void (*)(const float*, float*, std::size_t);

#if defined(__x86_64__) || defined(__i386__)
// The inlined template takes on this function's target, so it may run only where AVX2 and FMA
// exist.
[[gnu::target("avx2,fma")]] void db_to_power_avx2(const float* db, float* power, std::size_t n) {
    db_to_power_run<Lanes8>(db, power, n);
}
DbToPower pick_db_to_power() { return blocks::pick_kernel(db_to_power_baseline, db_to_power_avx2); }
#else
DbToPower pick_db_to_power() { return db_to_power_baseline; }
#endif

template <class V>
SCAN_INLINE V louder(const V& a, const V& b) {
    return a > b ? a : b;
}

// The loudest bin of each whole block of kPeakBlockBins bins from `from`.
template <class L>
SCAN_INLINE void block_peaks_run(const float* from, float* peaks, std::size_t blocks) {
    using F = typename L::F;
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* p = from + b * kPeakBlockBins;
        F acc = load<F>(p);
        // kPeakBlockBins must stay a multiple of L::count, or the last load would reach into the
        // next block.
        for (std::size_t k = L::count; k < kPeakBlockBins; k += L::count) acc = louder(acc, load<F>(p + k));
        float lanes[L::count];
        store(lanes, acc);
        float peak = lanes[0];
        for (std::size_t i = 1; i < L::count; ++i) peak = louder(peak, lanes[i]);
        peaks[b] = peak;
    }
}

void block_peaks_baseline(const float* from, float* peaks, std::size_t blocks) {
    block_peaks_run<Lanes4>(from, peaks, blocks);
}

using BlockPeaksRun = void (*)(const float*, float*, std::size_t);

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2,fma")]] void block_peaks_avx2(const float* from, float* peaks, std::size_t blocks) {
    block_peaks_run<Lanes8>(from, peaks, blocks);
}
BlockPeaksRun pick_block_peaks() { return blocks::pick_kernel(block_peaks_baseline, block_peaks_avx2); }
#else
BlockPeaksRun pick_block_peaks() { return block_peaks_baseline; }
#endif

}  // namespace

BinSpan passband_bins(double low_hz, double high_hz, double mark_hz, std::size_t bins, double sample_rate_hz) {
    if (bins == 0 || !(sample_rate_hz > 0.0) || !std::isfinite(low_hz) || !std::isfinite(high_hz)) return {};
    const double bin_hz = sample_rate_hz / static_cast<double>(bins);
    const double centre = static_cast<double>(bins / 2);
    // At 2.4 Msps and 1024 bins a bin is 2343.75 Hz, so -6250 to 6250 Hz gives 509.33 and 514.67,
    // rounded inward to the span [510, 515).
    double first = std::ceil(low_hz / bin_hz + centre);
    double last = std::floor(high_hz / bin_hz + centre);
    // With the same bins, 1000 to 1500 Hz holds no bin centre: first is 513, last 512, and a mark
    // of 1250 Hz picks 513.
    if (first > last) first = last = std::round(mark_hz / bin_hz + centre);
    first = std::max(first, 0.0);
    last = std::min(last, static_cast<double>(bins - 1));
    // A span outside the frame ends up with first above last; the negated test also stops a
    // not-a-number mark before the integer casts.
    if (!(first <= last)) return {};
    return BinSpan{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last) + 1};
}

double bin_sum_of_dbfs(double dbfs, std::size_t bins) {
    const double n = static_cast<double>(bins);
    // For -20 dBFS and 1024 bins: 0.01 * 0.375 * 1024^2, about 3932.
    return std::pow(10.0, dbfs / 10.0) * 0.375 * n * n;
}

double dbfs_of_bin_sum(double sum, std::size_t bins) {
    const double n = static_cast<double>(bins);
    return 10.0 * std::log10(sum / (0.375 * n * n));
}

void db_to_power(std::span<const float> db, std::span<float> power) {
    static const DbToPower run = pick_db_to_power();
    run(db.data(), power.data(), std::min(db.size(), power.size()));
}

// Four bins at a time, inline: a channel's handful of bins costs less this way
// than a call into the wider kernels.
double bin_power_sum(std::span<const float> spectrum_db, BinSpan bins) {
    using F = Lanes4::F;
    const float* db = spectrum_db.data();
    double sum = 0.0;
    std::uint32_t k = bins.first;
    for (; k + Lanes4::count <= bins.end; k += Lanes4::count) {
        const F p = power_of_db<Lanes4>(load<F>(db + k));
        sum += static_cast<double>(p[0] + p[1]) + static_cast<double>(p[2] + p[3]);
    }
    if (k < bins.end) {
        // The sum below takes only the real bins, so the padding adds nothing.
        float tail[Lanes4::count] = {-300.0f, -300.0f, -300.0f, -300.0f};
        std::memcpy(tail, db + k, (bins.end - k) * sizeof(float));
        const F p = power_of_db<Lanes4>(load<F>(tail));
        for (std::uint32_t i = 0; i < bins.end - k; ++i) sum += static_cast<double>(p[i]);
    }
    return sum;
}

void BatchSums::clear() {
    db_.clear();
    starts_.assign(1, 0);
}

std::size_t BatchSums::add(std::span<const float> spectrum_db, BinSpan bins) {
    db_.insert(db_.end(), spectrum_db.begin() + bins.first, spectrum_db.begin() + bins.end);
    starts_.push_back(static_cast<std::uint32_t>(db_.size()));
    // starts_ has one more entry than there are spans: after spans of 5 and 6 bins it holds 0, 5,
    // 11, and the second call returns 1.
    return starts_.size() - 2;
}

void BatchSums::compute() {
    // db_to_power stops at the shorter of its spans, so power_ is sized first.
    power_.resize(db_.size());
    db_to_power(db_, power_);
    sums_.resize(starts_.size() - 1);
    for (std::size_t i = 0; i + 1 < starts_.size(); ++i) {
        double sum = 0.0;
        for (std::uint32_t k = starts_[i]; k < starts_[i + 1]; ++k) sum += static_cast<double>(power_[k]);
        sums_[i] = sum;
    }
}

void BlockPeaks::load(std::span<const float> spectrum_db, std::uint32_t first, std::uint32_t end) {
    static const BlockPeaksRun run = pick_block_peaks();
    const std::size_t n = spectrum_db.size();
    const std::size_t blocks = (n + kPeakBlockBins - 1) / kPeakBlockBins;
    if (peaks_.size() < blocks) peaks_.resize(blocks);
    end = static_cast<std::uint32_t>(std::min<std::size_t>(end, n));
    if (first >= end) return;
    const std::size_t from = first / kPeakBlockBins;
    const std::size_t to = (end + kPeakBlockBins - 1) / kPeakBlockBins;  // past the last block
    // With n = 100, first = 40 and end = 100, from is 1, to is 4 and whole is 3: the kernel takes
    // blocks 1 and 2, the loop below takes block 3, cut short to bins 96 to 99.
    const std::size_t whole = std::min(to, n / kPeakBlockBins);
    if (whole > from) run(spectrum_db.data() + from * kPeakBlockBins, peaks_.data() + from, whole - from);
    for (std::size_t b = std::max(whole, from); b < to; ++b) {
        const auto start = static_cast<std::uint32_t>(b * kPeakBlockBins);
        peaks_[b] = loudest_bin(spectrum_db, BinSpan{start, static_cast<std::uint32_t>(n)});
    }
}

}  // namespace tidelark
