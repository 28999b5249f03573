#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang + ASan + UBSan) into build-fuzz/
# and runs each for a bounded time from the seed corpus in tests/fuzz_corpus/.
# Prints, per target: executions, coverage (cov/ft of libFuzzer's last status
# line) and whether anything was found.
#
#   bench/run_fuzz.sh                 # every target, 60 s each
#   FUZZ_SECONDS=300 bench/run_fuzz.sh config keys
#
# The grown corpus lives in build-fuzz/corpus/<target> (kept between runs, not
# in the repository); a fault leaves its input in build-fuzz/artifacts/<target>/.
# Copy such an input to tests/fuzz_corpus/regressions/<target>/ so that
# test_fuzz_regressions replays it in the normal build.
# Exit status: 0 when nothing was found, 1 when a target found a fault, 2 on a
# build failure.
set -u

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
ALL_TARGETS=(config config_write device_args text tui_text keys rig_lines)
if [ "$#" -gt 0 ]; then TARGETS=("$@"); else TARGETS=("${ALL_TARGETS[@]}"); fi

echo "Building fuzzers in $BUILD ..."
if ! cmake -S "$ROOT/fuzz" -B "$BUILD" -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" >"$BUILD.configure.log" 2>&1; then
    cat "$BUILD.configure.log"
    exit 2
fi
rm -f "$BUILD.configure.log"
targets_to_build=()
for t in "${TARGETS[@]}"; do targets_to_build+=(--target "fuzz_$t"); done
if ! cmake --build "$BUILD" -j"${FUZZ_BUILD_JOBS:-2}" "${targets_to_build[@]}" >"$BUILD/build.log" 2>&1; then
    tail -50 "$BUILD/build.log"
    exit 2
fi

# A smaller quarantine than ASan's 256 MB keeps the allocation-heavy targets
# (keys) from spending half their time faulting in fresh pages.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16}"

found_any=0
summary=()
for t in "${TARGETS[@]}"; do
    corpus="$BUILD/corpus/$t"
    artifacts="$BUILD/artifacts/$t"
    log="$BUILD/logs/$t.log"
    mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
    extra=()
    [ -f "$ROOT/fuzz/$t.dict" ] && extra+=(-dict="$ROOT/fuzz/$t.dict")
    # A key sequence is checked after every key: long ones only slow the search.
    [ "$t" = keys ] && extra+=(-max_len=1024)
    seeds=()
    [ -d "$ROOT/tests/fuzz_corpus/$t" ] && seeds+=("$ROOT/tests/fuzz_corpus/$t")
    # Found faults seed the run too, except those still open (they would stop it at once).
    fixed="$BUILD/fixed_regressions/$t"
    rm -rf "$fixed" && mkdir -p "$fixed"
    for f in "$ROOT/tests/fuzz_corpus/regressions/$t"/*; do
        [ -f "$f" ] || continue
        grep -qxF "$t/$(basename "$f")" "$ROOT/tests/fuzz_corpus/regressions/open_faults.txt" 2>/dev/null && continue
        cp "$f" "$fixed/"
    done
    seeds+=("$fixed")
    before=$(find "$artifacts" -type f | wc -l)

    echo "Fuzzing $t for ${SECONDS_EACH}s ..."
    # The first folder is the one libFuzzer adds new inputs to; seeds are only read.
    "$BUILD/fuzz_$t" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/" "${extra[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1
    status=$?

    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: [0-9]+' | tail -1)
    cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corpus_size=$(find "$corpus" -type f | wc -l)
    after=$(find "$artifacts" -type f | wc -l)
    if [ "$status" -ne 0 ] || [ "$after" -gt "$before" ]; then
        found="FOUND (exit $status; see $log and $artifacts)"
        found_any=1
    else
        found="nothing"
    fi
    summary+=("$(printf '%-12s %12s %8s %8s %8s  %s' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$corpus_size" "$found")")
done

echo
printf '%-12s %12s %8s %8s %8s  %s\n' target executions cov ft corpus result
for line in "${summary[@]}"; do echo "$line"; done
exit "$found_any"
