/*
 * Decides, one spectrum frame at a time, whether to stay, retune or hold a channel. A run begins
 * with start, which resolves the channels and plans the band positions. on_frame then passes over
 * frames taken while the band settles, refreshes the cached watches, peaks and threshold, and
 * hands the frame to the step for the present phase. The steps share measure, which counts each
 * channel's consecutive loud frames, and a step that moves the band also records the centre it
 * expects next.
 */
#include "scan/scanner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace tidelark {

namespace {

// The peak bound is added up in single precision: it only settles channels
// this far under the squelch, and the sum decides the rest.
constexpr float kPeakBoundMarginDb = 0.01f;

}  // namespace

bool same_center(double a, double b) { return std::abs(a - b) <= kSameCenterHz; }

Scanner::Scanner(ScanSettings settings) : settings_(settings) {}

bool Scanner::start(std::vector<ScanChannel> channels, DemodMode present_mode, double center_hz,
                    double sample_rate_hz, ScanClock::time_point now) {
    channels_ = std::move(channels);
    const std::size_t n = channels_.size();
    resolved_.clear();
    priority_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        resolved_.push_back(resolve(channels_[i], present_mode));
        if (resolved_[i].priority) priority_.push_back(i);
    }
    // Lets update_watches find the channels near a band by binary search instead of going through
    // the whole list.
    by_low_edge_.resize(n);
    std::iota(by_low_edge_.begin(), by_low_edge_.end(), std::size_t{0});
    std::stable_sort(by_low_edge_.begin(), by_low_edge_.end(),
                     [&](std::size_t a, std::size_t b) { return resolved_[a].low_hz() < resolved_[b].low_hz(); });
    checked_at_.assign(n, now);
    // Must come before replan, which reads the locks to count the open channels of each position.
    locked_.assign(n, false);
    locked_list_.clear();

    held_.reset();
    retuned_at_.reset();
    last_frame_at_.reset();
    frame_period_ = {};
    last_center_hz_ = expected_center_hz_ = center_hz;
    // An accepted frame has at least one bin, so 0 forces the watches to be rebuilt even if band,
    // rate and frame size match those of the last run.
    watches_bins_ = 0;
    replan(sample_rate_hz, center_hz);
    running_ = !plan_.centers_hz.empty();
    return running_;
}

// The channels, plan and lock-outs stay readable; with held_ cleared, hold_text and lock_out_held
// answer that nothing is held.
void Scanner::stop() {
    running_ = false;
    held_.reset();
    phase_ = Phase::Scanning;
}

// Locks survive a new plan, so a channel counts as open only if it has a home and is not locked
// out. next_in_cycle passes over positions whose count is 0.
void Scanner::replan(double sample_rate_hz, double center_hz) {
    plan_ = plan_scan(resolved_, sample_rate_hz, settings_.band, center_hz);
    plan_rate_hz_ = sample_rate_hz;
    open_per_position_.assign(plan_.centers_hz.size(), 0);
    for (std::size_t i = 0; i < plan_.home.size(); ++i) {
        if (plan_.home[i] && !locked_[i]) ++open_per_position_[*plan_.home[i]];
    }
    std::optional<std::size_t> here;
    for (std::size_t p = 0; p < plan_.centers_hz.size(); ++p) {
        if (same_center(plan_.centers_hz[p], center_hz)) here = p;
    }
    // If the band is at no planned position this stays empty: the present band still gets a visit,
    // and the cycle then begins from position 0.
    cycle_ = here;
    held_.reset();
    phase_ = Phase::Scanning;
    begin_visit(here);
}

// Runs and dirty flags are cleared together because measure skips a quiet group that is not dirty,
// trusting that its runs are 0. Loud frames of an earlier visit do not count towards a new hold.
void Scanner::begin_visit(std::optional<std::size_t> position) {
    position_ = position;
    measured_ = 0;
    for (Watch& w : watches_) w.run = 0;
    for (Group& g : groups_) g.dirty = false;
}

