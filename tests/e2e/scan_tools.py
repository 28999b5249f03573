"""The scanner measured end to end on the device module's keyed stations.

The stations key up and down on the schedule devices/README.md writes down; it is computed here on
its own (splitmix64 draws) and put on this machine's steady clock through the device's clock log,
which says when each stretch of stream time was handed to the receiver. What the receiver does is
read where the user reads it: the header's `SCAN:<MHz>` while a channel holds the scan.

`python3 tests/e2e/scan_tools.py A B C` prints the figures of longer runs (minutes; 1 each by
default): the scanner over three band positions (A) and in one band (B), and the peers' way over
three band positions (C: one channel at a time over rig control: tune, wait, read the S-meter).
"""

import bisect
import re
import socket
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Tidelark, wait_until  # noqa: E402

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


M64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
SEED = 7
CHANNEL_WIDTH_HZ = 10000.0


@dataclass(frozen=True)
class Layout:
    """A scan list (one range) and the keyed stations on it."""
    start_hz: float
    step_hz: float
    count: int
    keyed_base_hz: float
    keyed_step_hz: float
    keyed_count: int
    center_hz: float  # where the band starts

    def ranges(self):
        return [(self.start_hz, self.start_hz + (self.count - 1) * self.step_hz, self.step_hz)]

    def channels(self):
        return [self.start_hz + i * self.step_hz for i in range(self.count)]


# Above the synthetic band's steady stations (up to 102.6 MHz), so only the keyed ones transmit.
# 24 channels of 12.5 kHz inside the band at 104 MHz (clear of its DC), eight of them keyed.
# Four keyed stations (each on about a quarter of the time) and a hang of 500 ms leave the
# scanner free often enough to time its holds; with more, one receiver is mostly busy.
ONE_BAND = Layout(104.2e6, 12.5e3, 24, 104.2e6, 75e3, 4, 104.0e6)
# 100 channels 50 kHz apart from 103 MHz: three band positions; eight keyed, spread over all three.
THREE_POSITIONS = Layout(103.0e6, 50e3, 100, 103.1e6, 1.3e6, 4, 105.0e6)
HANG_MS = 500
SQUELCH_DB = -61.0  # 10 dB above a 10 kHz channel's share of the synthetic band's noise (-71.2 dBFS)


def _splitmix(state):
    state = (state + GOLDEN) & M64
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return state, z ^ (z >> 31)


def transmissions(seed, k, until_s, on_s=(0.5, 3.0), off_s=(1.0, 10.0)):
    """Station k's transmissions (start, stop) in stream seconds, starting before until_s.
    on_s and off_s are the (low, high) ranges of transmissions and silences, as the device's
    keyed_on_s and keyed_off_s options give them."""
    state = (seed + (k + 1) * GOLDEN) & M64

    def draw(low, high):
        nonlocal state
        state, out = _splitmix(state)
        return low + (out >> 11) / 2.0 ** 53 * (high - low)

    out = []
    t = draw(*off_s)
    while t < until_s:
        stop = t + draw(*on_s)
        out.append((t, stop))
        t = stop + draw(*off_s)
    return out


class StreamClock:
    """Stream seconds onto the steady clock (seconds), from the device's clock log."""

    def __init__(self, path):
        self.stream = []
        self.wall = []
        for line in Path(path).read_text().splitlines():
            word, s, ns = line.split()
            if word == "delivered":
                self.stream.append(float(s))
                self.wall.append(int(ns) / 1e9)

    def wall_of(self, s):
        i = min(max(bisect.bisect_left(self.stream, s), 1), len(self.stream) - 1)
        s0, s1, w0, w1 = self.stream[i - 1], self.stream[i], self.wall[i - 1], self.wall[i]
        return w0 + (s - s0) * (w1 - w0) / (s1 - s0)


