#!/usr/bin/env python3
"""tidelark on a SoapyRemote radio over loopback at 3.2 Msps: lost blocks and CPU.

The server (serving the synthetic band) and tidelark run in private network,
mount and PID namespaces, as in tests/e2e/test_remote.py. For each
`remote:format` tidelark records IQ for a while; the file's growth between
polls well inside the recording, against wall time, gives the samples lost
(divided by the block size: blocks). CPU is the process's user+system time
over the same span, as a share of one core, for tidelark and for the server;
the loopback byte count shows what the link actually carried per sample.

Usage: remote_load.py --binary B --plugin-dir D [--server-modules M] [--seconds 30] [--formats CS16,CS8]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402
from ops_tools import RemoteRadio, TidelarkInside, config_text, missing_remote_tools, remote_module_dir  # noqa: E402

RATE = 3200000.0
FFT_SIZE = 1024
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def loopback_bytes(radio):
    """Bytes received on the namespace's loopback (its /proc, not the host's /sys)."""
    out = subprocess.run([*radio.enter(), "cat", "/proc/net/dev"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        name, _, counters = line.partition(":")
        if name.strip() == "lo":
            return int(counters.split()[0])
    return 0


def measure(radio, fmt, seconds):
    device = radio.device(f"remote:format={fmt}")
    app = TidelarkInside(radio, ["-d", device, "-s", str(int(RATE))],
                         env={"SOAPY_SDR_PLUGIN_PATH": str(remote_module_dir())},
                         config_text=config_text(freq_hz=100.3e6, sample_rate=RATE, demod_mode="off"))
    result = {"format": fmt}
    try:
        app.wait_for("3.20 MHz", 20)
        pid = app.program_pid()
        server = radio.outer_pid(int((radio.dir / "server.pid").read_text()))
        time.sleep(2.0)
        app.keys("R")
        if not harness.wait_until(lambda: list(app.workdir.glob("iq_*.cf32")), 10):
            result["error"] = "no IQ recording started: " + app.screen_lines()[-2]
            return result
        time.sleep(1.0)
        path = next(app.workdir.glob("iq_*.cf32"))
        t0, s0 = time.monotonic(), path.stat().st_size
        c0, k0, b0 = cpu_seconds(pid), cpu_seconds(server), loopback_bytes(radio)
        time.sleep(seconds)
        t1, s1 = time.monotonic(), path.stat().st_size
        c1, k1, b1 = cpu_seconds(pid), cpu_seconds(server), loopback_bytes(radio)
        app.keys("R")
        elapsed = t1 - t0
        expected = RATE * elapsed
        counted = (s1 - s0) / 8
        result.update(seconds=elapsed, expected=expected, counted=counted,
                      lost_blocks=(expected - counted) / FFT_SIZE,
                      cpu=(c1 - c0) / elapsed, server_cpu=(k1 - k0) / elapsed,
                      link_bytes_per_sample=(b1 - b0) / expected)
        failures = [line for line in app.screen_lines() if "SDR thread error" in line or "no samples" in line]
        if failures:
            result["error"] = failures[0].strip()
        app.keys("q")
        result["exit_status"] = app.exit_status(20)
        result["stderr"] = app.stderr()
        return result
    finally:
        for stale in app.workdir.glob("iq_*"):
            stale.unlink()
        app.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--plugin-dir", required=True, help="the build's devices directory")
    parser.add_argument("--server-modules", default=None, help="module directory for the server (default: plugin dir)")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--formats", default="CS16,CS8")
    args = parser.parse_args()
    reason = missing_remote_tools()
    if reason:
        print("cannot run:", reason)
        return 2
    harness.BINARY = str(Path(args.binary).resolve())
    harness.PLUGIN_DIR = str(Path(args.plugin_dir).resolve())
    radio = RemoteRadio(tempfile.mkdtemp(prefix="tidelark_remote_load_"), args.server_modules or harness.PLUGIN_DIR)
    try:
        if not radio.ready:
            print("the SoapySDR server did not come up:\n" + radio.log())
            return 1
        print(f"3.2 Msps over loopback, {args.seconds:.0f} s per format, load average {os.getloadavg()[0]:.1f} "
              f"on {os.cpu_count()} cores")
        print(f"{'format':>6} {'link B/sample':>13} {'lost blocks':>11} {'per minute':>10} {'lost %':>7} "
              f"{'tidelark CPU':>12} {'server CPU':>10}  exit")
        for fmt in args.formats.split(","):
            r = measure(radio, fmt, args.seconds)
            if "expected" not in r:
                print(f"{fmt:>6}  failed: {r.get('error')}")
                continue
            per_minute = r["lost_blocks"] / r["seconds"] * 60
            print(f"{fmt:>6} {r['link_bytes_per_sample']:13.2f} {r['lost_blocks']:11.0f} {per_minute:10.0f} "
                  f"{100 * r['lost_blocks'] * FFT_SIZE / r['expected']:7.2f} {100 * r['cpu']:11.1f}% "
                  f"{100 * r['server_cpu']:9.1f}%  {r.get('exit_status')}" + (f"  ({r['error']})" if "error" in r else ""))
            formats = [line for line in r["stderr"].splitlines() if "setupRxStream" in line]
            if formats:
                print("       " + formats[0].strip())
    finally:
        radio.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
