"""The interface end to end: the real binary on the synthetic band in a tmux pane, driven by keys."""

import os
import signal
import tomllib

from harness import wait_until
from ui_tools import (KEY_HELP, bottom_index, columns, freq_entry, header, name_entry, paste, press, quit_and_wait, row,
                      rows, screen_with_attributes, send_bytes, start, tmux_format, tty_settings, wait_bottom,
                      wait_gone, wait_header, wait_row)

# Every key the config file must hold for the file to be usable.
CONFIG_BASE = """\
sample_rate = 2400000.0
device = "driver=synth"
fft_size = 1024
color_scheme = "classic"
avg_alpha = 0.30000001192092896
"""

BOOKMARKS_TITLE = " Bookmarks  [\u2191\u2193/jk] navigate  [Enter] tune  [d] delete  [Esc] close "


def launch(closing, **kwargs):
    program = start(**kwargs)
    closing.append(program)
    return program


def saved_config(program):
    return tomllib.loads(program.config_file.read_text())


def test_header_and_bottom_line_at_start(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())
    wait_bottom(tidelark, KEY_HELP.rstrip())


# Each step: keys pressed, then the header expected after them (the state carries on).
KEY_STEPS = [
    (["Right"], header(freq="100.100")),
    (["Left", "Left"], header(freq="99.900")),
    (["]"], header(freq="100.900")),
    (["["], header(freq="99.900")),
    (["}"], header(freq="109.900")),
    (["{", "Right"], header()),
    # Automatic gain starts from the middle of the synthetic radio's 0..50 dB range.
    (["g"], header(gain="22 dB")),
    (["G", "G"], header(gain="28 dB")),
    (["r"], header()),
    (["G"], header(gain="28 dB")),
    (["r"], header()),
    (["g"] * 9, header(gain="0 dB")),
    (["G"] * 17, header(gain="50 dB")),
    (["r"], header()),
    (["+"], header(rate="3.20")),
    (["="], header(rate="3.20")),
    (["-"], header(rate="2.40")),
    (["-"], header(rate="2.00")),
    (["-", "-", "-", "-"], header(rate="0.25")),
    (["+", "+", "+", "+"], header(rate="2.40")),
    (["a"], header(alpha="0.25")),
    (["A", "A"], header(alpha="0.35")),
    (["a"], header()),
    (["a"] * 6, header(alpha="0.05")),
    (["A"] * 25, header(alpha="1.00")),
    (["a"] * 14, header()),
    (["c"], header(scheme="Gray")),
    (["c"], header(scheme="Heat")),
    (["c"], header()),
    (["m"], header(mode="AM")),
    (["s"], header(mode="AM", squelch="-61")),
    (["S", "S"], header(mode="AM", squelch="-59")),
    (["s"], header(mode="AM")),
    (["V"], header(mode="AM", volume="+3")),
    (["v", "v"], header(mode="AM", volume="-3")),
    (["V"], header(mode="AM")),
    (["N"], header(mode="AM", bandwidth="15k")),
    (["n"] * 3, header(mode="AM", bandwidth="1k")),
    (["N"], header(mode="AM", bandwidth="6k")),
    (["."], header(mode="AM", bandwidth="6k", at="100.010")),
    ([">"], header(mode="AM", bandwidth="6k", at="100.110")),
    ([",", "<"], header(mode="AM", bandwidth="6k")),
    ([">"] * 13, header(mode="AM", bandwidth="6k", at="101.200")),
    (["0"], header(mode="AM", bandwidth="6k")),
    (["m"], header(mode="FM")),
    # The stereo flag follows the pilot detector, which noise alone may trip at 100 MHz.
    (["m"], (header(mode="WBFM"), header(mode="WBFM", flags="  [ST]"))),
    (["m"], header(mode="USB")),
    (["m"], header(mode="LSB")),
    (["m"], header()),
    (["p"], header(flags="  [PKH]")),
    (["p"], header()),
]


