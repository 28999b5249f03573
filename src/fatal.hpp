#pragma once
// The process-wide fatal-error hook: whatever thread hits an unrecoverable error,
// the terminal is given back before the usual diagnostic is printed.

namespace tidelark {

// Remembers the terminal's mode as it is now and installs a terminate handler
// and handlers for the fatal signals. Safe before the terminal was touched.
void install_fatal_error_hook();

// Standard error is redirected while the interface owns the screen; the hook
// puts this descriptor back on 2 before anything else. -1 when not redirected.
void note_real_stderr(int fd);

// Switches mouse reporting off, leaves raw mode, resets the scroll margins, leaves the alternate screen and
// shows the cursor; only calls that are safe inside a signal handler. Ignores
// every failure.
void restore_terminal_now();

}  // namespace tidelark
