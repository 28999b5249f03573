"""Suspend and continue as a user meets them: tidelark started from an interactive shell with
job control in a tmux pane, stopped with Ctrl+Z or SIGTSTP (or SIGSTOP, which it cannot
see coming) and brought back with `fg`."""

import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import uuid
from pathlib import Path

import pytest

from harness import BINARY, PLUGIN_DIR, wait_until
from ui_tools import KEY_HELP, _ALSA_HOME, header, name_entry, start

WIDTH, HEIGHT = 200, 40
HELP_ROW = KEY_HELP[:WIDTH].rstrip()
PROMPT = "shell$ "


class ShellPane:
    """An interactive bash with job control in a tmux pane of its own server."""

    def __init__(self):
        if shutil.which("bash") is None:
            pytest.skip("bash is not installed")
        self.socket = "tidelark-suspend-" + uuid.uuid4().hex[:10]
        self.home = Path(tempfile.mkdtemp(prefix="tidelark_e2e_suspend_"))
        self.stderr_file = self.home / "stderr.txt"
        env = {"PS1": PROMPT, "TERM": "xterm-256color", "HOME": str(_ALSA_HOME), "PATH": os.environ["PATH"],
               "XDG_CONFIG_HOME": str(self.home / "config"), "SOAPY_SDR_PLUGIN_PATH": PLUGIN_DIR,
               "SOAPY_SDR_ROOT": "/nonexistent", "COLORTERM": "truecolor",
               "LC_ALL": os.environ.get("LC_ALL", "C.UTF-8")}
        command = "cd {} && exec env -i {} bash --norc --noprofile -i".format(
            shlex.quote(str(self.home)), " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items()))
        self.tmux("new-session", "-d", "-x", str(WIDTH), "-y", str(HEIGHT), "sh", "-c", command)
        assert wait_until(lambda: PROMPT.strip() in self.screen(), 10), self.screen()

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                              capture_output=True, text=True, check=False)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "0").stdout

    def rows(self):
        return [line.rstrip() for line in self.screen().split("\n")]

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def type_line(self, text):
        self.tmux("send-keys", "-t", "0", "-l", text)
        self.keys("Enter")

    def pane(self, fmt):
        return self.tmux("display-message", "-p", "-t", "0", fmt).stdout.strip()

    def tty_words(self):
        result = subprocess.run(["stty", "-a", "-F", self.pane("#{pane_tty}")], capture_output=True, text=True)
        return set(result.stdout.replace(";", " ").split())

    def close(self):
        self.tmux("kill-server")
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.fixture
def shell():
    pane = ShellPane()
    yield pane
    pane.close()


def start_from_shell(shell):
    shell.type_line(f"{shlex.quote(BINARY)} -d driver=synth -F 1024 2>{shlex.quote(str(shell.stderr_file))}")
    assert wait_until(lambda: shell.rows()[0] == header() and shell.rows()[HEIGHT - 1] == HELP_ROW, 15), \
        shell.screen()
    assert wait_until(lambda: shell.pane("#{alternate_on}") == "1", 5)
    # The pane runs the shell itself; tidelark is its child.
    pid = subprocess.run(["pgrep", "-P", shell.pane("#{pane_pid}")], capture_output=True, text=True).stdout.split()
    assert len(pid) == 1, pid
    return int(pid[0])


def process_state(pid):
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]


def assert_stopped_with_the_terminal_given_back(shell, pid):
    assert wait_until(lambda: "Stopped" in shell.screen(), 10), shell.screen()
    assert wait_until(lambda: process_state(pid) == "T", 10), process_state(pid)
    assert shell.pane("#{alternate_on}") == "0", "the alternate screen was not left"
    assert shell.pane("#{cursor_flag}") == "1", "the cursor is still hidden"
    assert shell.pane("#{mouse_any_flag}") == "0", "mouse reports would reach the shell"
    assert "Stopped" in shell.screen(), shell.screen()


