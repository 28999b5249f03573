#!/usr/bin/env bash
# Whether the demodulation path keeps up at each FFT size (the size of every IQ block):
# the real binary on the synthetic band, WBFM with a WAV recording, audio seconds per wall
# second and the process's CPU, at the highest rate step and at the lowest.
# Usage: bench/run_fft_size_keepup.sh [build dir, default build] [seconds, default 10] [sizes...]
set -euo pipefail
. "$(dirname "$0")/common.sh"
use_program "${1:-build}"
seconds=${2:-10}
shift $(( $# > 2 ? 2 : $# ))
sizes=${*:-2 4 8 16 32 64 128 256 512 1024 4096 65536 1048576}
for rate in 3200000 250000; do
  /usr/bin/python3 "$root/bench/fft_size_keepup.py" "$seconds" "$rate" $sizes
done
