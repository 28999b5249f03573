"""Measures what the demodulators do to known audio, through the real program.

Each case generates IQ with numpy (a file that loops seamlessly: every tone, the pilot and the
subcarrier make whole cycles in one second; made at several MHz and band-limited to the rate as a
radio's own decimation would), plays it through the device module's replay driver
(`driver=replay,file=PATH`) in the real binary in tmux with its sound going to a private
PulseAudio server (ALSA's default device, which opens at 44.1 kHz), records the WAV with the `w`
key and analyses the file. The stereo indicator is read off the screen.

Levels are in dB; "re FS deviation" means relative to the output of a 1 kHz tone at the mode's
full-scale deviation (75 kHz in WBFM), measured in the same run or a mono run at the same rate.

Usage: audio_figures.py [quick]   (environment: TIDELARK_BINARY, SOAPY_SDR_PLUGIN_PATH)
"""

import json
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import numpy as np  # noqa: E402

from harness import PulseServer, Tidelark, wait_until  # noqa: E402
from sound_tools import config_text, read_wav  # noqa: E402

CENTRE_HZ = 100e6
RATES = [250_000, 500_000, 1_000_000, 2_000_000, 2_400_000, 3_200_000]
LEFT_TONES = [400, 1100, 3100, 6300, 9900]
RIGHT_TONES = [470, 1300, 3700, 7100, 10000]
RESPONSE_TONES = [30, 50, 100, 300, 1000, 3000, 5000, 8000, 10000, 12000, 15000]
SSB_TONES = [100, 300, 700, 1000, 1500, 2000, 2500, 2700]
SSB_OPPOSITE = [320, 650, 1230, 1870, 2330, 2650]
TAU = 75e-6


# --------------------------------------------------------------------------- signals

def seconds_of(rate, seconds=1.0):
    return np.arange(int(rate * seconds)) / rate


def tones(t, freqs, amplitude):
    return sum(amplitude * np.sin(2 * np.pi * f * t) for f in freqs)


def fm(rate, message, deviation_hz):
    """Complex baseband of a carrier at 0 Hz whose frequency follows message * deviation."""
    phase = 2 * np.pi * deviation_hz * np.cumsum(message) / rate
    phase -= phase[0]
    return np.exp(1j * phase)


OVERSAMPLE_HZ = 6_000_000


