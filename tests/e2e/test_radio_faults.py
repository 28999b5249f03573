"""Radio faults met through the real binary: the device module's injections make the
synthetic radio lose samples, refuse settings or fail, as a real radio would.

After each fault the stream must still be alive (the device's call log keeps showing
reads), the bottom line must say what happened, the header must show what the radio
actually has, and the IQ metadata must describe the samples after retunes.
"""

import re
import shutil
import tempfile
import time
import tomllib
from pathlib import Path

import numpy as np
import pytest

from harness import wait_until
from ops_tools import config_text
from sigmf_tools import read_checked
from ui_tools import header, row, start, wait_header

OVERFLOW = re.compile(r"Radio overflow: samples lost \((\d+) times\)")


@pytest.fixture
def closing():
    started = []
    yield started
    for program in started:
        program.close()
        shutil.rmtree(program.call_log.parent, ignore_errors=True)


def start_radio(closing, device_extra="", freq_hz=100e6, sample_rate=2.4e6, bookmarks=(), extra_config=""):
    """tidelark on the synthetic radio with the given injections and a call log of every read."""
    text = config_text(freq_hz=freq_hz, sample_rate=sample_rate, demod_mode="off") + extra_config
    for name, hz in bookmarks:
        text += f'[[bookmarks]]\nname = "{name}"\nfreq_hz = {float(hz)!r}\n'
    log = Path(tempfile.mkdtemp(prefix="tidelark_calls_")) / "calls.txt"
    device = "driver=synth,call_log_reads=1,call_log=" + str(log) + ("," + device_extra if device_extra else "")
    program = start(device=device, config_text=text)
    program.call_log = log
    closing.append(program)
    return program


def calls(program):
    try:
        return program.call_log.read_text().splitlines()
    except FileNotFoundError:
        return []


def read_count(program):
    return sum(1 for line in calls(program) if line.startswith("readStream"))


def assert_still_reading(program, more=200, timeout=15.0):
    """The stream is alive: the radio keeps being read."""
    before = read_count(program)
    assert wait_until(lambda: read_count(program) >= before + more, timeout), \
        f"no more reads after {before}; stderr: {program.stderr()}"


def bottom(program):
    return row(program, -1)


def wait_bottom_text(program, text, timeout=10.0):
    found = wait_until(lambda: text in bottom(program), timeout)
    assert found, f"{text!r} never in the bottom line; last {bottom(program)!r}\nstderr: {program.stderr()}"


def quit_and_stderr(program):
    program.keys("q")
    status = program.exit_status()
    assert status == 0, f"exit status {status}; stderr: {program.stderr()}"
    return program.stderr()


def saved(program):
    return tomllib.loads(program.config_file.read_text())


# ---- Overflows: samples lost, the stream goes on ---------------------------------------

OVERFLOW_CASES = [
    pytest.param("overflow_every=10", id="every-tenth-read"),
    pytest.param("overflow_after=300", id="once-after-300-reads"),
    pytest.param("read_error=-4", id="every-read"),
]


@pytest.mark.parametrize("injection", OVERFLOW_CASES)
def test_overflows_are_told_and_reception_goes_on(closing, injection):
    program = start_radio(closing, injection)
    started = time.monotonic()
    wait_bottom_text(program, "Radio overflow: samples lost (")
    assert_still_reading(program)
    program.keys("c")  # the interface still answers
    wait_header(program, header(scheme="Gray"))
    assert "SDR thread error" not in program.stderr()
    elapsed = time.monotonic() - started
    told = OVERFLOW.findall(quit_and_stderr(program))
    assert told, "the overflow message is not on standard error after quit"
    counts = [int(n) for n in told]
    assert counts == sorted(counts) and counts[0] >= 1
    # at most once every few seconds, however many reads overflowed
    assert len(told) <= 2 + elapsed / 3.0, f"{len(told)} messages in {elapsed:.1f} s"


