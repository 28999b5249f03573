"""How often the program's threads wake and enter the kernel while it receives.

Runs one tidelark binary (TIDELARK_BINARY, its device module on SOAPY_SDR_PLUGIN_PATH) on the
synthetic band in a 200x50 tmux window, WBFM on the stereo station at 99.5 MHz to a private
PulseAudio null sink, `fps = 20`, at each rate given. After 3 s to settle it reads, HANDOFF_SECONDS
apart: the context switches of every thread (voluntary + nonvoluntary_ctxt_switches of
/proc/PID/task/*/status) and the process's utime + stime; then it counts the system calls of
every thread with `strace -f -c` over the same length of time (strace slows the calls it
counts, so the other figures are taken before it attaches).
"""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.environ["E2E_DIR"])
from harness import PulseServer, Tidelark  # noqa: E402
from sound_tools import config_text  # noqa: E402

SECONDS = float(os.environ.get("HANDOFF_SECONDS", "10"))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def switches(pid):
    """Context switches per thread, by thread id: (name, count)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            count = 0
            for line in open(f"/proc/{pid}/task/{tid}/status"):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    count += int(line.split()[1])
            out[int(tid)] = (name, count)
        except OSError:
            pass
    return out


def syscalls(pid, seconds):
    """(total calls, [(calls, name)] of the commonest) over `seconds`, or None without strace."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        try:
            trace = subprocess.Popen(["strace", "-f", "-c", "-qq", "-o", out.name, "-p", str(pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except FileNotFoundError:
            return None
        time.sleep(seconds)
        trace.send_signal(2)
        _, err = trace.communicate(timeout=30)
        rows = []
        total = None
        for line in open(out.name):
            fields = line.split()
            if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]):
                calls = int(fields[3])
                if fields[-1] == "total":
                    total = calls
                else:
                    rows.append((calls, fields[-1]))
        if total is None:
            sys.stderr.write(err.decode(errors="replace"))
            return None
        return total, sorted(rows, reverse=True)[:4]


def measure(rate):
    pulse = PulseServer()
    pulse.start()
    program = None
    try:
        program = Tidelark(["-d", "driver=synth", "-s", repr(float(rate))], env=pulse.env(),
                           config_text=config_text(freq_hz=99.5e6, demod_mode="wbfm", sample_rate=rate, fps=20))
        program.wait_for("99.500 MHz", 20)
        pid = program.program_pid()
        time.sleep(3)
        t0, cpu0, sw0 = time.monotonic(), cpu_ticks(pid), switches(pid)
        time.sleep(SECONDS)
        t1, cpu1, sw1 = time.monotonic(), cpu_ticks(pid), switches(pid)
        span = t1 - t0
        # By thread: its name (the program's threads share one) and id, its rate.
        per_thread = {f"{name}/{tid}": (count - sw0.get(tid, (name, 0))[1]) / span
                      for tid, (name, count) in sw1.items()}
        calls = syscalls(pid, SECONDS)
        alive = program.exit_status(timeout=0) is None
        return {
            "cpu": (cpu1 - cpu0) / TICK / span,
            "switches": sum(per_thread.values()),
            "per_thread": sorted(per_thread.items(), key=lambda kv: -kv[1]),
            "calls": calls,
            "alive": alive,
        }
    finally:
        if program:
            program.keys("q")
            program.exit_status(10)
            program.close()
        pulse.stop()


print(f"{os.environ['TIDELARK_BINARY']}: WBFM, fps = 20, {SECONDS:.0f} s per figure; "
      f"load average before: {os.getloadavg()[0]:.2f}", flush=True)
for rate in (float(r) for r in sys.argv[1:]):
    r = measure(rate)
    if r["calls"]:
        total, top = r["calls"]
        calls = f"{total / SECONDS:8.0f} syscalls/s ({', '.join(f'{n} {c / SECONDS:.0f}' for c, n in top)})"
    else:
        calls = "syscalls not counted (strace missing or not permitted)"
    print(f"{rate / 1e6:5.1f} Msps: {r['cpu'] * 100:5.1f}% of one core, {r['switches']:7.0f} context switches/s, "
          f"{calls}{'' if r['alive'] else ', PROGRAM EXITED'}", flush=True)
    busiest = ", ".join(f"{name} {rate_:.0f}" for name, rate_ in r["per_thread"][:8])
    print(f"{'':12}context switches/s by thread: {busiest}", flush=True)
