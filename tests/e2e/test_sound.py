"""What tidelark plays on the sound card, heard through a private PulseAudio null sink.

Each station of the synthetic band sends a known tone; the tests tune to it, let the
program demodulate it and capture what reaches the sink with parec. Where a test wants
the demodulator to hear one station only, it picks a sample rate at which the
neighbouring stations lie outside the band (the device module generates a station only
while its whole occupied band fits inside +-rate/2).
"""

import re

import pytest

from harness import PulseServer, Tidelark, wait_until
from sound_tools import (AM_HZ, MIN_TONE_SHARE, MONO_FM_HZ, NARROW_FM_HZ, STEREO_FM_HZ,
                         USB_CARRIER_HZ, USB_TONE_HZ, Capture, config_text, dominant_frequency,
                         header, rms, set_mode, settled_sound, tone_power, tone_ratio_db,
                         tone_share, tone_tolerance, tune, wait_for_sound)

RATE = 48000
DEVICE_GONE = "The requested device is no longer available. For example, it has been unplugged."


@pytest.fixture(scope="module")
def pulse():
    server = PulseServer()
    server.start()
    yield server
    server.stop()


@pytest.fixture
def capture(pulse):
    listener = Capture(pulse)
    yield listener
    listener.stop()


@pytest.fixture
def run(pulse):
    """Starts tidelark on the synthetic band with sound to the null sink."""
    started = []

    def start(freq_hz, mode, sample_rate, env=None, **extra):
        program = Tidelark(["-d", "driver=synth", "-s", str(int(sample_rate))],
                           env=env if env is not None else pulse.env(),
                           config_text=config_text(freq_hz=freq_hz, demod_mode=mode, **extra))
        started.append(program)
        program.wait_for(f"{freq_hz / 1e6:.3f} MHz", 20)
        return program

    yield start
    for program in started:
        program.close()


def quit_cleanly(program):
    program.keys("q")
    assert program.exit_status() == 0, program.stderr()


def judged_window(capture, seconds=1.0):
    """Waits for sound, then returns the next window: the program was started on the
    station, so everything after the first sound is that station."""
    wait_for_sound(capture, 0.5)
    return capture.next_seconds(seconds)


def assert_mono_tone(window, tone_hz):
    left, right = window[:, 0], window[:, 1]
    assert (left == right).all(), "a mono mode must play the same samples on both channels"
    found = dominant_frequency(left, RATE)
    assert abs(found - tone_hz) < tone_tolerance(tone_hz), f"strongest line {found:.2f} Hz, sent {tone_hz} Hz"
    share = tone_share(left, RATE, tone_hz)
    assert share > MIN_TONE_SHARE, f"the {tone_hz} Hz tone holds only {share:.0%} of the sound (rms {rms(left):.4f})"


# The station alone in the band: AM and USB neighbours are 300 kHz and 200 kHz away.
ALONE = [
    pytest.param(AM_HZ, "am", 500_000, 400.0, id="AM-99.8"),
    pytest.param(NARROW_FM_HZ, "fm", 250_000, 700.0, id="FM-100.6"),
    pytest.param(USB_CARRIER_HZ, "usb", 250_000, USB_TONE_HZ, id="USB-100.8"),
    # LSB tuned 1.2 kHz above the USB station's line hears it below its carrier.
    pytest.param(USB_CARRIER_HZ + 2 * USB_TONE_HZ, "lsb", 250_000, USB_TONE_HZ, id="LSB-100.8024"),
]


@pytest.mark.parametrize("freq_hz, mode, sample_rate, tone_hz", ALONE)
def test_mono_station_plays_its_tone(run, capture, freq_hz, mode, sample_rate, tone_hz):
    program = run(freq_hz, mode, sample_rate)
    assert_mono_tone(judged_window(capture), tone_hz)
    quit_cleanly(program)


