"""Radios that are not RTL-SDRs, met through the device module's profiles: the rate keys
step through what the radio offers, and the antenna and RF bandwidth the configuration
names reach the radio, at the start and again after it was unplugged."""

import shutil
import tempfile
from pathlib import Path

import pytest

from harness import wait_until
from ops_tools import config_text
from ui_tools import quit_and_wait, row, start


@pytest.fixture
def workspace():
    folder = Path(tempfile.mkdtemp(prefix="tidelark_profiles_"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def calls(log):
    try:
        return [line for line in log.read_text().splitlines() if not line.startswith("readStream")]
    except FileNotFoundError:
        return []


def launch(workspace, profile, extra_config="", sample_rate=2400000.0, device_extra=""):
    log = workspace / "calls.txt"
    device = f"driver=synth,profile={profile},call_log={log}{device_extra}"
    program = start(device=device, config_text=config_text(device=device, sample_rate=sample_rate, demod_mode="off") +
                    extra_config)
    return program, log


@pytest.mark.parametrize("profile,start_rate,steps", [
    # An Airspy offers two rates: the keys go between them.
    ("airspy", 2500000.0, [("+", "10.00", "1e+07"), ("-", "2.50", "2500000")]),
    # An RTL-SDR keeps the program's own steps, not the ten rates its driver lists.
    ("rtlsdr", 2400000.0, [("+", "3.20", "3200000"), ("-", "2.40", "2400000"), ("-", "2.00", "2e+06")]),
])
def test_the_rate_keys_step_through_what_the_radio_offers(workspace, profile, start_rate, steps):
    program, log = launch(workspace, profile, sample_rate=start_rate)
    try:
        for key, shown, sent in steps:
            program.keys(key)
            assert wait_until(lambda: f"BW: {shown} MHz" in row(program, 0), 10), row(program, 0)
            assert wait_until(lambda: calls(log)[-1:] == [f"setSampleRate 1 0 {sent}"], 10), calls(log)[-3:]
        quit_and_wait(program)
    finally:
        program.close()


def test_the_configured_antenna_and_bandwidth_reach_the_radio_and_come_back_after_an_unplug(workspace):
    unplug = workspace / "unplugged"
    program, log = launch(workspace, "hackrf", 'antenna = "TX/RX"\nrf_bandwidth_hz = 5000000.0\nradio_lost_s = 2\n',
                          device_extra=f",unplug={unplug}")
    try:
        assert "setAntenna 1 0 TX/RX" in calls(log) and "setBandwidth 1 0 5e+06" in calls(log), calls(log)
        # One antenna only: nothing to show in the header.
        assert "HACKRF  " in row(program, 0) or row(program, 0).rstrip().endswith("HACKRF"), row(program, 0)
        before = len(calls(log))
        unplug.touch()
        assert wait_until(lambda: "Radio lost" in row(program, -1), 15), row(program, -1)
        unplug.unlink()
        assert wait_until(lambda: "activateStream 0 0 0" in calls(log)[before:], 15), calls(log)[before:]
        again = calls(log)[before:]
        assert again.index("setAntenna 1 0 TX/RX") < again.index("setBandwidth 1 0 5e+06") < \
            again.index("activateStream 0 0 0"), again
        quit_and_wait(program)
    finally:
        program.close()


def test_an_antenna_the_radio_does_not_have_is_a_warning_and_a_choice_is_shown(workspace):
    program, log = launch(workspace, "sdrplay", 'antenna = "Loop"\n')
    try:
        assert wait_until(lambda: "SDRPLAY Antenna A" in row(program, 0), 10), row(program, 0)
        quit_and_wait(program)
        assert "Warning: antenna 'Loop' refused by the radio: " in program.stderr(), program.stderr()
    finally:
        program.close()
    program, log = launch(workspace, "sdrplay", 'antenna = "Hi-Z"\n')
    try:
        assert wait_until(lambda: "SDRPLAY Hi-Z" in row(program, 0), 10), row(program, 0)
        quit_and_wait(program)
        assert 'antenna = "Hi-Z"' in program.config_file.read_text()
    finally:
        program.close()