def config_text(center_hz, device, rigctl_port, ranges, bookmarks=()):
    lines = [f"freq = {float(center_hz)!r}", "sample_rate = 2400000.0", f'device = "{device}"', "fft_size = 1024",
             'color_scheme = "classic"', "avg_alpha = 0.3", 'demod_mode = "fm"', f"squelch_db = {SQUELCH_DB}",
             f"rigctl_port = {rigctl_port}", f"scan_hang_ms = {HANG_MS}"]
    for name, hz in bookmarks:
        lines += ["", "[[bookmarks]]", f'name = "{name}"', f"freq_hz = {float(hz)!r}", 'mode = "fm"',
                  f"bandwidth_hz = {CHANNEL_WIDTH_HZ}"]
    for start, stop, step in ranges:
        lines += ["", "[[scan_ranges]]", f"start_hz = {float(start)!r}", f"stop_hz = {float(stop)!r}",
                  f"step_hz = {float(step)!r}", f"bandwidth_hz = {CHANNEL_WIDTH_HZ}"]
    return "\n".join(lines) + "\n"


def launch(layout, tmp, bookmarks=()):
    port = free_port()
    clock_log = Path(tmp) / "clock.log"
    clock_log.unlink(missing_ok=True)
    device = (f"driver=synth,keyed={layout.keyed_count},keyed_seed={SEED},keyed_base={layout.keyed_base_hz},"
              f"keyed_step={layout.keyed_step_hz},clock_log={clock_log}")
    program = Tidelark(config_text=config_text(layout.center_hz, device, port, layout.ranges(), bookmarks))
    program.clock_log = clock_log
    program.rig_port = port
    assert wait_until(lambda: clock_log.exists() and clock_log.stat().st_size > 0, 15), program.stderr()
    return program


HELD = re.compile(r"SCAN:(\d+\.\d{3})")


def header(program):
    return program._tmux("capture-pane", "-p", "-t", "0", "-S", "0", "-E", "0", check=False).stdout


@dataclass
class Holds:
    """Holds as the header showed them: (first seen, last seen, MHz text), on the steady clock."""
    spans: list = field(default_factory=list)

    def watch(self, program, seconds, interval=0.01):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            match = HELD.search(header(program))
            now = time.monotonic()
            held = match.group(1) if match else None
            if held and self.spans and self.spans[-1][2] == held and now - self.spans[-1][1] < 0.2:
                self.spans[-1][1] = now
            elif held:
                self.spans.append([now, now, held])
            time.sleep(interval)


def mhz_text(hz):
    return f"{hz / 1e6:.3f}"


def judge(spans, keyed, clock, since, until, free_for=0.4):
    """Per transmission of 0.5 s or longer on a keyed channel, between since and until (steady
    clock), that starts while the scanner holds nothing: the delay from its start to the hold on
    it, or a miss when it was never held though the scanner stayed free `free_for` s on end while
    it was on. Returns (delays, misses, busy): busy counts those that started while another
    channel held the scan (through its hang time too), which one receiver cannot hear."""
    delays, misses, busy = [], [], 0
    for hz, (start_s, stop_s) in keyed:
        start, stop = clock.wall_of(start_s), clock.wall_of(stop_s)
        if stop_s - start_s < 0.5 or start < since or stop > until:
            continue
        if any(s[0] <= start <= s[1] and s[2] != mhz_text(hz) for s in spans):
            busy += 1
            continue
        mine = [s for s in spans if s[2] == mhz_text(hz) and start - 0.05 <= s[0] <= stop + 0.2]
        if mine:
            delays.append(mine[0][0] - start)
            continue
        others = sorted((max(s[0], start), min(s[1], stop)) for s in spans if s[1] >= start and s[0] <= stop)
        free, at = 0.0, start
        for a, b in others:
            free = max(free, a - at)
            at = max(at, b)
        free = max(free, stop - at)
        if free >= free_for:
            misses.append((hz, stop_s - start_s))
        else:
            busy += 1
    return delays, misses, busy


def keyed_transmissions(layout, until_s):
    return [(layout.keyed_base_hz + k * layout.keyed_step_hz, t)
            for k in range(layout.keyed_count) for t in transmissions(SEED, k, until_s)]


