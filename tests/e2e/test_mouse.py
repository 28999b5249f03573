"""The mouse and the key overview end to end: the real binary in a tmux pane, mouse reports sent
as the terminal sends them (SGR form), tmux's own record of the pane's mouse mode read back."""

import os
import signal
import tomllib

import pytest

from harness import wait_until
from ui_tools import KEY_HELP, header, row, send_bytes, start, tmux_format, wait_gone, wait_header, wait_row

# Wide enough for the whole header; 2.4 MHz over 150 columns is 16 kHz a column.
WIDTH, HEIGHT = 150, 24
BOOKMARKS_TITLE = " Bookmarks  [\u2191\u2193/jk] navigate"
OVERVIEW_TITLE = "Keys (Esc, ? or q to close)"

CONFIG_BASE = """\
freq = 100000000.0
sample_rate = 2400000.0
device = "driver=synth"
fft_size = 1024
color_scheme = "classic"
avg_alpha = 0.30000001192092896
"""


def launch(closing, **kwargs):
    program = start(width=WIDTH, height=HEIGHT, **kwargs)
    closing.append(program)
    return program


def report(button, column, row_index, release=False):
    """One SGR mouse report for the 0-based cell, as the terminal writes it."""
    return f"\x1b[<{button};{column + 1};{row_index + 1}{'m' if release else 'M'}"


def mouse(program, button, column, row_index):
    send_bytes(program, report(button, column, row_index))


def click(program, column, row_index, times=1):
    """Press and release, `times` times in one write (a double click arrives as fast as a
    user makes one, however slowly tmux runs)."""
    send_bytes(program, (report(0, column, row_index) + report(0, column, row_index, release=True)) * times)


def reporting(program):
    """Whether the pane asked tmux for mouse reports, and in the SGR form."""
    return tmux_format(program, "#{mouse_any_flag}#{mouse_sgr_flag}")


def waterfall_top(program):
    """The first row of the waterfall (half blocks; the chart draws braille dots)."""
    assert wait_until(lambda: any("\u2584" in line for line in program.screen_lines()), 10), program.screen()
    return next(i for i, line in enumerate(program.screen_lines()) if "\u2584" in line)


@pytest.mark.parametrize("way_out", ["q", "SIGTERM", "SIGSEGV"])
def test_mouse_reporting_is_on_while_running_and_off_on_the_way_out(closing, way_out):
    tidelark = launch(closing)
    wait_header(tidelark, header())
    assert wait_until(lambda: reporting(tidelark) == "11", 10), reporting(tidelark)
    if way_out == "q":
        tidelark.keys("q")
        assert tidelark.exit_status() == 0, tidelark.stderr()
    else:
        os.kill(tidelark.program_pid(), getattr(signal, way_out))
        assert tidelark.exit_status() is not None
    assert wait_until(lambda: tmux_format(tidelark, "#{alternate_on}") == "0", 10)
    assert reporting(tidelark) == "00"


def test_clicks_and_wheel_tune_the_centre_then_the_offset(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())
    top = waterfall_top(tidelark)
    assert 2 < top < HEIGHT - 5

    # Demodulator off: the centre goes to the middle of the clicked cell.
    click(tidelark, 0, top + 1)
    wait_header(tidelark, header(freq="98.808"))
    mouse(tidelark, 64, 10, top + 2)  # wheel up
    wait_header(tidelark, header(freq="98.818"))
    mouse(tidelark, 65, 10, top + 2)
    mouse(tidelark, 65, 10, top + 2)
    wait_header(tidelark, header(freq="98.798"))

    # Demodulator on: the offset goes there and the centre stays.
    tidelark.keys("m")
    wait_header(tidelark, header(freq="98.798", mode="AM"))
    click(tidelark, WIDTH - 1, HEIGHT - 3)
    wait_header(tidelark, header(freq="98.798", mode="AM", at="99.990"))
    # The wheel steps the offset as , and . do, and stops where they stop: half the sample rate.
    mouse(tidelark, 64, 3, top + 1)
    wait_header(tidelark, header(freq="98.798", mode="AM", at="99.998"))
    mouse(tidelark, 65, 3, top + 1)
    wait_header(tidelark, header(freq="98.798", mode="AM", at="99.988"))

    # The header and the bottom line are not for clicking; right and middle buttons do nothing.
    click(tidelark, 5, 0)
    click(tidelark, 5, HEIGHT - 1)
    mouse(tidelark, 2, 5, top + 1)
    mouse(tidelark, 1, 5, top + 1)
    tidelark.keys("0")  # a key after them: once it shows, the clicks before it were handled
    wait_header(tidelark, header(freq="98.798", mode="AM"))
    tidelark.keys("q")
    assert tidelark.exit_status() == 0, tidelark.stderr()
    assert tomllib.loads(tidelark.config_file.read_text())["freq"] == 98798000.0


