"""Faults of files where a user meets them: a configuration that cannot be used, a
recording directory that cannot be written, a file-size limit; and the bookmark list and
entries that outgrow the screen. The real binary in tmux on the synthetic band; what is on
disk is checked against what the screen says."""

import json
import os
import resource
import shutil
import stat
import tempfile
import tomllib
from pathlib import Path

import pytest

from harness import wait_until
from ops_tools import Wav, config_text
from ui_tools import KEY_HELP, bottom_index, header, name_entry, quit_and_wait, row, rows, screen_with_attributes, \
    start, wait_bottom, wait_header

BOOKMARKS = "".join(f'\n[[bookmarks]]\nname = "Station {i:02}"\nfreq_hz = {99000000.0 + i * 100000.0!r}\n'
                    for i in range(30))
GOOD_CONFIG = config_text(freq_hz=100000000.0, demod_mode="off") + BOOKMARKS


@pytest.fixture
def config_home():
    """A configuration directory of the test's own, so the file can be prepared (or be a FIFO)
    before the program starts."""
    home = Path(tempfile.mkdtemp(prefix="tidelark_e2e_cfg_"))
    (home / "tidelark").mkdir()
    yield home
    shutil.rmtree(home, ignore_errors=True)


def launch(closing, **kwargs):
    program = start(**kwargs)
    closing.append(program)
    return program


def bottom(program):
    return row(program, bottom_index(program))


def shown(text, width=200):
    """A message as the bottom line shows it: after one blank, cut at the right edge."""
    return (" " + text)[:width].rstrip()


def add_bookmark(program, name):
    program.keys("b")
    wait_bottom(program, name_entry(""))
    program.literal(name)
    program.keys("Enter")


# ---- A configuration that cannot be used ---------------------------------------------------

def write_typo(path):
    path.write_text(GOOD_CONFIG.replace("avg_alpha = 0.3", "avg_alpha = 0.5.5"))


def write_nan_volume(path):
    path.write_text(GOOD_CONFIG.replace("avg_alpha = 0.3\n", "avg_alpha = 0.3\nvolume_db = nan\n"))


def write_invalid_utf8(path):
    path.write_bytes(GOOD_CONFIG.encode() + b'\n[[bookmarks]]\nname = "caf\xe9"\nfreq_hz = 1.0\n')


def write_garbage(path):
    path.write_bytes(bytes(range(256)) * 4)


def make_fifo(path):
    os.mkfifo(path)


# name, how the file is made, what failed (read or parse), the reason the start-up warning
# gives after the path (None: any)
CONFIG_FAULTS = [
    ("typo", write_typo, "parse", None),
    ("volume not a number", write_nan_volume, "parse", "'volume_db' must be a finite number from -40 to 20"),
    ("invalid UTF-8", write_invalid_utf8, "read",
     "not valid UTF-8 text (line {})".format(GOOD_CONFIG.count("\n") + 3)),
    ("binary garbage", write_garbage, "read", "not valid UTF-8 text (line 2)"),
    ("FIFO", make_fifo, "read", "not a regular file"),
]


@pytest.mark.parametrize("name,make,failed,reason", CONFIG_FAULTS, ids=[c[0] for c in CONFIG_FAULTS])
def test_a_config_that_cannot_be_used_is_reported_and_never_lost(closing, config_home, name, make, failed, reason):
    path = config_home / "tidelark" / "config.toml"
    make(path)
    before = None if stat.S_ISFIFO(path.lstat().st_mode) else path.read_bytes()
    program = launch(closing, env={"XDG_CONFIG_HOME": str(config_home)})

    # The start-up warning names the file, on the bottom line once the screen is up.
    expected = f"Warning: failed to {failed} config ({path}: "
    if reason is None:
        assert wait_until(lambda: bottom(program).startswith(" " + expected), 10), program.screen()
    else:
        expected += f"{reason}), using defaults"
        wait_bottom(program, shown(expected))
    wait_header(program, header())  # the defaults

    # The first save (adding a bookmark) keeps what the user had.
    add_bookmark(program, "after the fault")
    if before is None:
        refusal = f"Warning: failed to write config: {path} is not a regular file"
        wait_bottom(program, shown(refusal))
        assert stat.S_ISFIFO(path.lstat().st_mode), "the FIFO was replaced"
        assert sorted(p.name for p in path.parent.iterdir()) == ["config.toml"]
    else:
        kept = Path(str(path) + ".broken")
        wait_bottom(program, shown(f"Warning: config {path} could not be used; kept it as {kept}"))
        assert kept.read_bytes() == before
        saved = path.read_text()
        assert 'name = "after the fault"' in saved and "Station" not in saved, saved
    quit_and_wait(program)

    lines = program.stderr().splitlines()
    assert lines[0].startswith(expected), lines
    if before is not None:
        # Saved again at quit, over its own file this time: still exactly one kept copy.
        assert sorted(p.name for p in path.parent.iterdir()) == ["config.toml", "config.toml.broken"]
        assert Path(str(path) + ".broken").read_bytes() == before
        saved = tomllib.loads(path.read_text())
        assert saved["freq"] == 100000000.0 and saved["volume_db"] == 0.0, saved


