#!/bin/sh
# Figures for a receiver left alone, on the real program and the device module:
# a long run of one WAV file per transmission (files, activity log lines and
# scheduled transmissions; resident memory and open file descriptors), and the
# time from a replug to samples flowing again. Needs tmux.
#
#   bench/run_left_alone.sh [BUILD_DIR] soak [MINUTES]     (defaults: build, 10)
#   bench/run_left_alone.sh [BUILD_DIR] replug [CYCLES]    (default 10 per failure kind)
set -eu
. "$(dirname "$0")/common.sh"
use_program "${1:-build}"
what=${2:-soak}
count=${3:-10}
exec /usr/bin/python3 "$root/bench/left_alone.py" "$what" "$count"
