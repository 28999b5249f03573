#pragma once
// The scanner: watches every listed channel the present band shows in each
// spectrum frame, and moves the band only to reach channels outside it. It
// knows nothing of terminals, threads or clocks: the caller hands it each
// frame with the band it shows and the time it was taken, and does what it
// answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scan/band_power.hpp"
#include "scan/scan_list.hpp"
#include "scan/scan_plan.hpp"

namespace tidelark {

using ScanClock = std::chrono::steady_clock;

struct ScanTiming {
    // After a retune, frames are not measured for this long: the radio's
    // buffers still hold the old band and the spectrum's average mixes both.
    std::chrono::milliseconds settle{20};  // scan_settle_ms
    // A held channel stays held this long after it falls below squelch, so a
    // pause between two overs does not lose it.
    std::chrono::milliseconds hang{2000};  // scan_hang_ms
    // Longest time between two looks at a priority channel.
    std::chrono::milliseconds priority_interval{1000};
};

struct ScanSettings {
    ScanBand band;
    ScanTiming timing;
    float squelch_dbfs = -60.0f;  // a channel's power over its bandwidth, in dBFS
};

// Centres closer than this are the same band position.
inline constexpr double kSameCenterHz = 0.5;
bool same_center(double a, double b);

// Consecutive measured frames above squelch that make a channel hold the scan.
inline constexpr int kScanFramesToHold = 2;
// Measured frames a band position is watched at most: kScanFramesToHold, and
// as many more as a channel that rose above squelch in the last of them needs
// to show it stays there.
inline constexpr int kScanMaxFramesPerVisit = 4;

// What the caller does after a frame.
struct ScanRetune {
    double center_hz;  // tune the band here (the demodulator is silent meanwhile)
};
struct ScanHold {
    std::size_t channel;  // index into Scanner::channels()
    double freq_hz;
    double center_hz;     // where the band must be: a retune if it is not there
    DemodMode mode;       // the mode the channel plays in
    float bandwidth_hz;
    double offset_hz() const { return freq_hz - center_hz; }  // the demodulator's offset
};
struct ScanResume {};  // the held channel has gone quiet: silence the demodulator
using ScanDecision = std::variant<std::monostate, ScanRetune, ScanHold, ScanResume>;

class Scanner {
public:
    explicit Scanner(ScanSettings settings = {});

    // Starts a run over `channels` from the band the radio shows now, with
    // `present_mode` for channels that name no mode. The lock-outs of an
    // earlier run are cleared. Returns whether the run started: not when no
    // channel fits in a band position (none listed, or all too wide).
    bool start(std::vector<ScanChannel> channels, DemodMode present_mode, double center_hz,
               double sample_rate_hz, ScanClock::time_point now);
    // Ends the run (any tuning by the user does); frames are then ignored.
    void stop();
    bool running() const { return running_; }

    // One spectrum frame in display order (dB, bin n/2 at `center_hz`) taken
    // at `now`, which never goes backwards.
    ScanDecision on_frame(std::span<const float> spectrum_db, double center_hz, double sample_rate_hz,
                          ScanClock::time_point now);

    // Takes effect from the next frame.
    void set_squelch(float dbfs) { settings_.squelch_dbfs = dbfs; }
    float squelch() const { return settings_.squelch_dbfs; }

    // Locks the held channel out for the rest of the run and goes on
    // scanning; the caller silences the demodulator as after a ScanResume.
    // False when nothing is held.
    bool lock_out_held();
    // The locked-out channels (indices into channels()), in the order they
    // were locked out.
    const std::vector<std::size_t>& locked_out() const { return locked_list_; }

    const std::vector<ScanChannel>& channels() const { return channels_; }
    const std::vector<ResolvedChannel>& resolved() const { return resolved_; }
    const ScanPlan& plan() const { return plan_; }
    std::size_t positions() const { return plan_.centers_hz.size(); }

    // The held channel (also while the band has gone briefly to check a
    // priority channel), and its line for the bottom of the screen.
    std::optional<std::size_t> held() const { return held_; }
    std::optional<std::string> hold_text() const;

private:
    enum class Phase : std::uint8_t { Scanning, Holding, Looking };

