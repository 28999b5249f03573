#!/usr/bin/env bash
# Measures the demodulators' audio figures through the real program: generated IQ played by
# the replay driver, the WAV recorded with the w key and analysed (stereo separation, alias
# images, pilot leakage, SINAD, response against 75 us, AM/SSB response, sideband rejection,
# levels against the IQ rate, the stereo indicator on noise and its lock time, the pitch in
# the WAV with a sound server). About 10 minutes; "quick" takes fewer rates, "indicator" runs
# only the stereo indicator and pitch parts.
# Usage: bench/run_audio_figures.sh [build dir, default build] [quick] [indicator]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
if [ ! -x "$build/tidelark" ] || [ ! -d "$build/devices" ]; then
  echo "no tidelark with its device module in $build (build the targets tidelark and tidelarkSupport)" >&2
  exit 1
fi
export TIDELARK_BINARY=$build/tidelark
export SOAPY_SDR_PLUGIN_PATH=$build/devices
export SOAPY_SDR_ROOT=/nonexistent
exec /usr/bin/python3 "$root/bench/audio_figures.py" "${@:2}"
