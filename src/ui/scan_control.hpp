#pragma once
// The UI loop's side of the scanner: starting and stopping a run, feeding it
// the spectrum frames, and carrying out what it answers through the same
// setters the keys use, so the screen, the radio and the demodulator follow.
//
// The squelch the scanner holds a channel at is the squelch level the user
// set (squelch_db), read as the channel's power over its bandwidth in dB of
// full scale. The demodulator's own squelch compares the whole band's mean
// magnitude with the same level; a held channel's power alone reaches it, so
// a channel that holds the scan also opens the demodulator.

#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "scan/scanner.hpp"

namespace tidelark {

struct AppState;
struct UiContext;

// A run in progress: the scanner, what it runs over, and whether the
// demodulator has been told to stay silent.
struct ScanSession {
    Scanner scanner;
    std::optional<ScanSource> source;  // set while a run goes on
    bool muted = false;
};

// What a channel without a mode of its own plays in: the present mode, or
// narrow FM (the mode most scanned) when the demodulator is off.
DemodMode scan_present_mode(DemodMode mode);

// Starts a run over `source` from the present band; the demodulator is silent
// until a channel holds. Says on the bottom line what it scans, or why it
// cannot (nothing listed). False when it did not start.
bool start_scan(AppState& state, UiContext& context, ScanSource source, ScanClock::time_point now);

// Ends the run, if one goes on, and gives the demodulator its audio back.
// `why` is said on the bottom line ("Scan stopped", "Scan stopped: tuned").
void stop_scan(AppState& state, UiContext& context, const std::string& why);

// One new spectrum frame (context.spectrum), taken at `now`: measured by the
// scanner unless a retune is still on its way to the radio, and its answer
// carried out: a retune, a hold (band, offset, the channel's mode and
// bandwidth, audio on, "Scan: 118.700 MHz AM" said), or a resume (audio off).
void follow_scan(AppState& state, UiContext& context, ScanClock::time_point now);

// Locks the held channel out for the rest of the run and scans on; says so,
// or that nothing is held.
void lock_out_scan_channel(AppState& state, UiContext& context);

// The overview's lines about the run: the locked-out channels in MHz, as
// many as fit in `lines` lines of `width` columns, the rest counted.
std::vector<std::string> scan_lock_out_lines(const ScanSession& session, std::size_t lines, std::size_t width);

}  // namespace tidelark
