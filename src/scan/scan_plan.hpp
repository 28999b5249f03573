#pragma once
// Where the band must sit to watch every channel of a scan list, and which
// channels one band position shows clearly enough to measure.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "scan/scan_list.hpp"

namespace tidelark {

// The part of a captured band in which a channel is measured.
struct ScanBand {
    // Share of the sample rate, centred, that is measured: the anti-alias
    // filters of the radios roll off in the outer tenths of the band.
    double usable_fraction = 0.8;
    // Half-width of the strip around the centre that no channel may touch:
    // the radio's DC offset and LO leakage sit there.
    double dc_gap_hz = 10000.0;
};

// Whether the whole passband of `channel` lies in the usable part of the band
// centred on `center_hz` and clear of its DC strip.
bool visible(const ResolvedChannel& channel, double center_hz, double sample_rate_hz, const ScanBand& band);

// Whether some band position can show `channel`: it must fit in one half of
// the usable band beside the DC strip.
bool coverable(const ResolvedChannel& channel, double sample_rate_hz, const ScanBand& band);

struct ScanPlan {
    std::vector<double> centers_hz;                 // band positions, ascending
    std::vector<std::optional<std::size_t>> home;   // per channel: the position that shows it
    std::vector<std::size_t> uncoverable;           // channels no position can show (too wide)
};

// Band positions for `channels` at `sample_rate_hz`, found by a greedy sweep
// upwards over the passbands sorted by their low edge. Each position puts the
// lowest channel not yet shown at the bottom of its usable band, or lower so
// that its DC strip falls just below the lowest channel the strip cuts there:
// whichever leaves the lowest channel still not shown highest, since that one
// is the next position's bottom. Channels the DC strip of one position cuts
// are so left to a later one. If `present_center_hz` shows every channel, it
// is the only position.
ScanPlan plan_scan(std::span<const ResolvedChannel> channels, double sample_rate_hz, const ScanBand& band,
                   std::optional<double> present_center_hz = std::nullopt);

}  // namespace tidelark
