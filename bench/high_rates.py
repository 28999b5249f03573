"""Does the program keep up at the rates fast radios deliver? The real binary on the synthetic
band (paced like a radio) at each rate given, WBFM on the stereo station to a private
PulseAudio null sink, the spectrum and the display (unpaced, or `fps` from HIGH_RATES_FPS), and
an IQ recording in ci8 beside a WAV recording, for HIGH_RATES_SECONDS (default 60).

For each rate it prints:
- IQ kept: samples in the IQ file per sample the radio delivered while it recorded (1.000: no
  block lost between the radio and the recorder), and the bytes per second written;
- audio: seconds of WAV per second of wall time (1.00: real time);
- each thread's share of one core (utime + stime of /proc/PID/task/TID/stat, by thread name);
- the spectrum: steps of the average per second (blocks_per_step blocks a step above 3.2 Msps),
  the UI loop's passes per second (its redraws, one write to the terminal each, counted by
  strace on the main thread for 5 s after the rest) and the waterfall rows per second that follow: unpaced, one a frame,
  and the UI loop takes at most four frames a pass (the spectrum thread keeps one waiting
  whenever it has room); paced, two a redraw;
- what the bottom line said of overflows or lost samples, if anything.

With HIGH_RATES_FORMATS=1 it then records 10 s in each IQ format at the last rate and prints
the bytes per second each writes.

Usage: high_rates.py RATE...   (environment: TIDELARK_BINARY, SOAPY_SDR_PLUGIN_PATH, E2E_DIR)
"""

import math
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.environ["E2E_DIR"])
from harness import PulseServer, Tidelark, wait_until  # noqa: E402
from sound_tools import config_text, read_wav  # noqa: E402

SECONDS = float(os.environ.get("HIGH_RATES_SECONDS", "60"))
FPS = int(os.environ.get("HIGH_RATES_FPS", "0"))
TICK = os.sysconf("SC_CLK_TCK")
FFT_SIZE = 1024
COMBINE_ABOVE = 3.2e6
BYTES_PER_SAMPLE = {"cf32": 8, "ci16": 4, "ci8": 2}


