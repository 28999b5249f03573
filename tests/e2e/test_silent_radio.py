"""A radio that goes silent for a while and comes back.

At 2.4 Msps with reads of 5 ms, 100 reads are about half a second; then
eight reads time out after 1 s each (about 8 s of silence, so some 5 s remain
after the 3 s report for a key press to show) and the stream resumes. The interface says so in its bottom line, stays responsive, and both
lines are on standard error, in order, after quit.
"""

from harness import Tidelark, wait_until
from ops_tools import config_text

SILENT = "Radio sent no samples for 3 s"
AGAIN = "Radio is sending samples again"


def bottom_line(app):
    lines = [line for line in app.screen_lines() if line.strip()]
    return lines[-1] if lines else ""


def header(app):
    return app.screen_lines()[0]


def test_silent_radio_is_reported_and_the_interface_stays_responsive():
    device = "driver=synth,timeout_after=100,timeout_count=8,timeout_wait_ms=1000"
    # radio_lost_s above the silence: a radio that stalls for a while is not lost
    app = Tidelark(["-d", device], config_text=config_text(demod_mode="off") + "radio_lost_s = 30\n")
    try:
        app.wait_for("Classic")
        assert wait_until(lambda: SILENT in bottom_line(app), 15), app.screen()
        assert AGAIN not in app.screen()
        # the silence lasts about 5 s more: a key still changes the header meanwhile
        app.keys("c")
        assert wait_until(lambda: "Gray" in header(app), 1.5), app.screen()
        assert SILENT in bottom_line(app), "the silence ended before the key was seen:\n" + app.screen()
        assert wait_until(lambda: AGAIN in bottom_line(app), 15), app.screen()
        app.keys("c")
        assert wait_until(lambda: "Heat" in header(app), 5), app.screen()
        app.keys("q")
        assert app.exit_status() == 0, app.stderr()
        err = app.stderr().splitlines()
        assert err.count(SILENT) == 1 and err.count(AGAIN) == 1, err
        assert err.index(SILENT) < err.index(AGAIN), err
    finally:
        app.close()


def test_radio_silent_until_quit_reports_once_and_quits():
    """A radio that never delivers again, never taken as lost (radio_lost_s = 0): one
    message, q still quits with status 0."""
    app = Tidelark(["-d", "driver=synth,timeout_after=100,timeout_wait_ms=1000"],
                   config_text=config_text(demod_mode="off") + "radio_lost_s = 0\n")
    try:
        assert wait_until(lambda: SILENT in bottom_line(app), 15), app.screen()
        app.keys("p")
        assert wait_until(lambda: "[PKH]" in header(app), 5), app.screen()
        app.keys("q")
        assert app.exit_status() == 0, app.stderr()
        err = app.stderr().splitlines()
        assert err.count(SILENT) == 1 and AGAIN not in err, err
    finally:
        app.close()
