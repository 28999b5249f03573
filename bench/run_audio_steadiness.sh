#!/usr/bin/env bash
# Plays the stereo station of the synthetic band (alone in the band, reached by the
# demodulation offset) through a private PulseAudio null sink for 60 s at 2.4 Msps and at
# 1.024 Msps in WBFM (and at 2.4 Msps with 8192-sample blocks), and prints how often the
# captured tone breaks: phase jumps,
# amplitude dips and runs of zeros; then the same for aplay playing a generated sine on the
# same ALSA-to-pulse path, the floor that shows what the machine itself loses.
# Usage: bench/run_audio_steadiness.sh [build dir, default build] [seconds, default 60]
set -euo pipefail
. "$(dirname "$0")/common.sh"
use_program "${1:-build}"
exec /usr/bin/python3 "$root/bench/audio_steadiness.py" "${2:-60}"