ScanDecision Scanner::on_frame(std::span<const float> spectrum_db, double center_hz, double sample_rate_hz,
                               ScanClock::time_point now) {
    // The negated comparison also turns away a NaN rate.
    if (!running_ || spectrum_db.empty() || !(sample_rate_hz > 0.0) || !std::isfinite(center_hz)) return {};
    if (sample_rate_hz != plan_rate_hz_) replan(sample_rate_hz, center_hz);
    if (last_frame_at_) {
        const auto since = now - *last_frame_at_;
        // A new gap weighs one eighth: at a period of 20 ms, a gap of 28 ms gives (140 + 28) / 8 =
        // 21 ms. Frames passed over as settling are counted too.
        frame_period_ = frame_period_ == ScanClock::duration{} ? since : (frame_period_ * 7 + since) / 8;
    }
    last_frame_at_ = now;
    if (settling(center_hz, now)) return {};

    // The watches come first because they set the bin range whose peaks are loaded. frame_ only
    // borrows the caller's data, so nothing may read it after on_frame returns.
    update_watches(center_hz, plan_rate_hz_, spectrum_db.size());
    frame_ = spectrum_db;
    peaks_.load(spectrum_db, watches_range_.first, watches_range_.end);
    update_threshold(spectrum_db.size());
    switch (phase_) {
        case Phase::Holding: return hold_step(center_hz, now);
        case Phase::Looking: return look_step(center_hz, now);
        case Phase::Scanning: break;
    }
    return scan_step(center_hz, now);
}

// A band that moved where the scanner did not put it counts as a retune too.
bool Scanner::settling(double center_hz, ScanClock::time_point now) {
    // After a retune a frame may still carry the old centre, which matches last_center_hz_, or
    // already the new one, which matches expected_center_hz_. Neither restarts the settling time;
    // a third centre does.
    if (!same_center(center_hz, last_center_hz_) && !same_center(center_hz, expected_center_hz_)) {
        retuned_at_ = now;
        expected_center_hz_ = center_hz;
    }
    last_center_hz_ = center_hz;
    return retuned_at_ && now - *retuned_at_ < settings_.timing.settle;
}

void Scanner::update_threshold(std::size_t bins) {
    // The bin sum depends on both squelch and frame size. This check is also how a set_squelch
    // takes effect on the next measured frame.
    if (settings_.squelch_dbfs == squelch_for_threshold_ && bins == bins_for_threshold_) return;
    threshold_ = bin_sum_of_dbfs(settings_.squelch_dbfs, bins);
    threshold_db_ = static_cast<float>(10.0 * std::log10(threshold_)) - kPeakBoundMarginDb;
    squelch_for_threshold_ = settings_.squelch_dbfs;
    bins_for_threshold_ = bins;
}

// The channels the band at `center_hz` shows, less those locked out; kept
// while the band, rate and frame size stay (their runs too).
void Scanner::update_watches(double center_hz, double sample_rate_hz, std::size_t bins) {
    if (bins == watches_bins_ && center_hz == watches_center_hz_ && sample_rate_hz == watches_rate_hz_) return;
    watches_.clear();
    // At 2.4 MHz and a usable fraction of 0.8 this is 960 kHz. The search starts 1 Hz lower so
    // that rounding does not lose a channel lying on the edge; visible makes the final choice.
    const double half = sample_rate_hz * settings_.band.usable_fraction / 2.0;
    const auto first = std::lower_bound(by_low_edge_.begin(), by_low_edge_.end(), center_hz - half - 1.0,
                                        [&](std::size_t i, double f) { return resolved_[i].low_hz() < f; });
    for (auto it = first; it != by_low_edge_.end() && resolved_[*it].low_hz() <= center_hz + half; ++it) {
        const ResolvedChannel& c = resolved_[*it];
        if (locked_[*it] || !visible(c, center_hz, sample_rate_hz, settings_.band)) continue;
        const BinSpan span = passband_bins(c.low_hz() - center_hz, c.high_hz() - center_hz,
                                           c.freq_hz - center_hz, bins, sample_rate_hz);
        if (span.empty()) continue;
        const double width_db = 10.0 * std::log10(static_cast<double>(span.end - span.first));
        watches_.push_back(Watch{static_cast<std::uint32_t>(*it), span, static_cast<float>(width_db), 0, c.priority});
    }
    group_watches();
    watches_center_hz_ = center_hz;
    watches_rate_hz_ = sample_rate_hz;
    watches_bins_ = bins;
}

