"""Figures for a receiver left alone, measured on the real binary and the device module:

    bench/run_left_alone.sh [BUILD_DIR] soak MINUTES    # one file per transmission, a station keying every 2 s
    bench/run_left_alone.sh [BUILD_DIR] replug CYCLES   # how soon samples flow again after a replug

soak: files, activity log lines and the schedule's transmissions, with tidelark's resident
memory and open file descriptors sampled every 10 s. replug: for both ways an unplugged radio
fails, the time from removing the unplug file to the first 20 ms of samples the new device
handed out (its clock log, on the same steady clock as this script's)."""

import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from harness import Tidelark, wait_until  # noqa: E402
from ops_tools import Wav, config_text  # noqa: E402
from scan_tools import StreamClock, header, transmissions  # noqa: E402

STATION_HZ = 104.2e6
SEED = 3
HANG_MS = 500


def soak_config(tmp):
    device = (f"driver=synth,keyed=1,keyed_seed={SEED},keyed_base={STATION_HZ},keyed_on_s=1,keyed_off_s=1,"
              f"clock_log={tmp / 'clock.log'}")
    return "\n".join([
        "freq = 104000000.0", "sample_rate = 2400000.0", f'device = "{device}"', "fft_size = 1024",
        'color_scheme = "classic"', "avg_alpha = 0.3", 'demod_mode = "fm"', "squelch_db = -40.0",
        'wav_split = "transmission"', f"record_hang_ms = {HANG_MS}", f'activity_log = "{tmp / "activity.jsonl"}"',
        ""])


def process_sample(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    rss_kb = int(next(line.split()[1] for line in status.splitlines() if line.startswith("VmRSS:")))
    return rss_kb, len(list(Path(f"/proc/{pid}/fd").iterdir()))


def soak(minutes, tmp):
    program = Tidelark(config_text=soak_config(tmp), workdir=tmp / "run")
    try:
        assert wait_until(lambda: (tmp / "clock.log").exists(), 15), program.stderr()
        program.keys(">", ">")  # the channel onto the station, 200 kHz above the centre
        assert wait_until(lambda: "FM @104.200MHz" in header(program), 10), header(program)
        program.keys("w")
        assert wait_until(lambda: "[WAV:0]" in header(program), 10), header(program)
        pid = program.program_pid()
        started = time.monotonic()
        samples = []
        while time.monotonic() - started < 60 * minutes:
            samples.append((time.monotonic() - started, *process_sample(pid)))
            time.sleep(10)
        stopped = time.monotonic()
        program.keys("w")
        program.wait_for("WAV recording stopped:")
        program.keys("q")
        assert program.exit_status() == 0, program.stderr()
    finally:
        program.close()

    files = sorted((tmp / "run").glob("tx_*.wav"))
    for path in files:
        wav = Wav(path)
        assert wav.riff_size == wav.length - 8 and wav.data_size > 0, path.name
    lines = [json.loads(line) for line in (tmp / "activity.jsonl").read_text().splitlines()]
    named = sorted(line["file"] for line in lines if line["file"])
    clock = StreamClock(tmp / "clock.log")
    scheduled = [(clock.wall_of(a), clock.wall_of(b))
                 for a, b in transmissions(SEED, 0, clock.stream[-1], on_s=(1.0, 1.0), off_s=(1.0, 1.0))]
    inside = [(a, b) for a, b in scheduled if started < a and b + HANG_MS / 1000 < stopped]
    touching = [(a, b) for a, b in scheduled if a < stopped and b > started]
    print(f"soak {minutes:g} min: {len(files)} files, {len(lines)} activity lines ({len(named)} naming a file, "
          f"{'all' if named == [f.name for f in files] else 'NOT all'} of the files), "
          f"{len(inside)} scheduled transmissions wholly inside the recording, {len(touching)} touching it")
    rss = [s[1] for s in samples]
    fds = [s[2] for s in samples]
    print(f"  resident memory: {rss[0]} kB at {samples[0][0]:.0f} s, {rss[min(6, len(rss) - 1)]} kB at "
          f"{samples[min(6, len(rss) - 1)][0]:.0f} s, {rss[-1]} kB at {samples[-1][0]:.0f} s, max {max(rss)} kB")
    print(f"  open file descriptors: first {fds[0]}, last {fds[-1]}, min {min(fds)}, max {max(fds)} "
          "(one more while a file is open)")


def first_delivery_after(clock_log, since_line, timeout=15.0):
    """The steady-clock time (s) of the first clock-log line a new device wrote after line `since_line`."""
    def found():
        lines = Path(clock_log).read_text().splitlines()[since_line:]
        return lines[0] if lines else None
    assert wait_until(found, timeout, interval=0.005)
    return int(found().split()[2]) / 1e9


def replug(cycles, kind, tmp):
    unplug = tmp / f"unplugged-{kind}"
    clock_log = tmp / f"clock-{kind}.log"
    device = f"driver=synth,unplug={unplug},unplug_kind={kind},clock_log={clock_log}"
    program = Tidelark(["-d", device],
                       config_text=config_text(device=device, demod_mode="fm") + "radio_lost_s = 2\n")
    delays = []
    try:
        for cycle in range(cycles):
            assert wait_until(lambda: clock_log.exists() and "Radio lost" not in program.screen(), 20)
            time.sleep(2)
            unplug.touch()
            assert wait_until(lambda: "Radio lost" in program.screen(), 15), program.screen()
            time.sleep(1.0 + cycle / cycles)  # at every phase between two attempts
            before = len(clock_log.read_text().splitlines())
            unplugged_until = time.monotonic()
            unplug.unlink()
            delays.append(first_delivery_after(clock_log, before) - unplugged_until)
            assert wait_until(lambda: "Radio lost" not in program.screen(), 15)
        program.keys("q")
        assert program.exit_status() == 0, program.stderr()
    finally:
        program.close()
    print(f"replug ({kind}): {cycles} cycles, samples again after median {1000 * statistics.median(delays):.0f} ms, "
          f"max {1000 * max(delays):.0f} ms")


if __name__ == "__main__":
    what, count = sys.argv[1], float(sys.argv[2])
    with tempfile.TemporaryDirectory() as folder:
        if what == "soak":
            soak(count, Path(folder))
        else:
            for failure in ("error", "timeout"):
                replug(int(count), failure, Path(folder))
