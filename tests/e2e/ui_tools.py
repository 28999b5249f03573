"""Helpers for the interface tests: starting tidelark on the synthetic band, reading its rows."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import unicodedata
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Tidelark, wait_until  # noqa: E402

# tmux decides from the locale whether panes may hold UTF-8; without it every
# box-drawing line and the alpha of the header would come back as "_".
def _locale_is_utf8():
    for variable in ("LC_ALL", "LC_CTYPE", "LANG"):
        value = os.environ.get(variable)
        if value:
            return "utf8" in value.lower().replace("-", "")
    return False


if not _locale_is_utf8():
    os.environ["LC_ALL"] = "C.UTF-8"

DEVICE = "driver=synth"
BASE_ARGS = ("-F", "1024")

# The sound card plays into ALSA's null device: the interface tests do not listen, and a
# missing sound card would put its warning into the bottom line for several seconds.
_ALSA_HOME = Path(tempfile.mkdtemp(prefix="tidelark_e2e_ui_alsa_"))
atexit.register(shutil.rmtree, _ALSA_HOME, True)
(_ALSA_HOME / ".asoundrc").write_text("pcm.!default { type null }\n")

KEY_HELP = "".join(key + label for key, label in [
    (" \u2190/\u2192", " 100k  "), ("[/]", " 1M  "), ("{/}", " 10M  "), ("+/-", " span  "),
    ("g/G", " gain  "), ("p", " peak  "), ("c", " color  "), ("a/A", " avg  "),
    ("m", " demod  "), ("s/S", " sql  "), ("v/V", " vol  "), ("R", " iq-rec  "),
    ("w", " wav  "), ("f", " freq  "), ("b/B", " bkm  "), ("q", " quit "),
])

MODE_BANDWIDTH = {"AM": "10k", "FM": "30k", "WBFM": "180k", "USB": "3k", "LSB": "3k"}


def header(freq="100.000", gain="Auto", rate="2.40", alpha="0.30", scheme="Classic", flags="",
           mode=None, squelch="-60", volume="+0", bandwidth=None, at=""):
    """The header row as the program should draw it, for the synthetic device; `at` is the
    tuned frequency shown when the demodulation offset is not 0."""
    text = (f" tidelark  \u2502  {freq} MHz  \u2502  Gain: {gain}  \u2502  BW: {rate} MHz  \u2502  "
            f"\u03b1:{alpha}  \u2502  {scheme}  SYNTH{flags}")
    if mode is not None:
        bandwidth = bandwidth or MODE_BANDWIDTH[mode]
        text += (f"  \u2502  {mode}{' @' + at + 'MHz' if at else ''}  BW:{bandwidth}"
                 f"  SQL:{squelch}  VOL:{volume}")
    return text


def freq_entry(text):
    return f" Freq (MHz): {text}\u2588  [Enter] confirm  [Esc] cancel"


def name_entry(text):
    return f" Bookmark name: {text}\u2588  [Enter] save  [Esc] cancel"


def start(device=DEVICE, args=(), width=200, height=50, config_text=None, env=None, prefix=(), workdir=None):
    """tidelark on the synthetic band in a fresh tmux server; waits for the first header."""
    program = Tidelark(["-d", device, *BASE_ARGS, *args], env={"HOME": str(_ALSA_HOME), **(env or {})},
                       width=width, height=height, config_text=config_text, prefix=prefix, workdir=workdir)
    try:
        program.wait_for(" tidelark  \u2502")
    except BaseException:
        program.close()
        raise
    return program


def rows(program):
    """The visible rows, trailing blanks removed."""
    text = program.screen()
    return [line.rstrip() for line in (text[:-1] if text.endswith("\n") else text).split("\n")]


def row(program, index):
    lines = rows(program)
    return lines[index] if -len(lines) <= index < len(lines) else ""


def wait_row(program, index, expected, timeout=10.0):
    """Waits until row `index` (negative counts from the bottom) reads exactly `expected`
    (or one of them, given a tuple)."""
    accepted = expected if isinstance(expected, tuple) else (expected,)
    found = wait_until(lambda: row(program, index) in accepted, timeout)
    assert found, (f"row {index} never became {expected!r}; last seen {row(program, index)!r}\n"
                   f"screen:\n{program.screen()}\nstderr: {program.stderr()}")


def wait_header(program, expected, timeout=10.0):
    wait_row(program, 0, expected, timeout)


def wait_bottom(program, expected, timeout=10.0):
    """The bottom line is the last row of the pane."""
    wait_row(program, -1, expected, timeout)


def bottom_index(program):
    return int(tmux_format(program, "#{pane_height}")) - 1


def wait_gone(program, text, timeout=10.0):
    gone = wait_until(lambda: text not in program.screen(), timeout)
    assert gone, f"{text!r} still on screen:\n{program.screen()}"


def columns(text):
    """Terminal columns of text as tmux captures it: a wide character is one code point taking
    two columns, a combining mark takes none."""
    width = 0
    for char in text:
        if unicodedata.combining(char):
            continue
        width += 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1
    return width


def tmux_format(program, fmt):
    """A tmux format variable of the program's pane, e.g. '#{alternate_on}'."""
    return program._tmux("display-message", "-p", "-t", "0", fmt).stdout.strip()


def tty_settings(program):
    """The line discipline settings of the pane's terminal, as stty words ('icanon', '-echo', ...)."""
    tty = tmux_format(program, "#{pane_tty}")
    result = subprocess.run(["stty", "-a", "-F", tty], capture_output=True, text=True, check=True)
    return set(result.stdout.replace(";", " ").split())


def screen_with_attributes(program):
    """The pane with its colours and attributes as escape sequences (capture-pane -e)."""
    return program._tmux("capture-pane", "-p", "-e", "-t", "0", check=False).stdout


def press(program, *keys):
    """Sends the keys in one tmux command, in order. Not for Escape followed by another
    key: the two bytes would arrive together and read as Alt+key."""
    program._tmux("send-keys", "-t", "0", *keys)


def send_bytes(program, text):
    """Writes the text's bytes into the pane as the terminal would, escape sequences and all."""
    program._tmux("send-keys", "-t", "0", "-H", *(f"{byte:02x}" for byte in text.encode()))


def paste(program, text):
    """Writes the text's bytes into the pane in one piece, however long, as a paste arrives."""
    program._tmux("load-buffer", "-b", "paste", "-", input=text)
    program._tmux("paste-buffer", "-d", "-r", "-b", "paste", "-t", "0")


def quit_and_wait(program, key="q"):
    program.keys(key)
    status = program.exit_status()
    assert status == 0, f"exit status {status}; stderr: {program.stderr()}"
