"""The display in a real terminal (tmux): moved bands of lines land where a full redraw puts
them, the paced display's key and configuration, and the scroll margins on the way out."""

import os
import signal
import time

import pytest

from harness import wait_until
from ui_tools import (KEY_HELP, header, quit_and_wait, rows, screen_with_attributes, start, tmux_format,
                      wait_bottom, wait_header)

# A file exactly as tidelark writes it from the defaults (on the synthetic device).
DEFAULTS_TEXT = """\
freq = 100000000.0
sample_rate = 2400000.0
device = "driver=synth"
fft_size = 1024
color_scheme = "classic"
avg_alpha = 0.30000001192092896
bookmarks = []
demod_mode = "off"
squelch_db = -60.0
volume_db = 0.0
audio_buf_ms = 500
ppm = 0.0
"""


def launch(closing, **kwargs):
    program = start(**kwargs)
    closing.append(program)
    return program


def cell_rows(capture):
    """The rows of `capture-pane -e` as (character, foreground, background, bold) per cell,
    trailing default blanks left out: tmux writes the same cells with different runs of
    escape sequences depending on how they got there. tmux carries the attributes from
    one row to the next, so a row that goes on in the previous row's colours starts
    without an escape sequence."""
    fg, bg, bold = "39", "49", False
    rows_out = []
    for line in capture.split("\n"):
        out = []
        i = 0
        while i < len(line):
            if line.startswith("\x1b[", i):
                end = line.index("m", i)
                params = (line[i + 2:end] or "0").split(";")
                j = 0
                while j < len(params):
                    p = params[j]
                    if p in ("38", "48") and j + 1 < len(params):
                        count = 4 if params[j + 1] == "2" else 2
                        value = ";".join(params[j:j + 1 + count])
                        fg, bg = (value, bg) if p == "38" else (fg, value)
                        j += 1 + count
                        continue
                    if p in ("0", ""):
                        fg, bg, bold = "39", "49", False
                    elif p == "1":
                        bold = True
                    elif p == "22":
                        bold = False
                    elif p.startswith(("3", "9")):
                        fg = p
                    elif p.startswith(("4", "10")):
                        bg = p
                    j += 1
                i = end + 1
                continue
            out.append((line[i], fg, bg, bold))
            i += 1
        while out and out[-1] == (" ", "39", "49", False):
            out.pop()
        rows_out.append(out)
    return rows_out


def radio_stalled(program):
    """Waits until the radio's reads have stopped for good (`timeout_after`): from then on
    no frame arrives and the picture can only settle. Without this a starved machine could
    hold a picture still for a while before the last frames come in."""
    program.wait_for("Radio sent no samples for 3 s", timeout=90)


def settled_picture(program, timeout=30.0):
    """The pane's cells once it stops changing (the bottom line left out: it carries the
    radio's messages, which come and go)."""
    def picture():
        return cell_rows(screen_with_attributes(program))[:-2]

    last = [picture()]

    def unchanged():
        time.sleep(0.7)
        now = picture()
        same = now == last[0]
        last[0] = now
        return same

    assert wait_until(unchanged, timeout, interval=0), "the picture never settled:\n" + program.screen()
    return last[0]


@pytest.mark.parametrize("fps", [0, 20])
def test_picture_built_from_moved_lines_equals_a_full_redraw(closing, fps):
    # The radio stalls after about 2.5 s of samples (500 reads of 5 ms at 2.4 Msps): until
    # then the waterfall moves down, mostly by whole lines that tmux moves itself; then
    # the picture stands still.
    # radio_lost_s = 0: the stalled radio is never opened again, so the picture stays still.
    config = DEFAULTS_TEXT + (f"fps = {fps}\n" if fps else "") + "radio_lost_s = 0\n"
    tidelark = launch(closing, device="driver=synth,timeout_after=500", config_text=config)
    wait_header(tidelark, header())
    radio_stalled(tidelark)
    incremental = settled_picture(tidelark)
    waterfall = {tuple(line) for line in incremental[22:48]}
    assert len(waterfall) > 5, "the waterfall shows no history:\n" + tidelark.screen()

    # A resize makes tidelark clear the screen and draw every cell anew.
    tidelark.resize(150, 40)
    wait_until(lambda: len(rows(tidelark)) == 40)
    tidelark.resize(200, 50)
    assert wait_until(lambda: len(rows(tidelark)) == 50 and rows(tidelark)[0] == header())
    redrawn = settled_picture(tidelark)
    assert redrawn == incremental, "\n".join(
        f"row {i}:\n  moved:  {a!r}\n  redraw: {b!r}" for i, (a, b) in enumerate(zip(incremental, redrawn)) if a != b)
    quit_and_wait(tidelark)
    assert tmux_format(tidelark, "#{scroll_region_upper} #{scroll_region_lower}") == "0 49"


def test_a_window_change_redraws_every_cell_even_at_the_same_size(closing):
    # A window resized and back between two frames leaves the terminal's reflow of the old
    # picture at the old size; stray output stands in for it here, and a SIGWINCH for the
    # size change that came and went.
    tidelark = launch(closing, device="driver=synth,timeout_after=500", config_text=DEFAULTS_TEXT + "radio_lost_s = 0\n")
    wait_header(tidelark, header())
    radio_stalled(tidelark)
    before = settled_picture(tidelark)
    with open(tmux_format(tidelark, "#{pane_tty}"), "w") as pane:
        pane.write("\x1b[0m\x1b[10;20Hstray\x1b[1;1Hx\x1b[40;5H\x1b[7mreversed\x1b[0m")
    assert wait_until(lambda: "stray" in tidelark.screen())
    os.kill(tidelark.program_pid(), signal.SIGWINCH)
    assert wait_until(lambda: "stray" not in tidelark.screen()), tidelark.screen()
    assert settled_picture(tidelark) == before
    quit_and_wait(tidelark)


def test_d_toggles_the_paced_display_and_the_configured_pace_is_kept(closing):
    tidelark = launch(closing, config_text=DEFAULTS_TEXT + "fps = 12\n")
    wait_header(tidelark, header())
    tidelark.keys("D")
    wait_bottom(tidelark, " Display unpaced: every frame drawn")
    tidelark.keys("D")
    wait_bottom(tidelark, " Display paced: at most 12 redraws per second")
    tidelark.keys("Right")
    wait_header(tidelark, header(freq="100.100"))
    quit_and_wait(tidelark)
    assert tidelark.config_file.read_text() == DEFAULTS_TEXT.replace("100000000.0", "100100000.0", 1) + "fps = 12\n"


def test_toggling_leaves_a_file_written_from_the_defaults_as_it_was(closing):
    tidelark = launch(closing, config_text=DEFAULTS_TEXT)
    wait_header(tidelark, header())
    tidelark.keys("D")
    wait_bottom(tidelark, " Display paced: at most 20 redraws per second")
    wait_bottom(tidelark, KEY_HELP.rstrip(), timeout=15)  # the message goes after a few seconds
    quit_and_wait(tidelark)
    assert tidelark.config_file.read_text() == DEFAULTS_TEXT
