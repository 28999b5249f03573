"""Listening to what tidelark plays and reading back what it records.

A continuous capture of the null sink's monitor, tone measurements on the captured
samples, a RIFF/WAVE reader that does not rely on python's wave module (which reads
neither float nor extensible WAV files), and small helpers for driving the program's
demodulator from the keyboard.
"""

import json
import os
import re
import struct
import subprocess
import threading
import time
from pathlib import Path

import numpy as np

from harness import wait_until

SINK_RATE = 48000  # the null sink of harness.PulseServer

# The synthetic band of the project's device module (devices/README.md).
STEREO_FM_HZ = 99.5e6
AM_HZ = 99.8e6
MONO_FM_HZ = 100.3e6
NARROW_FM_HZ = 100.6e6
USB_CARRIER_HZ = 100.8e6
USB_TONE_HZ = 1200.0


def config_text(freq_hz=100e6, demod_mode="off", sample_rate=2.4e6, device="driver=synth", fft_size=1024,
                **extra):
    """A configuration file holding the six required keys plus any extra ones."""
    lines = [f"freq = {float(freq_hz)!r}", f"sample_rate = {float(sample_rate)!r}",
             f'device = "{device}"', f"fft_size = {int(fft_size)}", 'color_scheme = "classic"',
             "avg_alpha = 0.3", f'demod_mode = "{demod_mode}"']
    for key, value in extra.items():
        lines.append(f"{key} = {value!r}" if not isinstance(value, str) else f'{key} = "{value}"')
    return "\n".join(lines) + "\n"


