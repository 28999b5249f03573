"""Rig control: Hamlib's own client, `rigctl -m 2` (NET rigctl), drives the real program in tmux.

The synthetic band's narrow FM station sits at 100.6 MHz; the program starts at 100.5 MHz with
the demodulation offset moved +100 kHz onto it, so the channel is off the centre, where the
spectrum's DC removal does not touch it.
"""

import shutil
import socket
import subprocess

import pytest

from harness import wait_until
from ops_tools import saved_config
from sound_tools import config_text
from ui_tools import header, quit_and_wait, row, start, tmux_format, wait_header

pytestmark = pytest.mark.skipif(shutil.which("rigctl") is None, reason="rigctl (libhamlib-utils) is not installed")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def rigctl_output(port, *command, timeout=20):
    """One run of Hamlib's client: opens the rig (its start-up exchange), runs the commands, closes.
    A command the rig refused is told on standard output, the exit status staying 0."""
    result = subprocess.run(["rigctl", "-m", "2", "-r", f"127.0.0.1:{port}", *command],
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, f"rigctl {command}: {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def rigctl(port, *command, timeout=20):
    """The client's answers, each command having been carried out."""
    out = rigctl_output(port, *command, timeout=timeout)
    assert "error" not in out, f"rigctl {command}: {out}"
    return out.split()


class Raw:
    """A plain TCP client speaking the protocol line by line."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.pending = b""

    def send(self, data):
        self.socket.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.socket.recv(4096)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode(errors="replace")

    def ask(self, data, lines=1):
        self.send(data)
        return [self.line() for _ in range(lines)]

    def close(self):
        self.socket.close()


@pytest.fixture
def radio():
    """tidelark on the narrow FM station, channel 100 kHz above the centre, rig control on."""
    port = free_port()
    program = start(config_text=config_text(freq_hz=100.5e6, demod_mode="fm", rigctl_port=port))
    program.port = port
    try:
        program.keys(">")
        wait_header(program, header(freq="100.500", mode="FM", at="100.600"))
        yield program
    finally:
        program.close()


def test_frequency_and_mode_set_and_read_back(radio):
    port = radio.port
    assert rigctl(port, "f") == ["100600000"]
    assert rigctl(port, "m") == ["FM", "30000"]

    # The channel lands on the frequency; the offset stays, the centre moves.
    rigctl(port, "F", "100300000")
    wait_header(radio, header(freq="100.200", mode="FM", at="100.300"))
    assert rigctl(port, "f") == ["100300000"]

    rigctl(port, "M", "WFM", "0")
    wait_header(radio, header(freq="100.200", mode="WBFM", at="100.300"))
    assert rigctl(port, "m") == ["WFM", "180000"]

    rigctl(port, "M", "USB", "2400")
    wait_header(radio, header(freq="100.200", mode="USB", at="100.300", bandwidth="2k"))
    assert rigctl(port, "m") == ["USB", "2400"]

    # Passband 0 takes the mode's own width, as the m key does.
    rigctl(port, "M", "FM", "0")
    wait_header(radio, header(freq="100.200", mode="FM", at="100.300"))

    # Several commands in one session, each answered in order.
    assert rigctl(port, "F", "100600000", "f", "v", "s", "t") == ["100600000", "VFOA", "0", "VFOA", "0"]
    wait_header(radio, header(freq="100.500", mode="FM", at="100.600"))

    quit_and_wait(radio)
    saved = saved_config(radio.config_file)
    assert saved["freq"] == 100.5e6  # the centre, without the offset
    assert saved["demod_mode"] == "fm"
    assert saved["rigctl_port"] == port


def test_signal_level_and_squelch(radio):
    port = radio.port

    def strength():
        return int(rigctl(port, "l", "STRENGTH")[0])

    # The station's carrier is 0.1 of full scale: 20 dB over S9 (a 0.01 carrier); the averaged
    # spectrum reads a modulated signal a few dB low.
    assert wait_until(lambda: 10 <= strength() <= 26, 10), strength()
    station = strength()
    # An empty stretch of the band reads the noise in the channel, far lower.
    rigctl(port, "F", "101600000")
    wait_header(radio, header(freq="101.500", mode="FM", at="101.600"))
    assert wait_until(lambda: strength() < -15, 10), strength()
    assert station - strength() >= 30

    assert rigctl(port, "l", "SQL") == ["0.250000"]  # -60 dB of -80 to 0
    rigctl(port, "L", "SQL", "0.75")
    wait_header(radio, header(freq="101.500", mode="FM", at="101.600", squelch="-20"))
    assert rigctl(port, "l", "SQL") == ["0.750000"]
    rigctl(port, "L", "SQL", "3")  # beyond the top: the key's clamp holds
    wait_header(radio, header(freq="101.500", mode="FM", at="101.600", squelch="0"))
    assert rigctl(port, "l", "SQL") == ["1.000000"]

    # The RF level is the overall gain over the radio's 0 to 50 dB; automatic reads as the middle.
    assert rigctl(port, "l", "RF") == ["0.500000"]
    rigctl(port, "L", "RF", "0.8")
    wait_header(radio, header(freq="101.500", mode="FM", at="101.600", squelch="0", gain="40 dB"))
    assert rigctl(port, "l", "RF") == ["0.800000"]


def test_channel_controls_set_and_read_back(radio):
    """Each channel control set and read back through Hamlib's client (which sends a level or a
    function only when dump_state announces it), and shown in the header in the modes it acts in."""
    port = radio.port
    fm = header(freq="100.500", mode="FM", at="100.600")

    # Tone squelch (FM): set_ctcss_sql chooses the tone and turns it on, TSQL turns it off and on.
    assert rigctl(port, "u", "TSQL", "get_ctcss_sql") == ["0", "0"]
    assert "Command rejected by the rig" in rigctl_output(port, "U", "TSQL", "1")  # no tone chosen yet
    assert "Invalid parameter" in rigctl_output(port, "set_ctcss_sql", "886")  # not a standard tone
    rigctl(port, "set_ctcss_sql", "885")
    wait_header(radio, fm + "  TSQL:88.5")
    assert rigctl(port, "u", "TSQL", "get_ctcss_sql") == ["1", "885"]
    rigctl(port, "U", "TSQL", "0")
    wait_header(radio, fm)
    assert rigctl(port, "u", "TSQL", "get_ctcss_sql") == ["0", "885"]  # the tone is kept
    rigctl(port, "U", "TSQL", "1")
    wait_header(radio, fm + "  TSQL:88.5")

    # CW and the controls of the audio, in one session of the client.
    rigctl(port, "M", "CW", "500", "L", "AGC", "2", "L", "CWPITCH", "650", "U", "MN", "1", "L", "NOTCHF", "1200",
           "U", "ANF", "1", "U", "NB", "1")
    cw = header(freq="100.500", mode="CW", at="100.600", bandwidth="500Hz")
    wait_header(radio, cw + "  AGC:fast  NOTCH:1200  ANF  NB")
    assert (rigctl(port, "m", "l", "AGC", "l", "CWPITCH", "u", "MN", "l", "NOTCHF", "u", "ANF", "u", "NB")
            == ["CW", "500", "2", "650", "1", "1200", "1", "1"])

    # CWR; Hamlib's automatic AGC is medium here; pitch and notch held in their ranges.
    rigctl(port, "M", "CWR", "500", "L", "AGC", "6", "L", "CWPITCH", "5000", "L", "NOTCHF", "50")
    cwr = header(freq="100.500", mode="CWR", at="100.600", bandwidth="500Hz")
    wait_header(radio, cwr + "  AGC:medium  NOTCH:100  ANF  NB")
    assert rigctl(port, "m", "l", "AGC", "l", "CWPITCH", "l", "NOTCHF") == ["CWR", "500", "5", "2000", "100"]
    assert "Invalid parameter" in rigctl_output(port, "L", "AGC", "4")  # Hamlib's "user": no speed here
    assert "Feature not available" in rigctl_output(port, "U", "NR", "1")  # not announced: never sent

    rigctl(port, "U", "MN", "0", "U", "ANF", "0", "U", "NB", "0", "L", "AGC", "3")
    wait_header(radio, cwr + "  AGC:slow")
    assert rigctl(port, "u", "MN", "u", "ANF", "u", "NB", "l", "AGC") == ["0", "0", "0", "3"]

    # Back in FM the tone squelch is as it was; what was set is saved at quit.
    rigctl(port, "M", "FM", "0")
    wait_header(radio, fm + "  TSQL:88.5")
    quit_and_wait(radio)
    saved = saved_config(radio.config_file)
    assert (saved["demod_mode"], saved["agc"], saved["cw_pitch_hz"], saved["notch_hz"], saved["ctcss_hz"]) == (
        "fm", "slow", 2000.0, 100.0, 88.5), saved


MALFORMED = [
    ("Z\n", "RPRT -1"),
    ("\\no_such_command\n", "RPRT -1"),
    ("F abc\n", "RPRT -1"),
    ("F -100\n", "RPRT -1"),
    ("M PKTUSB 500\n", "RPRT -1"),
    ("M FM\n", "RPRT -1"),
    ("l FOO\n", "RPRT -1"),
    ("L STRENGTH 1\n", "RPRT -11"),
    ("T 1\n", "RPRT -11"),
    ("S 1 VFOB\n", "RPRT -11"),
    ("x" * 3000 + "\n", "RPRT -1"),
    ("\x1b[2J\x1b]2;pwned\x07\n", "RPRT -1"),
    ("\x00\x01\x02\x7f\n", "RPRT -1"),
    ("+F bad\n", "set_freq: bad"),
]


def test_several_clients_malformed_input_and_the_terminal(radio):
    port = radio.port
    idle = Raw(port)  # connects and never sends
    vanishing = Raw(port)
    vanishing.send("F 1000")  # half a command, then gone
    vanishing.close()

    probe = Raw(port)
    for sent, expected in MALFORMED:
        assert probe.ask(sent) == [expected], repr(sent)
    assert probe.line() == "RPRT -1"  # the rest of the extended answer to "+F bad"
    assert probe.ask("f\n") == ["100600000"]

    # Hamlib clients side by side, each opening the rig and asking over and over.
    clients = [subprocess.Popen(["rigctl", "-m", "2", "-r", f"127.0.0.1:{port}", "f", "m", "l", "SQL", "v"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(6)]
    for client in clients:
        out, err = client.communicate(timeout=30)
        assert client.returncode == 0, err
        assert out.split() == ["100600000", "FM", "30000", "0.250000", "VFOA"], out

    # The idle client is still served, and nothing a client sent reached the terminal.
    assert idle.ask("+l SQL\n", 3) == ["get_level: SQL", "0.250000", "RPRT 0"]
    assert row(radio, 0) == header(freq="100.500", mode="FM", at="100.600")
    assert "pwned" not in radio.screen()
    assert "pwned" not in tmux_format(radio, "#{pane_title}")
    idle.close()
    probe.close()
    quit_and_wait(radio)


def listening_ports(pid):
    """TCP ports the process listens on."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
    return [line.split()[3].rsplit(":", 1)[1] for line in out.splitlines() if f"pid={pid}," in line]


def test_off_unless_configured_and_a_taken_port_is_reported():
    program = start(config_text=config_text())
    try:
        assert listening_ports(program.program_pid()) == []
        quit_and_wait(program)
    finally:
        program.close()

    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    try:
        program = start(config_text=config_text(rigctl_port=port))
        try:
            program.keys("c")  # the program runs on without rig control
            wait_header(program, header(scheme="Gray"))
            quit_and_wait(program)
            assert (f"Warning: rig control unavailable (cannot listen on 127.0.0.1:{port}: Address already in use)"
                    in program.stderr()), program.stderr()
        finally:
            program.close()
    finally:
        taken.close()