def assert_back_raw_and_redrawn(shell, bottom=HELP_ROW, top=header()):
    """Every row is drawn anew (the key help, which no frame changes, included), on the
    alternate screen, in raw mode."""
    def redrawn():
        rows = shell.rows()
        return rows[0] == top and rows[HEIGHT - 1] == bottom and "Stopped" not in "\n".join(rows)

    assert wait_until(redrawn, 15), shell.screen()
    assert shell.pane("#{alternate_on}") == "1"
    assert shell.pane("#{mouse_any_flag}#{mouse_sgr_flag}") == "11"
    assert {"-icanon", "-echo", "-isig"} <= shell.tty_words()


@pytest.mark.parametrize("how", ["ctrl-z", "sigtstp"])
def test_suspend_gives_the_terminal_back_and_fg_takes_it_again(shell, how):
    pid = start_from_shell(shell)
    shell.keys("Right")
    assert wait_until(lambda: shell.rows()[0] == header(freq="100.100"), 10), shell.screen()

    if how == "ctrl-z":
        shell.keys("C-z")
    else:
        os.kill(pid, signal.SIGTSTP)
    assert_stopped_with_the_terminal_given_back(shell, pid)
    # The shell is usable: what is typed is echoed and runs.
    shell.type_line("echo typed-$((6*7))")
    assert wait_until(lambda: "typed-42" in shell.screen(), 10), shell.screen()

    shell.type_line("fg")
    assert_back_raw_and_redrawn(shell, top=header(freq="100.100"))
    shell.keys("Right")  # keys arrive one by one again, no Enter needed
    assert wait_until(lambda: shell.rows()[0] == header(freq="100.200"), 10), shell.screen()

    shell.keys("q")
    assert wait_until(lambda: shell.pane("#{alternate_on}") == "0", 10)
    assert shell.pane("#{cursor_flag}") == "1"
    shell.type_line("echo status-$?")
    assert wait_until(lambda: "status-0" in shell.screen(), 10), shell.screen()
    assert "Error" not in shell.stderr_file.read_text()


def test_an_entry_survives_a_suspend(shell):
    pid = start_from_shell(shell)
    shell.keys("b")
    shell.tmux("send-keys", "-t", "0", "-l", "abc")
    assert wait_until(lambda: shell.rows()[HEIGHT - 1] == name_entry("abc"), 10), shell.screen()
    shell.keys("C-z")  # suspends, and is not typed into the name
    assert_stopped_with_the_terminal_given_back(shell, pid)
    shell.type_line("fg")
    assert_back_raw_and_redrawn(shell, bottom=name_entry("abc"))
    shell.keys("Escape")
    assert wait_until(lambda: shell.rows()[HEIGHT - 1] == HELP_ROW, 10), shell.screen()
    shell.keys("q")
    assert wait_until(lambda: shell.pane("#{alternate_on}") == "0", 10)


def test_a_stop_it_could_not_see_is_redrawn_on_fg(shell):
    """SIGSTOP cannot be caught: the terminal stays as it was while stopped and the shell
    writes over the picture; on continuing every cell is drawn again."""
    pid = start_from_shell(shell)
    os.kill(pid, signal.SIGSTOP)
    assert wait_until(lambda: "Stopped" in shell.screen(), 10), shell.screen()
    shell.type_line("fg")
    assert_back_raw_and_redrawn(shell)
    shell.keys("q")
    assert wait_until(lambda: shell.pane("#{alternate_on}") == "0", 10)


def test_without_job_control_ctrl_z_leaves_the_program_running(tmp_path):
    """Started by a shell without job control nothing could continue a stopped program, so the
    kernel does not stop it: the screen and the keys carry on as before."""
    program = start()
    try:
        program.keys("C-z")
        program.keys("Right")
        assert wait_until(lambda: program.screen_lines()[0] == header(freq="100.100"), 10), program.screen()
        assert wait_until(lambda: program.screen_lines()[49].rstrip() == HELP_ROW, 10), program.screen()
        program.keys("q")
        assert program.exit_status() == 0, program.stderr()
    finally:
        program.close()
