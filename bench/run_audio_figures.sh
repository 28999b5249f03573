#!/usr/bin/env bash
# Measures the demodulators' audio figures through the real program: generated IQ played by
# the replay driver, the WAV recorded with the w key and analysed (stereo separation, alias
# images, pilot leakage, SINAD, response against 75 us, AM/SSB response, sideband rejection,
# levels against the IQ rate, the stereo indicator on noise and its lock time, the pitch in
# the WAV with a sound server). About 10 minutes; "quick" takes fewer rates, "indicator" runs
# only the stereo indicator and pitch parts.
# Usage: bench/run_audio_figures.sh [build dir, default build] [quick] [indicator]
set -euo pipefail
. "$(dirname "$0")/common.sh"
use_program "${1:-build}"
exec /usr/bin/python3 "$root/bench/audio_figures.py" "${@:2}"
