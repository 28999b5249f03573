#!/bin/sh
# Runs the signal-block benchmark and prints each block as samples per second
# and as its cost in memcpys of the same block (the floor measured in the same
# run), with the magnitude pass beside it.
# Usage: bench/run_blocks.sh [build-dir]   (default: build)
set -eu
. "$(dirname "$0")/common.sh"
benchmark_binary "${1:-build}" bench_blocks
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"]
rate = {b["run_name"]: b["items_per_second"] for b in runs}
memcpy = rate["BM_FloorMemcpy"]
print(f"{'block':<36}{'Msamples/s':>12}{'x memcpy':>10}")
for b in runs:
    name = b["run_name"] + (f" ({b['label']})" if b.get("label") else "")
    r = b["items_per_second"]
    print(f"{name:<36}{r / 1e6:>12.1f}{memcpy / r:>10.1f}")
PY
