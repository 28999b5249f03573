"""Plays a steady station through a private null sink and counts every break in the tone.

tidelark runs on the synthetic band with its sound going to a PulseAudio null sink; parec
captures the sink's monitor. The radio's centre is placed so that the stereo station
(99.5 MHz, left 1000 Hz) is the only station in the band, and the demodulation offset
reaches it through the mixer: no neighbour can leave its trace in the tone, so every
break counted belongs to the path from the radio to the card. A tone that
reaches the card whole keeps its phase from one 10 ms window to the next (apart from a
slow drift while the resampler follows the card's clock), so every chop (samples lost),
insertion (samples repeated or zeros filled in) or dropout shows up as a phase jump or a
dip in the fitted amplitude. Runs of exact zeros are counted apart.

Usage: audio_steadiness.py [seconds]   (environment: TIDELARK_BINARY, SOAPY_SDR_PLUGIN_PATH)
"""

import os
import subprocess
import sys
import time
import wave
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import numpy as np  # noqa: E402

from harness import PulseServer, Tidelark, wait_until  # noqa: E402
from sound_tools import Capture, config_text, dominant_frequency, set_offset, settled_sound  # noqa: E402

WINDOW_S = 0.010
PHASE_JUMP_RAD = 0.35    # about 20 degrees: a few samples lost or added at 1.5 kHz
AMPLITUDE_DIP = 0.5      # a window below half the median amplitude
ZERO_RUN = 16            # samples in a row that are exactly 0.0


def fit_windows(signal, rate, freq):
    """Per window: amplitude and phase of the tone `freq` (least squares, with an offset)."""
    n = int(WINDOW_S * rate)
    count = len(signal) // n
    t = np.arange(n) / rate
    basis = np.stack([np.cos(2 * np.pi * freq * t), np.sin(2 * np.pi * freq * t), np.ones(n)], axis=1)
    pinv = np.linalg.pinv(basis)
    windows = signal[: count * n].reshape(count, n)
    coeffs = windows @ pinv.T                   # (count, 3)
    # Each window starts at k*n samples: refer its phase to the global time line.
    start_phase = 2 * np.pi * freq * np.arange(count) * n / rate
    phase = np.angle(coeffs[:, 0] - 1j * coeffs[:, 1]) - start_phase
    amplitude = np.hypot(coeffs[:, 0], coeffs[:, 1])
    return amplitude, phase


def running_median(values, width):
    pad = width // 2
    padded = np.pad(values, pad, mode="edge")
    return np.array([np.median(padded[i: i + width]) for i in range(len(values))])


def events(flags):
    """Number of runs of consecutive True values (one break can spoil two windows)."""
    flags = np.asarray(flags, dtype=bool)
    return int(np.count_nonzero(flags[1:] & ~flags[:-1]) + (1 if flags.size and flags[0] else 0))


def zero_runs(signal):
    zero = np.concatenate([[False], signal == 0.0, [False]])
    edges = np.flatnonzero(np.diff(zero.astype(np.int8)))
    lengths = edges[1::2] - edges[0::2]
    return int(np.count_nonzero(lengths >= ZERO_RUN))


def analyse(signal, rate):
    freq = dominant_frequency(signal, rate)
    amplitude, phase = fit_windows(signal, rate, freq)
    step = np.angle(np.exp(1j * np.diff(phase)))          # wrapped to (-pi, pi]
    drift = running_median(step, 101)                     # slow clock following
    jumps = np.abs(np.angle(np.exp(1j * (step - drift)))) > PHASE_JUMP_RAD
    median_amplitude = float(np.median(amplitude))
    dips = amplitude < AMPLITUDE_DIP * median_amplitude
    return {
        "tone_hz": freq,
        "amplitude": median_amplitude,
        "windows": len(amplitude),
        "phase_jumps": events(jumps),
        "amplitude_dips": events(dips),
        "zero_runs": zero_runs(signal),
        "worst_jump_rad": float(np.max(np.abs(np.angle(np.exp(1j * (step - drift)))))) if len(step) else 0.0,
    }


