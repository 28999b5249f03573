"""Hostile use through the real binary: floods of tuning commands, refused frequencies and
rig control clients that hold on, hiccups of the radio, and mouse reports nobody asked for.

The device module's call log says what reached the radio: every setter call and, with
call_log_reads=1, every read.
"""

import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from harness import Tidelark, wait_until
from sound_tools import config_text
from test_mouse import BOOKMARKS_TITLE, click, mouse, waterfall_top
from test_rigctl import Raw, free_port
from ui_tools import _ALSA_HOME, header, quit_and_wait, row, send_bytes, wait_header

# 16384-sample reads at 250 ksps take 65 ms each, as with the largest FFT sizes: the case in
# which commands used to pile up, one applied per read.
SLOW_READS = dict(sample_rate=250e3, fft_size=65536)


class Radio:
    """tidelark on the synthetic radio with a call log, as a user starts it."""

    def __init__(self, config, device_extra="", width=200, height=50):
        self.log = Path(tempfile.mkdtemp(prefix="tidelark_calls_")) / "calls.txt"
        device = f"driver=synth,call_log_reads=1,call_log={self.log}" + (f",{device_extra}" if device_extra else "")
        self.program = Tidelark(["-d", device], env={"HOME": str(_ALSA_HOME)}, width=width, height=height,
                                config_text=config)
        self.program.wait_for(" tidelark  \u2502")

    def calls(self):
        try:
            return self.log.read_text().splitlines()
        except FileNotFoundError:
            return []

    def tunings(self):
        return [float(line.split()[3]) for line in self.calls() if line.startswith("setFrequency")]

    def reads(self):
        return sum(1 for line in self.calls() if line.startswith("readStream"))

    def close(self):
        self.program.close()
        shutil.rmtree(self.log.parent, ignore_errors=True)


@pytest.fixture
def radios():
    started = []
    yield lambda *args, **kwargs: started.append(Radio(*args, **kwargs)) or started[-1]
    for radio in started:
        radio.close()


def rigctl(port, *command):
    """Hamlib's own client; its output and exit status."""
    result = subprocess.run(["rigctl", "-m", "2", "-r", f"127.0.0.1:{port}", *command],
                            capture_output=True, text=True, timeout=30)
    return result.returncode, result.stdout + result.stderr


def assert_quit_closes_the_stream(radio):
    quit_and_wait(radio.program)
    assert radio.calls()[-3:] == ["deactivateStream 0 0", "closeStream", "unmake"], radio.calls()[-5:]


def assert_at_most_one_tuning_per_read(radio):
    since_read = 0
    for line in radio.calls():
        if line.startswith("readStream"):
            since_read = 0
        elif line.startswith("setFrequency"):
            since_read += 1
            assert since_read <= 1, "two tunings between reads: a replaced frequency reached the radio"


needs_rigctl = pytest.mark.skipif(shutil.which("rigctl") is None, reason="rigctl (libhamlib-utils) is not installed")


@needs_rigctl
def test_a_flood_of_rig_tunings_leaves_the_radio_where_the_last_one_asked(radios):
    port = free_port()
    radio = radios(config_text(freq_hz=100e6, rigctl_port=port, **SLOW_READS))
    wait_header(radio.program, header(rate="0.25"))
    stop = threading.Event()
    answered = []

    def flood(seed):
        client = Raw(port)
        rng = random.Random(seed)
        while not stop.is_set():
            answered.append(client.ask(f"F {rng.randrange(90_000_000, 110_000_000)}\n")[0])
        client.close()

    floods = [threading.Thread(target=flood, args=(i,)) for i in range(20)]
    for thread in floods:
        thread.start()
    time.sleep(3)
    stop.set()
    for thread in floods:
        thread.join(timeout=30)
    assert answered and set(answered) == {"RPRT 0"}

    # The last word is Hamlib's client's; the radio is there a read or so later, not minutes.
    status, output = rigctl(port, "F", "145000000", "f")
    assert status == 0 and output.split() == ["145000000"], output
    assert wait_until(lambda: radio.tunings()[-1:] == [145e6], 5), radio.tunings()[-3:]
    wait_header(radio.program, header(freq="145.000", rate="0.25"))
    assert_at_most_one_tuning_per_read(radio)
    assert_quit_closes_the_stream(radio)


def test_a_fast_wheel_spin_leaves_the_radio_where_the_header_says(radios):
    radio = radios(config_text(freq_hz=100e6, **SLOW_READS), width=150, height=24)
    wait_header(radio.program, header(rate="0.25"))
    top = waterfall_top(radio.program)
    # 300 steps up as fast as the terminal delivers them, 10 kHz each.
    send_bytes(radio.program, "".join(f"\x1b[<64;10;{top + 2}M" for _ in range(300)))
    wait_header(radio.program, header(freq="103.000", rate="0.25"))
    assert wait_until(lambda: radio.tunings()[-1:] == [103e6], 5), radio.tunings()[-3:]
    assert len(radio.tunings()) < 100, "the radio was tuned to frequencies already passed"
    assert_at_most_one_tuning_per_read(radio)
    assert_quit_closes_the_stream(radio)


