"""tidelark on a radio served by SoapyRemote, over a private loopback network.

The test builds its own network, mount and PID namespaces (loopback only, a
tmpfs on /run, its own D-Bus and Avahi, which the Debian SoapySDRServer will not
run without), runs SoapySDRServer there with the project's device module, and
tidelark in tmux in the same namespaces with the system's remote client module.
Nothing of the machine's own daemons is touched; every process started ends
with the namespace's first process at the end of the module.

TIDELARK_E2E_SERVER_MODULES may name another module directory for the server.
"""

import os
import tempfile
import time

import numpy as np
import pytest

import harness
from harness import wait_until
from ops_tools import (RemoteRadio, TidelarkInside, Wav, config_text, missing_remote_tools, process_gone,
                       recordings, remote_module_dir, tone_frequency)

BRAILLE = range(0x2801, 0x2900)
# 1 Msps holds the mono FM station (centre) and the narrow FM one (+300 kHz) only:
# at 2 Msps and more the WBFM channel does not yet keep its neighbours out.
RATE = 1000000.0
FAILURE_MESSAGES = ("SDR thread error: ", "Radio sent no samples for 3 s", "Radio lost: ")


@pytest.fixture(scope="module")
def remote():
    reason = missing_remote_tools()
    if reason:
        pytest.skip(reason)
    modules = os.environ.get("TIDELARK_E2E_SERVER_MODULES", harness.PLUGIN_DIR)
    radio = RemoteRadio(tempfile.mkdtemp(prefix="tidelark_e2e_remote_"), modules)
    try:
        if not radio.ready:
            log = radio.log()
            if "Operation not permitted" in log:
                pytest.skip("namespaces are not permitted here: " + log.strip().splitlines()[-1])
            pytest.fail("the SoapySDR server did not come up:\n" + log)
        yield radio
    finally:
        inside = radio.init_pid
        radio.stop()
        assert radio.unshare.returncode is not None
        assert inside is None or process_gone(inside), "the namespace outlived the test"


def start(remote, **config):
    return TidelarkInside(remote, ["-d", remote.device(), "-s", str(int(RATE))],
                          env={"SOAPY_SDR_PLUGIN_PATH": str(remote_module_dir())},
                          config_text=config_text(**config))


def chart_rows(screen):
    """The chart's rows: from below the header down to the axis line."""
    lines = screen.split("\n")
    end = next(i for i, line in enumerate(lines) if "└" in line)
    return lines[1:end]


def peak_columns(screen):
    """Columns whose trace rises at least 5 rows above the trace's usual top.

    Columns drawn in every row (the channel edges) are left out."""
    rows = chart_rows(screen)
    width = max(len(row) for row in rows)
    tops = []
    for column in range(4, width):
        drawn = [i for i, row in enumerate(rows) if column < len(row) and ord(row[column]) in BRAILLE]
        if drawn and len(drawn) < len(rows):
            tops.append(drawn[0])
    if not tops:
        return 0
    usual = int(np.median(tops))
    return sum(1 for top in tops if top <= usual - 5)


def bottom_line(app):
    lines = [line for line in app.screen_lines() if line.strip()]
    return lines[-1] if lines else ""


def band_power(iq, rate, low, high):
    spectrum = np.abs(np.fft.fftshift(np.fft.fft(iq))) ** 2
    freqs = np.fft.fftshift(np.fft.fftfreq(len(iq), 1 / rate))
    return spectrum[(freqs >= low) & (freqs < high)].mean()


def test_remote_device_opens_and_quits(remote):
    app = start(remote)
    try:
        app.wait_for("SYNTH")
        app.keys("c")
        app.wait_for("Gray")
        app.keys("q")
        assert app.exit_status() == 0, app.stderr()
    finally:
        app.close()