def test_header_shows_the_configured_settings_and_the_file_keeps_them(closing):
    config = ('freq = 99000000.0\ngain = 20.0\ndemod_mode = "usb"\nsquelch_db = -50.0\nvolume_db = -6.0\n'
              + CONFIG_BASE.replace('"classic"', '"heat"').replace("0.30000001192092896", "0.5"))
    # The command line wins over the file for this run, and is saved with it.
    tidelark = launch(closing, config_text=config, args=("-f", "101.1e6"))
    wait_header(tidelark, header(freq="101.100", gain="20 dB", alpha="0.50", scheme="Heat", mode="USB",
                                 squelch="-50", volume="-6"))
    press(tidelark, "G")
    wait_header(tidelark, header(freq="101.100", gain="23 dB", alpha="0.50", scheme="Heat", mode="USB",
                                 squelch="-50", volume="-6"))
    quit_and_wait(tidelark)
    saved = saved_config(tidelark)
    assert (saved["freq"], saved["gain"], saved["color_scheme"], saved["avg_alpha"], saved["demod_mode"],
            saved["squelch_db"], saved["volume_db"]) == (101100000.0, 23.0, "heat", 0.5, "usb", -50.0, -6.0)


def test_keys_change_settings_and_the_header_follows(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())
    for keys, expected in KEY_STEPS:
        press(tidelark, *keys)
        wait_header(tidelark, expected)
    quit_and_wait(tidelark)


def test_frequency_entry_tunes_cancels_and_rejects(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())

    tidelark.keys("f")
    wait_bottom(tidelark, freq_entry(""))
    tidelark.literal("99.5")
    wait_bottom(tidelark, freq_entry("99.5"))
    tidelark.keys("Enter")
    wait_header(tidelark, header(freq="99.500"))
    wait_bottom(tidelark, KEY_HELP.rstrip())

    # Letters are not taken; Backspace drops the last character.
    tidelark.keys("f")
    tidelark.literal("1x01.44")
    wait_bottom(tidelark, freq_entry("101.44"))
    tidelark.keys("BSpace")
    wait_bottom(tidelark, freq_entry("101.4"))
    tidelark.keys("Escape")
    wait_bottom(tidelark, KEY_HELP.rstrip())
    assert row(tidelark, 0) == header(freq="99.500")

    tidelark.keys("f")
    tidelark.literal("1.2.3")
    wait_bottom(tidelark, freq_entry("1.2.3"))
    tidelark.keys("Enter")
    wait_bottom(tidelark, KEY_HELP.rstrip())
    tidelark.keys("f", ".")
    wait_bottom(tidelark, freq_entry("."))
    tidelark.keys("Enter")
    wait_bottom(tidelark, KEY_HELP.rstrip())
    # Keys act in normal mode again after the rejected entries, and the frequency was kept.
    tidelark.keys("Right")
    wait_header(tidelark, header(freq="99.600"))
    quit_and_wait(tidelark)
    assert saved_config(tidelark)["freq"] == 99600000.0


SECOND_NAME = 'Zwei "q" \\'


