#pragma once
// The power of many channels from one spectrum frame: each bin's dB value
// back to linear power once, running sums over the bins, then two lookups per
// channel.

#include <cstddef>
#include <cstdint>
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

// 10^(db/10) for each value, by a polynomial within 1e-6 of the exact value
// (relative; 4e-6 dB). Values are clamped to [-300, 300] dB first; not-a-number reads
// as -300 dB. Runs on AVX2 where the processor has it.
void db_to_power(std::span<const float> db, std::span<float> power);

// Linear powers and their running sums for one frame at a time. The sums are
// kept in double precision: a weak channel's power is the difference of two
// sums that may include a signal 120 dB stronger below it, which leaves it
// within 1e-3 (0.004 dB) where float sums would leave nothing of it.
class BandPower {
public:
    // Reads a frame of dB values; allocates only when the frame is longer than
    // any before.
    void load(std::span<const float> spectrum_db);

    // Sum of the linear powers of `bins` of the frame last loaded.
    double sum(BinSpan bins) const { return prefix_[bins.end] - prefix_[bins.first]; }

    std::size_t bins() const { return bins_; }

private:
    std::size_t bins_ = 0;
    std::vector<float> linear_;
    std::vector<double> prefix_{0.0};  // prefix_[k]: sum of bins below k
};

}  // namespace tidelark
