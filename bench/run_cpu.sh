#!/usr/bin/env bash
# CPU use of the whole program at 2.4 Msps on the synthetic band: the interface drawing in
# a 200x50 tmux window, WBFM (99.5 MHz reached by a 1 MHz offset, so the mixer runs) to a
# private PulseAudio null sink. Counts utime+stime of
# /proc/<pid>/stat over 30 s and prints it as a share of one core, beside the same run
# with the demodulator off (the floor: radio, spectrum and drawing without sound).
# Usage: bench/run_cpu.sh [build dir, default build] [seconds, default 30]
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
export CPU_SECONDS=${2:-30}
export E2E_DIR=$root/tests/e2e
exec /usr/bin/python3 - <<'PY'
import os, sys, time
sys.path.insert(0, os.environ["E2E_DIR"])
from harness import PulseServer, Tidelark, wait_until
from sound_tools import Capture, config_text, set_offset, settled_sound

SECONDS = float(os.environ["CPU_SECONDS"])
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def thread_ticks(pid):
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            fields = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
            ticks[int(tid)] = int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks


def measure(mode):
    pulse = PulseServer()
    pulse.start()
    program = None
    capture = None
    try:
        program = Tidelark(["-d", "driver=synth", "-s", "2400000"], env=pulse.env(),
                           config_text=config_text(freq_hz=98.5e6, demod_mode=mode))
        program.wait_for("98.500 MHz", 20)
        pid = program.program_pid()
        capture = Capture(pulse)
        if mode != "off":
            # The stereo station alone in the band, through the mixer: the dearest chain.
            set_offset(program, 1_000_000)
            settled_sound(capture, 1000.0, seconds=0.5, timeout=30)
        else:
            time.sleep(2)
        threads_before = thread_ticks(pid)
        before, began = cpu_ticks(pid), time.monotonic()
        time.sleep(SECONDS)
        after, ended = cpu_ticks(pid), time.monotonic()
        threads_after = thread_ticks(pid)
        alive = program.exit_status(timeout=0) is None
        per_thread = sorted(((threads_after[t] - threads_before.get(t, 0)) / TICK / (ended - began)
                             for t in threads_after), reverse=True)
        return (after - before) / TICK / (ended - began), per_thread, alive
    finally:
        if capture:
            capture.stop()
        if program:
            program.keys("q")
            program.exit_status(10)
            program.close()
        pulse.stop()


print(f"whole-program CPU at 2.4 Msps over {SECONDS:.0f} s, 200x50 tmux window, null sink; "
      f"load average before: {os.getloadavg()[0]:.2f}", flush=True)
results = {}
for mode in ("wbfm", "off"):
    share, per_thread, alive = measure(mode)
    results[mode] = share
    busiest = ", ".join(f"{s * 100:.1f}%" for s in per_thread[:6])
    print(f"{mode.upper():4}: {share * 100:.1f}% of one core (busiest threads: {busiest})"
          f"{'' if alive else ' PROGRAM EXITED'}", flush=True)
print(f"WBFM / demodulator off: {results['wbfm'] / max(results['off'], 1e-9):.2f}x")
PY
