#!/usr/bin/env bash
# Installs what tidelark needs, builds it and starts it on the synthetic band of
# the project's own device module (no radio needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
export SOAPY_SDR_PLUGIN_PATH="$PWD/build/devices"
exec ./build/tidelark --device driver=synth "$@"
