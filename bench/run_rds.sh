#!/bin/sh
# Runs the RDS benchmark and prints each case as samples per second, as a
# multiple of the plain pass over the same block, and the RDS receiver's cost
# as a share of the WBFM demodulator's at the same multiplex rate.
# Usage: bench/run_rds.sh [build-dir]   (default: build)
set -eu
. "$(dirname "$0")/common.sh"
benchmark_binary "${1:-build}" bench_rds
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"]
rate = {b["run_name"]: b["items_per_second"] for b in runs}
floor = rate["BM_FloorSum"]
print(f"{'case':<28}{'Msamples/s':>12}{'case/floor':>12}")
for b in runs:
    r = b["items_per_second"]
    print(f"{b['run_name']:<28}{r / 1e6:>12.1f}{floor / r:>12.2f}")
for mpx_rate in ("250000", "2400000"):
    rds = rate.get(f"BM_RdsDemodulate/{mpx_rate}")
    wbfm = rate.get(f"BM_Wbfm/{mpx_rate}")
    if rds and wbfm:
        print(f"RDS receiver at {int(mpx_rate) / 1e3:g} kHz costs {100 * wbfm / rds:.1f} % of WBFM at that rate")
PY
