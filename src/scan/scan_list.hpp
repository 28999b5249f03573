#pragma once
// The scanner's list of channels: bookmarks and frequency ranges made into one
// list, and each channel's mode, bandwidth and passband once the demodulator's
// present mode fills in what the entry leaves open.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands.hpp"

namespace tidelark {

// One frequency to watch. Frequencies are the shown (antenna) ones.
struct ScanChannel {
    double freq_hz = 0.0;
    std::optional<DemodMode> mode;       // unset: the demodulator's present mode
    std::optional<float> bandwidth_hz;   // unset: the mode's default bandwidth
    bool priority = false;
    std::string label;
    bool operator==(const ScanChannel&) const = default;
};

// start, start + step, ... up to stop inclusive, all with the same mode and
// bandwidth.
struct ScanRange {
    double start_hz = 0.0;
    double stop_hz = 0.0;
    double step_hz = 0.0;
    std::optional<DemodMode> mode;
    std::optional<float> bandwidth_hz;
    bool operator==(const ScanRange&) const = default;
};

// The most channels a list holds (a range of 1 GHz in 10 kHz steps), so that a
// mistyped step cannot make a list that fills memory or takes long to plan.
inline constexpr std::size_t kMaxScanChannels = 100000;

struct ScanList {
    std::vector<ScanChannel> channels;
    bool truncated = false;          // kMaxScanChannels reached: later entries left out
    std::size_t rejected_ranges = 0; // ranges with a step or an end that is not a finite positive number
};

// A bookmark as a scan channel, labelled with its name.
ScanChannel scan_channel(const Bookmark& bookmark, bool priority);

// Appends the channels of `range` to `list` (unlabelled, not priority) until
// the list holds kMaxScanChannels. A range whose step is zero, negative or not
// finite, or whose ends are not finite, adds nothing and counts as rejected;
// one whose stop lies below its start adds nothing. The last step is taken if
// it lands on stop within a millionth of a step, so that rounding of a decimal
// step does not drop the stop frequency.
void append_range(ScanList& list, const ScanRange& range);

// Bookmarks first (in order, `priority[i]` marking bookmark i; entries past
// the end of `priority` are not priority), then the ranges. A frequency closer
// than 0.5 Hz to one already listed is not listed again: the first entry stays
// (a bookmark keeps its name, mode and bandwidth over a range's step) and
// becomes priority if either was.
ScanList build_scan_list(std::span<const Bookmark> bookmarks, std::span<const bool> priority,
                         std::span<const ScanRange> ranges);

// A channel with the mode it plays in and the band it occupies, relative to
// its frequency: USB above it, LSB below it, every other mode centred on it
// (the passband the demodulator and the rig S-meter use).
struct ResolvedChannel {
    double freq_hz = 0.0;
    DemodMode mode = DemodMode::Off;
    float bandwidth_hz = 0.0f;
    bool priority = false;
    double low_hz() const;   // lowest frequency of the passband
    double high_hz() const;  // highest frequency of the passband
};

// The channel's own mode, else `present_mode`; its own bandwidth if finite and
// above 0, else the default bandwidth of the mode it plays in.
ResolvedChannel resolve(const ScanChannel& channel, DemodMode present_mode);

// "Scan: 118.700 MHz AM": the frequency in MHz to the kilohertz and the mode's
// display text.
std::string scan_hold_text(double freq_hz, DemodMode mode);

}  // namespace tidelark
