#include "scan/band_power.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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
    V v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <class V>
SCAN_INLINE void store(float* to, const V& v) {
    std::memcpy(to, &v, sizeof v);
}

// 10^(db/10) = 2^t with t = db * log2(10) / 10, split as 2^k * 2^f with k
// the nearest integer and |f| <= 1/2; 2^f = e^(f ln 2) by its Taylor series to
// the sixth power, whose remainder is below 1.2e-7 for |f ln 2| <= 0.347.
// The clamp keeps k within the exponents of normal floats.
template <class L>
SCAN_INLINE typename L::F power_of_db(typename L::F db) {
    using F = typename L::F;
    using I = typename L::I;
    db = db > -300.0f ? db : F{} - 300.0f;  // not-a-number compares false: -300
    db = db < 300.0f ? db : F{} + 300.0f;
    constexpr float kLog2TenTenths = 0.33219281f;  // log2(10) / 10
    constexpr float kRound = 12582912.0f;          // 1.5 * 2^23: adding it rounds to an integer
    const F t = db * kLog2TenTenths;
    const F k = (t + kRound) - kRound;
    const F x = (t - k) * 0.69314718f;
    F p = F{} + 1.0f / 720.0f;
    p = p * x + 1.0f / 120.0f;
    p = p * x + 1.0f / 24.0f;
    p = p * x + 1.0f / 6.0f;
    p = p * x + 0.5f;
    p = p * x + 1.0f;
    p = p * x + 1.0f;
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
    float tail[L::count] = {};
    std::memcpy(tail, db + whole, rest * sizeof(float));
    store(tail, power_of_db<L>(load<F>(tail)));
    std::memcpy(power + whole, tail, rest * sizeof(float));
}

void db_to_power_baseline(const float* db, float* power, std::size_t n) { db_to_power_run<Lanes4>(db, power, n); }

using DbToPower = void (*)(const float*, float*, std::size_t);

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2,fma")]] void db_to_power_avx2(const float* db, float* power, std::size_t n) {
    db_to_power_run<Lanes8>(db, power, n);
}
DbToPower pick_db_to_power() { return blocks::pick_kernel(db_to_power_baseline, db_to_power_avx2); }
#else
DbToPower pick_db_to_power() { return db_to_power_baseline; }
#endif

// Running sums in blocks: each block's own running sum depends only on its
// bins, so the blocks' chains of additions overlap in the processor and only
// one addition per block waits for the block before.
void running_sums(const float* power, std::size_t n, double* prefix) {
    constexpr std::size_t kBlock = 8;
    double carried = 0.0;
    prefix[0] = 0.0;
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        double local[kBlock];
        double s = 0.0;
        for (std::size_t j = 0; j < kBlock; ++j) {
            s += static_cast<double>(power[i + j]);
            local[j] = s;
        }
        for (std::size_t j = 0; j < kBlock; ++j) prefix[i + j + 1] = carried + local[j];
        carried += s;
    }
    for (; i < n; ++i) {
        carried += static_cast<double>(power[i]);
        prefix[i + 1] = carried;
    }
}

}  // namespace

BinSpan passband_bins(double low_hz, double high_hz, double mark_hz, std::size_t bins, double sample_rate_hz) {
    if (bins == 0 || !(sample_rate_hz > 0.0) || !std::isfinite(low_hz) || !std::isfinite(high_hz)) return {};
    const double bin_hz = sample_rate_hz / static_cast<double>(bins);
    const double centre = static_cast<double>(bins / 2);
    double first = std::ceil(low_hz / bin_hz + centre);
    double last = std::floor(high_hz / bin_hz + centre);
    if (first > last) first = last = std::round(mark_hz / bin_hz + centre);
    first = std::max(first, 0.0);
    last = std::min(last, static_cast<double>(bins - 1));
    if (!(first <= last)) return {};
    return BinSpan{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last) + 1};
}

double bin_sum_of_dbfs(double dbfs, std::size_t bins) {
    const double n = static_cast<double>(bins);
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

void BandPower::load(std::span<const float> spectrum_db) {
    bins_ = spectrum_db.size();
    if (linear_.size() < bins_) {
        linear_.resize(bins_);
        prefix_.resize(bins_ + 1);
    }
    db_to_power(spectrum_db, std::span<float>(linear_).first(bins_));
    running_sums(linear_.data(), bins_, prefix_.data());
}

}  // namespace tidelark
