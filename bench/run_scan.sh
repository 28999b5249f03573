#!/bin/sh
# Runs the scanner benchmark and prints the channels it measures per second
# inside one band and the cost of its per-frame work as a share of the
# spectrum processing of the same 1024-point frame (measured in the same run).
# With "simulate" it also runs the 10-minute simulations (about a minute).
# Usage: bench/run_scan.sh [build-dir] [simulate]   (default: build)
set -eu
. "$(dirname "$0")/common.sh"
benchmark_binary "${1:-build}" bench_scan
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"]
ns = {b["run_name"]: b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]] for b in runs}
rate = {b["run_name"]: b["items_per_second"] for b in runs}
label = {b["run_name"]: b.get("label", "") for b in runs}
spectrum, scan = ns["BM_SpectrumProcess"], ns["BM_ScanOnFrame"]
print(f"spectrum process (1024 points)   {spectrum:8.0f} ns per frame")
print(f"scanner on_frame ({label['BM_ScanOnFrame']})  {scan:8.0f} ns per frame, "
      f"{rate['BM_ScanOnFrame'] / 1e6:.1f} M channels/s, {scan / spectrum * 100:.1f} % of the spectrum")
near = ns["BM_ScanOnFrameNearSquelch"]
print(f"  15 channels 3 dB under squelch   {near:8.0f} ns per frame, "
      f"{rate['BM_ScanOnFrameNearSquelch'] / 1e6:.1f} M channels/s, {near / spectrum * 100:.1f} % of the spectrum")
print(f"  the block peaks alone            {ns['BM_BlockPeaks']:8.0f} ns")
print(f"every channel summed instead       {ns['BM_SumEveryChannel']:8.0f} ns per frame, "
      f"{ns['BM_SumEveryChannel'] / spectrum * 100:.1f} % of the spectrum")
PY
if [ "${2:-}" = simulate ]; then
    "$bin" --simulate
fi
