"""The terminal toolkit's output replayed in pyte, a VT emulator written independently of it.

The real toolkit draws each frame on a pseudo-terminal (tests/tools/render_probe.cpp);
whatever it writes (cell diffs, moved bands of lines with scroll margins, clears on
resize) must leave pyte's screen showing exactly the frame's cells, with the scroll
margins reset at the end of every frame and after the restore routine.
"""

import os
import random
import subprocess
import unicodedata

import pyte
import pytest
from pyte import graphics

PROBE = os.environ.get("TIDELARK_RENDER_PROBE", "")

# pyte reads SGR 90-97 and 100-107 as the normal colours plus bold; xterm and the
# toolkit mean the bright colours. Give them names of their own so they compare exactly.
_BASE_NAMES = ["black", "red", "green", "brown", "blue", "magenta", "cyan", "white"]
graphics.FG_AIXTERM.clear()
graphics.BG_AIXTERM.clear()
for _i, _name in enumerate(_BASE_NAMES):
    graphics.FG_ANSI[90 + _i] = "bright" + _name
    graphics.BG_ANSI[100 + _i] = "bright" + _name

DEFAULT = ("-", "-", False)  # fg, bg, bold of a blank cell


class Screen(pyte.Screen):
    """pyte's screen, reading DECSTBM's parameters as VT terminals do: pyte 0.8 takes
    `CSI r` (no parameters, the usual reset) as "top 1, bottom unchanged", where a
    missing or 0 parameter means the first or the last line."""

    def set_margins(self, top=None, bottom=None):
        if not top and not bottom:
            super().set_margins()
            self.cursor_position()
            return
        super().set_margins(top or 1, bottom or self.lines)


def colour_name(colour):
    """pyte's name for a colour in the probe's notation."""
    if colour == "-":
        return "default"
    if colour[0] == "n":
        index = int(colour[1:])
        return _BASE_NAMES[index] if index < 8 else "bright" + _BASE_NAMES[index - 8]
    return colour[1:].lower()


def width_of(symbol):
    return 2 if unicodedata.east_asian_width(symbol[0]) in ("W", "F") else 1


class Frame:
    """A frame as the tests mean it: rows of cells (symbol, fg, bg, bold); a wide symbol's
    right half is None."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.rows = [[(" ",) + DEFAULT for _ in range(width)] for _ in range(height)]

    def copy(self):
        frame = Frame(self.width, self.height)
        frame.rows = [list(row) for row in self.rows]
        return frame

    def put(self, x, y, symbol, fg="-", bg="-", bold=False):
        """Writes a cell; a wide symbol takes x + 1 too (it must fit), and a wide symbol
        cut in half by the write is blanked, as a terminal shows it."""
        wide = width_of(symbol) == 2
        assert not wide or x + 1 < self.width
        row = self.rows[y]
        for column in ([x, x + 1] if wide else [x]):
            if row[column] is None:  # right half of a wide symbol: blank its left half
                row[column - 1] = (" ",) + DEFAULT
            elif width_of(row[column][0]) == 2 and column + 1 < self.width:
                row[column + 1] = (" ",) + DEFAULT
        row[x] = (symbol, fg, bg, bold)
        if wide:
            row[x + 1] = None

    def commands(self):
        lines = [f"frame {self.width} {self.height}"]
        for y, row in enumerate(self.rows):
            for x, cell in enumerate(row):
                if cell is None or cell == (" ",) + DEFAULT:
                    continue
                symbol, fg, bg, bold = cell
                lines.append(f"cell {x} {y} {symbol.encode().hex()} {fg} {bg} {int(bold)}")
        lines.append("draw")
        return lines


class Probe:
    """The toolkit on a pty; every frame's bytes go into a pyte screen."""

    def __init__(self):
        assert PROBE, "TIDELARK_RENDER_PROBE is not set"
        self.process = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.screen = Screen(80, 24)
        self.stream = pyte.ByteStream(self.screen)

    def _chunk(self):
        header = self.process.stdout.readline()
        assert header.startswith(b"bytes "), header
        count = int(header.split()[1])
        data = self.process.stdout.read(count)
        assert len(data) == count
        return data

    def draw(self, frame):
        if (self.screen.columns, self.screen.lines) != (frame.width, frame.height):
            self.screen.resize(frame.height, frame.width)
        self.process.stdin.write(("\n".join(frame.commands()) + "\n").encode())
        self.process.stdin.flush()
        data = self._chunk()
        self.feed(data)
        return data

    def restore(self):
        self.process.stdin.write(b"restore\n")
        self.process.stdin.flush()
        data = self._chunk()
        self.feed(data)
        return data

    def feed(self, data):
        # pyte keeps lines lazily and moves only the ones it holds when lines are
        # inserted or deleted; hold every line so a blank one moves too.
        for y in range(self.screen.lines):
            self.screen.buffer[y]
        self.stream.feed(data)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def mismatches(screen, frame):
    found = []
    for y in range(frame.height):
        line = screen.buffer[y]
        for x in range(frame.width):
            expected = frame.rows[y][x]
            shown = line[x]
            if expected is None:
                if shown.data != "":
                    found.append((x, y, "right half of a wide character", shown))
                continue
            symbol, fg, bg, bold = expected
            want = (unicodedata.normalize("NFC", symbol), colour_name(fg), colour_name(bg), bold)
            got = (shown.data, shown.fg, shown.bg, shown.bold)
            if want != got:
                found.append((x, y, want, got))
    return found