def measure(sample_rate, centre_hz, offset_hz, fft_size, seconds, tone_hz=1000.0):
    pulse = PulseServer()
    pulse.start()
    program = None
    capture = None
    try:
        program = Tidelark(["-d", "driver=synth", "-s", str(sample_rate)], env=pulse.env(),
                           config_text=config_text(freq_hz=centre_hz, demod_mode="wbfm", fft_size=fft_size))
        program.wait_for(f"{centre_hz / 1e6:.3f} MHz", 20)
        set_offset(program, offset_hz)
        capture = Capture(pulse)
        settled_sound(capture, tone_hz, seconds=0.5, timeout=30)
        started = capture.frames()
        count = int(seconds * capture.rate)
        wait_until(lambda: capture.frames() >= started + count, seconds + 30, 0.5)
        left = capture.slice(started, started + count)[:, 0].astype(np.float64)
        result = analyse(left, capture.rate)
        result["captured_s"] = len(left) / capture.rate
        result["program_running"] = program.exit_status(timeout=0) is None
        return result
    finally:
        if capture:
            capture.stop()
        if program:
            program.keys("q")
            program.exit_status(10)
            program.close()
        pulse.stop()


def measure_reference(seconds, tone_hz=1000.0, rate=44100):
    """The floor: aplay playing a generated sine through the same ALSA-to-pulse path,
    captured and analysed the same way. Breaks here belong to the machine, not to tidelark."""
    pulse = PulseServer()
    pulse.start()
    capture = None
    player = None
    try:
        t = np.arange(int((seconds + 20) * rate)) / rate
        tone = (0.25 * 32767 * np.sin(2 * np.pi * tone_hz * t)).astype("<i2")
        wav = pulse.dir / "tone.wav"
        with wave.open(str(wav), "wb") as out:
            out.setnchannels(2)
            out.setsampwidth(2)
            out.setframerate(rate)
            out.writeframes(np.repeat(tone, 2).tobytes())
        capture = Capture(pulse)
        player = subprocess.Popen(["aplay", "-q", "-D", "default", str(wav)], env=dict(os.environ, **pulse.env()),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        settled_sound(capture, tone_hz, seconds=0.5, timeout=30)
        started = capture.frames()
        count = int(seconds * capture.rate)
        wait_until(lambda: capture.frames() >= started + count, seconds + 30, 0.5)
        left = capture.slice(started, started + count)[:, 0].astype(np.float64)
        result = analyse(left, capture.rate)
        result["captured_s"] = len(left) / capture.rate
        return result
    finally:
        if player:
            player.kill()
            player.wait()
        if capture:
            capture.stop()
        pulse.stop()


def report(label, r, began):
    print(f"{label}: tone {r['tone_hz']:.2f} Hz, amplitude {r['amplitude']:.3f}, {r['windows']} windows over "
          f"{r['captured_s']:.1f} s: phase jumps {r['phase_jumps']}, amplitude dips {r['amplitude_dips']}, "
          f"zero runs {r['zero_runs']}, worst jump {r['worst_jump_rad']:.3f} rad"
          f"{'' if r.get('program_running', True) else ', PROGRAM EXITED'} ({time.monotonic() - began:.0f} s)",
          flush=True)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    # (rate, centre, offset, FFT size): the stereo station alone in the band at each rate.
    # The FFT size is also the IQ block length, and the demodulator's queue holds 8 blocks:
    # 3.4 ms at 2.4 Msps with 1024, 27 ms with 8192.
    cases = [(2_400_000, 98.5e6, 1_000_000, 1024), (1_024_000, 99.2e6, 300_000, 1024),
             (2_400_000, 98.5e6, 1_000_000, 8192)]
    print(f"load average {os.getloadavg()[0]:.1f}; audio steadiness: WBFM stereo station 99.5 MHz, left channel (1000 Hz), {seconds:.0f} s "
          f"per case, {WINDOW_S * 1000:.0f} ms windows, jump > {PHASE_JUMP_RAD} rad, dip < "
          f"{AMPLITUDE_DIP} x median, zero runs >= {ZERO_RUN} samples")
    breaks = 0
    for rate, centre, offset, fft_size in cases:
        began = time.monotonic()
        r = measure(rate, centre, offset, fft_size, seconds)
        breaks += r["phase_jumps"] + r["amplitude_dips"] + r["zero_runs"]
        report(f"{rate / 1e6:.3f} Msps, FFT {fft_size}, centre {centre / 1e6:.1f} MHz + {offset / 1e3:.0f} kHz",
               r, began)
    print(f"total breaks: {breaks}   (load average now {os.getloadavg()[0]:.1f})", flush=True)
    began = time.monotonic()
    report("floor, aplay of a 1000 Hz sine on the same path", measure_reference(seconds), began)
    return 0


if __name__ == "__main__":
    sys.exit(main())
