"""A radio unplugged while recording, and plugged back: the real binary on the device
module's unplug emulation, with both ways an unplugged radio fails (a stream error, or
reads that only ever time out, as an RTL-SDR's do).

While the radio is away the bottom line says so, every recording file is complete and
valid, keys still work and rig control answers that nothing can be tuned or measured.
Once it is back it has the settings the user had (the device's call log says what it was
asked for), it streams, and the recordings go on in new files."""

import json
import shutil
import tempfile
import time
from pathlib import Path

import pytest

from harness import wait_until
from ops_tools import Wav, config_text
from scan_tools import Rig, free_port
from sigmf_tools import read_checked
from ui_tools import header, quit_and_wait, row, start

LOST_AFTER_S = 2
LOST = {
    "error": "Radio lost: StreamError: device unplugged (USB device gone); trying again",
    "timeout": f"Radio lost: Timeout: no samples for {LOST_AFTER_S} s; trying again",
}


def calls(log):
    try:
        return log.read_text().splitlines()
    except FileNotFoundError:
        return []


def after_make(log, start):
    """The call log from the first make at or after line `start`."""
    lines = calls(log)[start:]
    return lines[lines.index("make"):] if "make" in lines else []


def recordings(workdir):
    return sorted(workdir.glob("iq_*.cf32")), sorted(workdir.glob("audio_*.wav"))


def wav_is_whole(path):
    wav = Wav(path)
    return wav.riff_size == wav.length - 8 and wav.data_size > 0


def assert_valid_wav(path):
    wav = Wav(path)
    assert wav.riff_size == wav.length - 8, f"{path.name}: RIFF size {wav.riff_size} of {wav.length} bytes"
    assert wav.end_of_chunks == wav.length and wav.data_size > 0, path.name
    return wav


@pytest.fixture
def workspace():
    folder = Path(tempfile.mkdtemp(prefix="tidelark_radio_back_"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("kind", ["error", "timeout"])
def test_a_radio_unplugged_while_recording_comes_back_with_its_settings(workspace, kind):
    unplug = workspace / "unplugged"
    log = workspace / "calls.txt"
    port = free_port()
    device = f"driver=synth,unplug={unplug},unplug_kind={kind},call_log={log},call_log_reads=1"
    text = (config_text(freq_hz=100.3e6, device=device, demod_mode="fm") +
            f"gain = 20.0\nrigctl_port = {port}\nradio_lost_s = {LOST_AFTER_S}\n")
    workdir = workspace / "run"
    workdir.mkdir()
    program = start(device=device, config_text=text, workdir=workdir)
    try:
        program.keys("R", "w")
        assert wait_until(lambda: "[REC]" in row(program, 0) and "[WAV]" in row(program, 0), 10), row(program, 0)
        assert wait_until(lambda: all(recordings(workdir)) and recordings(workdir)[0][0].stat().st_size > 1 << 20, 10)

        unplug.touch()
        assert wait_until(lambda: LOST[kind] in row(program, -1), 15), row(program, -1)
        # Every file ended whole: the metadata names all of the data, the WAV sizes add up. The
        # demodulation thread ends them on the end of the stream, beside the bottom line's news.
        iq_files, wav_files = recordings(workdir)
        assert len(iq_files) == 1 and len(wav_files) == 1, (iq_files, wav_files)
        assert wait_until(lambda: wav_is_whole(wav_files[0]), 10), wav_files[0].read_bytes()[:8]
        assert_valid_wav(wav_files[0])
        meta, samples = read_checked(iq_files[0])
        assert len(samples) > 0 and meta["captures"][0]["core:frequency"] == 100.3e6

        # Still the user's: a key tunes (for when the radio is back), rig control says the radio is off.
        program.keys("]")
        assert wait_until(lambda: "101.300" in row(program, 0), 5), row(program, 0)
        rig = Rig(port)
        assert rig.ask("l STRENGTH") == "RPRT -6"
        assert rig.ask("F 101500000") == "RPRT -6"
        assert rig.ask("\\get_powerstat") == "0"
        # The bottom line says it again once newer messages (the recorders' own) have had their time.
        assert wait_until(lambda: LOST[kind] in row(program, -1), 10), row(program, -1)
        assert "[REC]" in row(program, 0) and "[WAV]" in row(program, 0), row(program, 0)

        before_replug = len(calls(log))
        unplug.unlink()
        # Every make from now on finds the radio: the first is the one that brings it back.
        assert wait_until(lambda: any(line.startswith("readStream") for line in after_make(log, before_replug)), 15), \
            calls(log)[-20:]
        restored = after_make(log, before_replug)
        assert restored[1:5] == ["setFrequency 1 0 101300000", "setSampleRate 1 0 2400000", "setGainMode 1 0 0",
                                 "setGain 1 0 20"], restored[:8]
        # The UI loop takes the radio's return on its next pass.
        assert wait_until(lambda: rig.ask("\\get_powerstat") == "1", 10)
        assert wait_until(lambda: len(recordings(workdir)[0]) == 2 and len(recordings(workdir)[1]) == 2, 10), \
            recordings(workdir)
        time.sleep(1)
        quit_and_wait(program)

        iq_files, wav_files = recordings(workdir)
        for path in iq_files:
            read_checked(path)
        for path in wav_files:
            assert_valid_wav(path)
        later = [path for path in iq_files if path.name.startswith("iq_101.300MHz_")]
        assert len(later) == 1, iq_files
        meta, _ = read_checked(later[0])
        assert meta["captures"][0]["core:frequency"] == 101.3e6
        assert any(path.name.startswith("audio_101.300MHz_") for path in wav_files), wav_files
        saved = program.config_file.read_text()
        assert "freq = 101300000.0" in saved and "radio_lost_s = 2" in saved, saved
        errors = program.stderr()
        assert errors.count(LOST[kind]) == 1 and errors.count("Radio back after ") == 1, errors
        assert "SDR thread error" not in errors, errors
    finally:
        program.close()


def test_quitting_while_the_radio_is_away_saves_and_ends_the_recordings(workspace):
    unplug = workspace / "unplugged"
    device = f"driver=synth,unplug={unplug}"
    workdir = workspace / "run"
    workdir.mkdir()
    program = start(device=device, config_text=config_text(device=device, demod_mode="fm"), workdir=workdir)
    try:
        program.keys("R")
        assert wait_until(lambda: "[REC]" in row(program, 0), 10), row(program, 0)
        unplug.touch()
        assert wait_until(lambda: "Radio lost:" in row(program, -1), 15), row(program, -1)
        program.keys("}")  # a setting made while away is saved like any other
        assert wait_until(lambda: "110.300" in row(program, 0), 5), row(program, 0)
        quit_and_wait(program)
        assert "freq = 110300000.0" in program.config_file.read_text()
        iq_files, _ = recordings(workdir)
        assert len(iq_files) == 1
        read_checked(iq_files[0])
    finally:
        program.close()