def test_bookmarks_add_list_select_delete_and_persist(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())

    tidelark.keys("b")
    wait_bottom(tidelark, name_entry(""))
    tidelark.literal("K\u00fchl\u00e9")
    wait_bottom(tidelark, name_entry("K\u00fchl\u00e9"))
    tidelark.keys("BSpace")  # one whole character, two bytes in UTF-8
    wait_bottom(tidelark, name_entry("K\u00fchl"))
    tidelark.keys("Enter")
    wait_bottom(tidelark, KEY_HELP.rstrip())

    tidelark.keys("]")
    wait_header(tidelark, header(freq="101.000"))
    tidelark.keys("b")
    # q is text here, not quit; the tab (a control character) is dropped; quote and
    # backslash must survive the trip through the file.
    tidelark.literal('Zwei\t "q" \\')
    wait_bottom(tidelark, name_entry(SECOND_NAME))
    tidelark.keys("Enter")

    # Adding saves at once.
    expected = [{"name": "K\u00fchl", "freq_hz": 100000000.0}, {"name": SECOND_NAME, "freq_hz": 101000000.0}]
    assert wait_until(lambda: tidelark.config_file.exists()
                      and saved_config(tidelark).get("bookmarks") == expected, 10), \
        tidelark.config_file.read_text() if tidelark.config_file.exists() else "no config file"

    tidelark.keys("}")
    wait_header(tidelark, header(freq="111.000"))
    tidelark.keys("B")
    tidelark.wait_for(BOOKMARKS_TITLE)
    tidelark.wait_for("  100.000 MHz  K\u00fchl")
    tidelark.wait_for("  101.000 MHz  " + SECOND_NAME)

    # j moves down, k up, j again: Enter tunes to the second and closes the list.
    press(tidelark, "j", "k", "j", "Enter")
    wait_header(tidelark, header(freq="101.000"))
    wait_gone(tidelark, BOOKMARKS_TITLE)
    # The keys are back in normal mode after a selection.
    tidelark.keys("Right")
    wait_header(tidelark, header(freq="101.100"))

    # k from the first row wraps to the last; Enter tunes there.
    tidelark.keys("B")
    tidelark.wait_for(BOOKMARKS_TITLE)
    press(tidelark, "k", "Enter")
    wait_header(tidelark, header(freq="101.000"))

    # Delete the first (selected on opening); the other stays, and the file follows.
    tidelark.keys("B")
    tidelark.wait_for(BOOKMARKS_TITLE)
    tidelark.keys("d")
    wait_gone(tidelark, "K\u00fchl")
    tidelark.wait_for("  101.000 MHz  " + SECOND_NAME)
    assert wait_until(lambda: saved_config(tidelark).get("bookmarks") == expected[1:], 10)
    tidelark.keys("Escape")
    wait_gone(tidelark, BOOKMARKS_TITLE)

    tidelark.keys("[")
    wait_header(tidelark, header())
    quit_and_wait(tidelark)
    config = saved_config(tidelark)
    assert config["bookmarks"] == expected[1:]
    assert config["freq"] == 100000000.0


def test_empty_bookmark_list_stays_on_enter_and_closes_with_q(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())
    tidelark.keys("B")
    tidelark.wait_for("  No bookmarks yet. Press 'b' to add one.")
    press(tidelark, "Enter", "b")  # neither closes the empty list nor opens the name entry
    tidelark.keys("Right")       # not a list key: nothing happens
    tidelark.keys("q")           # closes the list; does not quit
    wait_gone(tidelark, BOOKMARKS_TITLE)
    assert row(tidelark, bottom_index(tidelark)) == KEY_HELP.rstrip()
    assert row(tidelark, 0) == header()
    tidelark.keys("Right")
    wait_header(tidelark, header(freq="100.100"))
    quit_and_wait(tidelark)


def assert_terminal_restored(tidelark):
    """Normal screen, cursor shown, line editing and echo back on."""
    assert wait_until(lambda: "tidelark" not in tidelark.screen(), 10), tidelark.screen()
    assert tmux_format(tidelark, "#{alternate_on}") == "0"
    assert tmux_format(tidelark, "#{cursor_flag}") == "1"
    assert {"icanon", "echo", "isig", "icrnl", "opost"} <= tty_settings(tidelark)


def test_q_exits_zero_and_gives_the_terminal_back(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())
    assert tmux_format(tidelark, "#{alternate_on}") == "1"
    assert {"-icanon", "-echo", "-isig"} <= tty_settings(tidelark)
    quit_and_wait(tidelark, "q")
    assert_terminal_restored(tidelark)
    assert saved_config(tidelark)["freq"] == 100000000.0


def test_ctrl_c_quits_in_normal_mode_and_is_text_in_the_name_entry(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())
    tidelark.keys("b", "C-c")
    wait_bottom(tidelark, name_entry("c"))
    tidelark.keys("Escape")
    wait_bottom(tidelark, KEY_HELP.rstrip())
    quit_and_wait(tidelark, "C-c")
    assert_terminal_restored(tidelark)
    assert saved_config(tidelark)["bookmarks"] == []


