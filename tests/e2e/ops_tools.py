"""Checks of tidelark's output files and processes shared by the operational e2e tests."""

import json
import os
import struct
import tomllib
from pathlib import Path

import numpy as np

from harness import Tidelark, wait_until

IEEE_FLOAT_GUID = bytes.fromhex("0300000000001000800000aa00389b71")


def config_text(freq_hz=100300000.0, sample_rate=2400000.0, device="driver=synth", demod_mode="wbfm",
                fft_size=1024):
    """A complete configuration file, so one run starts where the test wants it."""
    return (f"freq = {float(freq_hz)!r}\nsample_rate = {float(sample_rate)!r}\ndevice = {json.dumps(device)}\n"
            f"fft_size = {fft_size}\ncolor_scheme = \"classic\"\navg_alpha = 0.3\ndemod_mode = \"{demod_mode}\"\n")


class Wav:
    """A WAV file read chunk by chunk, with the sizes its header claims."""

    def __init__(self, path):
        data = Path(path).read_bytes()
        self.length = len(data)
        assert data[0:4] == b"RIFF" and data[8:12] == b"WAVE", f"{path} is not RIFF/WAVE"
        self.riff_size, = struct.unpack_from("<I", data, 4)
        self.chunks = {}
        offset = 12
        while offset + 8 <= len(data):
            tag = data[offset:offset + 4].decode("latin-1")
            size, = struct.unpack_from("<I", data, offset + 4)
            self.chunks[tag] = (offset + 8, size)
            offset += 8 + size + (size & 1)
        self.end_of_chunks = offset
        fmt_at, fmt_size = self.chunks["fmt "]
        (self.format_tag, self.channels, self.rate, self.byte_rate, self.block_align,
         self.bits) = struct.unpack_from("<HHIIHH", data, fmt_at)
        self.sub_format = data[fmt_at + 24:fmt_at + 40] if fmt_size >= 40 else b""
        data_at, data_size = self.chunks["data"]
        self.data_size = data_size
        self.samples = np.frombuffer(data[data_at:data_at + data_size], dtype="<f4")

    def assert_complete(self):
        """Finalized: both sizes match the file, the chunks end exactly at its end."""
        assert self.riff_size == self.length - 8, f"RIFF size {self.riff_size}, file {self.length} bytes"
        assert self.end_of_chunks == self.length, "chunks do not end at the end of the file"
        assert self.format_tag == 0xFFFE and self.bits == 32 and self.sub_format == IEEE_FLOAT_GUID
        assert self.block_align == self.channels * 4 and self.byte_rate == self.rate * self.block_align
        assert self.data_size % self.block_align == 0

    def frames(self):
        return self.samples.reshape(-1, self.channels)


def recordings(workdir):
    """The IQ data file, its metadata file and the WAV file of a run (each may be None)."""
    workdir = Path(workdir)

    def only(pattern):
        found = sorted(workdir.glob(pattern))
        assert len(found) <= 1, f"more than one {pattern}: {found}"
        return found[0] if found else None
    return only("iq_*.cf32"), only("iq_*.cf32.sigmf-meta"), only("audio_*.wav")


def assert_iq_recording_complete(workdir):
    iq, meta, _ = recordings(workdir)
    assert iq is not None, f"no IQ recording in {os.listdir(workdir)}"
    size = iq.stat().st_size
    assert size > 0 and size % 8 == 0, f"IQ recording of {size} bytes"
    assert meta is not None and meta.name == iq.name + ".sigmf-meta"
    assert json.loads(meta.read_text())["global"]["core:datatype"] == "cf32_le"
    return size


def tone_frequency(samples, rate):
    """The strongest frequency of a mono signal, from a Hann-windowed FFT."""
    samples = np.asarray(samples, dtype=np.float64)
    samples = samples - samples.mean()
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    return np.argmax(spectrum) * rate / len(samples)