def radio(rate, make):
    """What a radio delivers at `rate`: the signal made at a multiple of the rate of at least
    6 MHz (so an FM signal's spectrum has room), band-limited to 90 % of the new band as a
    radio's decimation filter does, then every M-th sample. The file is one second long and
    periodic, so the filtering is done exactly by FFT."""
    m = max(1, -(-OVERSAMPLE_HZ // rate))
    x = make(rate * m)
    if m == 1:
        return x
    spectrum_ = np.fft.fft(x)
    freqs = np.fft.fftfreq(len(x), 1.0 / (rate * m))
    spectrum_[np.abs(freqs) > 0.45 * rate] = 0.0
    return np.fft.ifft(spectrum_)[::m]


def multiplex(t, left, right, pilot=0.1):
    """Stereo composite as a fraction of full deviation: 90 % programme, 10 % pilot."""
    theta = 2 * np.pi * 19000 * t
    return (1 - pilot) * ((left + right) / 2 + (left - right) / 2 * np.sin(2 * theta)) + pilot * np.sin(theta)


def stereo_signal(rate, left, right, pilot=0.1, level=0.2):
    t = seconds_of(rate)
    return level * fm(rate, multiplex(t, left(t), right(t), pilot), 75000.0)


def write_iq(path, iq, rate):
    data = np.empty(2 * len(iq), dtype="<f4")
    data[0::2] = iq.real
    data[1::2] = iq.imag
    data.tofile(path)
    Path(str(path) + ".sigmf-meta").write_text(json.dumps(
        {"global": {"core:datatype": "cf32_le", "core:sample_rate": rate, "core:version": "1.0.0"},
         "captures": [{"core:sample_start": 0, "core:frequency": CENTRE_HZ}], "annotations": []}))


# --------------------------------------------------------------------------- analysis

def spectrum(x, rate):
    """Power per bin of a Blackman-Harris windowed FFT, scaled so a sine of amplitude a sums
    to a^2/4 over its main lobe."""
    x = np.asarray(x, dtype=np.float64)
    x = x - x.mean()
    n = len(x)
    k = np.arange(n)
    w = (0.35875 - 0.48829 * np.cos(2 * np.pi * k / n) + 0.14128 * np.cos(4 * np.pi * k / n)
         - 0.01168 * np.cos(6 * np.pi * k / n))
    power = np.abs(np.fft.rfft(x * w)) ** 2 * 2 / (np.sum(w) ** 2) / 2
    # Sum over the main lobe gives (a^2/4) * enbw; divide it out.
    enbw = n * np.sum(w * w) / np.sum(w) ** 2
    return power / enbw, rate / n


def line(power, bin_hz, freq, search=0.004):
    """Power of the line nearest `freq` (within +-0.4 % for a resampler that runs off its
    rate): the main lobe (+-4 bins) around the strongest bin."""
    lo = max(1, int(freq * (1 - search) / bin_hz) - 1)
    hi = int(freq * (1 + search) / bin_hz) + 2
    peak = lo + int(np.argmax(power[lo:hi]))
    return float(power[max(peak - 4, 0): peak + 5].sum()), peak * bin_hz


def amplitude_db(power, bin_hz, freq):
    p, _ = line(power, bin_hz, freq)
    return 10 * np.log10(4 * p + 1e-30)


def segments(x, rate, seconds=0.5):
    """Consecutive pieces of `seconds`: figures are taken per piece and their median reported,
    so that a block lost on a busy machine (a click) spoils one piece, not the figure."""
    n = int(seconds * rate)
    return [x[i:i + n] for i in range(0, len(x) - n + 1, n)]


def sinad_db(x, rate, freq, band=(50, 15000)):
    return float(np.median([sinad_piece(p, rate, freq, band) for p in segments(x, rate)]))


def sinad_piece(x, rate, freq, band):
    power, bin_hz = spectrum(x, rate)
    lo, hi = int(band[0] / bin_hz), int(band[1] / bin_hz)
    total = float(power[lo:hi].sum())
    tone, _ = line(power, bin_hz, freq)
    return 10 * np.log10(total / max(total - tone, 1e-30))


def strongest_spur_db(channels, rate, ref_power, exclude_hz, band=(50, 20000)):
    """Strongest line (main-lobe sum) in any channel, away from `exclude_hz`, relative to
    `ref_power`; returns (dB, frequency)."""
    best = (-400.0, 0.0)
    for x in channels:
        power, bin_hz = spectrum(x, rate)
        lobes = np.convolve(power, np.ones(9), mode="same")
        lo, hi = int(band[0] / bin_hz), int(band[1] / bin_hz)
        freqs = np.arange(len(power)) * bin_hz
        mask = np.zeros(len(power), dtype=bool)
        mask[lo:hi] = True
        for f in exclude_hz:
            mask &= np.abs(freqs - f) > max(30.0, 0.005 * f)
        i = int(np.argmax(np.where(mask, lobes, 0)))
        db = 10 * np.log10(lobes[i] / ref_power + 1e-30)
        if db > best[0]:
            best = (db, freqs[i])
    return best


def deemphasis_db(f):
    return -10 * np.log10(1 + (2 * np.pi * f * TAU) ** 2)


# --------------------------------------------------------------------------- running

class Runner:
    def __init__(self, pulse, workdir):
        self.pulse = pulse
        self.workdir = Path(workdir)
        self.files = {}

    def iq_file(self, name, rate, make, band_limit=True):
        path = self.workdir / f"{name}_{rate}.cf32"
        if not path.exists():
            write_iq(path, radio(rate, make) if band_limit else make(rate), rate)
        return path

    def start(self, path, rate, mode, loop=1):
        program = Tidelark(["-d", f"driver=replay,file={path},loop={loop}", "-s", str(rate)],
                           env=self.pulse.env(),
                           config_text=config_text(freq_hz=CENTRE_HZ, demod_mode=mode, sample_rate=rate,
                                                   device="driver=synth", squelch_db=-80.0))
        program.wait_for(f"{CENTRE_HZ / 1e6:.3f} MHz", 20)
        return program

    def record(self, path, rate, mode, seconds, settle=1.5):
        """Plays the file, records `seconds` of WAV after `settle` s; returns (samples, rate)."""
        program = self.start(path, rate, mode)
        try:
            time.sleep(settle)
            program.keys("w")
            assert wait_until(lambda: "[WAV]" in program.screen_lines()[0], 10), program.screen()
            time.sleep(seconds)
            program.keys("w")
            assert wait_until(lambda: "[WAV]" not in program.screen_lines()[0], 10), program.screen()
            program.keys("q")
            program.exit_status(15)
            wavs = list(program.workdir.glob("audio_*.wav"))
            assert len(wavs) == 1, wavs
            info = wait_until(lambda: _try_read(wavs[0]), 10)
            assert info, f"unreadable {wavs[0]}"
            return info["samples"].astype(np.float64), info["rate"]
        finally:
            program.close()


def _try_read(path):
    try:
        return read_wav(path)
    except AssertionError:
        return None


def skip(samples, rate, seconds=0.5):
    return samples[int(rate * seconds):]


# --------------------------------------------------------------------------- cases

def stereo_multitone(rate):
    return stereo_signal(rate, lambda t: tones(t, LEFT_TONES, 0.09), lambda t: tones(t, RIGHT_TONES, 0.09))


def mono_multitone(rate):
    t = seconds_of(rate)
    return 0.2 * fm(rate, tones(t, RESPONSE_TONES, 0.05), 75000.0)


def mono_tone(rate):
    t = seconds_of(rate)
    return 0.2 * fm(rate, 0.9 * np.sin(2 * np.pi * 1000 * t), 75000.0)


def nfm_tone(rate):
    t = seconds_of(rate)
    return 0.1 * fm(rate, np.sin(2 * np.pi * 1000 * t), 5000.0)


def am_multitone(rate):
    t = seconds_of(rate)
    return (0.1 * (1 + tones(t, SSB_TONES[:-1], 0.07))).astype(np.complex128)


def ssb_both_sides(rate):
    t = seconds_of(rate)
    upper = sum(0.01 * np.exp(2j * np.pi * f * t) for f in SSB_TONES)
    lower = sum(0.01 * np.exp(-2j * np.pi * f * t) for f in SSB_OPPOSITE)
    return upper + lower


def left_only(freq):
    return lambda rate: stereo_signal(rate, lambda t: 0.9 * np.sin(2 * np.pi * freq * t), lambda t: 0 * t)


def idle_stereo(rate):
    return stereo_signal(rate, lambda t: 0 * t, lambda t: 0 * t)


def noise(rate, seconds=1.0, sigma=0.003, seed=1):
    rng = np.random.default_rng(seed)
    n = int(rate * seconds)
    return sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))


