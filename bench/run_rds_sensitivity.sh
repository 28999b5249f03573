#!/bin/sh
# RDS sensitivity: the lowest carrier-to-noise ratio (in 200 kHz) at which the
# PS is complete within 5 s, for tidelark's receiver and for gr-rds's decoder on
# the same GNU Radio recordings (see bench/rds_sensitivity.py). Takes a few
# minutes.
# Usage: bench/run_rds_sensitivity.sh [build-dir] [more rds_sensitivity.py options]
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
if [ ! -x "$build/bench/rds_decode_file" ]; then
    echo "no decoder at $build/bench/rds_decode_file (build the rds_decode_file target first)" >&2
    exit 1
fi
exec /usr/bin/python3 "$(dirname "$0")/rds_sensitivity.py" --build "$build" "$@"
