"""RDS end to end: the station's name in the header and its radiotext on the bottom line, from the
synthetic band's stereo station and from a recording made by GNU Radio's gr-rds encoder played
through the replay driver."""

import subprocess
from pathlib import Path

from harness import wait_until
from sound_tools import config_text
from ui_tools import header, quit_and_wait, row, start, wait_header

SEP = "  \u2502  "
SYNTH_PS = "TIDELARK"
SYNTH_RADIOTEXT = "Synthetic stereo FM on 99.5 MHz from the tidelark test band"
RECORDING = Path(__file__).with_name("rds_recording.py")


def wait_bottom_holds(program, text, timeout):
    found = wait_until(lambda: text in row(program, -1), timeout)
    assert found, f"{text!r} never on the bottom line; screen:\n{program.screen()}\nstderr: {program.stderr()}"


def wait_header_without_rds(program, expected, timeout=10.0):
    """The header exactly as given (no RDS part), held for a second: the name must not come back."""
    wait_header(program, expected, timeout)
    assert not wait_until(lambda: "RDS" in row(program, 0), 1.0), row(program, 0)


def test_synthetic_station_name_and_radiotext_and_retune(closing):
    # A low sample rate keeps the work small, so a busy machine drops no blocks: every drop
    # costs the receiver its block synchronisation.
    program = start(config_text=config_text(freq_hz=99.5e6, demod_mode="wbfm", sample_rate=250000.0))
    closing.append(program)
    tuned = header(freq="99.500", rate="0.25", mode="WBFM", flags="  [ST]")
    # The name is complete first and stays; the radiotext shows for a few seconds once complete.
    wait_bottom_holds(program, "Radiotext: " + SYNTH_RADIOTEXT, timeout=60)
    wait_header(program, tuned + SEP + "RDS " + SYNTH_PS)

    # Another frequency: the name goes with the old station and does not come back there.
    program.keys("]")
    wait_header_without_rds(program, header(freq="100.500", rate="0.25", mode="WBFM"))
    # Back on the station: complete again, it shows again.
    program.keys("[")
    wait_header(program, tuned + SEP + "RDS " + SYNTH_PS, timeout=60)

    # The demodulator moved off the station, then another mode: gone each time.
    program.keys(">")
    # 100 kHz off, the channel still holds part of the station: its pilot may or may not light [ST].
    wait_header_without_rds(program, tuple(header(freq="99.500", rate="0.25", mode="WBFM", at="99.600", flags=f)
                                           for f in ("", "  [ST]")))
    program.keys("<")
    wait_header(program, tuned + SEP + "RDS " + SYNTH_PS, timeout=60)
    program.keys("m")
    wait_header_without_rds(program, header(freq="99.500", rate="0.25", mode="USB"))
    quit_and_wait(program)


def test_gr_rds_recording_through_the_replay_driver(closing, tmp_path):
    path = tmp_path / "grrds.cf32"
    subprocess.run(["/usr/bin/python3", str(RECORDING), str(path), "--seconds", "6", "--cnr", "30",
                    "--skip", "0.4"], check=True, capture_output=True)
    device = f"driver=replay,file={path}"
    program = start(device=device, config_text=config_text(freq_hz=99.5e6, demod_mode="wbfm",
                                                             sample_rate=250000.0, device=device))
    closing.append(program)
    # gr-rds's encoder completes its radiotext before its name; the radiotext shows for a few
    # seconds, the name stays.
    wait_bottom_holds(program, "Radiotext: Made by GNU Radio gr-rds for tidelark", timeout=60)
    found = wait_until(lambda: row(program, 0).endswith(SEP + "WBFM  BW:180k  SQL:-60  VOL:+0" + SEP + "RDS GRC RDS"),
                       20)
    assert found, f"no RDS name in the header:\n{program.screen()}\nstderr: {program.stderr()}"
    quit_and_wait(program)
