#!/usr/bin/env python3
"""Long run of the real tidelark on the synthetic band: memory, CPU and lost blocks.

tidelark runs in tmux (the e2e harness) at 3.2 Msps in WBFM with the interface
redrawing and a private PulseAudio server as its sound card. Every minute both
recordings run for about 50 s and stop; between recordings the rate, the mode
or the frequency changes, and mid-recording the frequency or the demodulator
offset moves. Every 10 s the resident memory (VmRSS) and the CPU time of the
process are sampled.

Lost blocks come from the growth of each IQ recording against wall time: the
file's size is polled once a second while it records, and the samples missing
between the first and the last poll (taken well inside the recording, so the
start and stop latencies play no part) are divided by the block size. Each
poll can be off by what sits in the 8 KiB write buffer and the demodulation
queue (about ten blocks), so single-digit counts are noise.

Usage: soak.py --binary build/tidelark --plugin-dir build/devices [--minutes 10]
"""

import argparse
import os
import struct
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402

FFT_SIZE = 1024
RECORD_SECONDS = 50
SAMPLE_EVERY = 10.0
TICKS = os.sysconf("SC_CLK_TCK")

CONFIG = """freq = 100300000.0
sample_rate = 3200000.0
device = "driver=synth"
fft_size = 1024
color_scheme = "classic"
avg_alpha = 0.3
demod_mode = "wbfm"
"""


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def wav_is_complete(path):
    data = path.read_bytes()
    if len(data) < 68 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE" or data[60:64] != b"data":
        return False
    riff_size, = struct.unpack_from("<I", data, 4)
    data_size, = struct.unpack_from("<I", data, 64)
    return riff_size == len(data) - 8 and data_size == len(data) - 68


class Soak:
    def __init__(self, minutes, workdir):
        self.minutes = minutes
        self.pulse = harness.PulseServer()
        self.pulse.start()
        self.app = harness.Tidelark(["-s", "3200000"], env=self.pulse.env(), workdir=workdir,
                                    config_text=CONFIG)
        self.workdir = Path(workdir)
        self.app.wait_for("3.20 MHz")
        self.pid = self.app.program_pid()
        self.start = time.monotonic()
        self.cpu_start = cpu_seconds(self.pid)
        self.samples = []       # (elapsed s, rss KiB, cpu s)
        self.recordings = []    # dicts: rate, polled seconds, expected and counted samples
        self.wav_checked = 0
        self.wav_broken = 0
        self.rate = 3200000.0
        self.next_sample = 0.0

    def elapsed(self):
        return time.monotonic() - self.start

    def sample_if_due(self):
        if self.elapsed() >= self.next_sample:
            self.samples.append((self.elapsed(), rss_kib(self.pid), cpu_seconds(self.pid) - self.cpu_start))
            self.next_sample += SAMPLE_EVERY

    def idle(self, seconds, poll=None):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.sample_if_due()
            if poll:
                poll()
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))

    def iq_file(self):
        files = sorted(self.workdir.glob("iq_*.cf32"), key=lambda p: p.stat().st_mtime)
        return files[-1] if files else None

    def record_minute(self, minute):
        for path in self.workdir.glob("iq_*"):
            path.unlink()
        self.app.keys("R", "w")
        harness.wait_until(lambda: self.iq_file() is not None, 5)
        polls = []

        def poll():
            path = self.iq_file()
            if path:
                polls.append((time.monotonic(), path.stat().st_size))

        self.idle(2.0)
        self.idle(RECORD_SECONDS / 2 - 2.0, poll)
        # moves that leave the IQ rate alone, while both recordings run
        self.app.keys("Right" if minute % 2 == 0 else "Left")
        self.idle(RECORD_SECONDS / 2 - 2.0, poll)
        self.app.keys("R", "w")
        self.idle(2.0)
        if len(polls) >= 2:
            (t0, s0), (t1, s1) = polls[0], polls[-1]
            expected = self.rate * (t1 - t0)
            counted = (s1 - s0) / 8
            self.recordings.append({"minute": minute, "rate": self.rate, "seconds": t1 - t0,
                                    "expected": expected, "counted": counted})
        for wav in self.workdir.glob("audio_*.wav"):
            self.wav_checked += 1
            self.wav_broken += 0 if wav_is_complete(wav) else 1
            wav.unlink()
        for path in self.workdir.glob("iq_*"):
            path.unlink()

    def change_between(self, minute):
        """In a cycle of six minutes: round all modes, frequency up, rate down to
        2.4 Msps, rate back up to 3.2 Msps, round all modes, frequency down."""
        step = minute % 6
        if step == 2:
            self.app.literal("-")
            self.rate = 2400000.0
        elif step == 3:
            self.app.literal("+")
            self.rate = 3200000.0
        elif step in (0, 4):
            self.app.keys(*["m"] * 6)  # once round all six modes, back to WBFM
        else:
            self.app.literal("]" if step == 1 else "[")

    def run(self):
        for minute in range(max(1, round(self.minutes))):
            minute_start = self.elapsed()
            self.record_minute(minute)
            self.change_between(minute)
            self.idle(max(0.0, minute_start + 60 - self.elapsed()))
        self.sample_if_due()
        self.app.keys("q")
        status = self.app.exit_status(30)
        return status

    def close(self):
        self.app.close()
        self.pulse.stop()