def check(probe, frame, note=""):
    data = probe.draw(frame)
    wrong = mismatches(probe.screen, frame)
    assert not wrong, f"{note}: {len(wrong)} cells differ, first {wrong[:3]}\nbytes: {data!r}"
    assert probe.screen.margins is None, f"{note}: margins left at {probe.screen.margins}"
    assert probe.screen.cursor.hidden, note
    return data


@pytest.fixture
def probe():
    p = Probe()
    yield p
    p.close()


# ---- Frames -----------------------------------------------------------------------------

SYMBOLS = ["a", "b", "Z", "é", "中", "▄", "⠿", "e\u0301", "│", " "]
COLOURS = ["-", "n0", "n1", "n6", "n8", "n11", "n15", "r102030", "rff7f00", "r00dc5a", "r000000"]


def fits(symbol, x, width):
    """Whether the symbol can go at column x. A wide one needs two columns; a combining
    mark not in the last column, where pyte 0.8 wraps to the next line before attaching
    it (terminals attach it to the last cell)."""
    if width_of(symbol) == 2:
        return x + 1 < width
    return len(symbol) == 1 or x + 1 < width


def random_line(rng, frame, y, density=1.0):
    x = 0
    while x < frame.width:
        if rng.random() < density:
            symbol = rng.choice(SYMBOLS)
            if not fits(symbol, x, frame.width):
                symbol = "a"
            frame.put(x, y, symbol, rng.choice(COLOURS), rng.choice(COLOURS), rng.random() < 0.3)
            x += width_of(symbol)
        else:
            x += 1


def random_frame(rng, width, height, density=1.0):
    frame = Frame(width, height)
    for y in range(height):
        random_line(rng, frame, y, density)
    return frame


def waterfall_line(frame, y, seed):
    """A line of half blocks in 24-bit colours, like the program's waterfall."""
    for x in range(frame.width):
        frame.put(x, y, "\u2584", f"r{(seed * 37 + x * 11) % 256:02x}00{x % 256:02x}",
                  f"r00{(seed * 53 + x * 7) % 256:02x}{(seed + x) % 256:02x}")


def shifted(frame, top, bottom, shift, fill):
    """The frame with lines top..bottom moved by `shift` (down if positive) inside that
    band; the lines the move opens get fill(frame, y)."""
    moved = frame.copy()
    for y in range(top, bottom + 1):
        source = y - shift
        if top <= source <= bottom:
            moved.rows[y] = list(frame.rows[source])
        else:
            moved.rows[y] = [(" ",) + DEFAULT for _ in range(frame.width)]
            fill(moved, y)
    return moved


def full_rewrite_size(frame):
    """Bytes the toolkit writes for the frame on a cleared screen: the cost without moves."""
    p = Probe()
    try:
        return len(p.draw(frame))
    finally:
        p.close()


# ---- Table of sequences -----------------------------------------------------------------

def base_screen(width=40, height=16, seed=1):
    """A fixed header line, a band of coloured lines with wide characters at its edges,
    a fixed bottom line."""
    rng = random.Random(seed)
    frame = Frame(width, height)
    for x, char in enumerate(" header \u2502 fixed line above the band"[:width]):
        frame.put(x, 0, char, "n0", "n6", True)
    for y in range(1, height - 1):
        waterfall_line(frame, y, y)
    # Wide characters and colours at the band's first and last lines.
    frame.put(3, 1, "中", "n1", "r102030")
    frame.put(width - 2, height - 2, "中", "rff7f00", "n15", True)
    for x, char in enumerate(" \u2190/\u2192 100k  [/] 1M  q quit"[:width]):
        frame.put(x, height - 1, char, "n11" if x % 3 else "-", "n8")
    del rng
    return frame


def new_waterfall_line(seed):
    return lambda frame, y: waterfall_line(frame, y, 1000 + seed * 17 + y)


@pytest.mark.parametrize("shift", [1, 2, 3, 5, -1, -2, -4])
def test_band_moves_inside_fixed_lines(probe, shift):
    frame = base_screen()
    check(probe, frame, "first frame")
    full = full_rewrite_size(frame)
    for step in range(4):
        frame = shifted(frame, 1, frame.height - 2, shift, new_waterfall_line(step))
        data = check(probe, frame, f"shift {shift}, step {step}")
        assert b"r\x1b[" in data, f"the band was not moved by the terminal: {data[:80]!r}"
        # A moved band costs the lines it opens, not a rewrite of the band.
        opened = abs(shift) / (frame.height - 2)
        assert len(data) < full * (opened + 0.1), (len(data), full)


