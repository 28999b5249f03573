"""Recordings made from the keyboard (w: WAV, R: IQ), read back the way another program would.

The WAV files are read chunk by chunk (python's wave module reads neither float nor
extensible WAV), the IQ files with numpy and through the replay device in a second run.
Sample rates are chosen so that the recorded station is alone in the band.
"""

import shutil
import subprocess
import re
import time

import numpy as np
import pytest

from harness import PulseServer, Tidelark, wait_until
from sigmf_tools import read_checked
from sound_tools import (AM_HZ, MIN_TONE_SHARE, MONO_FM_HZ, STEREO_FM_HZ, USB_CARRIER_HZ,
                         USB_TONE_HZ, Capture, config_text, dominant_frequency, read_cf32,
                         read_sigmf_meta, read_wav, tone_ratio_db, tone_share, tone_tolerance,
                         wait_for_sound)

WAV_NAME = r"audio_{mhz}MHz_\d+\.wav"
IQ_NAME = r"iq_{mhz}MHz_\d+\.cf32"


@pytest.fixture(scope="module")
def pulse():
    server = PulseServer()
    server.start()
    yield server
    server.stop()


@pytest.fixture
def run():
    started = []

    def start(freq_hz, mode, sample_rate, env=None, device="driver=synth", workdir=None, **settings):
        """`settings`: more keys of the configuration file."""
        program = Tidelark(["-d", device, "-s", str(int(sample_rate))], env=env, workdir=workdir,
                           config_text=config_text(freq_hz=freq_hz, demod_mode=mode, **settings))
        started.append(program)
        program.wait_for(f"{freq_hz / 1e6:.3f} MHz", 20)
        return program

    yield start
    for program in started:
        program.close()


def header(program):
    return program.screen_lines()[0]


def only_file(directory, pattern):
    names = [p for p in directory.iterdir() if re.fullmatch(pattern, p.name)]
    assert len(names) == 1, f"expected one file like {pattern}, found {[p.name for p in directory.iterdir()]}"
    return names[0]


def wait_for_size(directory, pattern, size, timeout=30.0):
    """Waits until the one file matching `pattern` holds at least `size` bytes."""
    def grown():
        names = [p for p in directory.iterdir() if re.fullmatch(pattern, p.name)]
        return names and names[0].stat().st_size >= size
    assert wait_until(grown, timeout, 0.1), f"no {pattern} of {size} bytes in {directory}"


def toggle(program, key, flag):
    """Presses `key` and waits for `flag` to appear in the header or to go, whichever it does."""
    was_on = flag in header(program)
    program.keys(key)
    assert wait_until(lambda: (flag in header(program)) != was_on, 10), header(program)


def finished_wav(path, timeout=10.0):
    """The WAV file once its header sizes have been written (the demodulation thread
    finishes it shortly after the key that stops it)."""
    def complete():
        try:
            return read_wav(path)
        except AssertionError:
            return None
    info = wait_until(complete, timeout, 0.1)
    return info if info else read_wav(path)  # fails with the reason


def assert_extensible_float_header(info, channels):
    assert info["format_tag"] == 0xFFFE and info["fmt_size"] == 40
    assert info["ext_size"] == 22 and info["valid_bits"] == 32
    assert info["channels"] == channels and info["channel_mask"] == (1 << channels) - 1
    assert info["data_offset"] == 678, "the samples start right after the fmt and bext chunks"


