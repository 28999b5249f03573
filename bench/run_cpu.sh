#!/usr/bin/env bash
# CPU use of the whole program at 2.4 Msps on the synthetic band: the interface drawing in
# a 200x50 tmux window, WBFM (99.5 MHz reached by a 1 MHz offset, so the mixer runs) to a
# private PulseAudio null sink. Counts utime+stime of /proc/<pid>/stat over 30 s and prints
# it as a share of one core, beside the same run with the demodulator off (the floor:
# radio, spectrum and drawing without sound). For the terminal it also prints, per run:
# the UI thread's CPU (the main thread runs the UI loop), the tmux server's CPU (standing
# in for the user's terminal), the bytes per second the UI thread wrote (wchar of
# /proc/<pid>/task/<pid>/io: the terminal is all it writes until quit; the whole
# process's wchar beside it) and redraws per second (its write() calls: one per frame
# that changed anything). WBFM runs twice: as described (every frame drawn) and with
# `fps = 20` in the configuration.
# Usage: bench/run_cpu.sh [build dir, default build] [seconds, default 30]
set -euo pipefail
. "$(dirname "$0")/common.sh"
use_program "${1:-build}"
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


def io_counters(path):
    values = {}
    for line in open(path):
        key, value = line.split(":")
        values[key] = int(value)
    return values


def tmux_server_pid(program):
    return int(program._tmux("display-message", "-p", "#{pid}").stdout.strip())


class Sample:
    """Every counter the report needs, read at one instant."""

    def __init__(self, pid, server):
        self.time = time.monotonic()
        self.process = cpu_ticks(pid)
        self.threads = thread_ticks(pid)
        self.server = cpu_ticks(server)
        ui = io_counters(f"/proc/{pid}/task/{pid}/io")
        self.ui_bytes, self.ui_writes = ui["wchar"], ui["syscw"]
        self.process_bytes = io_counters(f"/proc/{pid}/io")["wchar"]


def measure(mode, fps):
    pulse = PulseServer()
    pulse.start()
    program = None
    capture = None
    try:
        extra = {"fps": fps} if fps else {}
        program = Tidelark(["-d", "driver=synth", "-s", "2400000"], env=pulse.env(),
                           config_text=config_text(freq_hz=98.5e6, demod_mode=mode, **extra))
        program.wait_for("98.500 MHz", 20)
        pid = program.program_pid()
        server = tmux_server_pid(program)
        capture = Capture(pulse)
        if mode != "off":
            # The stereo station alone in the band, through the mixer: the dearest chain.
            set_offset(program, 1_000_000)
            settled_sound(capture, 1000.0, seconds=0.5, timeout=30)
        else:
            time.sleep(2)
        before = Sample(pid, server)
        time.sleep(SECONDS)
        after = Sample(pid, server)
        alive = program.exit_status(timeout=0) is None
        span = after.time - before.time
        share = lambda a, b: (a - b) / TICK / span
        per_thread = sorted((share(after.threads[t], before.threads.get(t, 0)) for t in after.threads),
                            reverse=True)
        return {
            "process": share(after.process, before.process),
            "ui": share(after.threads.get(pid, 0), before.threads.get(pid, 0)),
            "server": share(after.server, before.server),
            "ui_bytes": (after.ui_bytes - before.ui_bytes) / span,
            "process_bytes": (after.process_bytes - before.process_bytes) / span,
            "redraws": (after.ui_writes - before.ui_writes) / span,
            "threads": per_thread,
            "alive": alive,
        }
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
for mode, fps in (("wbfm", 0), ("wbfm", 20), ("off", 0)):
    r = measure(mode, fps)
    results[(mode, fps)] = r
    label = f"{mode.upper()}{' fps=' + str(fps) if fps else ''}"
    busiest = ", ".join(f"{s * 100:.1f}%" for s in r["threads"][:6])
    print(f"{label:12}: {r['process'] * 100:.1f}% of one core (busiest threads: {busiest}){'' if r['alive'] else ' PROGRAM EXITED'}",
          flush=True)
    print(f"{'':12}  UI thread {r['ui'] * 100:.1f}%, tmux server {r['server'] * 100:.1f}%, "
          f"terminal {r['ui_bytes'] / 1000:.1f} kB/s (process {r['process_bytes'] / 1000:.1f} kB/s), "
          f"{r['redraws']:.1f} redraws/s, {r['ui_bytes'] / max(r['redraws'], 1e-9) / 1000:.1f} kB per redraw",
          flush=True)
print(f"WBFM / demodulator off: {results[('wbfm', 0)]['process'] / max(results[('off', 0)]['process'], 1e-9):.2f}x")
print(f"WBFM fps=20 / WBFM: terminal bytes {results[('wbfm', 20)]['ui_bytes'] / max(results[('wbfm', 0)]['ui_bytes'], 1e-9):.3f}x, "
      f"tmux server {results[('wbfm', 20)]['server'] / max(results[('wbfm', 0)]['server'], 1e-9):.2f}x")
PY
