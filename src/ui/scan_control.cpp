/*
 * Runs the scanner on behalf of the UI: start_scan() builds the channel list and a new scanner,
 * follow_scan() hands it each spectrum frame and carries out its decision, and stop_scan() ends
 * the run. A set context.scan.source is what marks a run as going on; state.scanning and
 * state.scan_held_hz follow it. The demodulator is muted during a run except while a channel is
 * held, so a run has to end through stop_scan() for the audio to come back.
 */
#include "ui/scan_control.hpp"

#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "scan/scan_list.hpp"
#include "ui/format.hpp"
#include "ui/message_log.hpp"
#include "ui/settings.hpp"
#include "ui/state.hpp"

namespace tidelark {
namespace {

void post(UiContext& context, std::string text) {
    if (context.messages) context.messages->post(std::move(text));
}

void send_mute(UiContext& context, bool muted) {
    // Only a change is sent; context.scan.muted remembers what was last asked for.
    if (context.scan.muted == muted) return;
    (void)context.demod.try_send(cmd::SetScanMute{muted});
    context.scan.muted = muted;
}

std::string mhz_text(double hz) { return format_number("%.4f", hz / 1e6); }

// Bookmarks: all of them. Ranges: the configuration's, with the priority
// bookmarks, which a scan watches whatever it runs over.
ScanList scan_list_of(const AppState& state, const UiContext& context, ScanSource source) {
    std::vector<Bookmark> bookmarks;
    for (const Bookmark& b : state.bookmarks) {
        if (source == ScanSource::Bookmarks || b.priority) bookmarks.push_back(b);
    }
    // std::vector<bool> keeps no array of bool for a span to view.
    const auto priority = std::make_unique<bool[]>(bookmarks.size());
    for (std::size_t i = 0; i < bookmarks.size(); ++i) priority[i] = bookmarks[i].priority;
    const std::span<const ScanRange> ranges = source == ScanSource::Ranges
                                                  ? std::span<const ScanRange>(context.config.scan_ranges)
                                                  : std::span<const ScanRange>{};
    return build_scan_list(bookmarks, std::span<const bool>(priority.get(), bookmarks.size()), ranges);
}

std::string nothing_to_scan(ScanSource source) {
    return source == ScanSource::Bookmarks ? "Scan: no bookmark to scan (b adds one)"
                                           : "Scan: no range to scan ([[scan_ranges]] in the configuration)";
}

std::string started_text(ScanSource source, const Scanner& scanner, const ScanList& list) {
    std::string text = std::string("Scanning ") + (source == ScanSource::Bookmarks ? "bookmarks" : "ranges") + ": " +
                       std::to_string(scanner.channels().size()) + " channels, " +
                       std::to_string(scanner.positions()) +
                       (scanner.positions() == 1 ? " band position" : " band positions");
    if (list.truncated) text += " (list cut at " + std::to_string(kMaxScanChannels) + ")";
    return text;
}

ScanSettings scan_settings(const AppState& state, const UiContext& context) {
    ScanSettings settings;
    settings.timing.settle = std::chrono::milliseconds(context.config.scan_settle_ms);
    settings.timing.hang = std::chrono::milliseconds(context.config.scan_hang_ms);
    settings.squelch_dbfs = state.squelch_db;
    return settings;
}

// The channel's band, offset, mode and bandwidth, then its audio.
void hold(AppState& state, UiContext& context, const ScanHold& h) {
    // When the channel's band cannot be tuned the hold is given up here, with the audio still as
    // it was and no new channel marked as held.
    if (!same_center(h.center_hz, state.center_freq_hz) && !tune(state, context, h.center_hz)) return;
    // The mode goes first because it brings its own bandwidth; the comparison after it then sees
    // that width and puts the channel's in its place if they differ.
    if (h.mode != state.demod_mode) set_demod_mode(state, context, h.mode);
    if (h.bandwidth_hz != state.bandwidth_hz) set_bandwidth(state, context, h.bandwidth_hz);
    // Taken from the centre the state has by now, not from h.center_hz, so a small difference
    // between them does not shift the channel. A channel on 118.7 MHz with the centre on 118.5 MHz
    // gets an offset of +200 kHz.
    set_offset(state, context, h.freq_hz - state.center_freq_hz);
    send_mute(context, false);
    state.scan_held_hz = h.freq_hz;
    if (std::optional<std::string> text = context.scan.scanner.hold_text()) post(context, std::move(*text));
}

void resume(AppState& state, UiContext& context) {
    send_mute(context, true);
    state.scan_held_hz.reset();
}

}  // namespace

DemodMode scan_present_mode(DemodMode mode) { return mode == DemodMode::Off ? DemodMode::FM : mode; }

bool start_scan(AppState& state, UiContext& context, ScanSource source, ScanClock::time_point now) {
    // A run already going on ends first; the empty reason keeps a restart from posting a stop
    // message.
    stop_scan(state, context, {});
    const ScanList list = scan_list_of(state, context, source);
    Scanner& scanner = context.scan.scanner;
    // A new scanner for each run, so channels locked out in the last one are scanned again.
    scanner = Scanner(scan_settings(state, context));
    // An empty list never reaches the scanner, which lets the message below tell an empty list
    // from channels that do not fit in the band.
    if (list.channels.empty() ||
        !scanner.start(list.channels, scan_present_mode(state.demod_mode), state.center_freq_hz,
                       state.sample_rate_hz, now)) {
        post(context, list.channels.empty() ? nothing_to_scan(source)
                                            : std::string("Scan: no channel fits in the band (too wide)"));
        return false;
    }
    // Done only after the scanner has started, so a scan that is refused leaves a demodulator that
    // was off as it is.
    if (state.demod_mode == DemodMode::Off) set_demod_mode(state, context, scan_present_mode(state.demod_mode));
    context.scan.source = source;
    state.scanning = true;
    send_mute(context, true);
    post(context, started_text(source, scanner, list));
    return true;
}

void stop_scan(AppState& state, UiContext& context, const std::string& why) {
    // Without a run nothing is posted and nothing is unmuted, so callers may stop a scan without
    // asking first whether one goes on.
    if (!context.scan.source) return;
    context.scan.scanner.stop();
    context.scan.source.reset();
    state.scanning = false;
    state.scan_held_hz.reset();
    send_mute(context, false);
    if (!why.empty()) post(context, why);
}

void follow_scan(AppState& state, UiContext& context, ScanClock::time_point now) {
    if (!context.scan.source) return;
    // Frames taken before the radio has moved show the band it left.
    if (context.radio_pending.frequency != 0) return;
    Scanner& scanner = context.scan.scanner;
    // Passed on with each frame, so a squelch level changed during the run counts from the next
    // frame measured.
    scanner.set_squelch(state.squelch_db);
    const ScanDecision decision = scanner.on_frame(context.spectrum, state.center_freq_hz, state.sample_rate_hz, now);
    if (const auto* retune = std::get_if<ScanRetune>(&decision)) {
        if (!tune(state, context, retune->center_hz)) stop_scan(state, context, "Scan stopped: the band cannot be tuned");
    } else if (const auto* h = std::get_if<ScanHold>(&decision)) {
        hold(state, context, *h);
    } else if (std::holds_alternative<ScanResume>(decision)) {
        resume(state, context);
    }
}

void lock_out_scan_channel(AppState& state, UiContext& context) {
    if (!context.scan.source) {
        post(context, "Scan: not scanning (e bookmarks, E ranges)");
        return;
    }
    // Copied because resume() clears state.scan_held_hz before the last message names the
    // frequency.
    const std::optional<double> held = state.scan_held_hz;
    if (!held || !context.scan.scanner.lock_out_held()) {
        post(context, "Scan: no channel held to lock out");
        return;
    }
    resume(state, context);
    post(context, "Scan: " + mhz_text(*held) + " MHz locked out");
}

std::vector<std::string> scan_lock_out_lines(const ScanSession& session, std::size_t lines, std::size_t width) {
    const std::vector<std::size_t>& locked = session.scanner.locked_out();
    if (!session.source) return {"not scanning"};
    if (locked.empty()) return {"locked out: none"};
    std::vector<std::string> out{"locked out:"};
    std::size_t shown = 0;
    std::size_t on_last_line = 0;
    for (std::size_t index : locked) {
        const std::string item = " " + mhz_text(session.scanner.channels()[index].freq_hz);
        // Each item carries its own leading space. At a width of 30 the heading of 11 characters
        // takes two items of 9, such as " 118.7000", and the third would make 38, so it starts a
        // new line.
        if (out.back().size() + item.size() > width) {
            if (out.size() == lines) break;
            out.emplace_back();
            on_last_line = 0;
        }
        out.back() += item;
        ++shown;
        ++on_last_line;
    }
    if (shown == locked.size()) return out;
    // The last line gives up channels until the count of those not shown fits.
    const auto more = [&] { return " +" + std::to_string(locked.size() - shown) + " more"; };
    // With one line of width 30 and five channels locked out, two are on the line (29 characters)
    // and " +3 more" does not fit; dropping one leaves 20, and " +4 more" makes 28. The count on
    // the last line stops the loop before it cuts into the heading, which has a space of its own.
    while (on_last_line > 0 && out.back().size() + more().size() > width) {
        out.back().resize(out.back().rfind(' '));
        --shown;
        --on_last_line;
    }
    out.back() += more();
    return out;
}

}  // namespace tidelark
