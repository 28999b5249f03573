#pragma once
// The streaming thread's body: streams, and when the radio is lost releases
// it and opens it again, with the settings it had, until it is back or the
// program quits.

#include <chrono>

#include "sdr/stream.hpp"

namespace tidelark {

// How long to wait before the next attempt to open a lost radio: a second
// during the first minute, then five (a radio that stays away is not asked
// for ever more often than it could come back).
std::chrono::milliseconds reopen_delay(std::chrono::steady_clock::duration away);

// Opens `args` and sets what `settings` know (its own settings, frequency,
// rate, gain, gain stages, antenna, RF bandwidth), an unknown one left as the
// radio has it.
Result<RadioDevice, RadioError> reopen_radio(const std::string& args, const RadioSettings& settings);

// Streams (Streamer::stream) until Quit. A lost radio is told to the UI loop
// (RadioLost) and released; then, between the commands (a setting is kept for
// the next opening, a Quit ends the thread), it is opened again with
// params.device_args after reopen_delay, until it opens and takes the
// settings and IQ correction it had; that is told (RadioBack) and streaming
// goes on. Without params.device_args a loss ends the thread with "SDR thread
// error: {}" on standard error.
void run_stream_thread(StreamParams params);

}  // namespace tidelark