class Capture:
    """parec recording the null sink's monitor for as long as it lives.

    The samples accumulate in memory with the capture's own frame count as the time
    line, so a test can wait for "the next second of sound" without restarting parec.
    """

    def __init__(self, pulse, rate=SINK_RATE, channels=2):
        self.rate = rate
        self.channels = channels
        self._data = bytearray()
        self._lock = threading.Lock()
        env = dict(os.environ, **pulse.env())
        self._proc = subprocess.Popen(
            ["parec", "-d", "nullsink.monitor", "--format=float32le", f"--rate={rate}",
             f"--channels={channels}", "--latency-msec=20"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        stream = self._proc.stdout
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            with self._lock:
                self._data += chunk

    def frames(self):
        with self._lock:
            return len(self._data) // (4 * self.channels)

    def slice(self, start, stop):
        """Frames [start, stop) as a float array of shape (n, channels)."""
        frame_bytes = 4 * self.channels
        with self._lock:
            raw = bytes(self._data[start * frame_bytes: stop * frame_bytes])
        return np.frombuffer(raw, dtype="<f4").reshape(-1, self.channels)

    def next_seconds(self, seconds, timeout=None):
        """Waits for `seconds` of sound captured from now on and returns it."""
        start = self.frames()
        count = int(seconds * self.rate)
        arrived = wait_until(lambda: self.frames() >= start + count, timeout or seconds * 4 + 10)
        assert arrived, "parec stopped delivering sound"
        return self.slice(start, start + count)

    def alive(self):
        return self._proc.poll() is None

    def stop(self):
        if self._proc.poll() is None:
            self._proc.terminate()
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait(timeout=10)
        self._reader.join(timeout=10)


def tone_tolerance(hz):
    """How far a played tone may lie from the one sent: the resampler steers its rate by up
    to 0.2 % to keep the card's queue half full, and every IQ block dropped on a busy
    machine shortens the audio's time line, which raises the pitch by the share lost."""
    return 2.0 + 0.005 * hz


# Least share of the sound's power in the station's tone: a clean station gives over 0.95;
# clicks from blocks dropped on a busy machine take a little; a wrong station or a
# detector swamped by its neighbours leaves well under half.
MIN_TONE_SHARE = 0.7


def rms(samples):
    samples = np.asarray(samples, dtype=np.float64)
    return float(np.sqrt(np.mean(samples * samples))) if samples.size else 0.0


def _spectrum(samples, rate):
    samples = np.asarray(samples, dtype=np.float64)
    samples = samples - samples.mean()
    power = np.abs(np.fft.rfft(samples * np.hanning(len(samples)))) ** 2
    return power, rate / len(samples)


def dominant_frequency(samples, rate):
    """Frequency in Hz of the strongest line above 50 Hz (parabolic peak interpolation)."""
    power, bin_hz = _spectrum(samples, rate)
    low = int(50 / bin_hz) + 1
    peak = low + int(np.argmax(power[low:-1]))
    a, b, c = np.log(power[peak - 1: peak + 2] + 1e-30)
    shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
    return (peak + shift) * bin_hz


def tone_power(samples, rate, freq_hz, width_hz=15.0):
    """Power of the line at `freq_hz`: the spectrum summed over +-width_hz around it."""
    power, bin_hz = _spectrum(samples, rate)
    centre = int(round(freq_hz / bin_hz))
    half = max(2, int(width_hz / bin_hz))
    return float(power[max(centre - half, 0): centre + half + 1].sum())


def tone_ratio_db(samples, rate, wanted_hz, other_hz):
    """How many dB the line at `wanted_hz` stands above the one at `other_hz`."""
    return 10 * np.log10((tone_power(samples, rate, wanted_hz) + 1e-30)
                         / (tone_power(samples, rate, other_hz) + 1e-30))


def tone_share(samples, rate, freq_hz, width_hz=15.0):
    """Fraction of the whole signal's power that lies in the line at `freq_hz`."""
    power, _ = _spectrum(samples, rate)
    return tone_power(samples, rate, freq_hz, width_hz) / (float(power.sum()) + 1e-30)


def wait_for_sound(capture, seconds=1.0, timeout=20.0, min_rms=1e-3):
    """Waits until a whole window of `seconds` carries sound in every channel.

    Returns that window. Later windows are what the tests judge: the first one may
    still hold the change of station or mode that came before it.
    """
    deadline = time.monotonic() + timeout
    window = None
    while time.monotonic() < deadline:
        window = capture.next_seconds(seconds)
        if all(rms(window[:, ch]) > min_rms for ch in range(window.shape[1])):
            return window
    raise AssertionError(f"no sound within {timeout} s (last window rms "
                         f"{[rms(window[:, ch]) for ch in range(window.shape[1])] if window is not None else None})")


def settled_sound(capture, expected_hz, seconds=1.0, timeout=25.0):
    """The first window of sound whose strongest line is near `expected_hz` in channel 0,
    followed by one more window, which is returned: the one the caller judges.

    Waiting for the expected line only decides when the new station has reached the
    speakers (the queue ahead of the card holds up to audio_buf_ms of the previous
    one); the returned window is a fresh capture that may still fail the checks.
    """
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        window = wait_for_sound(capture, 0.5, timeout=max(deadline - time.monotonic(), 1.0))
        if abs(dominant_frequency(window[:, 0], capture.rate) - expected_hz) < 0.02 * expected_hz:
            return capture.next_seconds(seconds)
    raise AssertionError(f"the {expected_hz} Hz tone never reached the sound card")


# --- driving the program ----------------------------------------------------------

HEADER_MODE = re.compile(r"│  (AM|FM|WBFM|USB|LSB)(?: @[0-9.]+MHz)?  BW:")


def header(program):
    return program.screen_lines()[0]


def header_mode(program):
    """The demodulator shown in the header, "Off" when none is."""
    match = HEADER_MODE.search(header(program))
    return match.group(1) if match else "Off"


def set_mode(program, mode, timeout=10.0):
    """Presses m until the header shows `mode` (the keys cycle Off, AM, FM, WBFM, USB, LSB)."""
    for _ in range(6):
        if header_mode(program) == mode:
            return
        before = header_mode(program)
        program.keys("m")
        assert wait_until(lambda: header_mode(program) != before, timeout), \
            f"m did not change the mode:\n{program.screen()}"
    assert header_mode(program) == mode, f"mode {mode} not reached:\n{program.screen()}"


def set_offset(program, offset_hz, timeout=10.0):
    """Moves the demodulation offset from 0 in steps of 100 kHz and 10 kHz ('>' '<' '.' ',')
    and waits for the header to show the tuned frequency."""
    hundreds, rest = divmod(abs(int(offset_hz)), 100_000)
    up = offset_hz > 0
    program.keys(*([">" if up else "<"] * hundreds + ["." if up else ","] * (rest // 10_000)))
    match = re.search(r"([0-9.]+) MHz", header(program))
    assert match, header(program)
    shown = f"@{(float(match.group(1)) * 1e6 + offset_hz) / 1e6:.3f}MHz"
    assert wait_until(lambda: shown in header(program), timeout), \
        f"{shown} not in the header:\n{program.screen()}"


def tune(program, mhz_text):
    """Types a frequency in MHz into the entry and waits for the header to show it."""
    program.keys("f")
    program.wait_for("Freq (MHz):")
    program.literal(mhz_text)
    program.keys("Enter")
    shown = f"{float(mhz_text):.3f} MHz"
    assert wait_until(lambda: shown in header(program), 10), \
        f"{shown} not in the header:\n{program.screen()}"


# --- reading recordings -------------------------------------------------------------

IEEE_FLOAT_GUID = bytes.fromhex("0300000000001000800000aa00389b71")
WAVE_FORMAT_EXTENSIBLE = 0xFFFE
WAVE_FORMAT_IEEE_FLOAT = 3


def read_wav(path):
    """Reads a RIFF/WAVE file chunk by chunk; checks every size field against the file.

    Returns a dict with the format fields and `samples`, float32 of shape (frames,
    channels). Raises AssertionError naming the first thing that is wrong.
    """
    data = Path(path).read_bytes()
    assert len(data) >= 12, f"{path}: {len(data)} bytes, too short for a RIFF header"
    riff, riff_size, wave = struct.unpack_from("<4sI4s", data, 0)
    assert riff == b"RIFF" and wave == b"WAVE", f"{path}: not RIFF/WAVE ({riff!r}, {wave!r})"
    assert riff_size == len(data) - 8, f"{path}: RIFF size {riff_size}, file length - 8 is {len(data) - 8}"
    chunks = {}
    offset = 12
    while offset + 8 <= len(data):
        chunk_id, size = struct.unpack_from("<4sI", data, offset)
        body = data[offset + 8: offset + 8 + size]
        assert len(body) == size, f"{path}: chunk {chunk_id!r} claims {size} bytes, {len(body)} present"
        chunks[chunk_id] = (offset, body)
        offset += 8 + size + (size & 1)
    assert offset == len(data), f"{path}: {len(data) - offset} stray bytes after the last chunk"
    assert b"fmt " in chunks and b"data" in chunks, f"{path}: chunks {list(chunks)}"
    fmt = chunks[b"fmt "][1]
    tag, channels, rate, byte_rate, block_align, bits = struct.unpack_from("<HHIIHH", fmt, 0)
    info = {"format_tag": tag, "channels": channels, "rate": rate, "byte_rate": byte_rate,
            "block_align": block_align, "bits": bits, "fmt_size": len(fmt),
            "data_offset": chunks[b"data"][0] + 8}
    if tag == WAVE_FORMAT_EXTENSIBLE:
        assert len(fmt) >= 40, f"{path}: extensible fmt chunk of {len(fmt)} bytes"
        ext_size, valid_bits, mask = struct.unpack_from("<HHI", fmt, 16)
        info.update(ext_size=ext_size, valid_bits=valid_bits, channel_mask=mask, subformat=fmt[24:40])
        is_float = fmt[24:40] == IEEE_FLOAT_GUID
    else:
        is_float = tag == WAVE_FORMAT_IEEE_FLOAT
    assert is_float and bits == 32, f"{path}: not 32-bit float samples ({info})"
    assert block_align == channels * 4 and byte_rate == rate * block_align, f"{path}: {info}"
    body = chunks[b"data"][1]
    assert len(body) % block_align == 0, f"{path}: {len(body)} sample bytes, not whole frames"
    info["samples"] = np.frombuffer(body, dtype="<f4").reshape(-1, channels)
    if b"bext" in chunks:
        bext = chunks[b"bext"][1]
        low, high = struct.unpack_from("<II", bext, 338)
        info["bext"] = {"description": bext[0:256].rstrip(b"\0").decode("ascii"),
                        "originator": bext[256:288].rstrip(b"\0").decode("ascii"),
                        "date": bext[320:330].decode("ascii"), "time": bext[330:338].decode("ascii"),
                        "time_reference": low + (high << 32), "size": len(bext)}
    return info


def read_sigmf_meta(path):
    return json.loads(Path(path).read_text())


def read_cf32(path):
    raw = np.fromfile(path, dtype="<f4")
    return raw[0::2] + 1j * raw[1::2]

