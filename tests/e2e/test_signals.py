"""Quit signals end tidelark in order: recordings finished, configuration saved, status 0.

Each run has an IQ and a WAV recording open (WBFM, so the WAV file gets audio;
without a sound server the program warns and runs on), a bookmark added just
before and a colour scheme changed, which is saved only at quit.
"""

import os
import signal
import time

import pytest

from harness import Tidelark, wait_until
from ops_tools import (Wav, assert_iq_recording_complete, bookmark_names, config_text, recordings,
                       saved_config, wait_gone)


def start_recording_run(name):
    app = Tidelark(["-d", "driver=synth"], config_text=config_text(demod_mode="wbfm"))
    app.wait_for("WBFM")
    app.keys("c")                      # Classic -> Gray, written only by the save at quit
    app.wait_for("Gray")
    app.keys("b")
    app.literal(name)
    app.keys("Enter")
    assert wait_until(lambda: name in bookmark_names(app.config_file), 10), app.screen()
    app.keys("R", "w")
    app.wait_for("[REC]")
    app.wait_for("[WAV]")
    assert wait_until(lambda: recordings(app.workdir)[2] is not None
                      and recordings(app.workdir)[2].stat().st_size > 678 + 48000, 15), "no audio reached the WAV file"
    return app


def assert_finished_in_order(app, name):
    assert_iq_recording_complete(app.workdir)
    _, _, wav_path = recordings(app.workdir)
    wav = Wav(wav_path)
    wav.assert_complete()
    assert wav.channels == 2 and wav.rate == 48000
    assert len(wav.frames()) > 0
    config = saved_config(app.config_file)
    assert name in bookmark_names(app.config_file)
    assert config.get("color_scheme") == "grayscale", config


@pytest.mark.parametrize("signum", [signal.SIGHUP, signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
def test_quit_signal_finishes_recordings_and_saves(signum):
    name = "sig" + signum.name.lower()
    app = start_recording_run(name)
    try:
        pid = app.program_pid()
        os.kill(pid, signum)
        assert app.exit_status(20) == 0, app.stderr()
        assert_finished_in_order(app, name)
        err = app.stderr()
        assert "Warning: audio unavailable" in err
        assert "Recording to ./iq_100.300MHz_" in err and "WAV recording to ./audio_100.300MHz_" in err
        assert "Error" not in err, err
    finally:
        app.close()


def test_terminal_going_away_ends_the_program_in_order():
    """tmux kill-server closes the pane's terminal: the kernel hangs up the
    session, the shell around tidelark dies of it (so no status file), and
    tidelark must still shut down in order by itself."""
    name = "hangup"
    app = start_recording_run(name)
    try:
        pid = app.program_pid()
        app._tmux("kill-server", check=False)
        assert wait_gone(pid, 15), f"tidelark (pid {pid}) still runs after its terminal went away"
        time.sleep(0.2)
        assert_finished_in_order(app, name)
        err = app.stderr()
        assert "Error" not in err, err
    finally:
        app.close()