// Sorting by first bin makes each group a contiguous range of watches, and two block peaks are
// enough to bound it. Watches wider than a block could touch more blocks, so they get no group and
// are measured singly.
void Scanner::group_watches() {
    const auto wide = [](const Watch& w) { return w.bins.end - w.bins.first > kPeakBlockBins; };
    const auto split = std::stable_partition(watches_.begin(), watches_.end(), [&](const Watch& w) { return !wide(w); });
    std::stable_sort(watches_.begin(), split,
                     [](const Watch& a, const Watch& b) { return a.bins.first < b.bins.first; });
    wide_begin_ = static_cast<std::size_t>(split - watches_.begin());
    groups_.clear();
    priority_watches_.clear();
    watches_range_ = BinSpan{};
    for (std::uint32_t i = 0; i < watches_.size(); ++i) {
        const Watch& w = watches_[i];
        // Done before the wide watches are skipped, so that a wide priority channel is listed too.
        if (w.priority) priority_watches_.push_back(i);
        if (i >= wide_begin_) continue;
        const std::uint32_t block = w.bins.first / kPeakBlockBins;
        // The end is one past the last bin, so a channel stopping exactly at a block boundary does
        // not reach into the next block.
        const std::uint32_t last = (w.bins.end - 1) / kPeakBlockBins;
        if (groups_.empty() || groups_.back().first_block != block) {
            groups_.push_back(Group{i, i, block, block, w.width_db});
            if (groups_.size() == 1) watches_range_.first = w.bins.first;
        }
        Group& g = groups_.back();
        g.end_watch = i + 1;
        g.last_block = std::max(g.last_block, last);
        g.width_db = std::max(g.width_db, w.width_db);
        watches_range_.end = std::max(watches_range_.end, w.bins.end);
    }
}

// Settles one channel: by its own loudest bin if that is enough, else by its
// sum.
void Scanner::measure_one(Watch& w, Confirmed& result, bool& dirty, double& best_power) {
    ++result.measured;
    // Ten bins whose loudest is -65 dB add up to at most -55 dB; with threshold_db_ at -50.01 the
    // channel is settled without a sum.
    if (loudest_bin(frame_, w.bins) + w.width_db < threshold_db_) {
        w.run = 0;
        return;
    }
    settle(w, bin_power_sum(frame_, w.bins), result, dirty, best_power);
}

// A channel whose power is known: its run, and whether it is the one to hold.
void Scanner::settle(Watch& w, double power, Confirmed& result, bool& dirty, double& best_power) {
    // A power equal to the threshold, or NaN, counts as below and breaks the run.
    if (!(power > threshold_)) {
        w.run = 0;
        return;
    }
    dirty = true;
    // Capped so that a lasting signal does not wrap the 8-bit count back to 0.
    w.run = static_cast<std::uint8_t>(std::min(w.run + 1, 255));
    if (w.run == 1) result.pending = true;
    if (w.run < kScanFramesToHold) return;
    const bool best_priority = result.channel && resolved_[*result.channel].priority;
    // Priority outranks power: a weak priority channel replaces a strong ordinary one, not the
    // reverse. Between equals the stronger wins, and a tie keeps the one settled first.
    if (!result.channel || (w.priority && !best_priority) || (w.priority == best_priority && power > best_power)) {
        result.channel = w.channel;
        best_power = power;
    }
}

