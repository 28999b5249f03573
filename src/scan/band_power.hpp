#pragma once
// The power of many channels from one spectrum frame: which bins a channel
// covers, their linear power summed, and a bound from the loudest bins that
// settles most channels under the squelch without summing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

namespace tidelark {

// Bins [first, end) of a spectrum frame in display order (bin n/2 at the
// centre frequency).
struct BinSpan {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    bool empty() const { return first >= end; }
};

// The bins of a passband from `low_hz` to `high_hz` relative to the centre of
// a frame of `bins` bins at `sample_rate_hz`, chosen as the rig S-meter
// chooses them: every bin whose centre lies in the passband, or the bin
// nearest `mark_hz` when the passband is narrower than a bin; clipped to the
// frame (empty when the passband lies outside it).
BinSpan passband_bins(double low_hz, double high_hz, double mark_hz, std::size_t bins, double sample_rate_hz);

// Sum of the linear bin powers of a Hann-windowed frame of `bins` bins for a
// signal of `dbfs` mean power, and back (Parseval: the bins add up to
// 3 n^2 / 8 times the mean power).
double bin_sum_of_dbfs(double dbfs, std::size_t bins);
double dbfs_of_bin_sum(double sum, std::size_t bins);

// 10^(db/10) for each value, by a polynomial within 1e-5 of the exact value
// (relative; 4e-5 dB). Values are clamped to [-300, 300] dB first;
// not-a-number reads as -300 dB. Runs on AVX2 where the processor has it.
void db_to_power(std::span<const float> db, std::span<float> power);

// Sum of the linear powers of `bins` of a frame of dB values (as db_to_power
// makes them), added up bin by bin and never as a difference of larger sums,
// so a weak channel beside a far stronger one keeps its power whole.
double bin_power_sum(std::span<const float> spectrum_db, BinSpan bins);

namespace detail {
typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));

// Row n: lanes below n all ones, the rest zero.
struct LaneMasks {
    alignas(16) std::int32_t rows[9][8];
};
inline constexpr LaneMasks kLaneMasks = [] {
    LaneMasks m{};
    for (int n = 0; n <= 8; ++n) {
        for (int lane = 0; lane < 8; ++lane) m.rows[n][lane] = lane < n ? -1 : 0;
    }
    return m;
}();

// The loudest of the first `n` (at most 8) of the 8 floats at `p`, with no
// branch on n: channels of 5 and 6 bins side by side would otherwise keep
// the processor guessing the loop's length wrong.
inline float loudest_of_eight(const float* p, std::uint32_t n) {
    Float4 low;
    Float4 high;
    Int4 keep_low;
    Int4 keep_high;
    std::memcpy(&low, p, sizeof low);
    std::memcpy(&high, p + 4, sizeof high);
    std::memcpy(&keep_low, &kLaneMasks.rows[n][0], sizeof keep_low);
    std::memcpy(&keep_high, &kLaneMasks.rows[n][4], sizeof keep_high);
    const Float4 quiet = Float4{} - std::numeric_limits<float>::infinity();
    low = keep_low ? low : quiet;
    high = keep_high ? high : quiet;
    Float4 m = low > high ? low : high;
    const Float4 swapped_pairs = __builtin_shuffle(m, Int4{2, 3, 0, 1});
    m = m > swapped_pairs ? m : swapped_pairs;
    const Float4 swapped = __builtin_shuffle(m, Int4{1, 0, 3, 2});
    m = m > swapped ? m : swapped;
    return m[0];
}
}  // namespace detail

// The loudest bin of `bins` (not-a-number bins may be passed over); inline,
// as the scanner asks it of every channel of a busy block.
inline float loudest_bin(std::span<const float> spectrum_db, BinSpan bins) {
    const std::uint32_t n = bins.end - bins.first;
    if (n <= 8 && bins.first + std::size_t{8} <= spectrum_db.size()) {
        return detail::loudest_of_eight(spectrum_db.data() + bins.first, n);
    }
    float peak = -std::numeric_limits<float>::infinity();
    for (std::uint32_t k = bins.first; k < bins.end; ++k) peak = spectrum_db[k] > peak ? spectrum_db[k] : peak;
    return peak;
}

// The sums of the linear powers of many bin spans of one frame, worked out
// together: the bins gathered into one run and turned to power in one pass,
// so that the exponentials of different channels overlap instead of each
// channel's waiting on its own. Keeps its buffers from frame to frame.
class BatchSums {
public:
    void clear();
    // Queues `bins` of `spectrum_db`; returns its index among the queued.
    std::size_t add(std::span<const float> spectrum_db, BinSpan bins);
    // Works out the sums of everything queued since clear().
    void compute();
    double sum(std::size_t index) const { return sums_[index]; }

private:
    std::vector<float> db_;
    std::vector<float> power_;
    std::vector<std::uint32_t> starts_{0};  // starts_[i]..starts_[i + 1]: span i in db_
    std::vector<double> sums_;
};

// Bins per block of BlockPeaks: 75 kHz at 2.4 Msps and 1024 bins, six
// 12.5 kHz channels, so one signal sends few channels to be summed.
inline constexpr std::uint32_t kPeakBlockBins = 32;

// The loudest bin of each block of kPeakBlockBins bins of one frame. A
// channel's loudest bin times its width bounds its power: where the blocks a
// group of channels lies in stay that far under the squelch, the whole group
// is under it without one exponential, and for noise with the squelch above
// it that is nearly every group of nearly every frame.
class BlockPeaks {
public:
    // The blocks that overlap bins [first, end); a block past the end of the
    // frame is cut short. Allocates only when the frame is longer than any
    // before. Not-a-number bins may be passed over.
    void load(std::span<const float> spectrum_db, std::uint32_t first, std::uint32_t end);

    // The loudest bin of block `index` (bins index * kPeakBlockBins on),
    // which must overlap the range last loaded.
    float block(std::uint32_t index) const { return peaks_[index]; }

private:
    std::vector<float> peaks_;
};

}  // namespace tidelark
