"""One WAV file per transmission, end to end: the real binary records the device module's keyed
station with wav_split = "transmission"; each transmission of its schedule gets exactly one file,
which begins with the pre-roll, ends the hang time after the station stops, and says in its
Broadcast Wave chunk when its first sample was heard; and exactly one line of the activity log,
naming that file."""

import datetime
import json
import re
import time

from harness import Tidelark, wait_until
from scan_tools import SEED, Rig, StreamClock, free_port, header, transmissions
from sound_tools import read_wav

STATION_HZ = 104.2e6
HANG_S = 0.5
PRE_ROLL_S = 0.25
NAME = re.compile(r"tx_\d{8}T\d{6}Z_104200000_FM(-\d+)?\.wav")


def iso_seconds(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()


def config(clock_log, rig_port, activity_log):
    device = (f"driver=synth,keyed=1,keyed_seed={SEED},keyed_base={STATION_HZ},clock_log={clock_log}")
    return "\n".join([
        "freq = 104000000.0", "sample_rate = 2400000.0", f'device = "{device}"', "fft_size = 1024",
        'color_scheme = "classic"', "avg_alpha = 0.3", 'demod_mode = "fm"',
        # The whole band's level: the noise alone reads about -48 dB, with the station -30 dB.
        "squelch_db = -40.0", f"rigctl_port = {rig_port}", 'wav_split = "transmission"',
        f"record_hang_ms = {int(HANG_S * 1000)}", f'activity_log = "{activity_log}"', ""])


def test_each_transmission_gets_one_file_from_its_pre_roll_to_its_hang(tmp_path):
    clock_log = tmp_path / "clock.log"
    rig_port = free_port()
    activity_log = tmp_path / "activity.jsonl"
    program = Tidelark(config_text=config(clock_log, rig_port, activity_log))
    try:
        assert wait_until(lambda: clock_log.exists() and clock_log.stat().st_size > 0, 15), program.stderr()
        program.keys(">", ">")  # the channel onto the station: 200 kHz above the centre
        assert wait_until(lambda: "FM @104.200MHz" in header(program), 10), header(program)
        program.keys("w")
        assert wait_until(lambda: "[WAV:0]" in header(program), 10), header(program)
        started = time.monotonic()
        time.sleep(24)
        stopped = time.monotonic()
        # GQRX's LOS over rig control stops it as w would.
        rig = Rig(rig_port)
        assert rig.ask("u RECORD") == "1"
        assert rig.ask("LOS") == "RPRT 0"
        program.wait_for("WAV recording stopped:")
        assert rig.ask("u RECORD") == "0"
        # UTC of the steady clock, to read the files' times against the schedule.
        utc_minus_steady = time.time() - time.monotonic()
        program.keys("q")
        assert program.exit_status() == 0, program.stderr()

        clock = StreamClock(clock_log)
        # Those wholly inside the recording, with their hang.
        expected = [(clock.wall_of(a), clock.wall_of(b)) for a, b in transmissions(SEED, 0, clock.stream[-1])]
        expected = [(a, b) for a, b in expected if a > started + 0.3 and b + HANG_S < stopped - 0.3]
        assert expected, "the schedule had no transmission in the recording"
        files = sorted(program.workdir.glob("tx_*_104200000_FM*.wav"))
        assert len(files) >= len(expected), [f.name for f in files]

        for path in files:
            assert NAME.fullmatch(path.name), path.name
        lines = [json.loads(line) for line in activity_log.read_text().splitlines()]
        # Every file has its line, and every line with a file names one of them.
        assert sorted(line["file"] for line in lines if line["file"]) == [f.name for f in files], lines
        for a, b in expected:
            opened_utc = a + utc_minus_steady
            midnight = datetime.datetime.fromtimestamp(opened_utc, datetime.timezone.utc).replace(
                hour=0, minute=0, second=0, microsecond=0).timestamp()
            # The file whose first sample, a pre-roll before the opening, was heard then.
            found = [(path, info) for path, info in ((p, read_wav(p)) for p in files)
                     if abs(midnight + info["bext"]["time_reference"] / info["rate"] + PRE_ROLL_S - opened_utc) < 1.0]
            assert len(found) == 1, (opened_utc, [f.name for f in files])
            path, info = found[0]
            assert info["bext"]["description"] == "104200000 Hz FM"
            # In samples, so the computer's load does not enter: pre-roll, transmission, hang.
            duration = len(info["samples"]) / info["rate"]
            assert abs(duration - (b - a) - PRE_ROLL_S - HANG_S) < 0.1, (path.name, duration, b - a)
            logged = [line for line in lines if abs(iso_seconds(line["start"]) - opened_utc) < 1.0]
            assert len(logged) == 1, (opened_utc, lines)
            line = logged[0]
            assert (line["file"], line["freq_hz"], line["mode"]) == (path.name, 104200000, "FM"), line
            assert line["mean_dbfs"] <= line["peak_dbfs"] and line["peak_dbfs"] > -40.0, line
            # Wall-clock times of the blocks: loose enough for a loaded machine.
            assert abs(iso_seconds(line["end"]) - iso_seconds(line["start"]) - (b - a)) < 0.3, (line, b - a)
            heard_from = midnight + info["bext"]["time_reference"] / info["rate"] + PRE_ROLL_S
            print(f"{path.name}: opened {1000 * (heard_from - opened_utc):+.0f} ms from the schedule, "
                  f"{1000 * (duration - (b - a) - PRE_ROLL_S - HANG_S):+.0f} ms longer than it")
    finally:
        program.close()
