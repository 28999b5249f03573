#!/bin/sh
# Runs bench_pipeline and prints, per FFT size, the streaming thread against the radio reads
# alone and the demodulation thread's loop against the demodulator alone (same run), with each
# as a multiple of real time at 3.2 Msps (CPU time); and the streaming thread once more (wall
# time) beside another thread that wakes every 50 us, with and without that thread sending it a
# new frequency each time: the flood against the idle thread is what coalescing costs.
# Usage: bench/run_pipeline.sh [build-dir]   (default: build)
set -eu
. "$(dirname "$0")/common.sh"
benchmark_binary "${1:-build}" bench_pipeline
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_format=json --benchmark_min_time=0.5 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def rate(name):
    return runs[name]["items_per_second"]
print(f"{'case':<34}{'Msamples/s':>12}{'x real time':>13}{'case/floor':>12}")
def line(label, name, floor):
    r = rate(name)
    ratio = f"{rate(floor) / r:>12.2f}" if floor else f"{'':>12}"
    print(f"{label:<34}{r / 1e6:>12.1f}{r / 3.2e6:>13.1f}{ratio}")
for size in (16, 64, 256, 1024, 4096, 65536):
    line(f"reads alone, FFT {size}", f"BM_DeviceReadsAlone/{size}", None)
    line(f"streaming thread, FFT {size}", f"BM_StreamSamples/{size}", f"BM_DeviceReadsAlone/{size}")
    if f"BM_StreamSamplesTuningFlood/{size}/real_time" in runs:
        line(f"  beside a thread waking every 50 us", f"BM_StreamSamplesBesideAFeeder/{size}/real_time", None)
        line(f"  tuned by it every 50 us", f"BM_StreamSamplesTuningFlood/{size}/real_time",
             f"BM_StreamSamplesBesideAFeeder/{size}/real_time")
line("WBFM demodulator alone", "BM_DemodulatorAlone/3", None)
for size in (16, 64, 256, 1024, 4096, 65536):
    line(f"WBFM loop, blocks of {size}", f"BM_DemodThreadLoop/3/{size}", "BM_DemodulatorAlone/3")
for size in (16, 64, 256, 1024, 4096, 65536):
    line(f"Off loop, blocks of {size}", f"BM_DemodThreadLoop/0/{size}", None)
PY