def test_a_taken_name_for_the_kept_file_is_numbered(closing, config_home):
    path = config_home / "tidelark" / "config.toml"
    write_typo(path)
    before = path.read_bytes()
    (path.parent / "config.toml.broken").write_text("an older one")
    program = launch(closing, env={"XDG_CONFIG_HOME": str(config_home)})
    wait_header(program, header())
    quit_and_wait(program)
    assert (path.parent / "config.toml.broken").read_text() == "an older one"
    assert (path.parent / "config.toml.broken.1").read_bytes() == before
    assert f"kept it as {path}.broken.1" in program.stderr()


def test_start_up_warnings_take_turns_on_the_bottom_line(closing, config_home, tmp_path):
    """Two warnings at start (the file, and no sound card): each gets the bottom line in turn."""
    path = config_home / "tidelark" / "config.toml"
    write_garbage(path)
    no_sound = tmp_path / "no_sound"
    no_sound.mkdir()
    (no_sound / ".asoundrc").write_text("pcm.!default { type hw card 99 }\n")
    program = launch(closing, env={"XDG_CONFIG_HOME": str(config_home), "HOME": str(no_sound)})
    first = f"Warning: failed to read config ({path}: not valid UTF-8 text (line 2)), using defaults"
    wait_bottom(program, shown(first))
    assert wait_until(lambda: bottom(program).startswith(" Warning: audio unavailable ("), 15), program.screen()
    wait_bottom(program, KEY_HELP.rstrip(), timeout=15)
    quit_and_wait(program)
    lines = program.stderr().splitlines()
    assert lines[0] == first and lines[1].startswith("Warning: audio unavailable ("), lines


# ---- Recordings that cannot be written -------------------------------------------------------

def read_only(workdir):
    """The way to run the program so that `workdir` cannot be written: for root, which
    permissions do not stop, a read-only bind mount in a mount namespace of its own."""
    if os.geteuid() != 0:
        os.chmod(workdir, 0o555)
        return ()
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$1" && shift && exec "$@"'
    return ("unshare", "-m", "sh", "-c", script, "sh", str(workdir))


@pytest.mark.parametrize("key,flag,message", [
    ("R", "  [REC]", "failed to open recording file: {dir}/iq_100.000MHz_"),
    ("w", "  [WAV]", "failed to open WAV file: {dir}/audio_100.000MHz_"),
], ids=["iq", "wav"])
def test_a_recording_that_cannot_start_shows_no_indicator_and_leaves_no_file(closing, tmp_path, key, flag, message):
    workdir = tmp_path / "recordings"
    workdir.mkdir()
    program = launch(closing, prefix=read_only(workdir), workdir=workdir, config_text=GOOD_CONFIG)
    wait_header(program, header())
    expected = message.format(dir=workdir)
    for attempt in (1, 2):  # the key after a failed start starts again
        program.keys(key)
        assert wait_until(lambda: bottom(program).startswith(" " + expected), 10), program.screen()
        wait_header(program, header())
    assert flag not in row(program, 0)
    quit_and_wait(program)
    os.chmod(workdir, 0o755)
    assert list(workdir.iterdir()) == []
    failures = [line for line in program.stderr().splitlines() if line.startswith(expected)]
    assert len(failures) == 2, program.stderr()
    assert all(line.endswith(("Read-only file system", "Permission denied")) for line in failures), failures


