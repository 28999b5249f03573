"""Drives the real tidelark binary in a private tmux server, the way a user meets it."""

import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

BINARY = os.environ.get("TIDELARK_BINARY", "")
PLUGIN_DIR = os.environ.get("SOAPY_SDR_PLUGIN_PATH", "")


def wait_until(predicate, timeout=10.0, interval=0.05):
    """Polls until predicate() is truthy; returns its last value."""
    deadline = time.monotonic() + timeout
    value = predicate()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = predicate()
    return value


class PulseServer:
    """A private PulseAudio server with a null sink, behind ALSA's default device."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tidelark_e2e_pulse_"))
        (self.dir / ".config" / "pulse").mkdir(parents=True)
        (self.dir / ".asoundrc").write_text("pcm.!default { type pulse }\nctl.!default { type pulse }\n")
        (self.dir / ".config" / "pulse" / "client.conf").write_text("autospawn = no\n")
        self.socket = self.dir / "native"
        self.process = None

    def env(self):
        return {"HOME": str(self.dir), "XDG_RUNTIME_DIR": str(self.dir), "PULSE_SERVER": f"unix:{self.socket}"}

    def start(self):
        env = dict(os.environ, **self.env())
        self.process = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
             "--log-target=stderr",
             f"--load=module-native-protocol-unix auth-anonymous=1 socket={self.socket}",
             "--load=module-null-sink sink_name=nullsink rate=48000", "--load=module-always-sink"],
            env=env, stdout=subprocess.DEVNULL, stderr=open(self.dir / "server.log", "w"))
        if not wait_until(lambda: self.socket.exists(), 15):
            raise RuntimeError("pulseaudio did not come up: " + (self.dir / "server.log").read_text())

    def record(self, seconds, rate=48000, channels=2):
        """Captures what the null sink plays, as float32 samples (interleaved)."""
        import numpy as np
        env = dict(os.environ, **self.env())
        proc = subprocess.Popen(
            ["parec", "-d", "nullsink.monitor", "--format=float32le", f"--rate={rate}",
             f"--channels={channels}", "--latency-msec=20"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        proc.send_signal(signal.SIGTERM)
        data, _ = proc.communicate(timeout=10)
        samples = np.frombuffer(data[: len(data) // 4 * 4], dtype="<f4")
        return samples.reshape(-1, channels) if channels > 1 else samples

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def stop(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Tidelark:
    """tidelark running in a tmux window of its own tmux server."""

    def __init__(self, args=(), env=None, width=200, height=50, workdir=None, config_text=None, prefix=()):
        """`prefix`: a command that runs the program (e.g. in a namespace of its own), the program's
        command line appended to it."""
        self.socket_name = "tidelark-e2e-" + uuid.uuid4().hex[:10]
        self.home = Path(tempfile.mkdtemp(prefix="tidelark_e2e_"))
        self.workdir = Path(workdir) if workdir else self.home / "work"
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.config_dir = self.home / "config"
        self.config_file = self.config_dir / "tidelark" / "config.toml"
        if config_text is not None:
            self.config_file.parent.mkdir(parents=True, exist_ok=True)
            self.config_file.write_text(config_text)
        self.stderr_file = self.home / "stderr.txt"
        self.status_file = self.home / "status.txt"
        self.pid_file = self.home / "pid.txt"
        environment = {"XDG_CONFIG_HOME": str(self.config_dir), "SOAPY_SDR_PLUGIN_PATH": PLUGIN_DIR,
                       "SOAPY_SDR_ROOT": "/nonexistent", "COLORTERM": "truecolor", "TERM": "xterm-256color"}
        environment.update(env or {})
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in environment.items())
        command = " ".join(shlex.quote(a) for a in [*prefix, BINARY, *args])
        script = (f"cd {shlex.quote(str(self.workdir))} && echo $$ > {shlex.quote(str(self.pid_file))} && "
                  f"exec env {exports} sh -c {shlex.quote(command + ' 2>' + shlex.quote(str(self.stderr_file)) + '; echo $? > ' + shlex.quote(str(self.status_file)) + '; sleep 600')}")
        self._tmux("new-session", "-d", "-x", str(width), "-y", str(height), "sh", "-c", script)
        self.tmux_pid = None

    def _tmux(self, *args, check=True, input=None):
        return subprocess.run(["tmux", "-L", self.socket_name, "-f", "/dev/null", *args],
                              capture_output=True, text=True, check=check, input=input)

    def screen(self):
        result = self._tmux("capture-pane", "-p", "-t", "0", check=False)
        return result.stdout

    def screen_lines(self):
        return self.screen().split("\n")

    def wait_for(self, text, timeout=15.0):
        found = wait_until(lambda: text in self.screen(), timeout)
        assert found, f"{text!r} not on screen:\n{self.screen()}\nstderr: {self.stderr()}"

    def keys(self, *keys):
        for key in keys:
            self._tmux("send-keys", "-t", "0", key)
            time.sleep(0.05)

    def literal(self, text):
        self._tmux("send-keys", "-t", "0", "-l", text)
        time.sleep(0.05)

    def resize(self, width, height):
        self._tmux("resize-window", "-t", "0", "-x", str(width), "-y", str(height))

    def program_pid(self):
        """The pid of tidelark itself: the child of the shell that waits for it."""
        def find():
            try:
                shell = int(self.pid_file.read_text())
            except (OSError, ValueError):
                return None
            children = subprocess.run(["pgrep", "-P", str(shell)], capture_output=True, text=True).stdout.split()
            return int(children[0]) if children else None
        return wait_until(find, 10)

    def exit_status(self, timeout=15.0):
        text = wait_until(lambda: self.status_file.exists() and self.status_file.read_text().strip(), timeout)
        return int(text) if text else None

    def stderr(self):
        return self.stderr_file.read_text(errors="replace") if self.stderr_file.exists() else ""

    def close(self):
        self._tmux("kill-server", check=False)
        shutil.rmtree(self.home, ignore_errors=True)
