"""Demodulated audio over UDP, taken by real decoders, on a machine without a sound card.

APRS packets made by direwolf's gen_packets are frequency-modulated into a cf32 recording
here, played through the device module's replay driver, demodulated in FM by the program,
and the UDP stream is decoded by direwolf's atest and by multimon-ng: the packets' text must
come out. The
stream's level is not relied upon (the FM detector's scaling may change): the test
normalises it before decoding, as a decoder's input gain would.
"""

import json
import shutil
import socket
import struct
import subprocess
import threading
import time
import wave

import numpy as np
import pytest

from harness import PulseServer, Tidelark, wait_until
from ops_tools import tone_frequency
from sound_tools import STEREO_FM_HZ, config_text, tone_share

AUDIO_RATE = 48000  # without a sound card the demodulator produces 48 kHz
PACKETS = [
    "N0CALL-1>APRS,WIDE1-1:>tidelark udp audio one",
    "N0CALL-2>APRS,WIDE1-1:>tidelark udp audio two",
    "N0CALL-3>APRS,WIDE2-2:!4903.50N/07201.75W-tidelark three",
]


@pytest.fixture
def no_sound_card():
    """The environment of a machine whose sound output cannot be opened."""
    absent = PulseServer()  # never started: ALSA's default device leads nowhere
    yield absent.env()
    absent.stop()