def test_a_file_size_limit_stops_recordings_and_keeps_the_config(closing, tmp_path, config_home):
    """RLIMIT_FSIZE below a recording's and the configuration's size: the process lives on,
    both recordings stop with their message and their indicator, the files are whole, and the
    configuration keeps its old text. Once the limit is lifted the next key records again."""
    path = config_home / "tidelark" / "config.toml"
    path.write_text(config_text(freq_hz=100300000.0, demod_mode="wbfm") + BOOKMARKS)
    before = path.read_text()
    assert len(before) > 1000
    program = launch(closing, env={"XDG_CONFIG_HOME": str(config_home)}, workdir=tmp_path / "work")
    assert wait_until(lambda: "WBFM" in row(program, 0), 10), program.screen()
    pid = program.program_pid()
    _, hard = resource.prlimit(pid, resource.RLIMIT_FSIZE)
    resource.prlimit(pid, resource.RLIMIT_FSIZE, (1000, hard))

    program.keys("R", "w")
    assert wait_until(lambda: "stopped: write failed: File too large" in bottom(program), 15), program.screen()
    assert wait_until(lambda: "[REC]" not in row(program, 0) and "[WAV]" not in row(program, 0), 10), row(program, 0)

    work = program.workdir
    iq = list(work.glob("iq_*.cf32"))
    meta = list(work.glob("iq_*.cf32.sigmf-meta"))
    wav = list(work.glob("audio_*.wav"))
    assert len(iq) == 1 and len(meta) == 1 and len(wav) == 1, list(work.iterdir())
    assert iq[0].stat().st_size == 1000
    assert json.loads(meta[0].read_text())["global"]["core:datatype"] == "cf32_le"
    Wav(wav[0]).assert_complete()

    add_bookmark(program, "too big")
    wait_bottom(program, " Warning: failed to write config: File too large")
    assert path.read_text() == before
    assert sorted(p.name for p in path.parent.iterdir()) == ["config.toml"], "a temporary file was left"

    resource.prlimit(pid, resource.RLIMIT_FSIZE, (hard, hard))
    program.keys("R")
    assert wait_until(lambda: "[REC]" in row(program, 0), 10), row(program, 0)
    assert wait_until(lambda: len(list(work.glob("iq_*.cf32"))) == 2
                      and max(p.stat().st_size for p in work.glob("iq_*.cf32")) > 100000, 15)
    assert "[REC]" in row(program, 0)
    quit_and_wait(program)
    assert 'name = "too big"' in path.read_text()
    errors = program.stderr()
    # Started in "." as given; stopped by the failure with the directory in full.
    assert f"Recording to ./{iq[0].name}" in errors.splitlines(), errors
    where = os.path.realpath(work)
    for stopped in (f"Recording to {where}/{iq[0].name} stopped: write failed: File too large",
                    f"WAV recording to {where}/{wav[0].name} stopped: write failed: File too large"):
        assert stopped in errors.splitlines(), errors


# ---- Lists and entries longer than the screen ------------------------------------------------

def highlighted(program, text):
    """True when the row showing `text` has the selection's cyan background."""
    line = next((line for line in screen_with_attributes(program).split("\n") if text in line), "")
    return "46m" in line.split(text)[0][-40:] or ";46" in line.split(text)[0][-40:]


def test_the_bookmark_list_scrolls_to_the_selection_and_deletes_what_is_shown(closing, config_home):
    path = config_home / "tidelark" / "config.toml"
    path.write_text(GOOD_CONFIG)
    program = launch(closing, env={"XDG_CONFIG_HOME": str(config_home)}, width=80, height=24)
    program.keys("B")
    program.wait_for("Station 00")
    assert "Station 29" not in program.screen()
    program.keys("k")  # up from the first wraps to the last, far below the window's rows
    program.wait_for("Station 29")
    assert wait_until(lambda: highlighted(program, "Station 29"), 10), screen_with_attributes(program)
    assert "Station 00" not in program.screen()

    program.keys("d")  # deletes the entry the user sees selected
    assert wait_until(lambda: "Station 29" not in path.read_text(), 10)
    saved = path.read_text()
    assert saved.count("[[bookmarks]]") == 29 and "Station 28" in saved
    assert wait_until(lambda: highlighted(program, "Station 28"), 10), screen_with_attributes(program)

    program.keys("j")  # down from the last wraps to the first
    program.wait_for("Station 00")
    assert wait_until(lambda: highlighted(program, "Station 00"), 10), screen_with_attributes(program)
    program.keys("Escape")
    assert wait_until(lambda: "Station 00" not in program.screen(), 10)  # closed: q is a key again
    quit_and_wait(program)


def test_a_long_entry_shows_its_end_where_the_typing_happens(closing):
    program = launch(closing, width=60, height=24)
    program.keys("b")
    wait_bottom(program, name_entry(""))
    name = "".join(f"{i:02}-" for i in range(40))  # 120 characters
    program.literal(name)
    line = " Bookmark name: \u2026" + name[-(60 - 16 - 2):] + "\u2588"
    wait_row_text = lambda: row(program, bottom_index(program)) == line  # noqa: E731
    assert wait_until(wait_row_text, 10), repr(row(program, bottom_index(program)))
    program.keys("Enter")
    wait_bottom(program, KEY_HELP[:60].rstrip())
    quit_and_wait(program)
    assert f'name = "{name}"' in program.config_file.read_text()