// The loudest bin times the number of bins bounds a channel's sum: a group
// whose bound stays under the squelch needs no sum, and in a quiet band that
// is nearly all of them. In a busy block each channel is first bounded by its
// own loudest bin; those that still reach the squelch are summed together.
Scanner::Confirmed Scanner::measure(ScanClock::time_point now, bool priority_only) {
    Confirmed result;
    double best_power = 0.0;
    bool dirty = false;
    const std::uint32_t held = held_ ? static_cast<std::uint32_t>(*held_) : UINT32_MAX;
    for (const std::uint32_t i : priority_watches_) checked_at_[watches_[i].channel] = now;
    if (priority_only) {
        // Runs raised here are not noted in their groups' dirty flags. begin_visit clears them
        // before full measuring resumes, and a new way back to Scanning has to call it too.
        for (const std::uint32_t i : priority_watches_) {
            if (watches_[i].channel != held) measure_one(watches_[i], result, dirty, best_power);
        }
        return result;
    }
    sums_.clear();
    summed_.clear();
    for (std::uint32_t gi = 0; gi < groups_.size(); ++gi) {
        Group& g = groups_[gi];
        const float a = peaks_.block(g.first_block);
        const float b = peaks_.block(g.last_block);
        const bool quiet = (a > b ? a : b) + g.width_db < threshold_db_;
        // A quiet group with runs left over goes through the loop once more to zero them, and can
        // be skipped from the next quiet frame on.
        if (quiet && !g.dirty) {
            result.measured += g.end_watch - g.first_watch;
            continue;
        }
        g.dirty = false;
        for (std::uint32_t i = g.first_watch; i < g.end_watch; ++i) {
            Watch& w = watches_[i];
            if (w.channel == held) continue;
            ++result.measured;
            if (quiet || loudest_bin(frame_, w.bins) + w.width_db < threshold_db_) {
                w.run = 0;
                continue;
            }
            sums_.add(frame_, w.bins);
            // Grows in step with sums_, so entry k names the watch and group of sum k.
            summed_.emplace_back(i, gi);
        }
    }
    sums_.compute();
    for (std::size_t k = 0; k < summed_.size(); ++k) {
        const auto [i, gi] = summed_[k];
        settle(watches_[i], sums_.sum(k), result, groups_[gi].dirty, best_power);
    }
    for (std::size_t i = wide_begin_; i < watches_.size(); ++i) {
        if (watches_[i].channel != held) measure_one(watches_[i], result, dirty, best_power);
    }
    return result;
}

bool Scanner::visit_done(const Confirmed& confirmed) const {
    // With limits of 2 and 4, a visit ends at frame 2 if nothing is pending. A channel first loud
    // in frame 2 earns a frame 3, where it is held if still loud; one first loud in frame 4 earns
    // no more.
    return measured_ >= kScanFramesToHold && (!confirmed.pending || measured_ >= kScanMaxFramesPerVisit);
}

// Works out the bins from this frame's centre, not from the watches. A channel with no bins there
// counts as below squelch.
bool Scanner::held_above(double center_hz) const {
    const ResolvedChannel& c = resolved_[*held_];
    const BinSpan span = passband_bins(c.low_hz() - center_hz, c.high_hz() - center_hz, c.freq_hz - center_hz,
                                       frame_.size(), plan_rate_hz_);
    return !span.empty() && bin_power_sum(frame_, span) > threshold_;
}

ScanDecision Scanner::hold(std::size_t channel, double center_hz) {
    held_ = channel;
    held_center_hz_ = center_hz;
    held_position_ = position_;
    // on_frame has stored the present frame's time before a step can get here, so the hang time
    // counts from this frame.
    last_above_ = *last_frame_at_;
    phase_ = Phase::Holding;
    const ResolvedChannel& c = resolved_[channel];
    return ScanHold{channel, c.freq_hz, center_hz, c.mode, c.bandwidth_hz};
}

ScanDecision Scanner::scan_step(double center_hz, ScanClock::time_point now) {
    ++measured_;
    const Confirmed confirmed = measure(now, false);
    if (confirmed.channel) return hold(*confirmed.channel, center_hz);
    if (confirmed.measured == 0 || visit_done(confirmed)) return move_on(center_hz, now);
    return {};
}

ScanDecision Scanner::hold_step(double center_hz, ScanClock::time_point now) {
    // The order matters: a loud held channel first renews its hang time, then a confirmed priority
    // channel takes over even if the hang has run out. Last above at 5.0 s with a hang of 2 s, the
    // scan resumes at the first frame from 7.0 s on.
    if (held_above(center_hz)) last_above_ = now;
    const bool held_priority = resolved_[*held_].priority;
    if (!held_priority) {
        const Confirmed confirmed = measure(now, true);
        if (confirmed.channel) return hold(*confirmed.channel, center_hz);
    }
    if (now - last_above_ >= settings_.timing.hang) {
        held_.reset();
        phase_ = Phase::Scanning;
        begin_visit(position_);
        return ScanResume{};
    }
    if (!held_priority) {
        if (const auto look = due_priority_position(center_hz, now)) {
            // held_ stays set so that look_step can return to it. last_above_ stands still
            // meanwhile, so the look counts towards the hang unless the channel is loud in the
            // first frame measured back there.
            phase_ = Phase::Looking;
            return retune_to(*look, now);
        }
    }
    return {};
}