def test_keys_still_work_after_over_long_escape_sequences(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())
    # 300 bytes each, too long for any key; the q ending the first must not quit.
    send_bytes(tidelark, "\x1b[" + "1" * 297 + "q")
    send_bytes(tidelark, "\x1b[" + "0" * 297 + "~")
    paste(tidelark, "\x1b]52;c;" + "QUJD" * 2500 + "\x07")
    tidelark.keys("c")
    wait_header(tidelark, header(scheme="Gray"))
    quit_and_wait(tidelark)
    assert_terminal_restored(tidelark)
    assert saved_config(tidelark)["color_scheme"] == "grayscale"


def test_sigterm_quits_like_q(closing):
    tidelark = launch(closing)
    wait_header(tidelark, header())
    press(tidelark, "]")
    wait_header(tidelark, header(freq="101.000"))
    os.kill(tidelark.program_pid(), signal.SIGTERM)
    assert tidelark.exit_status() == 0, tidelark.stderr()
    assert_terminal_restored(tidelark)
    assert saved_config(tidelark)["freq"] == 101000000.0


def test_resized_window_is_redrawn(closing):
    tidelark = launch(closing, width=200, height=50)
    wait_header(tidelark, header())
    wait_row(tidelark, 49, KEY_HELP.rstrip())

    tidelark.resize(120, 40)
    wait_row(tidelark, 39, KEY_HELP[:120].rstrip())
    lines = rows(tidelark)
    assert len(lines) == 40
    assert lines[0] == header()
    assert all(len(line) <= 120 for line in lines)

    # Growing again: the help moves to the new last row and nothing of the old one is left.
    tidelark.resize(160, 45)
    wait_row(tidelark, 44, KEY_HELP[:160].rstrip())
    lines = rows(tidelark)
    assert lines[0] == header()
    assert not any("iq-rec" in line for line in lines[:44]), "\n".join(lines)
    quit_and_wait(tidelark)


def test_radio_failure_keeps_the_picture_and_the_keys(closing):
    # 250 reads of 5 ms at 2.4 Msps: the radio fails after about 1.3 s. (An
    # overflow only loses samples; a stream error ends the stream.)
    device = "driver=synth,read_error=-2,read_error_after=250,read_error_text=buffer overrun"
    tidelark = launch(closing, device=device)
    wait_header(tidelark, header())
    message = " Radio lost: StreamError: buffer overrun; trying again"
    wait_bottom(tidelark, message, timeout=15)

    lines = rows(tidelark)
    assert lines[0] == header()
    assert any("100.000" in line and "98.80" in line for line in lines[1:21]), "\n".join(lines)

    tidelark.keys("Right")
    wait_header(tidelark, header(freq="100.100"))
    quit_and_wait(tidelark)
    assert "Radio lost: StreamError: buffer overrun; trying again" in tidelark.stderr()
    assert_terminal_restored(tidelark)


def test_stalled_radio_is_reported_and_the_keys_keep_working(closing):
    # After 300 reads the radio sends nothing for four one-second time-outs, then carries on.
    tidelark = launch(closing, device="driver=synth,timeout_after=300,timeout_count=4")
    wait_bottom(tidelark, " Radio sent no samples for 3 s", timeout=15)
    tidelark.keys("Right")
    wait_header(tidelark, header(freq="100.100"))
    wait_bottom(tidelark, " Radio is sending samples again", timeout=15)
    quit_and_wait(tidelark)
    lines = tidelark.stderr().splitlines()
    assert "Radio sent no samples for 3 s" in lines, lines
    assert lines.index("Radio sent no samples for 3 s") < lines.index("Radio is sending samples again")


