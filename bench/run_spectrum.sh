#!/usr/bin/env bash
# Runs the spectrum benchmarks of an existing build and prints each size's
# throughput as a ratio to FFTW alone on the same size and plan flags.
# Usage: bench/run_spectrum.sh [build-dir]   (default: build; builds nothing)
set -euo pipefail

build_dir="${1:-build}"
bench="$build_dir/bench/bench_spectrum"
if [[ ! -x "$bench" ]]; then
    echo "no benchmark program at $bench: build the bench_spectrum target first" >&2
    exit 1
fi

json="$(mktemp)"
trap 'rm -f "$json"' EXIT

"$bench" --benchmark_min_time=0.5 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json

python3 - "$json" <<'PY'
import json, sys

with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]

# Medians of CPU time per call (ns), keyed by benchmark name without the
# aggregate suffix, e.g. "BM_process/1024".
cpu = {}
items = {}
for run in runs:
    if run.get("aggregate_name") != "median":
        continue
    name = run["run_name"].split("/iterations")[0]
    cpu[name] = run["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[run["time_unit"]]
    if "items_per_second" in run:
        items[name] = run["items_per_second"]

print()
print(f"{'N':>6} {'process Msamp/s':>16} {'fftw Msamp/s':>13} {'process/fftw':>13} "
      f"{'fftw measure/estimate':>22} {'construct us':>13} {'plan measure ms':>16}")
for n in ("1024", "4096", "1000"):
    p, f = cpu.get(f"BM_process/{n}"), cpu.get(f"BM_fftw_alone/{n}")
    m = cpu.get(f"BM_fftw_alone_measure/{n}")
    plan = cpu.get(f"BM_plan_measure/{n}")
    construct = cpu.get(f"BM_construct/{n}")
    if p is None or f is None:
        continue
    print(f"{n:>6} {items[f'BM_process/{n}'] / 1e6:16.1f} {items[f'BM_fftw_alone/{n}'] / 1e6:13.1f} "
          f"{p / f:13.2f} {(m / f if m else float('nan')):22.2f} "
          f"{(construct / 1e3 if construct else float('nan')):13.1f} "
          f"{(plan / 1e6 if plan else float('nan')):16.1f}")

# The spectrum thread's cost per sample at each rate (steps of blocks_per_step
# blocks above 3.2 Msps), against FFTW alone on the same 1024 points.
print()
print(f"{'rate Msps':>10} {'thread Msamp/s':>15} {'thread/fftw':>12}")
f = cpu.get("BM_fftw_alone/1024")
for rate in ("2400000", "10000000", "20000000"):
    name = f"BM_thread_step/1024/{rate}"
    if name not in items or f is None:
        continue
    per_sample = 1e9 / items[name]
    print(f"{int(rate) / 1e6:10.1f} {items[name] / 1e6:15.1f} {per_sample / (f / 1024):12.2f}")
PY