def threads(pid):
    """By thread id: (name, CPU ticks, voluntary context switches)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            base = f"/proc/{pid}/task/{tid}"
            name = Path(f"{base}/comm").read_text().strip()
            fields = Path(f"{base}/stat").read_text().rsplit(")", 1)[1].split()
            voluntary = next(int(line.split()[1]) for line in Path(f"{base}/status").read_text().splitlines()
                             if line.startswith("voluntary_ctxt_switches"))
            out[int(tid)] = (name, int(fields[11]) + int(fields[12]), voluntary)
        except (OSError, StopIteration):
            pass
    return out


def passes_per_second(pid, seconds=5.0):
    """The main thread's writes to the terminal per second: unpaced, with frames arriving, the UI
    loop redraws (one write) in every pass; None without strace."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        try:
            trace = subprocess.Popen(["strace", "-c", "-qq", "-e", "trace=write", "-o", out.name,
                                      "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except FileNotFoundError:
            return None
        time.sleep(seconds)
        trace.send_signal(2)
        trace.communicate(timeout=30)
        for line in open(out.name):
            fields = line.split()
            if len(fields) >= 5 and fields[-1] == "total" and re.fullmatch(r"\d+", fields[3]):
                return int(fields[3]) / seconds
        return None


def header(program):
    return program.screen_lines()[0]


def toggle(program, key, mark, on):
    program.keys(key)
    assert wait_until(lambda: (mark in header(program)) == on, 30), program.screen()
    return time.monotonic()


def start(pulse, rate, iq_format):
    extra = {"iq_format": iq_format}
    if FPS:
        extra["fps"] = FPS
    program = Tidelark(["-d", "driver=synth", "-s", repr(float(rate))], env=pulse.env(),
                       config_text=config_text(freq_hz=99.5e6, demod_mode="wbfm", sample_rate=rate, **extra))
    program.wait_for("99.500 MHz", 30)
    time.sleep(3)
    return program


def stop(program):
    program.keys("q")
    program.exit_status(30)
    program.close()


def said_of_losses(program):
    bottom = program.screen_lines()[-1].lower()
    return bottom.strip() if ("overflow" in bottom or "lost" in bottom) else ""


def measure(pulse, rate):
    program = start(pulse, rate, "ci8")
    try:
        pid = program.program_pid()
        iq_started = toggle(program, "R", "[REC]", True)
        wav_started = toggle(program, "w", "[WAV]", True)
        t0, before = time.monotonic(), threads(pid)
        losses = set()
        while time.monotonic() - t0 < SECONDS:
            time.sleep(1.0)
            if said := said_of_losses(program):
                losses.add(said)
        t1, after = time.monotonic(), threads(pid)
        wav_stopped = toggle(program, "w", "[WAV]", False)
        iq_stopped = toggle(program, "R", "[REC]", False)
        span = t1 - t0
        iq_file = next(program.workdir.glob("*.ci8"))
        iq_samples = iq_file.stat().st_size / BYTES_PER_SAMPLE["ci8"]
        wav = read_wav(next(program.workdir.glob("*.wav")))
        per_thread = {}
        for tid, (name, ticks, voluntary) in after.items():
            was = before.get(tid, (name, ticks, voluntary))
            per_thread[name] = per_thread.get(name, 0.0) + (ticks - was[1]) / TICK / span
        ui_passes = passes_per_second(pid)
        steps = rate / (FFT_SIZE * max(1, math.ceil(rate / COMBINE_ABOVE)))
        rows = 2 * FPS if FPS else (min(steps, 4 * ui_passes) if ui_passes else float("nan"))
        return {
            "iq_kept": iq_samples / (rate * (iq_stopped - iq_started)),
            "iq_bytes": iq_file.stat().st_size / (iq_stopped - iq_started),
            "audio": len(wav["samples"]) / wav["rate"] / (wav_stopped - wav_started),
            "threads": sorted(per_thread.items(), key=lambda kv: -kv[1]),
            "steps": steps,
            "passes": ui_passes,
            "rows": rows,
            "losses": sorted(losses),
        }
    finally:
        stop(program)


def format_rates(pulse, rate):
    out = {}
    for iq_format in BYTES_PER_SAMPLE:
        program = start(pulse, rate, iq_format)
        try:
            started = toggle(program, "R", "[REC]", True)
            time.sleep(10)
            stopped = toggle(program, "R", "[REC]", False)
            data = next(program.workdir.glob(f"*.{iq_format}"))
            out[iq_format] = (data.stat().st_size / (stopped - started),
                              data.stat().st_size / BYTES_PER_SAMPLE[iq_format] / (rate * (stopped - started)))
            data.unlink()
        finally:
            stop(program)
    return out


def main(rates):
    print(f"{os.environ['TIDELARK_BINARY']}: WBFM, spectrum, display {'paced at %d fps' % FPS if FPS else 'unpaced'}, "
          f"IQ in ci8 and a WAV, {SECONDS:.0f} s per rate; load average before: {os.getloadavg()[0]:.2f}", flush=True)
    pulse = PulseServer()
    pulse.start()
    try:
        for rate in rates:
            r = measure(pulse, rate)
            print(f"{rate / 1e6:5.1f} Msps: IQ kept {r['iq_kept']:.4f} ({r['iq_bytes'] / 1e6:.1f} MB/s), "
                  f"audio {r['audio']:.3f} s/s, spectrum {r['steps']:.0f} steps/s, UI {r['passes'] or float('nan'):.0f} passes/s, "
                  f"waterfall {r['rows']:.0f} rows/s", flush=True)
            cores = ", ".join(f"{name} {share * 100:.1f}%" for name, share in r["threads"] if share >= 0.001)
            print(f"{'':12}CPU by thread: {cores}; total {sum(s for _, s in r['threads']) * 100:.1f}%", flush=True)
            print(f"{'':12}overflows and losses said: {'; '.join(r['losses']) or 'none'}", flush=True)
        if os.environ.get("HIGH_RATES_FORMATS") == "1":
            for iq_format, (per_second, kept) in format_rates(pulse, rates[-1]).items():
                print(f"{rates[-1] / 1e6:5.1f} Msps in {iq_format}: {per_second / 1e6:6.1f} MB/s written, "
                      f"IQ kept {kept:.4f}", flush=True)
    finally:
        pulse.stop()
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main([float(r) for r in sys.argv[1:]] or [2.4e6, 10e6, 20e6])