def test_an_error_that_ends_the_stream_loses_the_radio_until_it_is_opened_again(closing):
    program = start_radio(closing, "read_error=-2,read_error_after=300,read_error_text=unplugged")
    wait_bottom_text(program, "Radio lost: StreamError: unplugged; trying again")
    # The stream is closed and the dead handle released before the radio is made anew,
    # which streams again (and fails again after 300 reads: this radio always does).
    assert wait_until(lambda: calls(program).count("make") >= 2, 10), calls(program)
    log = calls(program)
    closed = log.index("closeStream")
    assert not any(line.startswith("readStream") for line in log[closed:log.index("unmake")])
    assert log.index("unmake") < log.index("make", 1)
    assert_still_reading(program)
    program.keys("c")
    wait_header(program, header(scheme="Gray"))
    errors = quit_and_stderr(program)
    assert "Radio lost: StreamError: unplugged; trying again" in errors
    assert "Radio back after " in errors and "SDR thread error" not in errors


# ---- Refused settings: the stream goes on at what the radio has -------------------------

# (keys, device injection, start frequency, bookmarks, header afterwards, bottom line,
#  whether the refused frequency reached the radio at all)
REFUSAL_CASES = [
    pytest.param(["f", "7000", "Enter"], "", 100e6, (), header(),
                 " Frequency 7000.000 MHz refused by the radio: synth: frequency out of range 0 to 6 GHz: 7e+09",
                 id="typed-above-the-range"),
    pytest.param(["}"], "", 5995e6, (), header(freq="5995.000"),
                 " Frequency 6005.000 MHz refused by the radio: synth: frequency out of range 0 to 6 GHz: 6.005e+09",
                 id="step-above-the-range"),
    # A radio that stops tuning below 30 MHz: { eleven times from 100 MHz. Whether the
    # refusal of 20 MHz is back before the next key or not, the radio stays at 30 MHz.
    pytest.param(["{"] * 11, "fail_frequency=tuning range ends at 30 MHz,fail_after=8", 100e6, (),
                 header(freq="30.000"),
                 re.compile(r" Frequency (20|10|0)\.000 MHz refused by the radio: tuning range ends at 30 MHz"),
                 id="eleven-steps-down"),
    pytest.param(["{"], "", 5e6, (), header(freq="5.000"), " Frequency -5.000 MHz refused: below 0 Hz",
                 id="step-below-zero"),
    pytest.param(["B", "Enter"], "", 100e6, (("under", -5e6),), header(),
                 " Frequency -5.000 MHz refused: below 0 Hz", id="bookmark-below-zero"),
    pytest.param(["+"], "fail_sample_rate=rate locked,fail_after=1", 100e6, (), header(),
                 " Sample rate 3.20 MHz refused by the radio: rate locked", id="sample-rate"),
    # The gain mode switch to manual goes through, the gain does not: the radio is left
    # on its own manual gain of 30 dB, and the header says so.
    pytest.param(["G"], "fail_gain=gain stuck", 100e6, (), header(gain="30 dB"),
                 " Gain 28 dB refused by the radio: gain stuck", id="gain"),
]


@pytest.mark.parametrize("keys,injection,freq_hz,bookmarks,expected_header,said", REFUSAL_CASES)
def test_refused_settings_keep_the_stream_and_show_what_the_radio_has(
        closing, keys, injection, freq_hz, bookmarks, expected_header, said):
    program = start_radio(closing, injection, freq_hz=freq_hz, bookmarks=bookmarks)
    wait_header(program, header(freq=f"{freq_hz / 1e6:.3f}"))
    assert_still_reading(program, 20)
    for key in keys:
        program.keys(key)
    pattern = said if isinstance(said, re.Pattern) else re.compile(re.escape(said))
    assert wait_until(lambda: pattern.fullmatch(bottom(program)), 10), \
        f"{pattern.pattern!r} never in the bottom line; last {bottom(program)!r}"
    wait_header(program, expected_header)
    assert_still_reading(program)
    assert "SDR thread error" not in program.stderr()
    errors = quit_and_stderr(program)
    assert any(pattern.fullmatch(" " + line) for line in errors.splitlines()), errors
    config = saved(program)
    shown = float(re.search(r"(\d+\.\d+) MHz", expected_header).group(1)) * 1e6
    assert abs(config["freq"] - shown) < 1.0, "the saved frequency is the radio's"
    if "Gain" in pattern.pattern:
        assert config["gain"] == 30.0