def report(soak, status):
    samples = soak.samples
    print(f"{'t [s]':>7} {'VmRSS [KiB]':>12} {'CPU [s]':>9}")
    for t, rss, cpu in samples:
        print(f"{t:7.0f} {rss:12d} {cpu:9.1f}")
    after_first_minute = [s for s in samples if s[0] >= 60.0]
    if len(after_first_minute) >= 2:
        growth = after_first_minute[-1][1] - after_first_minute[0][1]
        peak = max(s[1] for s in after_first_minute) - after_first_minute[0][1]
        print(f"memory growth after the first minute: {growth} KiB (peak {peak} KiB above the 1-minute mark)")
    t_end, _, cpu_end = samples[-1]
    print(f"CPU: {cpu_end / t_end * 100:.1f} % of one core over {t_end:.0f} s")
    print(f"{'minute':>6} {'rate':>9} {'polled s':>9} {'expected':>12} {'counted':>12} {'lost blocks':>11}")
    total_lost = 0.0
    total_seconds = 0.0
    for r in soak.recordings:
        lost = (r["expected"] - r["counted"]) / FFT_SIZE
        total_lost += lost
        total_seconds += r["seconds"]
        print(f"{r['minute']:6d} {r['rate']:9.0f} {r['seconds']:9.1f} {r['expected']:12.0f} "
              f"{r['counted']:12.0f} {lost:11.1f}")
    if total_seconds:
        print(f"blocks lost: {total_lost:.1f} over {total_seconds:.0f} s recorded "
              f"({total_lost / total_seconds * 60:.1f} per minute; +-10 per recording is measurement noise)")
    print(f"WAV files finalized completely: {soak.wav_checked - soak.wav_broken} of {soak.wav_checked}")
    print(f"exit status after q: {status}")
    errors = [line for line in soak.app.stderr().splitlines() if "error" in line.lower()]
    print("errors on standard error: " + ("; ".join(errors) if errors else "none"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--plugin-dir", required=True)
    parser.add_argument("--minutes", type=int, default=10, help="one recording cycle per minute")
    parser.add_argument("--workdir", default=None, help="where the recordings go (default: a temp dir)")
    args = parser.parse_args()
    harness.BINARY = str(Path(args.binary).resolve())
    harness.PLUGIN_DIR = str(Path(args.plugin_dir).resolve())
    workdir = args.workdir or str(Path(os.environ.get("TMPDIR", "/tmp")) / f"tidelark_soak_{os.getpid()}")
    Path(workdir).mkdir(parents=True, exist_ok=True)
    soak = Soak(args.minutes, workdir)
    try:
        status = soak.run()
        report(soak, status)
    finally:
        soak.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
