# Sourced by the bench scripts (POSIX sh).

# Sets `bin` to the benchmark NAME built in BUILD, or stops the script with
# what to build.   Usage: benchmark_binary BUILD NAME
benchmark_binary() {
    bin="$1/bench/$2"
    if [ ! -x "$bin" ]; then
        echo "no benchmark at $bin (build the $2 target first)" >&2
        exit 1
    fi
}

# Sets `root` and `build` (made absolute) and exports what the Python drivers
# need to run the program built in BUILD with its device module, or stops the
# script with what to build.   Usage: use_program BUILD
use_program() {
    root=$(cd "$(dirname "$0")/.." && pwd)
    build=$1
    case $build in /*) ;; *) build=$root/$build ;; esac
    if [ ! -x "$build/tidelark" ] || [ ! -d "$build/devices" ]; then
        echo "no tidelark with its device module in $build (build the targets tidelark and tidelarkSupport)" >&2
        exit 1
    fi
    export TIDELARK_BINARY="$build/tidelark"
    export SOAPY_SDR_PLUGIN_PATH="$build/devices"
    export SOAPY_SDR_ROOT=/nonexistent
}