def false_holds(spans, keyed, clock):
    """Holds on a channel that was not transmitting (a keyed one off, or any other)."""
    on = {}
    for hz, (a, b) in keyed:
        on.setdefault(mhz_text(hz), []).append((clock.wall_of(a) - 0.05, clock.wall_of(b) + 0.2))
    return [s for s in spans if not any(a <= s[0] <= b for a, b in on.get(s[2], []))]


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100 * (len(ordered) - 1))))] if ordered else float("nan")


class Rig:
    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.pending = b""

    def ask(self, line):
        self.socket.sendall((line + "\n").encode())
        while b"\n" not in self.pending:
            self.pending += self.socket.recv(4096)
        reply, _, self.pending = self.pending.partition(b"\n")
        return reply.decode()


def retune_each_channel(program, channels, seconds, dwell=0.15, threshold_db=None):
    """The peers' way over rig control: each channel in turn tuned, its S-meter read after `dwell`;
    above the squelch it is held while it stays so, and HANG_MS after. Returns holds as Holds does."""
    rig = Rig(program.rig_port)
    assert rig.ask(f"M FM {int(CHANNEL_WIDTH_HZ)}") == "RPRT 0"
    # SQL 0..1 is -80..0 dB; the S-meter reads dB over S9 (-40 dBFS of channel power).
    threshold = (SQUELCH_DB + 40.0) if threshold_db is None else threshold_db
    spans = []
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        hz = channels[i % len(channels)]
        i += 1
        assert rig.ask(f"F {int(hz)}") == "RPRT 0"
        time.sleep(dwell)
        if float(rig.ask("l STRENGTH")) < threshold:
            continue
        span = [time.monotonic() - dwell, time.monotonic(), mhz_text(hz)]
        quiet_since = None
        while time.monotonic() < end:
            time.sleep(0.1)
            span[1] = time.monotonic()
            if float(rig.ask("l STRENGTH")) >= threshold:
                quiet_since = None
            elif quiet_since is None:
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since >= HANG_MS / 1000:
                break
        spans.append(span)
    return spans


def quit_program(program):
    program.keys("q")
    program.exit_status(10)
    program.close()


def measure_scanner(layout, seconds, tmp, free_for=0.4):
    """((delays, misses, busy), false holds) of `seconds` of scanning by key."""
    program = launch(layout, tmp)
    try:
        program.keys("E")
        assert wait_until(lambda: "SCAN" in header(program), 10), header(program)
        since = time.monotonic()
        holds = Holds()
        holds.watch(program, seconds)
        until = time.monotonic()
        clock = StreamClock(program.clock_log)
        keyed = keyed_transmissions(layout, clock.stream[-1])
        return judge(holds.spans, keyed, clock, since, until, free_for), false_holds(holds.spans, keyed, clock)
    finally:
        quit_program(program)


def measure_retuning(layout, seconds, tmp):
    program = launch(layout, tmp)
    try:
        since = time.monotonic()
        spans = retune_each_channel(program, layout.channels(), seconds)
        until = time.monotonic()
        clock = StreamClock(program.clock_log)
        keyed = keyed_transmissions(layout, clock.stream[-1])
        return judge(spans, keyed, clock, since, until), false_holds(spans, keyed, clock)
    finally:
        quit_program(program)


def report(name, result):
    (delays, misses, busy), false = result
    print(f"{name}: {len(delays)} held, median {1000 * percentile(delays, 50):.0f} ms, "
          f"p95 {1000 * percentile(delays, 95):.0f} ms; {len(misses)} missed while free, {busy} while busy; "
          f"{len(false)} false holds")


if __name__ == "__main__":
    import tempfile
    minutes = [float(a) for a in sys.argv[1:4]] + [1.0] * (3 - len(sys.argv[1:4]))
    with tempfile.TemporaryDirectory() as tmp:
        report(f"scanner, three band positions, {minutes[0]:g} min", measure_scanner(THREE_POSITIONS, 60 * minutes[0], tmp))
        report(f"scanner, one band, {minutes[1]:g} min", measure_scanner(ONE_BAND, 60 * minutes[1], tmp))
        report(f"one channel per retune, three band positions, {minutes[2]:g} min",
               measure_retuning(THREE_POSITIONS, 60 * minutes[2], tmp))