@needs_rigctl
def test_a_frequency_the_radio_refuses_is_rejected_and_read_back_as_the_radios(radios):
    port = free_port()
    # An RTL-SDR's tuner stops at 1.766 GHz; the channel sits 100 kHz above the centre.
    radio = radios(config_text(freq_hz=100.5e6, demod_mode="fm", rigctl_port=port), "freq_max=1.766e9")
    radio.program.keys(">")
    wait_header(radio.program, header(freq="100.500", mode="FM", at="100.600"))
    for asked in ("7000000000", "50000"):  # beyond the radio; a centre below 0 Hz
        _, output = rigctl(port, "F", asked)  # rigctl reports the error and exits with 0
        assert "Command rejected by the rig" in output, (asked, output)
        status, output = rigctl(port, "f")
        assert output.split() == ["100600000"], (asked, output)
    raw = Raw(port)
    assert raw.ask("F 7000000000\nf\n", 2) == ["RPRT -9", "100600000"]
    raw.close()
    assert 6999.9e6 in radio.tunings()  # the radio was asked for the centre, and it said no
    assert row(radio.program, 0) == header(freq="100.500", mode="FM", at="100.600")
    assert_quit_closes_the_stream(radio)


@needs_rigctl
def test_idle_connections_and_vanished_clients_hold_nothing(radios):
    port = free_port()
    radio = radios(config_text(freq_hz=100e6, rigctl_port=port))
    wait_header(radio.program, header())
    # Every place taken by clients that only ever send a piece of a line.
    squatters = [Raw(port) for _ in range(32)]
    for squatter in squatters:
        squatter.send("f")
    status, output = rigctl(port, "F", "101000000", "f")
    assert status == 0 and output.split() == ["101000000"], output
    wait_header(radio.program, header(freq="101.000"))
    for squatter in squatters:
        squatter.close()

    # A client that sends tunings and leaves: none after the one under way is carried out.
    gone = socket.create_connection(("127.0.0.1", port))
    gone.sendall(b"F 102000000\nF 103000000\nF 104000000\nF 105000000\n")
    gone.close()
    time.sleep(2)
    tunings = radio.tunings()
    assert 103e6 not in tunings and 104e6 not in tunings and 105e6 not in tunings, tunings
    assert_quit_closes_the_stream(radio)


@pytest.mark.parametrize("code,name", [(-6, "TimeError"), (-7, "Underflow")])
def test_time_errors_and_underflows_are_told_once_and_reception_goes_on(radios, code, name):
    radio = radios(config_text(), f"read_error={code},read_error_after=200,read_error_count=20,"
                                  "read_error_text=late packet")
    told = f"Radio reported {name}: late packet; reception goes on"
    assert wait_until(lambda: told in row(radio.program, -1), 15), row(radio.program, -1)
    reads = radio.reads()
    assert wait_until(lambda: radio.reads() > reads + 200, 15)
    radio.program.keys("c")
    wait_header(radio.program, header(scheme="Gray"))
    quit_and_wait(radio.program)
    errors = radio.program.stderr()
    assert errors.count(told) == 1, errors
    assert "SDR thread error" not in errors


def test_with_mouse_false_mouse_reports_do_not_tune(radios):
    radio = radios(config_text() + "mouse = false\n", width=150, height=24)
    wait_header(radio.program, header())
    top = waterfall_top(radio.program)
    click(radio.program, 0, top + 1, times=2)
    mouse(radio.program, 64, 10, top + 2)
    radio.program.keys("c")  # once this shows, the reports before it were handled
    wait_header(radio.program, header(scheme="Gray"))
    assert radio.tunings() == [100e6]
    quit_and_wait(radio.program)


def test_a_double_click_in_a_scrolled_bookmark_list_tunes_the_row_under_its_first_click(radios):
    bookmarks = "".join(f'[[bookmarks]]\nname = "st{i}"\nfreq_hz = {90e6 + i * 1e6}\n' for i in range(30))
    radio = radios(config_text() + bookmarks, width=150, height=24)
    wait_header(radio.program, header())
    radio.program.keys("B", "k")  # k from the first selects the last: the list scrolls to its end
    radio.program.wait_for("119.000 MHz  st29")
    lines = radio.program.screen_lines()
    top = next(i for i, line in enumerate(lines) if "MHz  st" in line)
    name = lines[top].split("MHz  ")[1].split()[0]
    column = lines[top].index("MHz")
    # The first click selects the top row, and the list scrolls back up under the second.
    click(radio.program, column, top, times=2)
    wait_header(radio.program, header(freq=f"{90 + int(name[2:]):.3f}"))
    radio.program.wait_for(BOOKMARKS_TITLE)
    radio.program.keys("Escape")  # q would close the list, not quit
    quit_and_wait(radio.program)