def process_gone(pid):
    """True when pid no longer runs: absent, or a zombie nobody has reaped yet."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return True
    return any(line.startswith("State:") and "Z" in line.split()[1] for line in status.splitlines())


def wait_gone(pid, timeout=10.0):
    return wait_until(lambda: process_gone(pid), timeout)


def saved_config(config_file):
    """The configuration file as a dict, or {} when it is missing or unreadable."""
    try:
        return tomllib.loads(Path(config_file).read_text())
    except (OSError, tomllib.TOMLDecodeError):
        return {}


def bookmark_names(config_file):
    return [b.get("name") for b in saved_config(config_file).get("bookmarks", [])]


# ---- A private network with a SoapySDR server -------------------------------

REMOTE_PORT = 55132

NAMESPACE_SCRIPT = r"""
set -eu
cd "$1"
ip link set lo up
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --system --fork --print-pid > dbus.pid
avahi-daemon --no-drop-root --no-chroot -D
SOAPY_SDR_PLUGIN_PATH="$2" SoapySDRServer --bind="127.0.0.1:$3" > server.log 2>&1 &
echo $! > server.pid
echo ready > ready
while [ ! -e stop ]; do sleep 0.1; done
for pidfile in server.pid /run/avahi-daemon/pid dbus.pid; do
    [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
done
"""


def remote_module_dir():
    """The system's SoapySDR module directory holding the remote client, or None."""
    for found in sorted(Path("/usr").glob("lib*/**/SoapySDR/modules0.8/libremoteSupport.so")):
        return found.parent
    return None


def missing_remote_tools():
    """Why the private network cannot be built here, or None."""
    import shutil
    for tool in ("unshare", "nsenter", "ip", "dbus-daemon", "avahi-daemon", "SoapySDRServer", "tmux"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if remote_module_dir() is None:
        return "SoapySDR's remote client module (soapysdr-module-remote) is not installed"
    if os.geteuid() != 0:
        return "a private network and mount namespace needs root"
    return None


class RemoteRadio:
    """SoapySDRServer serving the synthetic band inside private network, mount
    and PID namespaces (loopback only, own /run, own D-Bus and Avahi). Ending the
    namespace's first process ends everything inside it."""

    def __init__(self, directory, plugin_dir, port=REMOTE_PORT):
        import subprocess
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port
        script = self.dir / "namespace.sh"
        script.write_text(NAMESPACE_SCRIPT)
        self.unshare = subprocess.Popen(
            ["unshare", "-n", "-m", "-p", "-f", "--mount-proc", "sh", str(script), str(self.dir), str(plugin_dir),
             str(port)], stdout=open(self.dir / "namespace.log", "w"), stderr=subprocess.STDOUT)
        self.init_pid = wait_until(self._first_child, 10)
        self.ready = bool(wait_until(lambda: (self.dir / "ready").exists() or self.unshare.poll() is not None, 15)
                          and self.unshare.poll() is None
                          and wait_until(lambda: "Server bound" in self.server_log(), 15))

    def _first_child(self):
        import subprocess
        out = subprocess.run(["pgrep", "-P", str(self.unshare.pid)], capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None

    def log(self):
        return (self.dir / "namespace.log").read_text(errors="replace") + self.server_log()

    def server_log(self):
        path = self.dir / "server.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def enter(self):
        """The command prefix that runs a program inside the namespaces."""
        return ["nsenter", "-t", str(self.init_pid), "-n", "-m", "-p", "--"]

    def outer_pid(self, inner_pid):
        """The pid outside of the process that has inner_pid inside the namespace."""
        namespace = os.readlink(f"/proc/{self.init_pid}/ns/pid")
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if os.readlink(entry / "ns" / "pid") != namespace:
                    continue
                nspid = [line for line in (entry / "status").read_text().splitlines() if line.startswith("NSpid:")]
            except OSError:
                continue
            if nspid and nspid[0].split()[-1] == str(inner_pid):
                return int(entry.name)
        return None

    def device(self, extra=""):
        return f"driver=remote,remote=tcp://127.0.0.1:{self.port},remote:driver=synth" + (f",{extra}" if extra else "")

    def kill_server(self):
        """SIGKILL to the server, as if its machine fell over."""
        import subprocess
        pid = (self.dir / "server.pid").read_text().strip()
        subprocess.run([*self.enter(), "kill", "-KILL", pid], check=True)

    def stop(self):
        import subprocess
        (self.dir / "stop").write_text("")
        try:
            self.unshare.wait(timeout=10)
        except subprocess.TimeoutExpired:
            if self.init_pid:
                os.kill(self.init_pid, 9)  # the namespace's first process: all inside end with it
            self.unshare.wait(timeout=10)


class TidelarkInside(Tidelark):
    """The harness's tidelark, with its tmux server (and so tidelark) started
    inside the namespaces of a RemoteRadio."""

    def __init__(self, radio, args=(), **kwargs):
        self.radio = radio
        super().__init__(args, **kwargs)

    def _tmux(self, *args, check=True):
        import subprocess
        return subprocess.run([*self.radio.enter(), "tmux", "-L", self.socket_name, "-f", "/dev/null", *args],
                              capture_output=True, text=True, check=check)

    def program_pid(self):
        """tidelark's pid as seen from outside the namespaces (for /proc): the
        child of the shell whose pid inside the namespace is in the pid file."""
        import subprocess

        def find():
            try:
                shell = self.radio.outer_pid(int(self.pid_file.read_text()))
            except (OSError, ValueError):
                return None
            if shell is None:
                return None
            children = subprocess.run(["pgrep", "-P", str(shell)], capture_output=True, text=True).stdout.split()
            return int(children[0]) if children else None
        return wait_until(find, 10)