def test_stereo_broadcast_splits_left_and_right_and_mono_one_does_not(run, capture):
    # Reached from the keyboard: frequency entry and the mode key.
    program = run(AM_HZ, "off", 500_000)
    tune(program, "99.5")
    set_mode(program, "WBFM")
    program.wait_for("[ST]")
    window = settled_sound(capture, 1000.0)
    left, right = window[:, 0], window[:, 1]
    assert abs(dominant_frequency(left, RATE) - 1000.0) < tone_tolerance(1000.0)
    assert abs(dominant_frequency(right, RATE) - 2500.0) < tone_tolerance(2500.0)
    assert tone_ratio_db(left, RATE, 1000.0, 2500.0) > 20.0, "2500 Hz leaks into the left channel"
    assert tone_ratio_db(right, RATE, 2500.0, 1000.0) > 20.0, "1000 Hz leaks into the right channel"
    assert "[ST]" in header(program)

    tune(program, "100.3")
    assert wait_until(lambda: "[ST]" not in header(program), 10), header(program)
    window = settled_sound(capture, 1500.0)
    assert "[ST]" not in header(program)
    for channel in (0, 1):
        samples = window[:, channel]
        assert abs(dominant_frequency(samples, RATE) - 1500.0) < tone_tolerance(1500.0)
        assert tone_share(samples, RATE, 1500.0) > MIN_TONE_SHARE
    balance = tone_power(window[:, 0], RATE, 1500.0) / tone_power(window[:, 1], RATE, 1500.0)
    assert 0.8 < balance < 1.25, f"mono station louder on one side: power ratio {balance:.2f}"
    quit_cleanly(program)


def test_lsb_rejects_the_upper_sideband(run, capture):
    # Tuned to the USB station's carrier: its line lies 1.2 kHz above, in the upper sideband.
    program = run(USB_CARRIER_HZ, "usb", 250_000, audio_buf_ms=100)
    heard = tone_power(judged_window(capture, 0.5)[:, 0], RATE, USB_TONE_HZ)
    set_mode(program, "LSB")
    # The queue ahead of the card still holds the USB sound for a moment.
    rejected = wait_until(
        lambda: tone_power(capture.next_seconds(0.5)[:, 0], RATE, USB_TONE_HZ) < heard / 100, 4.0, 0)
    quit_cleanly(program)
    assert rejected, f"LSB still plays the {USB_TONE_HZ} Hz line that lies in the upper sideband"


# At the default rate every other station is in the band too: a detector without a channel
# filter ahead of it is captured by a stronger neighbour and plays noise and beats.
@pytest.mark.parametrize("freq_hz, mode, tone_hz", [
    pytest.param(AM_HZ, "am", 400.0, id="AM-99.8"),
    pytest.param(NARROW_FM_HZ, "fm", 700.0, id="FM-100.6"),
    pytest.param(MONO_FM_HZ, "wbfm", 1500.0, id="WBFM-100.3"),
    pytest.param(STEREO_FM_HZ, "wbfm", 1000.0, id="WBFM-99.5-left"),
])
def test_station_among_neighbours_at_the_default_rate(run, capture, freq_hz, mode, tone_hz):
    program = run(freq_hz, mode, 2_400_000)
    window = judged_window(capture)
    quit_cleanly(program)
    left = window[:, 0]
    found = dominant_frequency(left, RATE)
    assert abs(found - tone_hz) < tone_tolerance(tone_hz), f"strongest line {found:.2f} Hz, sent {tone_hz} Hz"
    share = tone_share(left, RATE, tone_hz)
    assert share > MIN_TONE_SHARE, f"the {tone_hz} Hz tone holds only {share:.0%} of the sound"


def test_without_sound_server_warns_once_and_runs_on(run):
    absent = PulseServer()  # never started: its socket does not exist
    try:
        program = run(MONO_FM_HZ, "wbfm", 500_000, env=absent.env())
        program.keys("c")
        program.wait_for("Gray")
        assert program.exit_status(timeout=0) is None
        quit_cleanly(program)
        errors = program.stderr()
    finally:
        absent.stop()
    assert errors.count("Warning: audio unavailable (") == 1, errors
    assert re.search(r"Warning: audio unavailable \(.+\), demodulation output disabled\n", errors), errors


def test_sound_server_killed_mid_run_leaves_program_responsive(run):
    server = PulseServer()
    server.start()
    listener = None
    try:
        program = run(AM_HZ, "am", 500_000, env=server.env())
        listener = Capture(server)
        judged_window(listener, 0.5)
        server.kill()
        program.keys("c")
        program.wait_for("Gray")
        # The loss is reported in the bottom line; the keys still work after it.
        program.wait_for(f"audio stream error: {DEVICE_GONE}")
        program.keys("c")
        program.wait_for("Heat")
        assert program.exit_status(timeout=0) is None, program.stderr()
        quit_cleanly(program)
    finally:
        if listener:
            listener.stop()
        server.stop()
    assert program.stderr().count("audio stream error: ") == 1, program.stderr()
    assert f"audio stream error: {DEVICE_GONE}\n" in program.stderr()
