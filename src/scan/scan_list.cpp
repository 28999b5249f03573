/*
 * Builds the scanner's channel list and works out the band each channel occupies. build_scan_list
 * turns bookmarks into channels, appends the steps of each range through append_range, and has
 * merge_duplicates fold near-equal frequencies together last, so an entry's place in the list
 * decides which one survives. resolve then settles a channel's mode and bandwidth, from which
 * low_hz and high_hz derive its passband.
 */
#include "scan/scan_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace tidelark {

namespace {

// Two entries closer than this are one channel.
constexpr double kSameChannelHz = 0.5;

bool usable_range(const ScanRange& range) {
    return std::isfinite(range.start_hz) && std::isfinite(range.stop_hz) && std::isfinite(range.step_hz) &&
           range.step_hz > 0.0;
}

// Drops every channel within kSameChannelHz of an earlier one in the list,
// handing its priority to the one that stays.
void merge_duplicates(std::vector<ScanChannel>& channels) {
    std::vector<std::size_t> order(channels.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return channels[a].freq_hz < channels[b].freq_hz; });
    std::vector<bool> dropped(channels.size(), false);
    std::size_t run_start = 0;
    while (run_start < order.size()) {
        // Each entry is compared with its neighbour in frequency, so 100.0, 100.4 and 100.8 Hz
        // form one run. The smallest index in a run is the earliest list entry, and that one
        // stays.
        std::size_t run_end = run_start + 1;
        while (run_end < order.size() &&
               channels[order[run_end]].freq_hz - channels[order[run_end - 1]].freq_hz < kSameChannelHz) {
            ++run_end;
        }
        const auto first = *std::min_element(order.begin() + static_cast<std::ptrdiff_t>(run_start),
                                             order.begin() + static_cast<std::ptrdiff_t>(run_end));
        for (std::size_t i = run_start; i < run_end; ++i) {
            if (order[i] == first) continue;
            channels[first].priority = channels[first].priority || channels[order[i]].priority;
            dropped[order[i]] = true;
        }
        run_start = run_end;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (dropped[i]) continue;
        // Survivors slide down in their original order; the test avoids moving a channel onto
        // itself.
        if (kept != i) channels[kept] = std::move(channels[i]);
        ++kept;
    }
    channels.resize(kept);
}

}  // namespace

ScanChannel scan_channel(const Bookmark& bookmark, bool priority) {
    return ScanChannel{bookmark.freq_hz, bookmark.mode, bookmark.bandwidth_hz, priority, bookmark.name};
}

void append_range(ScanList& list, const ScanRange& range) {
    if (!usable_range(range)) {
        ++list.rejected_ranges;
        return;
    }
    if (range.stop_hz < range.start_hz) return;
    // In doubles 0.3 / 0.1 comes out just under 3; the slack lifts it so that floor gives 3 steps,
    // hence four channels.
    const double steps = std::floor((range.stop_hz - range.start_hz) / range.step_hz + 1e-6);
    // The inner min keeps the unsigned subtraction from wrapping when the list is already over the
    // limit. The count stays a double until it is clamped, as a tiny step could give more than
    // size_t holds.
    const double room = static_cast<double>(kMaxScanChannels - std::min(kMaxScanChannels, list.channels.size()));
    const double count = std::min(steps + 1.0, room);
    if (count < steps + 1.0) list.truncated = true;
    const auto n = static_cast<std::size_t>(count);
    list.channels.reserve(list.channels.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
        // Multiplying from the start, rather than adding step after step, keeps rounding errors
        // from piling up over a long range.
        const double freq = range.start_hz + static_cast<double>(i) * range.step_hz;
        list.channels.push_back(ScanChannel{freq, range.mode, range.bandwidth_hz, false, {}});
    }
}

ScanList build_scan_list(std::span<const Bookmark> bookmarks, std::span<const bool> priority,
                         std::span<const ScanRange> ranges) {
    ScanList list;
    for (std::size_t i = 0; i < bookmarks.size(); ++i) {
        // The limit counts entries before merging, so duplicates use up room too.
        if (list.channels.size() >= kMaxScanChannels) {
            list.truncated = true;
            break;
        }
        list.channels.push_back(scan_channel(bookmarks[i], i < priority.size() && priority[i]));
    }
    for (const ScanRange& range : ranges) append_range(list, range);
    merge_duplicates(list.channels);
    return list;
}

double ResolvedChannel::low_hz() const {
    const double width = bandwidth_hz;
    if (mode == DemodMode::USB) return freq_hz;
    if (mode == DemodMode::LSB) return freq_hz - width;
    return freq_hz - width / 2.0;
}

double ResolvedChannel::high_hz() const {
    const double width = bandwidth_hz;
    if (mode == DemodMode::USB) return freq_hz + width;
    if (mode == DemodMode::LSB) return freq_hz;
    return freq_hz + width / 2.0;
}

ResolvedChannel resolve(const ScanChannel& channel, DemodMode present_mode) {
    // The mode comes first, as the default bandwidth depends on it.
    const DemodMode mode = channel.mode.value_or(present_mode);
    float bandwidth = default_bandwidth(mode);
    if (channel.bandwidth_hz && std::isfinite(*channel.bandwidth_hz) && *channel.bandwidth_hz > 0.0f) {
        bandwidth = *channel.bandwidth_hz;
    }
    return ResolvedChannel{channel.freq_hz, mode, bandwidth, channel.priority};
}

std::string scan_hold_text(double freq_hz, DemodMode mode) {
    char mhz[48];
    // Rounds to the kilohertz: 118700400 Hz prints as 118.700.
    std::snprintf(mhz, sizeof mhz, "%.3f", freq_hz / 1e6);
    return "Scan: " + std::string(mhz) + " MHz " + std::string(display_text(mode));
}

}  // namespace tidelark
