#!/usr/bin/env bash
# Installs what tidelark and its tests need, builds it with its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
# Tests and benchmarks named on: scripts/try.sh configures the same build directory without them.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDELARK_TESTS=ON -DTIDELARK_BENCH=ON \
  -DTIDELARK_SANITIZER_BUILD="$PWD/build-asan"
cmake --build build -j"$(nproc)"
# The unit tests again as a Debug build under AddressSanitizer and UndefinedBehaviorSanitizer;
# the run below includes them as the test sanitizers.unit_tests.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTIDELARK_SANITIZE=ON -DTIDELARK_BENCH=OFF
cmake --build build-asan -j"$(nproc)"
cd build
exec ctest --output-on-failure --timeout 600 -j"$(nproc)"