def test_radio_error_text_is_not_drawn_raw(closing):
    device = "driver=synth,read_error=-2,read_error_after=500,read_error_text=\x1b[31mboom\x07"
    tidelark = launch(closing, device=device)
    wait_bottom(tidelark, " Radio lost: StreamError: \ufffd[31mboom\ufffd; trying again", timeout=15)
    line = screen_with_attributes(tidelark).split("\n")[bottom_index(tidelark)]
    assert "[31mboom" in line and "\x1b[31m" not in line, repr(line)
    quit_and_wait(tidelark)
    assert "\x1b" not in tidelark.stderr() and "\x07" not in tidelark.stderr(), repr(tidelark.stderr())


def test_broken_config_warns_before_the_interface_and_runs_on_defaults(closing):
    broken = 'freq = "x"\n' + CONFIG_BASE.replace('"classic"', '"heat"').replace("0.30000001192092896", "0.5")
    tidelark = launch(closing, config_text=broken)
    wait_header(tidelark, header())
    # Written while the interface is up, so it went out before the screen was taken over.
    warning = tidelark.stderr()
    assert warning.startswith("Warning: failed to parse config ("), warning
    assert warning.rstrip("\n").endswith("), using defaults"), warning
    tidelark.keys("Right")
    wait_header(tidelark, header(freq="100.100"))
    quit_and_wait(tidelark)
    config = saved_config(tidelark)
    assert config["freq"] == 100100000.0
    assert config["color_scheme"] == "classic"
    assert config["device"] == "driver=synth"


def test_control_characters_from_the_config_are_not_drawn_raw(closing):
    config = ('freq = 100000000.0\n' + CONFIG_BASE
              + '[[bookmarks]]\nname = "\\u001b[31mred"\nfreq_hz = 99500000.0\n')
    tidelark = launch(closing, config_text=config)
    wait_header(tidelark, header())
    tidelark.keys("B")
    tidelark.wait_for("  99.500 MHz  \ufffd[31mred")
    coloured = [line for line in screen_with_attributes(tidelark).split("\n") if "red" in line]
    assert len(coloured) == 1, coloured
    # The sequence's characters are in the cells as text, and nothing switched to red.
    assert "[31mred" in coloured[0]
    assert "\x1b[31m" not in coloured[0]
    tidelark.keys("Escape")
    wait_gone(tidelark, BOOKMARKS_TITLE)
    quit_and_wait(tidelark)


def test_stereo_flag_on_the_stereo_station(closing):
    config = 'freq = 99500000.0\ndemod_mode = "wbfm"\n' + CONFIG_BASE
    tidelark = launch(closing, config_text=config)
    stereo = header(freq="99.500", mode="WBFM", flags="  [ST]")
    # The station also sends RDS: its name may already be complete after the settings.
    wait_header(tidelark, (stereo, stereo + "  \u2502  RDS TIDELARK"), timeout=15)
    quit_and_wait(tidelark)


def test_wide_and_combining_characters_keep_the_bookmark_window_square(closing):
    config = ('freq = 100000000.0\n' + CONFIG_BASE
              + '[[bookmarks]]\nname = "\u6771\u4eac tower"\nfreq_hz = 99500000.0\n'
              + '[[bookmarks]]\nname = "e\u0301te\u0301"\nfreq_hz = 99600000.0\n')
    tidelark = launch(closing, config_text=config, width=80, height=24)
    wait_header(tidelark, header()[:80].rstrip())
    tidelark.keys("B")
    tidelark.wait_for("  99.500 MHz  \u6771\u4eac tower")
    tidelark.wait_for("  99.600 MHz  e\u0301te\u0301")
    lines = rows(tidelark)
    top = next(line for line in lines if "\u250c Bookmarks" in line)
    left = columns(top[:top.index("\u250c")])
    right = columns(top[:top.index("\u2510")])
    for name in ("\u6771\u4eac tower", "e\u0301te\u0301"):
        line = next(line for line in lines if name in line)
        borders = [columns(line[:i]) for i, char in enumerate(line) if char == "\u2502"]
        assert left in borders and right in borders, (line, left, right, borders)
    tidelark.keys("Escape")
    wait_gone(tidelark, "\u250c Bookmarks")
    quit_and_wait(tidelark)
