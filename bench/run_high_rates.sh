#!/usr/bin/env bash
# Keeping up at the rates fast radios deliver: the real binary on the synthetic band at 2.4,
# 10 and 20 Msps with WBFM, the spectrum, the display and an IQ recording in ci8 (see
# bench/high_rates.py), then the bytes per second of each IQ format at 20 Msps.
# Usage: bench/run_high_rates.sh [build dir, default build] [seconds per rate, default 60]
#        [fps, default 0: unpaced] [rates in Hz...]
set -euo pipefail
. "$(dirname "$0")/common.sh"
use_program "${1:-build}"
export HIGH_RATES_SECONDS=${2:-60}
export HIGH_RATES_FPS=${3:-0}
export HIGH_RATES_FORMATS=1
export E2E_DIR=$root/tests/e2e
shift $(($# < 3 ? $# : 3))
[ $# -gt 0 ] || set -- 2400000 10000000 20000000
exec /usr/bin/python3 "$root/bench/high_rates.py" "$@"
