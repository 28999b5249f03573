#pragma once
// The power of many channels from one spectrum frame: which bins a channel
// covers, their linear power summed, and a bound from the loudest bins that
// settles most channels under the squelch without summing.

#include <cstddef>
#include <cstdint>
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
// (relative; 4e-5 dB). Values are clamped to [-300, 300] dB first; not-a-number reads
// as -300 dB. Runs on AVX2 where the processor has it.
void db_to_power(std::span<const float> db, std::span<float> power);

// Sum of the linear powers of `bins` of a frame of dB values (as db_to_power
// makes them), added up bin by bin and never as a difference of larger sums,
// so a weak channel beside a far stronger one keeps its power whole.
double bin_power_sum(std::span<const float> spectrum_db, BinSpan bins);

// The loudest bin of `bins` (not-a-number bins may be passed over); inline,
// as the scanner asks it of every channel of a busy block.
inline float loudest_bin(std::span<const float> spectrum_db, BinSpan bins) {
    float peak = -std::numeric_limits<float>::infinity();
    for (std::uint32_t k = bins.first; k < bins.end; ++k) peak = spectrum_db[k] > peak ? spectrum_db[k] : peak;
    return peak;
}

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
