#!/usr/bin/env bash
# Wake-ups of the running program: context switches per second (all threads), system calls
# per second (strace -f -c) and the process's share of one core, at 2.4 and 20 Msps on the
# synthetic band, WBFM with fps = 20 (see bench/handoff.py). Run it for two binaries to
# compare them.
# Usage: bench/run_handoff.sh [build dir, or a tidelark binary run with the device module of
#        the build dir `build`; default build] [seconds per figure, default 10] [rates in Hz...]
set -euo pipefail
. "$(dirname "$0")/common.sh"
target=${1:-build}
if [ -f "$target" ] && [ -x "$target" ]; then
    use_program build
    TIDELARK_BINARY=$(cd "$(dirname "$target")" && pwd)/$(basename "$target")
    export TIDELARK_BINARY
else
    use_program "$target"
fi
export HANDOFF_SECONDS=${2:-10}
export E2E_DIR=$root/tests/e2e
shift $(($# < 2 ? $# : 2))
[ $# -gt 0 ] || set -- 2400000 20000000
exec /usr/bin/python3 "$root/bench/handoff.py" "$@"
