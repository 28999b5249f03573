#!/bin/sh
# Soak run of the real program on the synthetic band at 3.2 Msps: memory growth,
# CPU share and lost blocks. Needs a build with the targets tidelark and
# tidelarkSupport, tmux and pulseaudio.
#
#   bench/run_soak.sh [BUILD_DIR] [MINUTES]      (defaults: build, 10)
#   bench/run_soak.sh build 60                   (an hour)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
minutes=${2:-10}
exec /usr/bin/python3 "$here/soak.py" --binary "$build/tidelark" --plugin-dir "$build/devices" --minutes "$minutes"
