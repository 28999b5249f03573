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


def test_the_configured_stages_antenna_and_bandwidth_reach_the_radio_and_come_back_after_an_unplug(workspace):
    unplug = workspace / "unplugged"
    program, log = launch(workspace, "hackrf", 'gain = 20.0\ngains = { LNA = 24.0, VGA = 30.0 }\nantenna = "TX/RX"\n'
                          'rf_bandwidth_hz = 5000000.0\nradio_lost_s = 2\n[device_settings]\nbias_tx = true\n',
                          device_extra=f",unplug={unplug}")
    chosen = ["setGain 1 0 20", "setGainElement 1 0 LNA 24", "setGainElement 1 0 VGA 30", "setAntenna 1 0 TX/RX",
              "setBandwidth 1 0 5e+06"]
    try:
        start = calls(log)
        assert start[start.index("setGain 1 0 20"):start.index("setupStream 1 CF32 0 0")] == chosen, start
        assert start[1] == "writeSetting bias_tx true", start  # right after the device opens
        # One antenna only: nothing to show in the header.
        assert "HACKRF  " in row(program, 0) or row(program, 0).rstrip().endswith("HACKRF"), row(program, 0)
        before = len(calls(log))
        unplug.touch()
        assert wait_until(lambda: "Radio lost" in row(program, -1), 15), row(program, -1)
        unplug.unlink()
        assert wait_until(lambda: "activateStream 0 0 0" in calls(log)[before:], 15), calls(log)[before:]
        again = calls(log)[before:]
        assert again[again.index("setGain 1 0 20"):again.index("setupStream 1 CF32 0 0")] == chosen, again
        assert again[again.index("make") + 1] == "writeSetting bias_tx true", again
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


def test_device_settings_are_written_and_unknown_or_refused_ones_are_warnings(workspace):
    program, log = launch(workspace, "rtlsdr", '[device_settings]\nbiastee = true\ndirect_samp = "2"\n'
                          'bogus = "1"\noffset_tune = "maybe"\n')
    try:
        assert [c for c in calls(log) if c.startswith("writeSetting")] == \
            ["writeSetting biastee true", "writeSetting direct_samp 2", "writeSetting offset_tune maybe"], calls(log)
        quit_and_wait(program)
        errors = program.stderr()
        assert "Warning: the radio has no setting 'bogus'; left out" in errors, errors
        assert "Warning: setting 'offset_tune' refused by the radio: " in errors, errors
        # The file keeps every setting as written: another radio may have them.
        saved = program.config_file.read_text()
        assert '[device_settings]\nbiastee = "true"\nbogus = "1"\ndirect_samp = "2"\noffset_tune = "maybe"\n' in saved, saved
    finally:
        program.close()


def test_the_settings_overlay_changes_the_radio_and_the_configuration_keeps_it(workspace):
    program, log = launch(workspace, "rtlsdr")
    try:
        program.keys("O")
        assert wait_until(lambda: "Direct Sampling  Off  (choice)" in program.screen(), 10), program.screen()
        assert "RTL-SDR direct sampling mode" in program.screen()  # what the selected one does
        program.keys("Enter")  # a choice moves on
        for _ in range(4):
            program.keys("j")
        program.keys("Enter")  # Bias Tee, on/off
        assert wait_until(lambda: "Bias Tee         true  (on/off)" in program.screen(), 10), program.screen()
        assert wait_until(lambda: [c for c in calls(log) if c.startswith("writeSetting")] ==
                          ["writeSetting direct_samp 1", "writeSetting biastee true"], 10), calls(log)
        program.keys("Escape")
        assert wait_until(lambda: "Radio settings" not in program.screen(), 10)
        quit_and_wait(program)
        saved = program.config_file.read_text()
        assert '[device_settings]\nbiastee = "true"\ndirect_samp = "1"\n' in saved, saved
    finally:
        program.close()
    # The next start writes them right after the radio opens.
    (workspace / "again").mkdir()
    program, log = launch(workspace / "again", "rtlsdr", saved[saved.index("[device_settings]"):])
    try:
        assert calls(log)[1:3] == ["writeSetting biastee true", "writeSetting direct_samp 1"], calls(log)
        quit_and_wait(program)
    finally:
        program.close()


def test_the_stage_key_moves_one_gain_stage_and_the_file_keeps_it(workspace):
    program, log = launch(workspace, "hackrf", "gain = 20.0\n")
    try:
        assert wait_until(lambda: "Gain: 20 dB" in row(program, 0), 10), row(program, 0)
        program.keys("l", "l")  # overall, AMP, LNA
        assert wait_until(lambda: "Gain LNA: 8 dB" in row(program, 0), 10), row(program, 0)
        program.keys("G", "G")  # in the LNA's own 8 dB steps
        assert wait_until(lambda: "Gain LNA: 24 dB" in row(program, 0), 10), row(program, 0)
        assert wait_until(lambda: "setGainElement 1 0 LNA 24" in calls(log), 10), calls(log)[-5:]
        quit_and_wait(program)
        saved = program.config_file.read_text()
        assert "gain = 20.0\n" in saved and "gains = { LNA = 24.0 }\n" in saved, saved
    finally:
        program.close()
    # The next start sets the stage after the overall gain.
    (workspace / "again").mkdir()
    program, log = launch(workspace / "again", "hackrf", "gain = 20.0\ngains = { LNA = 24.0 }\n")
    try:
        assert wait_until(lambda: "setGainElement 1 0 LNA 24" in calls(log), 10), calls(log)
        lines = calls(log)
        assert lines.index("setGain 1 0 20") < lines.index("setGainElement 1 0 LNA 24"), lines
        quit_and_wait(program)
    finally:
        program.close()


@pytest.mark.skipif(shutil.which("rigctl") is None, reason="rigctl (libhamlib-utils) is not installed")
def test_the_antenna_key_and_hamlibs_client_choose_the_antenna(workspace):
    import subprocess
    from scan_tools import free_port

    def rigctl(*command):
        result = subprocess.run(["rigctl", "-m", "2", "-r", f"127.0.0.1:{port}", *command],
                                capture_output=True, text=True, timeout=30)
        return result.stdout

    port = free_port()
    program, log = launch(workspace, "sdrplay", f"rigctl_port = {port}\n")
    try:
        assert wait_until(lambda: "SDRPLAY Antenna A" in row(program, 0), 10), row(program, 0)
        program.keys("y")
        assert wait_until(lambda: "SDRPLAY Antenna B" in row(program, 0), 10), row(program, 0)
        assert wait_until(lambda: "setAntenna 1 0 Antenna B" in calls(log), 10), calls(log)[-5:]
        assert wait_until(lambda: rigctl("y", "1").split()[:1] == ["ANT2"], 10)
        rigctl("Y", "3", "0")  # Hamlib's third antenna: Hi-Z
        assert wait_until(lambda: "SDRPLAY Hi-Z" in row(program, 0), 10), row(program, 0)
        assert wait_until(lambda: "setAntenna 1 0 Hi-Z" in calls(log), 10), calls(log)[-5:]
        assert rigctl("y", "1").split()[:1] == ["ANT3"]
        quit_and_wait(program)
        assert 'antenna = "Hi-Z"' in program.config_file.read_text()
    finally:
        program.close()