def test_eight_bit_wire_format(remote):
    """remote:format=CS8: 8-bit samples cross the link and demodulate like the others."""
    app = TidelarkInside(remote, ["-d", remote.device("remote:format=CS8"), "-s", str(int(RATE))],
                         env={"SOAPY_SDR_PLUGIN_PATH": str(remote_module_dir())},
                         config_text=config_text(freq_hz=100.3e6, demod_mode="wbfm"))
    try:
        app.wait_for("SYNTH")
        assert wait_until(lambda: peak_columns(app.screen()) >= 10, 10), app.screen()

        app.keys("R")
        app.wait_for("[REC]")
        time.sleep(1.5)
        app.keys("R")
        assert wait_until(lambda: "[REC]" not in app.screen_lines()[0], 5)
        iq_path, _, _ = recordings(app.workdir)
        iq = np.fromfile(iq_path, dtype="<c8")
        assert len(iq) > RATE // 4, f"{len(iq)} samples in 1.5 s"
        # what crossed the link was 8 bits wide: every value is a whole number of 1/128ths
        steps = np.concatenate([iq.real, iq.imag]) * 128.0
        assert np.array_equal(steps, np.round(steps)), "samples finer than 8 bits arrived"
        assert np.abs(steps).max() <= 128
        assert band_power(iq[: 1 << 20], RATE, 295e3, 305e3) > 30 * band_power(iq[: 1 << 20], RATE, -320e3, -280e3)

        app.keys("w")
        app.wait_for("[WAV]")
        time.sleep(2.0)
        app.keys("w")
        assert wait_until(lambda: "[WAV]" not in app.screen_lines()[0], 5)
        wav = Wav(recordings(app.workdir)[2])
        wav.assert_complete()
        left = wav.frames()[:, 0]
        assert len(left) > wav.rate // 4, f"{len(left)} frames in 2 s"
        assert abs(tone_frequency(left[wav.rate // 10:], wav.rate) - 1500.0) < 10.0

        assert not any(m in app.screen() for m in FAILURE_MESSAGES), app.screen()
        app.keys("q")
        assert app.exit_status() == 0, app.stderr()
        assert "remoteFormat=CS8" in app.stderr(), app.stderr()
    finally:
        app.close()


def test_band_over_the_network_then_server_loss(remote):
    app = start(remote, freq_hz=100.3e6, demod_mode="wbfm")
    try:
        app.wait_for("SYNTH")
        assert wait_until(lambda: peak_columns(app.screen()) >= 10, 10), app.screen()
        assert not any(m in app.screen() for m in FAILURE_MESSAGES), app.screen()

        # an empty stretch of the band draws no such peaks
        app.literal("}")
        app.wait_for("110.300 MHz")
        assert wait_until(lambda: peak_columns(app.screen()) == 0, 10), app.screen()
        app.literal("{")
        app.wait_for("100.300 MHz")
        assert wait_until(lambda: peak_columns(app.screen()) >= 10, 10), app.screen()

        # the mono station's 1500 Hz tone arrives in a WAV recording
        app.keys("w")
        app.wait_for("[WAV]")
        time.sleep(2.0)
        app.keys("w")
        assert wait_until(lambda: "[WAV]" not in app.screen_lines()[0], 5)
        _, _, wav_path = recordings(app.workdir)
        wav = Wav(wav_path)
        wav.assert_complete()
        left = wav.frames()[:, 0]
        # blocks lost on a busy machine shorten the file, never lengthen it
        assert wav.rate // 4 < len(left) < wav.rate * 3, f"{len(left)} frames in 2 s"
        assert abs(tone_frequency(left[wav.rate // 10:], wav.rate) - 1500.0) < 10.0

        # an IQ recording holds at most what the elapsed time promises; lost blocks
        # (bench/run_remote_load.sh counts them) make it shorter
        app.keys("R")
        app.wait_for("[REC]")
        started = time.monotonic()
        time.sleep(2.0)
        app.keys("R")
        elapsed = time.monotonic() - started
        assert wait_until(lambda: "[REC]" not in app.screen_lines()[0], 5)
        iq_path, meta, _ = recordings(app.workdir)
        assert meta is not None
        size = iq_path.stat().st_size
        assert size % 8 == 0
        samples = size // 8
        assert 0.2 * RATE * elapsed < samples < RATE * (elapsed + 0.5), (samples, elapsed)
        iq = np.fromfile(iq_path, dtype="<c8")[: 1 << 20]
        # the narrow FM station at 100.6 MHz stands 300 kHz above the centre, nothing at 100.0 MHz
        assert band_power(iq, RATE, 295e3, 305e3) > 30 * band_power(iq, RATE, -320e3, -280e3)

        # the server falls over: the failure is shown, the keys still work, q quits
        remote.kill_server()
        assert wait_until(lambda: any(m in bottom_line(app) for m in FAILURE_MESSAGES), 15), app.screen()
        app.keys("c")
        app.wait_for("Gray")
        app.keys("q")
        assert app.exit_status() == 0, app.stderr()
        assert any(m in app.stderr() for m in FAILURE_MESSAGES), app.stderr()
    finally:
        app.close()