def test_refused_frequency_below_zero_never_reaches_the_radio(closing):
    program = start_radio(closing, freq_hz=5e6)
    wait_header(program, header(freq="5.000"))
    program.keys("{")
    wait_bottom_text(program, "Frequency -5.000 MHz refused: below 0 Hz")
    quit_and_stderr(program)
    tunings = [line for line in calls(program) if line.startswith("setFrequency")]
    assert tunings == ["setFrequency 1 0 5e+06"], tunings


def test_behind_a_converter_the_user_tunes_the_antenna_and_the_radio_the_difference(closing):
    """A 125 MHz up-converter: 7 MHz at the antenna is 132 MHz at the radio. A 9.75 GHz LNB:
    a frequency the radio would need below 0 Hz is refused like any tune the radio refuses."""
    program = start_radio(closing, freq_hz=7e6, extra_config="converter_hz = -125000000.0\n")
    wait_header(program, header(freq="7.000"))
    program.keys("}")
    wait_header(program, header(freq="17.000"))
    quit_and_stderr(program)
    tunings = [line for line in calls(program) if line.startswith("setFrequency")]
    assert tunings == ["setFrequency 1 0 1.32e+08", "setFrequency 1 0 1.42e+08"], tunings
    config = saved(program)
    assert (config["freq"], config["converter_hz"]) == (17e6, -125e6)

    program = start_radio(closing, freq_hz=9.755e9, extra_config="converter_hz = 9750000000.0\n")
    wait_header(program, header(freq="9755.000"))
    program.keys("{")
    wait_bottom_text(program, "Frequency 9745.000 MHz refused: the radio would tune to -5.000 MHz, below 0 Hz")
    wait_header(program, header(freq="9755.000"))
    quit_and_stderr(program)
    tunings = [line for line in calls(program) if line.startswith("setFrequency")]
    assert tunings == ["setFrequency 1 0 5e+06"], tunings


# ---- IQ metadata after retunes -------------------------------------------------------

