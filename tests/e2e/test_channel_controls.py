"""The channel controls end to end: the real binary on the device module's synthetic band, driven
by its keys, its audio taken from the UDP stream (no sound card needed).

One session walks the stations that exist for these controls, each a few hundred kHz from the
next: the fading AM station with AGC, the CW beacon in CW, and the NFM station with its 88.5 Hz
CTCSS tone under tone squelch.
"""

import time

import numpy as np
import pytest

from harness import PulseServer, Tidelark, wait_until
from ops_tools import tone_frequency
from test_udp_audio import UdpReceiver, samples_of

AUDIO_RATE = 48000
FADING_AM_HZ = 102.6e6   # full level at the device's start, 30 dB down at 10 s, 60 dB at 20 s
CTCSS_FM_HZ = 102.4e6    # 1 kHz audio and an 88.5 Hz tone
CW_BEACON_HZ = 102.2e6   # keyed carrier, 20 WPM


@pytest.fixture
def no_sound_card():
    absent = PulseServer()  # never started: ALSA's default device leads nowhere
    yield absent.env()
    absent.stop()


@pytest.fixture
def receiver():
    listener = UdpReceiver()
    yield listener
    listener.stop()


def tone_level_db(samples, freq):
    """The amplitude of one tone in dB (relative to one unit), by correlation: noise elsewhere
    in the band does not count."""
    t = np.arange(len(samples)) / AUDIO_RATE
    window = np.hanning(len(samples))
    phasor = np.sum(samples * window * np.exp(-2j * np.pi * freq * t)) * 2 / np.sum(window)
    return 20 * np.log10(np.abs(phasor) + 1e-12)


def audio_for(receiver, seconds):
    """The next `seconds` of audio, as floats in units of full scale."""
    receiver.clear()
    assert wait_until(lambda: len(samples_of(receiver.taken())) >= seconds * AUDIO_RATE, seconds + 10), \
        "the UDP audio stopped"
    return samples_of(receiver.taken()).astype(np.float64)[: int(seconds * AUDIO_RATE)] / 32768.0


def test_agc_cw_and_tone_squelch_on_the_synthetic_band(receiver, no_sound_card):
    config = "\n".join([
        f"freq = {FADING_AM_HZ!r}", "sample_rate = 1000000.0", 'device = "driver=synth"', "fft_size = 1024",
        'color_scheme = "classic"', "avg_alpha = 0.3", 'demod_mode = "am"', f'udp_audio = "127.0.0.1:{receiver.port}"',
        'agc = "medium"', ""])
    program = Tidelark(["-s", "1000000"], env=no_sound_card, config_text=config)
    try:
        program.wait_for("AGC:medium", 20)
        # AGC: while the carrier falls by 35 dB (1 s to 11.5 s after the start), the 600 Hz tone
        # plays at one level.
        started = time.monotonic()
        audio = audio_for(receiver, 10.5)
        levels = [tone_level_db(audio[i:i + AUDIO_RATE // 2], 600.0) for i in range(0, len(audio), AUDIO_RATE // 2)]
        assert time.monotonic() - started < 14.0, "the fade went further than the test allows for"
        spread = max(levels) - min(levels)
        assert spread <= 6.0, f"levels {np.round(levels, 1)} dB"

        # CW: the beacon, 400 kHz below the centre, plays at the 700 Hz pitch while keyed.
        program.keys("C")
        program.wait_for("CW  BW:500Hz")
        program.keys("<", "<", "<", "<")
        program.wait_for("CW @102.200MHz  BW:500Hz")
        audio = audio_for(receiver, 3.0)
        assert abs(tone_frequency(audio, AUDIO_RATE) - 700.0) < 5.0

        # Tone squelch in FM: the station 200 kHz below the centre, under its own tone, plays its
        # 1 kHz audio without the tone; under the neighbouring tone it stays silent.
        program.keys("m", "m", "m", ">", ">")
        program.wait_for("FM @102.400MHz  BW:30k")
        program.keys(*["T"] * 9)
        program.wait_for("TSQL:88.5")
        time.sleep(0.5)
        audio = audio_for(receiver, 2.0)
        speech = tone_level_db(audio, 1000.0)
        assert speech > -20.0, f"1 kHz at {speech:.1f} dB"
        assert speech - tone_level_db(audio, 88.5) >= 30.0
        program.keys("T")
        program.wait_for("TSQL:91.5")
        time.sleep(0.5)
        audio = audio_for(receiver, 2.0)
        assert np.sqrt(np.mean(audio ** 2)) < 1e-3, "the neighbouring tone opened the squelch"

        program.keys("q")
        assert program.exit_status() == 0, program.stderr()
    finally:
        program.close()