def test_moves_combined_with_other_changes(probe):
    rng = random.Random(5)
    frame = base_screen()
    check(probe, frame)
    for step in range(12):
        shift = rng.choice([1, 2, -1, 3])
        frame = shifted(frame, 1, frame.height - 2, shift, new_waterfall_line(step))
        # The header changes, cells inside the band change, the bottom line changes.
        frame.put(rng.randrange(0, 30), 0, rng.choice("0123456789"), "n0", "n6", True)
        for _ in range(rng.randrange(0, 8)):
            frame.put(rng.randrange(0, frame.width - 2), rng.randrange(1, frame.height - 1),
                      rng.choice(SYMBOLS), rng.choice(COLOURS), rng.choice(COLOURS))
        frame.put(rng.randrange(0, frame.width - 1), frame.height - 1, "中", "n15", "n8")
        check(probe, frame, f"step {step}")


def test_wide_characters_and_colours_crossing_the_band_edges(probe):
    frame = base_screen()
    # Wide characters on the lines just outside the band and on its edge lines.
    for y in (0, 1, frame.height - 2, frame.height - 1):
        for x in range(0, frame.width - 1, 5):
            frame.put(x, y, "中", "n1" if y % 2 else "r00dc5a", "r102030" if x % 2 else "n8", x % 3 == 0)
    check(probe, frame)
    for step, shift in enumerate([1, 1, -1, 2, -2, 3]):
        frame = shifted(frame, 1, frame.height - 2, shift, new_waterfall_line(step))
        # A new wide character straddling where the band's edge line now shows.
        frame.put(7, 1, "中", "rff7f00", "n11", True)
        frame.put(frame.width - 3, frame.height - 2, "中", "n1", "-")
        check(probe, frame, f"step {step}")


def test_the_whole_screen_moves(probe):
    frame = random_frame(random.Random(2), 30, 10)
    check(probe, frame)
    for step, shift in enumerate([1, -1, 2, -3, 4]):
        frame = shifted(frame, 0, frame.height - 1, shift,
                        lambda f, y, s=step: random_line(random.Random(s * 100 + y), f, y))
        data = check(probe, frame, f"shift {shift}")
        assert b"r\x1b[" in data


def test_a_resize_in_between(probe):
    frame = base_screen(40, 16)
    check(probe, frame)
    frame = shifted(frame, 1, 14, 2, new_waterfall_line(1))
    check(probe, frame)
    # Smaller and larger screens: cleared and drawn whole, then moves again.
    for width, height in ((30, 10), (50, 20)):
        frame = base_screen(width, height, seed=width)
        data = check(probe, frame, f"resized to {width}x{height}")
        assert b"\x1b[2J" in data
        for step in range(3):
            frame = shifted(frame, 1, height - 2, 1, new_waterfall_line(step))
            check(probe, frame, f"{width}x{height} step {step}")


def test_restore_resets_the_margins_before_leaving_the_alternate_screen(probe):
    frame = base_screen()
    check(probe, frame)
    check(probe, shifted(frame, 1, frame.height - 2, 1, new_waterfall_line(0)))
    data = probe.restore()
    assert probe.screen.margins is None
    assert not probe.screen.cursor.hidden
    assert b"\x1b[r" in data and data.index(b"\x1b[r") < data.index(b"\x1b[?1049l"), data


# ---- Random sequences -------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(6))
def test_random_sequences(probe, seed):
    rng = random.Random(1000 + seed)
    width, height = rng.choice([(20, 8), (33, 12), (47, 17)])
    frame = random_frame(rng, width, height, density=rng.choice([0.3, 0.8, 1.0]))
    check(probe, frame, "first")
    for step in range(40):
        kind = rng.random()
        if kind < 0.6:
            top = rng.randrange(0, height - 2)
            bottom = rng.randrange(top + 1, height)
            shift = rng.choice([-1, 1]) * rng.randrange(1, max(2, bottom - top + 1))
            frame = shifted(frame, top, bottom, shift,
                            lambda f, y, r=rng.random(): random_line(random.Random(r + y), f, y, 0.7))
        elif kind < 0.9:
            for _ in range(rng.randrange(1, 20)):
                symbol = rng.choice(SYMBOLS)
                x = rng.randrange(0, width - width_of(symbol) + 1)
                if not fits(symbol, x, width):
                    symbol = "b"
                frame.put(x, rng.randrange(0, height), symbol, rng.choice(COLOURS), rng.choice(COLOURS),
                          rng.random() < 0.5)
        elif kind < 0.95:
            width, height = rng.randrange(10, 50), rng.randrange(4, 20)
            frame = random_frame(rng, width, height, density=0.6)
        else:
            frame = random_frame(rng, width, height, density=rng.random())
        check(probe, frame, f"seed {seed} step {step}")