def test_iq_metadata_describes_the_samples_across_retunes_and_a_rate_change(closing):
    """Counting samples (signal=counter, reads of 300): a retune after n reads takes effect at
    sample 300 n, so each capture segment's first sample must carry exactly that count. Blocks
    the demodulation thread missed on a loaded machine are gaps the metadata marks: each
    segment's global index is its first count, relative to the file's first."""
    program = start_radio(closing, "signal=counter,samples_per_read=300", sample_rate=250e3)
    wait_header(program, header(rate="0.25"))
    workdir = program.workdir

    def step(keys, expected_header):
        for key in keys:
            program.keys(key)
        wait_header(program, expected_header)
        assert_still_reading(program, 150)  # some 0.2 s of samples at the new setting

    step(["R"], header(rate="0.25", flags="  [REC]"))
    step(["]"], header(freq="101.000", rate="0.25", flags="  [REC]"))
    for key in ["f", "7000", "Enter"]:  # refused: no segment
        program.keys(key)
    wait_bottom_text(program, "Frequency 7000.000 MHz refused by the radio")
    wait_header(program, header(freq="101.000", rate="0.25", flags="  [REC]"))
    step(["]"], header(freq="102.000", rate="0.25", flags="  [REC]"))
    step(["+"], header(freq="102.000", rate="0.50", flags="  [REC]"))
    step(["]"], header(freq="103.000", rate="0.50", flags="  [REC]"))
    step(["R"], header(freq="103.000", rate="0.50"))
    quit_and_stderr(program)

    pairs = sorted(workdir.glob("iq_*.cf32"))
    assert [p.name[:14] for p in pairs] == ["iq_100.000MHz_", "iq_102.000MHz_"], pairs
    log = calls(program)

    def sample_of(call):
        """Where the samples read after `call` begin: 300 per read before it."""
        return 300 * sum(1 for line in log[:log.index(call)] if line.startswith("readStream"))

    def sample_counts(samples, at_least=0):
        """The counts the samples carry, unwrapped (the counter restarts at 2^24 to stay exact),
        the first one no lower than `at_least`."""
        counts = samples.real.astype("int64")
        counts += (1 << 24) * np.concatenate(([0], np.cumsum(counts[1:] < counts[:-1])))
        return counts + (1 << 24) * -(-max(0, at_least - counts[0]) // (1 << 24))

    def retunes(meta, counts):
        """[(first count, frequency)] of the segments that begin at a new frequency, after
        checking that every segment holds consecutive counts starting at its global index."""
        segments = meta["captures"]
        ends = [c["core:sample_start"] for c in segments[1:]] + [len(counts)]
        for segment, end in zip(segments, ends):
            start = segment["core:sample_start"]
            held = counts[start:end]
            assert (held[1:] - held[:-1] == 1).all(), f"samples dropped or repeated unmarked in {segment}"
            assert held[0] - counts[0] == segment.get("core:global_index", start), segment
        changes = [(s["core:sample_start"], s["core:frequency"]) for s in segments]
        return [(int(counts[start]), f) for i, (start, f) in enumerate(changes) if i == 0 or f != changes[i - 1][1]]

    first_meta, first = read_checked(pairs[0])
    assert first_meta["global"]["core:sample_rate"] == 250000
    second_meta, second = read_checked(pairs[1])
    assert second_meta["global"]["core:sample_rate"] == 500000
    recorded = (sample_counts(first), sample_counts(first),
                sample_counts(second, at_least=sample_of("setSampleRate 1 0 5e+05")))
    first_retunes = retunes(first_meta, recorded[0])
    second_retunes = retunes(second_meta, recorded[2])
    assert [f for _, f in first_retunes] == [100e6, 101e6, 102e6]
    assert [f for _, f in second_retunes] == [102e6, 103e6]
    # A retune whose sample was among those missed holds from the next sample recorded.
    for (count, _), counts, call in zip(first_retunes[1:] + second_retunes[1:], recorded,
                                        ["setFrequency 1 0 1.01e+08", "setFrequency 1 0 1.02e+08",
                                         "setFrequency 1 0 1.03e+08"]):
        expected = sample_of(call)
        assert count == (expected if expected in counts else counts[counts > expected][0]), call
    # The new pair begins with the first read at the new rate.
    rate_changed = sample_of("setSampleRate 1 0 5e+05")
    assert recorded[2][0] % 300 == 0 and rate_changed <= recorded[2][0] < rate_changed + (1 << 23)


# ---- A gain beyond the radio's range, at start-up --------------------------------------

GAIN_CASES = [
    pytest.param((), "gain = 80.0\n", "50 dB", 50.0, id="file-above"),
    pytest.param(("-g", "-10"), "", "0 dB", 0.0, id="command-line-below"),
    pytest.param(("-g", "70"), "gain = 20.0\n", "50 dB", 50.0, id="command-line-over-file"),
    pytest.param((), "gain = 20.0\n", "20 dB", 20.0, id="within-the-range"),
]


@pytest.mark.parametrize("args,file_gain,shown,kept", GAIN_CASES)
def test_a_gain_beyond_the_radios_range_is_clamped_to_it(closing, args, file_gain, shown, kept):
    """The synthetic radio offers 0 to 50 dB: the radio, the header and the saved file all get
    the clamped value."""
    log = Path(tempfile.mkdtemp(prefix="tidelark_calls_")) / "calls.txt"
    program = start(device="driver=synth,call_log=" + str(log), args=args,
                    config_text=config_text(freq_hz=100e6, demod_mode="off") + file_gain)
    program.call_log = log
    closing.append(program)
    wait_header(program, header(gain=shown))
    quit_and_stderr(program)
    assert f"setGain 1 0 {kept:g}" in calls(program), calls(program)
    assert saved(program)["gain"] == kept