def test_wav_recording_of_the_stereo_station(run, pulse):
    program = run(STEREO_FM_HZ, "wbfm", 500_000, env=pulse.env())
    toggle(program, "w", "[WAV]")
    wait_for_size(program.workdir, WAV_NAME.format(mhz="99.500"), 678 + 48000 * 8 * 2)
    toggle(program, "w", "[WAV]")
    path = only_file(program.workdir, WAV_NAME.format(mhz="99.500"))
    info = finished_wav(path)
    program.keys("q")
    assert program.exit_status() == 0
    errors = program.stderr()
    assert f"WAV recording to ./{path.name}\n" in errors and "WAV recording stopped\n" in errors, errors

    assert_extensible_float_header(info, 2)
    # The file is written at the sound card's rate: the pulse plugin offers 44100 Hz.
    assert info["rate"] == 44100
    # Its Broadcast Wave chunk: the channel, the program, and the start in UTC as samples since midnight.
    bext = info["bext"]
    assert bext["size"] == 602 and bext["originator"] == "tidelark"
    assert bext["description"] == "99500000 Hz WBFM", bext
    hours, minutes, seconds = (int(v) for v in bext["time"].split(":"))
    assert bext["time_reference"] // 44100 == hours * 3600 + minutes * 60 + seconds, bext
    if shutil.which("soxi"):
        # A common reader takes it too: sox's idea of its length is the data chunk's.
        frames = subprocess.run(["soxi", "-s", str(path)], capture_output=True, text=True, check=True).stdout
        assert int(frames) == len(info["samples"])
    samples = info["samples"][int(0.2 * info["rate"]):]  # past the filters' start
    assert len(samples) > 1.5 * info["rate"]
    left, right = samples[:, 0], samples[:, 1]
    # Measured against the header's rate: a wrong rate field would move the tones.
    assert abs(dominant_frequency(left, info["rate"]) - 1000.0) < tone_tolerance(1000.0)
    assert abs(dominant_frequency(right, info["rate"]) - 2500.0) < tone_tolerance(2500.0)
    assert tone_ratio_db(left, info["rate"], 1000.0, 2500.0) > 20.0
    assert tone_ratio_db(right, info["rate"], 2500.0, 1000.0) > 20.0


def test_wav_recording_without_a_sound_card_still_receives_the_audio(run):
    absent = PulseServer()  # never started
    try:
        program = run(USB_CARRIER_HZ, "usb", 250_000, env=absent.env())
        toggle(program, "w", "[WAV]")
        wait_for_size(program.workdir, WAV_NAME.format(mhz="100.800"), 678 + 48000 * 4 * 2)
        toggle(program, "w", "[WAV]")
        info = finished_wav(only_file(program.workdir, WAV_NAME.format(mhz="100.800")))
        program.keys("q")
        assert program.exit_status() == 0
    finally:
        absent.stop()
    assert_extensible_float_header(info, 1)
    assert info["rate"] == 48000, "without a sound card the audio runs at 48000 Hz"
    samples = info["samples"][int(0.2 * info["rate"]):, 0]
    assert abs(dominant_frequency(samples, 48000) - USB_TONE_HZ) < tone_tolerance(USB_TONE_HZ)
    assert tone_share(samples, 48000, USB_TONE_HZ) > MIN_TONE_SHARE


def test_a_wav_recording_without_audio_leaves_no_file(run):
    """With the demodulator off no audio comes: neither a stopped recording nor one that
    quitting ends leaves a file."""
    program = run(AM_HZ, "off", 250_000)
    toggle(program, "w", "[WAV]")
    toggle(program, "w", "[WAV]")
    assert wait_until(lambda: "file removed" in program.screen(), 10), program.screen()
    toggle(program, "w", "[WAV]")
    program.keys("q")
    assert program.exit_status() == 0
    assert not list(program.workdir.glob("audio_*.wav")), list(program.workdir.iterdir())
    errors = program.stderr()
    assert errors.count("WAV recording to ./audio_99.800MHz_") == 2, errors
    assert errors.count("WAV recording stopped: no audio was received, file removed\n") == 1, errors