class UdpReceiver:
    """Collects every datagram sent to a loopback port, with its arrival time."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.datagrams = []  # (monotonic time, bytes)
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                continue
            with self.lock:
                self.datagrams.append((time.monotonic(), data))

    def taken(self):
        with self.lock:
            return list(self.datagrams)

    def clear(self):
        with self.lock:
            self.datagrams.clear()

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.socket.close()


@pytest.fixture
def receiver():
    listener = UdpReceiver()
    yield listener
    listener.stop()


def samples_of(datagrams):
    return np.frombuffer(b"".join(data for _, data in datagrams), dtype="<i2")


def write_wav(path, samples, rate):
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(samples.astype("<i2").tobytes())


def fm_recording(directory, audio, audio_rate, iq_rate, offset_hz, deviation_hz):
    """The audio as an FM carrier `offset_hz` above the centre, a cf32 file with its metadata."""
    audio = audio / np.max(np.abs(audio))
    t_audio = np.arange(len(audio)) / audio_rate
    t_iq = np.arange(int(len(audio) * iq_rate / audio_rate)) / iq_rate
    message = np.interp(t_iq, t_audio, audio)
    phase = 2 * np.pi * (offset_hz * t_iq + deviation_hz * np.cumsum(message) / iq_rate)
    rng = np.random.default_rng(7)
    noise = 0.002 * (rng.standard_normal(len(t_iq)) + 1j * rng.standard_normal(len(t_iq)))
    iq = (0.3 * np.exp(1j * phase) + noise).astype(np.complex64)
    path = directory / "aprs.cf32"
    iq.tofile(path)
    meta = {"global": {"core:datatype": "cf32_le", "core:sample_rate": iq_rate, "core:version": "1.0.0"},
            "captures": [{"core:sample_start": 0, "core:frequency": 144.39e6}], "annotations": []}
    (directory / "aprs.cf32.sigmf-meta").write_text(json.dumps(meta))
    return path, len(t_iq) / iq_rate


@pytest.mark.skipif(any(shutil.which(tool) is None for tool in ("gen_packets", "atest", "multimon-ng")),
                    reason="direwolf (gen_packets, atest) or multimon-ng is not installed")
def test_aprs_packets_decode_from_the_udp_stream(tmp_path, receiver, no_sound_card):
    # The packets as Bell 202 AFSK at 48 kHz, with a second of quiet before and after.
    (tmp_path / "packets.txt").write_text("\n".join(PACKETS) + "\n")
    subprocess.run(["gen_packets", "-r", "48000", "-o", str(tmp_path / "packets.wav"), str(tmp_path / "packets.txt")],
                   check=True, capture_output=True)
    with wave.open(str(tmp_path / "packets.wav")) as packets:
        assert packets.getframerate() == 48000 and packets.getnchannels() == 1
        afsk = np.frombuffer(packets.readframes(packets.getnframes()), dtype="<i2").astype(np.float64)
    quiet = np.zeros(48000)
    iq_path, seconds = fm_recording(tmp_path, np.concatenate([quiet, afsk, quiet]), 48000, 250000,
                                    offset_hz=100e3, deviation_hz=3000.0)

    device = f"driver=replay,file={iq_path},loop=0"
    program = Tidelark(["-s", "250000"], env=no_sound_card,
                       config_text=config_text(freq_hz=144.29e6, sample_rate=250000.0, device=device, demod_mode="fm",
                                               udp_audio=f"127.0.0.1:{receiver.port}"))
    try:
        program.wait_for("144.290 MHz", 20)
        program.keys(">")  # the channel onto the carrier, 100 kHz above the centre
        program.wait_for("@144.390MHz")
        receiver.clear()
        # replayed once; a little longer in case blocks were dropped at the start
        time.sleep(seconds + 2.0)
        program.keys("q")
        assert program.exit_status() == 0, program.stderr()
        assert "Warning: audio unavailable" in program.stderr()
    finally:
        program.close()

    datagrams = receiver.taken()
    assert datagrams, "no UDP audio arrived"
    assert all(0 < len(data) <= 1472 and len(data) % 2 == 0 for _, data in datagrams)
    audio = samples_of(datagrams).astype(np.float64)
    assert np.abs(audio).max() > 0, "the stream is silent"
    normalised = audio / np.abs(audio).max() * 16000
    write_wav(tmp_path / "received.wav", normalised, AUDIO_RATE)
    decoded = subprocess.run(["atest", str(tmp_path / "received.wav")], capture_output=True, text=True, timeout=60)
    for packet in PACKETS:
        assert packet.split(":", 1)[1] in decoded.stdout, f"{packet!r} not decoded:\n{decoded.stdout[-3000:]}"

    # multimon-ng takes raw samples at 22050 Hz.
    at_22050 = np.interp(np.arange(0, len(normalised), AUDIO_RATE / 22050), np.arange(len(normalised)), normalised)
    decoded = subprocess.run(["multimon-ng", "-q", "-t", "raw", "-a", "AFSK1200", "-"],
                             input=at_22050.astype("<i2").tobytes(), capture_output=True, timeout=60)
    text = decoded.stdout.decode(errors="replace")
    for packet in PACKETS:
        assert packet.split(":", 1)[1] in text, f"{packet!r} not decoded by multimon-ng:\n{text[-3000:]}"


def rate_of(datagrams, values_per_frame):
    """Frames per second from a least-squares line through (arrival, frames so far): the
    scheduling jitter of single datagrams averages out."""
    times = np.array([t for t, _ in datagrams])
    counts = np.cumsum([len(data) // (2 * values_per_frame) for _, data in datagrams])
    slope, _ = np.polyfit(times - times[0], counts, 1)
    return slope


def stream(env, receiver, seconds, extra_lines=""):
    """Runs the program on the synthetic stereo station and keeps `seconds` of its UDP stream,
    from one second after the first datagram on (the start may bring a burst of queued blocks)."""
    program = Tidelark(["-d", "driver=synth", "-s", "1000000"], env=env,
                       config_text=config_text(freq_hz=STEREO_FM_HZ, sample_rate=1e6, demod_mode="wbfm",
                                               udp_audio=f"127.0.0.1:{receiver.port}") + extra_lines)
    try:
        program.wait_for("[ST]", 20)
        receiver.clear()
        assert wait_until(lambda: receiver.taken(), 10), "no UDP audio arrived"
        start = receiver.taken()[0][0] + 1.0
        assert wait_until(lambda: receiver.taken()[-1][0] - start >= seconds, seconds + 10)
        program.keys("q")
        assert program.exit_status() == 0, program.stderr()
    finally:
        program.close()
    return [d for d in receiver.taken() if 0.0 <= d[0] - start <= seconds]


def test_stereo_stream_and_its_rate(receiver, no_sound_card):
    datagrams = stream(no_sound_card, receiver, 10.0)
    assert all(0 < len(data) <= 1472 and len(data) % 4 == 0 for _, data in datagrams)
    # 48000 frames a second, within 0.5 %, over 10 s
    rate = rate_of(datagrams, 2)
    assert abs(rate - AUDIO_RATE) < 0.005 * AUDIO_RATE, f"{rate:.1f} frames/s"
    frames = samples_of(datagrams).reshape(-1, 2).astype(np.float64)
    assert abs(len(frames) - 10 * AUDIO_RATE) < 0.005 * 10 * AUDIO_RATE, f"{len(frames)} frames in 10 s"
    left, right = frames[:, 0], frames[:, 1]
    assert abs(tone_frequency(left, AUDIO_RATE) - 1000.0) < 5.0
    assert abs(tone_frequency(right, AUDIO_RATE) - 2500.0) < 5.0


def test_mono_stream_mixes_both_channels(receiver, no_sound_card):
    datagrams = stream(no_sound_card, receiver, 3.0, "udp_audio_mono = true\n")
    # one value per frame: 48000 a second, not the 96000 of interleaved stereo
    rate = rate_of(datagrams, 1)
    assert abs(rate - AUDIO_RATE) < 0.05 * AUDIO_RATE, f"{rate:.1f} samples/s"
    mono = samples_of(datagrams).astype(np.float64)
    assert tone_share(mono, AUDIO_RATE, 1000.0) > 0.2
    assert tone_share(mono, AUDIO_RATE, 2500.0) > 0.1