ScanDecision Scanner::look_step(double center_hz, ScanClock::time_point now) {
    ++measured_;
    const Confirmed confirmed = measure(now, true);
    if (confirmed.channel) return hold(*confirmed.channel, center_hz);
    if (!visit_done(confirmed)) return {};
    phase_ = Phase::Holding;
    // Set here and not through retune_to, because held_position_ is empty when the hold began at a
    // band that is no planned position.
    retuned_at_ = now;
    expected_center_hz_ = held_center_hz_;
    begin_visit(held_position_);
    const ResolvedChannel& c = resolved_[*held_];
    return ScanHold{*held_, c.freq_hz, held_center_hz_, c.mode, c.bandwidth_hz};
}

ScanDecision Scanner::move_on(double center_hz, ScanClock::time_point now) {
    std::optional<std::size_t> target = due_priority_position(center_hz, now);
    if (!target) {
        target = next_in_cycle();
        // A priority detour leaves cycle_ alone: from position 0, a detour to 2 is followed by 1
        // if that has open channels.
        if (target) cycle_ = target;
    }
    // With the band already there, or no position open, a new visit starts without a retune and
    // its settling time.
    if (!target || same_center(plan_.centers_hz[*target], center_hz)) {
        begin_visit(target ? target : position_);
        return {};
    }
    return retune_to(*target, now);
}

ScanDecision Scanner::retune_to(std::size_t position, ScanClock::time_point now) {
    retuned_at_ = now;
    expected_center_hz_ = plan_.centers_hz[position];
    begin_visit(position);
    return ScanRetune{expected_center_hz_};
}

// A priority channel the present band does not show is due when the next
// look at it, which takes at most the settling time and a whole visit, would
// otherwise come later than priority_interval after the last.
std::optional<std::size_t> Scanner::due_priority_position(double center_hz, ScanClock::time_point now) const {
    // With 20 ms to settle and 20 ms frames this is 20 + 20 * 5 = 120 ms, so at an interval of
    // 1000 ms a channel is due 880 ms after its last check.
    const auto lead = settings_.timing.settle + frame_period_ * (kScanMaxFramesPerVisit + 1);
    std::optional<std::size_t> position;
    ScanClock::time_point oldest = ScanClock::time_point::max();
    for (std::size_t c : priority_) {
        if (locked_[c] || (held_ && *held_ == c) || !plan_.home[c]) continue;
        if (visible(resolved_[c], center_hz, plan_rate_hz_, settings_.band)) continue;
        if (now + lead < checked_at_[c] + settings_.timing.priority_interval) continue;
        // Of several due channels the one unchecked longest wins.
        if (checked_at_[c] < oldest) {
            oldest = checked_at_[c];
            position = plan_.home[c];
        }
    }
    return position;
}

std::optional<std::size_t> Scanner::next_in_cycle() const {
    const std::size_t n = plan_.centers_hz.size();
    // The last position visited is tried last: with 3 positions and cycle_ at 1 the order is 2, 0,
    // 1.
    const std::size_t start = cycle_ ? *cycle_ + 1 : 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t p = (start + k) % n;
        if (open_per_position_[p] > 0) return p;
    }
    return std::nullopt;
}

bool Scanner::lock_out_held() {
    if (!held_) return false;
    const std::size_t c = *held_;
    locked_[c] = true;
    locked_list_.push_back(c);
    watches_bins_ = 0;  // the watches are made again without it
    // Keeps the count in step with locked_; at 0 the cycle no longer stops at that position.
    if (plan_.home[c]) --open_per_position_[*plan_.home[c]];
    held_.reset();
    phase_ = Phase::Scanning;
    begin_visit(position_);
    return true;
}

std::optional<std::string> Scanner::hold_text() const {
    if (!held_) return std::nullopt;
    return scan_hold_text(resolved_[*held_].freq_hz, resolved_[*held_].mode);
}

}  // namespace tidelark