    // A channel the present band shows, with its bins, and the consecutive
    // measured frames of this visit it has been above squelch.
    struct Watch {
        std::uint32_t channel;
        BinSpan bins;
        float width_db;  // 10 log10 of the number of bins
        std::uint8_t run = 0;
        bool priority;
    };
    // The watches whose bins start in one peak block (and so end in it or the
    // next): under the squelch together when those blocks' loudest bin, times
    // the widest of them, is.
    struct Group {
        std::uint32_t first_watch;
        std::uint32_t end_watch;
        std::uint32_t first_block;
        std::uint32_t last_block;
        float width_db;      // the widest of them
        bool dirty = false;  // some run is not 0
    };
    struct Confirmed {
        std::optional<std::size_t> channel;  // the one to hold: priority first, then the strongest
        bool pending = false;                // some channel rose above squelch in this frame only
        std::size_t measured = 0;            // channels measured in this frame
    };

    void replan(double sample_rate_hz, double center_hz);
    void begin_visit(std::optional<std::size_t> position);
    ScanDecision retune_to(std::size_t position, ScanClock::time_point now);
    bool settling(double center_hz, ScanClock::time_point now);
    void update_watches(double center_hz, double sample_rate_hz, std::size_t bins);
    void group_watches();
    void measure_one(Watch& w, Confirmed& result, bool& dirty, double& best_power);
    void settle(Watch& w, double power, Confirmed& result, bool& dirty, double& best_power);
    void update_threshold(std::size_t bins);
    Confirmed measure(ScanClock::time_point now, bool priority_only);
    bool held_above(double center_hz) const;
    bool visit_done(const Confirmed& confirmed) const;
    ScanDecision hold(std::size_t channel, double center_hz);

    ScanDecision scan_step(double center_hz, ScanClock::time_point now);
    ScanDecision hold_step(double center_hz, ScanClock::time_point now);
    ScanDecision look_step(double center_hz, ScanClock::time_point now);
    ScanDecision move_on(double center_hz, ScanClock::time_point now);

    std::optional<std::size_t> due_priority_position(double center_hz, ScanClock::time_point now) const;
    std::optional<std::size_t> next_in_cycle() const;

    ScanSettings settings_;
    bool running_ = false;
    std::vector<ScanChannel> channels_;
    std::vector<ResolvedChannel> resolved_;
    std::vector<std::size_t> by_low_edge_;  // channel indices sorted by passband low edge
    ScanPlan plan_;
    double plan_rate_hz_ = 0.0;

    Phase phase_ = Phase::Scanning;
    std::optional<std::size_t> position_;   // the position the band is at, if it is one
    std::optional<std::size_t> cycle_;      // the last position visited in the cycle
    std::optional<ScanClock::time_point> retuned_at_;
    double expected_center_hz_ = 0.0;       // where the band was last put
    std::optional<ScanClock::time_point> last_frame_at_;
    ScanClock::duration frame_period_{};
    double last_center_hz_ = 0.0;
    int measured_ = 0;
    double threshold_ = 0.0;    // squelch as a bin sum, for the frame being measured
    float threshold_db_ = 0.0f; // the same in dB, less a margin for the peak bound's rounding

    std::optional<std::size_t> held_;
    double held_center_hz_ = 0.0;
    std::optional<std::size_t> held_position_;
    ScanClock::time_point last_above_{};

    std::vector<ScanClock::time_point> checked_at_; // last frame each channel was measured
    std::vector<std::size_t> priority_;             // indices of the priority channels
    std::vector<bool> locked_;
    std::vector<std::size_t> open_per_position_;  // channels at home there that are not locked out
    std::vector<std::size_t> locked_list_;

    std::span<const float> frame_;
    BlockPeaks peaks_;
    std::vector<Watch> watches_;          // by first bin; those wider than a block last
    std::vector<Group> groups_;
    std::size_t wide_begin_ = 0;          // the first watch wider than a block
    std::vector<std::uint32_t> priority_watches_;
    BatchSums sums_;                                        // of the channels of busy blocks
    std::vector<std::pair<std::uint32_t, std::uint32_t>> summed_;  // their watch and group
    BinSpan watches_range_;               // from the lowest bin of the groups to past the highest
    float squelch_for_threshold_ = 0.0f; // what threshold_ was worked out for
    std::size_t bins_for_threshold_ = 0;
    double watches_center_hz_ = 0.0;
    double watches_rate_hz_ = 0.0;
    std::size_t watches_bins_ = 0;
};

}  // namespace tidelark