def test_bookmark_rows_select_on_click_and_tune_on_double_click(closing):
    bookmarks = "".join(f'\n[[bookmarks]]\nname = "st{i}"\nfreq_hz = {90000000.0 + i * 1000000.0}\n'
                        for i in range(3))
    tidelark = launch(closing, config_text=CONFIG_BASE + bookmarks)
    wait_header(tidelark, header())
    tidelark.keys("B")
    tidelark.wait_for(BOOKMARKS_TITLE)
    rows = tidelark.screen_lines()
    third = next(i for i, line in enumerate(rows) if "92.000 MHz  st2" in line)
    column = rows[third].index("92.000")

    # One click selects (Enter then tunes to the selection and closes the list).
    click(tidelark, column, third - 1)
    tidelark.keys("Enter")
    wait_header(tidelark, header(freq="91.000"))
    wait_gone(tidelark, BOOKMARKS_TITLE)

    # A double click tunes and leaves the list open; Esc closes it.
    tidelark.keys("B")
    tidelark.wait_for(BOOKMARKS_TITLE)
    click(tidelark, column, third, times=2)
    wait_header(tidelark, header(freq="92.000"))
    tidelark.wait_for(BOOKMARKS_TITLE)
    # Outside the window the mouse does nothing while the list is open.
    click(tidelark, 0, HEIGHT - 3)
    tidelark.keys("Escape")
    wait_gone(tidelark, BOOKMARKS_TITLE)
    assert row(tidelark, 0) == header(freq="92.000")
    tidelark.keys("q")
    assert tidelark.exit_status() == 0, tidelark.stderr()


def test_mouse_false_leaves_the_mouse_to_the_terminal(closing):
    tidelark = launch(closing, config_text=CONFIG_BASE + "bookmarks = []\nmouse = false\n")
    wait_header(tidelark, header())
    assert reporting(tidelark) == "00"
    tidelark.keys("q")
    assert tidelark.exit_status() == 0, tidelark.stderr()
    assert tidelark.config_file.read_text().endswith("mouse = false\n")


def test_key_overview_opens_with_question_mark_and_closes_with_esc_question_mark_or_q(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())
    for close in ("q", "Escape", "?"):
        tidelark.keys("?")
        tidelark.wait_for(OVERVIEW_TITLE)
        screen = tidelark.screen()
        for text in ("Main screen", "q Ctrl+C", "quit, settings saved", "Ctrl+Z", "paced display on/off",
                     "Lists (B, O)", "Mouse", "dbl-click", "bookmark row: tune"):
            assert text in screen, screen
        tidelark.keys("Right")  # not an overview key: nothing happens
        tidelark.keys(close)
        wait_gone(tidelark, OVERVIEW_TITLE)
        wait_row(tidelark, -1, KEY_HELP[:WIDTH].rstrip())
        assert row(tidelark, 0) == header()  # q closed the overview, it did not quit
    tidelark.keys("q")
    assert tidelark.exit_status() == 0, tidelark.stderr()