def test_iq_recording_holds_the_band_and_replays(run, pulse):
    rate = 500_000
    program = run(AM_HZ, "off", rate)
    toggle(program, "R", "[REC]")
    wait_for_size(program.workdir, IQ_NAME.format(mhz="99.800"), rate * 8 * 2)
    toggle(program, "R", "[REC]")
    program.keys("q")
    assert program.exit_status() == 0
    path = only_file(program.workdir, IQ_NAME.format(mhz="99.800"))
    errors = program.stderr()
    assert f"Recording to ./{path.name}\n" in errors and "Recording stopped\n" in errors, errors

    meta = read_sigmf_meta(str(path) + ".sigmf-meta")
    assert meta["global"]["core:datatype"] == "cf32_le"
    assert meta["global"]["core:sample_rate"] == rate
    assert meta["global"]["core:dataset"] == path.name
    assert meta["captures"][0]["core:frequency"] == AM_HZ
    assert meta["captures"][0]["core:sample_start"] == 0

    assert path.stat().st_size % 8 == 0
    iq = read_cf32(path)
    assert len(iq) >= 2 * rate
    # The AM station sits on the centre: its carrier with the 400 Hz sidebands at 50 %
    # modulation, each a quarter of the carrier's amplitude (-12 dB).
    segment = iq[rate // 2: rate // 2 + 2 ** 19]
    spectrum = np.abs(np.fft.fft(segment * np.hanning(len(segment)))) ** 2
    freqs = np.fft.fftfreq(len(segment), 1.0 / rate)

    def line_db(hz):
        near = np.abs(freqs - hz) < 5.0
        return 10 * np.log10(spectrum[near].sum())

    assert abs(freqs[int(np.argmax(spectrum))]) < 2.0, "the strongest line is not the carrier at the centre"
    for sideband in (-400.0, 400.0):
        assert abs(line_db(0.0) - line_db(sideband) - 12.0) < 2.0, f"sideband at {sideband} Hz"

    # The same recording through the replay device, demodulated in a second run.
    replay = run(AM_HZ, "am", rate, env=pulse.env(), device=f"driver=replay,file={path}")
    listener = Capture(pulse)
    try:
        wait_for_sound(listener, 0.5)
        window = listener.next_seconds(1.0)[:, 0]
    finally:
        listener.stop()
    replay.keys("q")
    assert replay.exit_status() == 0, replay.stderr()
    assert abs(dominant_frequency(window, 48000) - 400.0) < tone_tolerance(400.0)
    assert tone_share(window, 48000, 400.0) > MIN_TONE_SHARE


def test_quit_with_both_recordings_open_leaves_complete_files(run, pulse):
    rate = 500_000
    program = run(MONO_FM_HZ, "wbfm", rate, env=pulse.env())
    pressed = time.monotonic()
    toggle(program, "R", "[REC]")
    toggle(program, "w", "[WAV]")
    opened = time.monotonic()  # both are open by now; the WAV started up to this much later
    iq_name = IQ_NAME.format(mhz="100.300")
    wait_for_size(program.workdir, iq_name, rate * 8 * 2)
    quitting = time.monotonic()
    program.keys("q")
    assert program.exit_status() == 0, program.stderr()
    ended = time.monotonic()

    wav = read_wav(only_file(program.workdir, WAV_NAME.format(mhz="100.300")))
    assert_extensible_float_header(wav, 2)
    iq_path = only_file(program.workdir, iq_name)
    size = iq_path.stat().st_size
    assert size % 8 == 0, f"{size} bytes is not a whole number of samples"
    iq_seconds = size / 8 / rate
    # Real time from the radio: no more than the recording was open, and at least most
    # of it (blocks dropped under load are missing, and nothing marks them).
    assert 0.5 * (quitting - opened) <= iq_seconds <= ended - pressed + 0.5, \
        f"{iq_seconds:.2f} s of IQ for a recording open {quitting - opened:.2f}..{ended - pressed:.2f} s"
    wav_seconds = len(wav["samples"]) / wav["rate"]
    assert iq_seconds - (opened - pressed) - 0.2 <= wav_seconds <= iq_seconds + 0.1, \
        f"{wav_seconds:.2f} s of audio for {iq_seconds:.2f} s of IQ, keys {opened - pressed:.2f} s apart"
    samples = wav["samples"][int(0.2 * wav["rate"]):]
    for channel in (0, 1):
        assert abs(dominant_frequency(samples[:, channel], wav["rate"]) - 1500.0) < tone_tolerance(1500.0)


# iq_format: (data file's extension, numpy type of one of I and Q, what 1.0 becomes).
IQ_FORMATS = {"cf32": (".cf32", "<f4", None), "ci16": (".ci16", "<i2", 32767), "ci8": (".ci8", "i1", 127)}


def stored_as(values, dtype, full_scale):
    """float32 I/Q values as tidelark stores them: unchanged, or times the full scale (in
    float32), clamped to the integer type and rounded to the nearest, halves to even."""
    if full_scale is None:
        return values.astype(dtype)
    info = np.iinfo(dtype)
    scaled = values * np.float32(full_scale)
    return np.rint(np.clip(scaled, info.min, info.max)).astype(dtype)


def holds_the_stream(stored, meta, expected):
    """Whether the stored values (I, Q, ...) are the expected stream from some sample on, each
    capture segment at its place in the stream (its global index past a gap)."""
    segments = meta["captures"]
    bounds = [c["core:sample_start"] for c in segments] + [len(stored) // 2]
    places = [2 * c.get("core:global_index", c["core:sample_start"]) for c in segments]
    head = len(expected) - 2 * (places[-1] + bounds[-1] - bounds[-2])  # the last start that fits
    # Candidates: where the first sample is; then each segment must be where its place says.
    starts = 2 * np.flatnonzero((expected[0:head + 1:2] == stored[0]) & (expected[1:head + 2:2] == stored[1]))
    return any(all(np.array_equal(expected[start + place: start + place + 2 * (end - begin)],
                                  stored[2 * begin: 2 * end])
                   for place, begin, end in zip(places, bounds, bounds[1:]))
               for start in starts)


def test_integer_iq_recordings_hold_the_samples_in_fewer_bytes(run, tmp_path):
    """A known stream (a replayed file of noise that passes full scale now and then) recorded
    in each iq_format: every file is a stretch of that stream, stored as the format says, in
    its bytes per sample (cf32 8, ci16 4, ci8 2), with valid metadata of its datatype."""
    rate = 250_000
    rng = np.random.default_rng(20)
    source_values = rng.normal(0.0, 0.45, 2 * 4 * rate).astype("<f4")  # 4 s; 2.6 % beyond +-1
    source = tmp_path / "noise.cf32"
    source_values.tofile(source)
    device = f"driver=replay,file={source},loop=0,rate={rate},freq={int(AM_HZ)}"
    bytes_per_sample = {}
    for iq_format, (extension, dtype, full_scale) in IQ_FORMATS.items():
        component = np.dtype(dtype)
        # radio_lost_s = 0: the replay's end is not taken as a lost radio, which would start it over.
        program = run(AM_HZ, "off", rate, device=device, iq_format=iq_format, radio_lost_s=0)
        toggle(program, "R", "[REC]")
        pattern = IQ_NAME.format(mhz="99.800").replace(r"\.cf32", re.escape(extension))
        wait_for_size(program.workdir, pattern, rate * 2 * component.itemsize)
        toggle(program, "R", "[REC]")
        program.keys("q")
        assert program.exit_status() == 0, program.stderr()
        path = only_file(program.workdir, pattern)
        assert f"Recording to ./{path.name}\n" in program.stderr(), program.stderr()

        meta, samples = read_checked(path)
        assert meta["global"]["core:datatype"] == {"cf32": "cf32_le", "ci16": "ci16_le", "ci8": "ci8"}[iq_format]
        assert meta["global"]["core:sample_rate"] == rate
        stored = np.fromfile(path, dtype=dtype)
        assert len(stored) == 2 * len(samples) and len(samples) >= rate
        bytes_per_sample[iq_format] = path.stat().st_size / len(samples)
        assert holds_the_stream(stored, meta, stored_as(source_values, dtype, full_scale)), \
            f"{path.name} is no stretch of the stream stored as {iq_format}: {meta['captures']}"
    assert bytes_per_sample == {"cf32": 8, "ci16": 4, "ci8": 2}, bytes_per_sample
