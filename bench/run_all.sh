#!/usr/bin/env bash
# Runs every benchmark of an existing build and prints each against its floor.
# Usage: bench/run_all.sh [build-dir]   (default: build; builds nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
export SOAPY_SDR_PLUGIN_PATH="$PWD/$build_dir/devices" SOAPY_SDR_ROOT=/nonexistent

echo "== spectrum processor (ratio to FFTW alone)"
bash bench/run_spectrum.sh "$build_dir"
echo "== demodulation (ratio to a plain pass)"
bash bench/run_demod.sh "$build_dir"
echo "== RDS receiver (ratio to a plain pass, share of WBFM)"
bash bench/run_rds.sh "$build_dir"
echo "== streaming and demodulation threads per FFT size (ratio to the reads alone, the demodulator alone)"
bash bench/run_pipeline.sh "$build_dir"
echo "== signal blocks (ratio to a memcpy)"
bash bench/run_blocks.sh "$build_dir"
echo "== scanner (channels per second, share of the spectrum's cost)"
sh bench/run_scan.sh "$build_dir"
echo "== rig control and UDP audio (ratio to their floors)"
sh bench/run_interop.sh "$build_dir"
for name in bench_stream bench_synth bench_render bench_ui; do
    program="$build_dir/bench/$name"
    [[ -x "$program" ]] || continue
    echo "== $name"
    "$program" --benchmark_min_time=0.3
done
