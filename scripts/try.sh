#!/usr/bin/env bash
# Installs what building and running tidelark need (not the tests' tools), builds the
# program and its device module, and starts it on the module's synthetic band (no radio needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDELARK_TESTS=OFF -DTIDELARK_BENCH=OFF
cmake --build build -j"$(nproc)"
export SOAPY_SDR_PLUGIN_PATH="$PWD/build/devices"
exec ./build/tidelark --device driver=synth "$@"