def noise_then_station(rate):
    quiet = noise(rate, 1.5)
    t = seconds_of(rate, 1.5)
    station = 0.2 * fm(rate, multiplex(t, 0.9 * np.sin(2 * np.pi * 1000 * t), 0 * t), 75000.0)
    return np.concatenate([quiet, station + noise(rate, 1.5, seed=2)])


def main():
    quick = "quick" in sys.argv[1:]
    # "indicator": only the stereo indicator and the pitch (the parts that run in real time).
    only_indicator = "indicator" in sys.argv[1:]
    rates = [250_000, 2_400_000, 3_200_000] if quick else RATES
    figures = {}
    pulse = PulseServer()
    pulse.start()
    work = tempfile.mkdtemp(prefix="tidelark_figures_")
    runner = Runner(pulse, work)
    began = time.monotonic()

    def say(text):
        print(f"[{time.monotonic() - began:5.0f} s] {text}", flush=True)

    try:
        if not only_indicator:
            audio_figures(runner, rates, quick, figures, say)
        indicator_figures(runner, quick, figures, say)
    finally:
        pulse.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(figures, default=float))
    return 0


def audio_figures(runner, rates, quick, figures, say):
    # WBFM mono: response against 75 us and the level at each rate.
    levels = {}
    worst_response = 0.0
    for rate in rates:
        x, fa = runner.record(runner.iq_file("mono_multi", rate, mono_multitone), rate, "wbfm", 3.0)
        x = skip(x, fa)
        power, bin_hz = spectrum(x[:, 0], fa)
        ref = amplitude_db(power, bin_hz, 1000)
        dev = [amplitude_db(power, bin_hz, f) - ref - (deemphasis_db(f) - deemphasis_db(1000))
               for f in RESPONSE_TONES]
        worst = max(dev, key=abs)
        worst_response = max(worst_response, abs(worst))
        # 1 kHz at 5 % of 75 kHz: full scale is 26 dB above it, less the de-emphasis at 1 kHz.
        levels[rate] = ref - 20 * np.log10(0.05) - deemphasis_db(1000)
        say(f"WBFM mono {rate / 1e6:.3f} Msps (card {fa} Hz): response vs 75 us "
            + " ".join(f"{f}:{d:+.2f}" for f, d in zip(RESPONSE_TONES, dev))
            + f" dB; full-scale level {levels[rate]:.2f} dBFS")
    figures["wbfm_response_worst_db"] = worst_response
    figures["wbfm_level_dbfs"] = levels
    figures["wbfm_level_spread_db"] = max(levels.values()) - min(levels.values())

    # Stereo separation, both directions.
    worst_sep = 400.0
    for rate in rates:
        x, fa = runner.record(runner.iq_file("stereo_multi", rate, stereo_multitone), rate, "wbfm", 3.0)
        x = skip(x, fa)
        pieces = []
        for left, right in zip(segments(x[:, 0], fa), segments(x[:, 1], fa)):
            pl, bin_hz = spectrum(left, fa)
            pr, _ = spectrum(right, fa)
            pieces.append([amplitude_db(pl, bin_hz, f) - amplitude_db(pr, bin_hz, f) for f in LEFT_TONES]
                          + [amplitude_db(pr, bin_hz, f) - amplitude_db(pl, bin_hz, f) for f in RIGHT_TONES])
        seps = list(zip(LEFT_TONES + RIGHT_TONES, np.median(np.array(pieces), axis=0)))
        lowest = min(s for _, s in seps)
        worst_sep = min(worst_sep, lowest)
        say(f"separation {rate / 1e6:.3f} Msps: L->R " + " ".join(f"{f}:{s:.1f}" for f, s in seps[:5])
            + " | R->L " + " ".join(f"{f}:{s:.1f}" for f, s in seps[5:]) + f" dB (worst {lowest:.1f})")
    figures["separation_worst_db"] = worst_sep

    # Alias image of a 5 kHz left-only tone, and the stereo channel's SINAD at 1 kHz.
    worst_image = -400.0
    for rate in rates:
        x, fa = runner.record(runner.iq_file("left5k", rate, left_only(5000)), rate, "wbfm", 3.0)
        x = skip(x, fa)
        found = []
        for left, right in zip(segments(x[:, 0], fa), segments(x[:, 1], fa)):
            pl, bin_hz = spectrum(left, fa)
            ref, _ = line(pl, bin_hz, 5000)
            found.append(strongest_spur_db([left, right], fa, ref, [5000]))
        image, at = sorted(found)[len(found) // 2]
        worst_image = max(worst_image, image)
        say(f"5 kHz left only {rate / 1e6:.3f} Msps (card {fa} Hz): strongest other line {image:.1f} dB at {at:.0f} Hz")
    figures["alias_image_worst_db"] = worst_image

    for rate in [2_400_000] if quick else [250_000, 2_400_000, 3_200_000]:
        x, fa = runner.record(runner.iq_file("left1k", rate, left_only(1000)), rate, "wbfm", 3.0)
        x = skip(x, fa)
        s = sinad_db(x[:, 0], fa, 1000)
        figures.setdefault("sinad_stereo_db", {})[rate] = s
        say(f"stereo channel SINAD 1 kHz {rate / 1e6:.3f} Msps: {s:.1f} dB")

        x, fa = runner.record(runner.iq_file("mono1k", rate, mono_tone), rate, "wbfm", 3.0)
        x = skip(x, fa)
        s = sinad_db(x[:, 0], fa, 1000)
        figures.setdefault("sinad_wbfm_mono_db", {})[rate] = s
        say(f"WBFM mono SINAD 1 kHz {rate / 1e6:.3f} Msps: {s:.1f} dB")

        x, fa = runner.record(runner.iq_file("idle", rate, idle_stereo), rate, "wbfm", 3.0)
        x = skip(x, fa)
        ref = levels.get(rate, levels[max(levels)])
        worst19 = max(amplitude_db(*spectrum(x[:, c], fa), 19000) for c in (0, 1)) - ref
        image, at = strongest_spur_db([x[:, 0], x[:, 1]], fa, 10 ** (ref / 10) / 4, [])
        figures.setdefault("pilot_leak_db", {})[rate] = worst19
        say(f"idle stereo {rate / 1e6:.3f} Msps: 19 kHz {worst19:.1f} dB re FS deviation; strongest line "
            f"{image:.1f} dB at {at:.0f} Hz")

    # NFM: SINAD at 5 kHz deviation, level against the rate.
    nfm = {}
    for rate in [250_000, 2_400_000, 3_200_000]:
        x, fa = runner.record(runner.iq_file("nfm1k", rate, nfm_tone), rate, "fm", 3.0)
        x = skip(x, fa)
        power, bin_hz = spectrum(x[:, 0], fa)
        nfm[rate] = amplitude_db(power, bin_hz, 1000)
        s = sinad_db(x[:, 0], fa, 1000)
        figures.setdefault("sinad_nfm_db", {})[rate] = s
        say(f"NFM 1 kHz at 5 kHz deviation {rate / 1e6:.3f} Msps: SINAD {s:.1f} dB, level {nfm[rate]:.2f} dBFS")
    figures["nfm_level_spread_db"] = max(nfm.values()) - min(nfm.values())

    # AM and SSB response at 2.4 Msps; AM level against the rate.
    am = {}
    for rate in [250_000, 2_400_000, 3_200_000]:
        x, fa = runner.record(runner.iq_file("am_multi", rate, am_multitone), rate, "am", 3.0)
        x = skip(x, fa)
        power, bin_hz = spectrum(x[:, 0], fa)
        ref = amplitude_db(power, bin_hz, 1000)
        am[rate] = ref
        dev = [amplitude_db(power, bin_hz, f) - ref for f in SSB_TONES[:-1]]
        if rate == 2_400_000:
            figures["am_response_worst_db"] = max(abs(d) for d in dev)
        say(f"AM {rate / 1e6:.3f} Msps: response " + " ".join(f"{f}:{d:+.2f}" for f, d in zip(SSB_TONES, dev))
            + f" dB re 1 kHz; 1 kHz level {ref:.2f} dBFS")
    figures["am_level_spread_db"] = max(am.values()) - min(am.values())

    for mode in ("usb", "lsb"):
        x, fa = runner.record(runner.iq_file("ssb", 2_400_000, ssb_both_sides), 2_400_000, mode, 3.0)
        x = skip(x, fa)
        power, bin_hz = spectrum(x[:, 0], fa)
        wanted, other = (SSB_TONES, SSB_OPPOSITE) if mode == "usb" else (SSB_OPPOSITE, SSB_TONES)
        ref = amplitude_db(power, bin_hz, 1000 if mode == "usb" else 1230)
        wanted_db = [amplitude_db(power, bin_hz, f) - ref for f in wanted]
        reject = [-(amplitude_db(power, bin_hz, f) - ref) for f in other if 300 <= f <= 2700]
        figures[f"{mode}_rejection_worst_db"] = min(reject)
        if mode == "usb":
            figures["ssb_response_worst_db"] = max(abs(d) for d in wanted_db[:-1])
        say(f"{mode.upper()} 2.4 Msps: wanted " + " ".join(f"{f}:{d:+.2f}" for f, d in zip(wanted, wanted_db))
            + " dB; opposite-sideband rejection " + " ".join(f"{r:.1f}" for r in reject) + " dB")



def indicator_figures(runner, quick, figures, say):
    # The stereo indicator on noise alone.
    for rate in [1_000_000, 2_400_000, 3_200_000]:
        program = runner.start(runner.iq_file("noise", rate, noise, band_limit=False), rate, "wbfm")
        try:
            time.sleep(1.0)
            seen = 0
            polls = 0
            deadline = time.monotonic() + (5 if quick else 10)
            while time.monotonic() < deadline:
                polls += 1
                seen += "[ST]" in program.screen_lines()[0]
                time.sleep(0.02)
        finally:
            program.keys("q")
            program.exit_status(15)
            program.close()
        figures.setdefault("st_on_noise_percent", {})[rate] = 100.0 * seen / polls
        say(f"[ST] on noise alone {rate / 1e6:.3f} Msps: {seen} of {polls} screens")

    # Lock time: noise, then a station with a 10 % pilot, looped; WAV size read at each [ST] onset.
    rate = 2_400_000
    program = runner.start(runner.iq_file("lock", rate, noise_then_station, band_limit=False), rate, "wbfm")
    locks = []
    try:
        time.sleep(1.0)
        program.keys("w")
        assert wait_until(lambda: "[WAV]" in program.screen_lines()[0], 10)
        wav = wait_until(lambda: next(iter(program.workdir.glob("audio_*.wav")), None), 10)
        was = "[ST]" in program.screen_lines()[0]
        onsets = []
        deadline = time.monotonic() + (10 if quick else 16)
        while time.monotonic() < deadline:
            on = "[ST]" in program.screen_lines()[0]
            if on and not was:
                onsets.append((wav.stat().st_size - 68) // 8)
            was = on
        program.keys("w")
        wait_until(lambda: "[WAV]" not in program.screen_lines()[0], 10)
        info = wait_until(lambda: _try_read(wav), 10)
        x = info["samples"][:, 0].astype(np.float64)
        fa = info["rate"]
        # Station onsets in the recording: the 1 kHz tone's share of 5 ms windows jumps.
        win = int(0.005 * fa)
        count = len(x) // win
        frames = x[: count * win].reshape(count, win)
        t = np.arange(win) / fa
        basis = np.stack([np.sin(2 * np.pi * 1000 * t), np.cos(2 * np.pi * 1000 * t)], axis=1)
        fitted = frames @ np.linalg.pinv(basis).T @ basis.T
        share = np.sum(fitted ** 2, axis=1) / (np.sum(frames ** 2, axis=1) + 1e-30)
        station = share > 0.8
        starts = [i * win for i in range(1, count) if station[i] and not station[i - 1]
                  and station[i:i + 20].all()]
        for o in onsets:
            before = [s for s in starts if s <= o]
            if before:
                locks.append((o - before[-1]) / fa * 1000)
    finally:
        program.keys("q")
        program.exit_status(15)
        program.close()
    figures["lock_ms"] = locks
    say("lock time for a 10 % pilot after noise (WAV-position estimate, +-25 ms): "
        + " ".join(f"{v:.0f}" for v in locks) + " ms")

    # Pitch of 1 kHz in the WAV with a sound server.
    rate = 2_400_000
    x, fa = runner.record(runner.iq_file("mono1k", rate, mono_tone), rate, "wbfm", 20.0, settle=5.0)
    x = x[:, 0]
    n = len(x)
    t = np.arange(n) / fa
    # Frequency from the phase slope of the analytic 1 kHz component.
    z = x * np.exp(-2j * np.pi * 1000 * t)
    k = int(fa / 200)
    smooth = np.convolve(z, np.ones(k) / k, mode="valid")
    phase = np.unwrap(np.angle(smooth))
    slope = np.polyfit(np.arange(len(phase)) / fa, phase, 1)[0]
    pitch = 1000 + slope / (2 * np.pi)
    figures["wav_pitch_hz"] = pitch
    say(f"pitch of 1 kHz in the WAV (card {fa} Hz, 20 s after 5 s): {pitch:.3f} Hz ({pitch - 1000:+.3f})")


if __name__ == "__main__":
    sys.exit(main())
