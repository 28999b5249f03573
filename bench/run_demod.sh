#!/bin/sh
# Runs the demodulator benchmark and prints each case as samples per second and
# as a multiple of the plain magnitude pass over the same data.
# Usage: bench/run_demod.sh [build-dir]   (default: build)
set -eu
. "$(dirname "$0")/common.sh"
benchmark_binary "${1:-build}" bench_demod
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
# The recorder cases announce every recording they start; that is shown only
# when the run fails.
"$bin" --benchmark_format=json --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true >"$out" 2>"$err" || { cat "$err" >&2; exit 1; }
python3 - "$out" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"]
runs.sort(key=lambda b: (b.get("family_index", 0), b.get("per_family_instance_index", 0)))  # interleaved runs
rate = {b["run_name"]: b["items_per_second"] for b in runs}
floor = rate["BM_FloorMagnitudeSum"]
memcpy = rate["BM_FloorMemcpy"]
print(f"{'case':<28}{'Msamples/s':>12}{'floor/case':>12}{'memcpy/case':>13}")
for b in runs:
    name = b.get("label") or b["run_name"]
    r = b["items_per_second"]
    print(f"{name:<28}{r / 1e6:>12.1f}{floor / r:>12.2f}{memcpy / r:>13.2f}")
labelled = {b.get("label"): b["items_per_second"] for b in runs}
# The channel controls against the plain demodulator of the same mode and mixer.
for label, r in labelled.items():
    if not label or " controls " not in label:
        continue
    plain = labelled.get(label.replace(" controls", ""))
    if plain:
        rise = plain / r - 1.0
        print(f"{label}: {100 * rise:+.1f} % over the plain mode, {memcpy / r:.2f} memcpy floors "
              f"({'within' if rise <= 0.15 else 'OVER'} the 15 % allowance)")
if "WBFM RDS on" in labelled and "WBFM RDS off" in labelled:
    on, off = floor / labelled["WBFM RDS on"], floor / labelled["WBFM RDS off"]
    rise = on / off - 1.0
    print(f"RDS in WBFM: {off:.2f} -> {on:.2f} floors, +{100 * rise:.1f} % "
          f"({'within' if rise <= 0.15 else 'OVER'} the 15 % allowance)")
fm = labelled.get("FM mixer on")
for label in ("tx recorder between", "tx recorder recording"):
    if fm and label in labelled:
        share = fm / labelled[label]
        print(f"{label}: {100 * share:.2f} % of FM with the mixer, per block "
              f"({'within' if share <= 0.02 else 'OVER'} the 2 % allowance)")
wbfm = [b for b in runs if b.get("label") == "WBFM mixer on"]
if wbfm:
    ok = wbfm[0]["items_per_second"] >= 80e6
    print(f"WBFM with mixer: {wbfm[0]['items_per_second'] / 1e6:.1f} Msamples/s "
          f"({'meets' if ok else 'MISSES'} the 80 Msamples/s bar)")
PY
