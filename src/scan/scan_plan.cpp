#include "scan/scan_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tidelark {

namespace {

// Slack in the edge comparisons, so that a channel the plan puts exactly on
// the edge of a position is still shown there after rounding.
constexpr double kEdgeSlackHz = 1e-3;

double usable_half(double sample_rate_hz, const ScanBand& band) {
    return sample_rate_hz * band.usable_fraction / 2.0;
}

// Channels sorted by the low edge of their passband, those no position can
// show left out.
struct Sweep {
    std::span<const ResolvedChannel> channels;
    std::vector<std::size_t> order;
    std::vector<bool> shown;
    double rate;
    ScanBand band;

    // The low edge of the lowest channel from `from` (an index into order)
    // up that neither an earlier position nor the one at `center` shows: the
    // next position's bottom.
    double frontier(std::size_t from, double center) const {
        for (std::size_t k = from; k < order.size(); ++k) {
            const std::size_t i = order[k];
            if (!shown[i] && !visible(channels[i], center, rate, band)) return channels[i].low_hz();
        }
        return std::numeric_limits<double>::infinity();
    }

    // The channels whose low edge lies in the usable band around `center`.
    std::vector<std::size_t> window(double center) const {
        const double half = usable_half(rate, band);
        const auto low = std::lower_bound(order.begin(), order.end(), center - half - kEdgeSlackHz,
                                          [&](std::size_t i, double f) { return channels[i].low_hz() < f; });
        const auto high = std::upper_bound(low, order.end(), center + half + kEdgeSlackHz,
                                           [&](double f, std::size_t i) { return f < channels[i].low_hz(); });
        return {low, high};
    }

    // Positions worth trying with `lowest` at the bottom: the highest one, and
    // the one that puts the DC strip just below the lowest channel the
    // highest one cuts (one more candidate at most, so that a dense list
    // costs no more than a sparse one).
    std::vector<double> candidates(std::size_t lowest) const {
        const double top = channels[lowest].low_hz() + usable_half(rate, band);
        std::vector<double> found{top};
        for (std::size_t i : window(top)) {
            const ResolvedChannel& c = channels[i];
            const bool cut = c.high_hz() > top - band.dc_gap_hz && c.low_hz() < top + band.dc_gap_hz;
            if (shown[i] || !cut) continue;
            const double below = c.low_hz() - band.dc_gap_hz;
            if (below < top && visible(channels[lowest], below, rate, band)) found.push_back(below);
            break;  // the window is in order of low edge: this is the lowest cut
        }
        return found;
    }

    // Of the candidates, the one after which the next position can start
    // highest; on a tie, the first (the highest centre).
    double best_position(std::size_t rank) const {
        double best = 0.0;
        double best_frontier = -std::numeric_limits<double>::infinity();
        for (double center : candidates(order[rank])) {
            const double f = frontier(rank, center);
            if (f > best_frontier) {
                best = center;
                best_frontier = f;
            }
        }
        return best;
    }
};

// Renumbers the positions in ascending order of their centres.
void sort_positions(ScanPlan& plan) {
    std::vector<std::size_t> order(plan.centers_hz.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return plan.centers_hz[a] < plan.centers_hz[b]; });
    std::vector<std::size_t> rank(order.size());
    std::vector<double> centers(order.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
        rank[order[r]] = r;
        centers[r] = plan.centers_hz[order[r]];
    }
    plan.centers_hz = std::move(centers);
    for (auto& home : plan.home) {
        if (home) home = rank[*home];
    }
}

}  // namespace

bool visible(const ResolvedChannel& channel, double center_hz, double sample_rate_hz, const ScanBand& band) {
    const double half = usable_half(sample_rate_hz, band);
    const double low = channel.low_hz();
    const double high = channel.high_hz();
    const bool inside = low >= center_hz - half - kEdgeSlackHz && high <= center_hz + half + kEdgeSlackHz;
    const bool clear_of_dc = high <= center_hz - band.dc_gap_hz + kEdgeSlackHz ||
                             low >= center_hz + band.dc_gap_hz - kEdgeSlackHz;
    return inside && clear_of_dc;
}

bool coverable(const ResolvedChannel& channel, double sample_rate_hz, const ScanBand& band) {
    const double width = channel.high_hz() - channel.low_hz();
    return std::isfinite(channel.freq_hz) && width <= usable_half(sample_rate_hz, band) - band.dc_gap_hz;
}

ScanPlan plan_scan(std::span<const ResolvedChannel> channels, double sample_rate_hz, const ScanBand& band,
                   std::optional<double> present_center_hz) {
    ScanPlan plan;
    plan.home.assign(channels.size(), std::nullopt);
    if (!(sample_rate_hz > 0.0) || channels.empty()) return plan;

    Sweep sweep{channels, {}, std::vector<bool>(channels.size(), false), sample_rate_hz, band};
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (coverable(channels[i], sample_rate_hz, band)) {
            sweep.order.push_back(i);
        } else {
            plan.uncoverable.push_back(i);
        }
    }
    std::stable_sort(sweep.order.begin(), sweep.order.end(),
                     [&](std::size_t a, std::size_t b) { return channels[a].low_hz() < channels[b].low_hz(); });

    if (present_center_hz && !sweep.order.empty() &&
        std::all_of(sweep.order.begin(), sweep.order.end(), [&](std::size_t i) {
            return visible(channels[i], *present_center_hz, sample_rate_hz, band);
        })) {
        plan.centers_hz.push_back(*present_center_hz);
        for (std::size_t i : sweep.order) plan.home[i] = 0;
        return plan;
    }

    for (std::size_t rank = 0; rank < sweep.order.size(); ++rank) {
        if (sweep.shown[sweep.order[rank]]) continue;
        const double center = sweep.best_position(rank);
        const std::size_t position = plan.centers_hz.size();
        plan.centers_hz.push_back(center);
        for (std::size_t i : sweep.window(center)) {
            if (!sweep.shown[i] && visible(channels[i], center, sample_rate_hz, band)) {
                sweep.shown[i] = true;
                plan.home[i] = position;
            }
        }
    }
    sort_positions(plan);
    return plan;
}

}  // namespace tidelark
