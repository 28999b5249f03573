"""The scanner end to end: the real binary on the device module's keyed stations, started and
stopped by its keys and over rig control (Hamlib's own client where it can), its holds read from
the header and held against the stations' schedule."""

import shutil
import subprocess
import time

import pytest

from harness import wait_until
from scan_tools import (ONE_BAND, THREE_POSITIONS, Holds, Rig, StreamClock, header, keyed_transmissions, launch,
                        measure_scanner, mhz_text, percentile, quit_program)
from ui_tools import bottom_index


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


def bottom(program):
    lines = program.screen_lines()
    return lines[bottom_index(program)]


def transmitting(layout, program, held_mhz, seen_at):
    """Whether the keyed station at held_mhz was on the air when the hold was seen (the header
    shows it a frame or two after the scanner decided)."""
    clock = StreamClock(program.clock_log)
    for hz, (a, b) in keyed_transmissions(layout, clock.stream[-1]):
        if mhz_text(hz) == held_mhz and clock.wall_of(a) <= seen_at <= clock.wall_of(b) + 0.3:
            return True
    return False


def wait_hold(program, timeout=30):
    spans = Holds()
    end = time.monotonic() + timeout
    while time.monotonic() < end and not spans.spans:
        spans.watch(program, 0.2)
    assert spans.spans, header(program)
    return spans.spans[0]


def test_keys_scan_hold_a_transmitting_station_lock_it_out_and_tuning_stops_the_scan(tmp):
    program = launch(ONE_BAND, tmp)
    try:
        program.keys("E")
        program.wait_for("Scanning ranges: 24 channels, 1 band position")
        assert "SCAN" in header(program)
        seen_at, _, held = wait_hold(program)
        assert float(held) * 1e6 in [pytest.approx(hz, abs=500) for hz in ONE_BAND.channels()]
        assert transmitting(ONE_BAND, program, held, seen_at), held
        program.wait_for(f"Scan: {held} MHz FM")
        assert f"FM @{held}MHz  BW:10k" in header(program)

        program.keys("L")
        program.wait_for("MHz locked out")
        locked = bottom(program).split("Scan: ")[1].split(" MHz")[0]
        assert locked.startswith(held[:-1]), (locked, held)
        program.keys("?")
        program.wait_for(f"locked out: {locked}")
        program.keys("Escape")

        program.keys("Right")
        program.wait_for("Scan stopped: tuned")
        assert "SCAN" not in header(program)
        assert "104.100 MHz" in header(program)
    finally:
        quit_program(program)


def test_rig_control_starts_and_stops_scans(tmp):
    program = launch(ONE_BAND, tmp)
    try:
        rig = Rig(program.rig_port)
        assert rig.ask("g MEM 0") == "RPRT -9"  # no bookmarks
        program.wait_for("Scan: no bookmark to scan (b adds one)")
        assert rig.ask("g VFO 0") == "RPRT 0"
        assert wait_until(lambda: "SCAN" in header(program), 5), header(program)
        assert rig.ask("g PROG 0") == "RPRT -11"
        if shutil.which("rigctl"):
            # Hamlib's own client stops it; its NET rigctl backend announces no scan of its own, so
            # it refuses MEM and VFO itself and sends only STOP.
            result = subprocess.run(["rigctl", "-m", "2", "-r", f"127.0.0.1:{program.rig_port}", "g", "STOP", "0"],
                                    capture_output=True, text=True, timeout=20)
            assert result.returncode == 0, result.stderr
        else:
            assert rig.ask("g STOP 0") == "RPRT 0"
        assert wait_until(lambda: "SCAN" not in header(program), 5), header(program)
        program.wait_for("Scan stopped")

        # A tuning over rig control stops a scan as a key does.
        assert rig.ask("g VFO 0") == "RPRT 0"
        assert wait_until(lambda: "SCAN" in header(program), 5)
        assert rig.ask("F 104500000") == "RPRT 0"
        assert wait_until(lambda: "SCAN" not in header(program), 5), header(program)
    finally:
        quit_program(program)


def test_every_transmission_the_scanner_is_free_for_holds_it_and_noise_holds_nothing(tmp):
    """Half a minute over three band positions (the closing figures come from ten): every
    transmission of 0.5 s or more that starts while the scanner is free is held, and nothing is
    held that was not transmitting, with the squelch 10 dB above the channels' noise."""
    (delays, misses, busy), false = measure_scanner(THREE_POSITIONS, 30, tmp, free_for=1.0)
    print(f"held {len(delays)}, median {1000 * percentile(delays, 50):.0f} ms, "
          f"p95 {1000 * percentile(delays, 95):.0f} ms, busy {busy}")
    assert misses == []
    assert false == []
    assert delays, "no transmission started while the scanner was free"
