"""Does the demodulation path keep up at a given FFT size? The real binary on the synthetic
band (paced like a radio), WBFM on the stereo station, no sound card, a WAV recording open for a fixed
wall time: the seconds of audio the WAV file gets per second of wall time is the share of
the radio's samples that the demodulation thread turned into sound (1.00: it keeps up).
CPU is the process's utime+stime over the same window, as a share of one core.

Usage: fft_size_keepup.py SECONDS RATE SIZE...   (environment: TIDELARK_BINARY, SOAPY_SDR_PLUGIN_PATH)
"""

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from harness import Tidelark, wait_until  # noqa: E402
from sound_tools import config_text, read_wav  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def measure(seconds, rate, size, home):
    program = Tidelark(["-d", "driver=synth", "-F", str(size), "-s", str(int(rate))], env={"HOME": str(home)},
                       config_text=config_text(freq_hz=99.5e6, demod_mode="wbfm", sample_rate=rate))
    try:
        program.wait_for("WBFM", 30)
        pid = program.program_pid()
        time.sleep(1.0)
        program.keys("w")
        assert wait_until(lambda: "[WAV]" in program.screen_lines()[0], 30), program.screen()
        started, ticks = time.monotonic(), cpu_ticks(pid)
        time.sleep(seconds)
        program.keys("w")
        ended, used = time.monotonic(), cpu_ticks(pid) - ticks
        assert wait_until(lambda: "[WAV]" not in program.screen_lines()[0], 30), program.screen()
        program.keys("q")
        program.exit_status(60)
        wav = read_wav(next(program.workdir.glob("audio_*.wav")))
        audio = len(wav["samples"]) / wav["rate"]
        return audio / (ended - started), used / TICK / (ended - started)
    finally:
        program.close()


def main():
    seconds, rate = float(sys.argv[1]), float(sys.argv[2])
    home = Path(tempfile.mkdtemp(prefix="tidelark_keepup_"))
    # No sound card: ALSA's null device would spin the audio thread on a core of
    # its own, and the WAV file gets the demodulator's audio either way.
    (home / ".asoundrc").write_text("pcm.!default { type hw card 99 }\n")
    try:
        print(f"rate {rate / 1e6:.3f} Msps, {seconds:.0f} s per size, load {os.getloadavg()[0]:.1f}")
        print(f"{'fft size':>9}  {'audio/wall':>10}  {'cpu (cores)':>11}")
        for size in (int(s) for s in sys.argv[3:]):
            kept, cpu = measure(seconds, rate, size, home)
            print(f"{size:>9}  {kept:>10.2f}  {cpu:>11.2f}", flush=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
