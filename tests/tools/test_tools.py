"""The simulated device, the controller client and the run command, as real programs.

The device is driven through its real pseudo-terminal, opened the way the bridge opens it; the
client talks to real UDP sockets on 127.0.0.1 (a stand-in bridge on 8888 played by the test, or
the real bridge); the run command is started as a user would start it, its console a pipe.

Paths come from the environment (set by CTest): COMBRIDGE_DEVICE, COMBRIDGE_CTL, COMBRIDGE_BRIDGE,
COMBRIDGE_SIM_PORT, COMBRIDGE_SOURCE_DIR, COMBRIDGE_RUN_BUILD_DIR. Every wait is bounded; every
child is ended by its own pid.
"""

import fcntl
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

DEVICE = os.environ.get("COMBRIDGE_DEVICE", "")
VERSION = os.environ.get("COMBRIDGE_VERSION", "")
CTL = os.environ.get("COMBRIDGE_CTL", "")
# What runs the client when it is another system's program (wine, for the Windows build's).
CTL_RUNNER = os.environ.get("COMBRIDGE_CTL_RUNNER", "")
CTL_COMMAND = [CTL_RUNNER, CTL] if CTL_RUNNER else [CTL]
BRIDGE = os.environ.get("COMBRIDGE_BRIDGE", "")
SIM_PORT = os.environ.get("COMBRIDGE_SIM_PORT", "")
SOURCE_DIR = os.environ.get("COMBRIDGE_SOURCE_DIR", "")
RUN_BUILD_DIR = os.environ.get("COMBRIDGE_RUN_BUILD_DIR", "")

BRIDGE_PORT = 8888
REPLY_PORT = 5555
# The usage lines, which follow what is wrong with a command line on standard error.
BRIDGE_USAGE = ("usage: combridge [--rtscts] [--wait] [--listen-port N] [--reply-port N] [--trace FILE] "
                "[--capture FILE] [--live PATH] [--list] [-h|--help] [-V|--version] [PORT]\n")
CTL_USAGE = "usage: combridge-ctl [OPTION]... read T P | set T P N | a | listen | replay FILE\n"
DEVICE_USAGE = ("usage: combridge-device [--alert-every S | --replay FILE] [--unplug-after S [--replug-after S]] "
                "[PATH]\n")
# A bound for anything that should take milliseconds; only reached when something is wrong.
BOUND_S = 5.0
# The run command builds its own tree first.
RUN_BUILD_BOUND_S = 540.0

# The fixed ports' lock, held by every user of 8888 and 5555 (tests/support/ports_lock.h says why
# and how): taken here unless this process or one of its ancestors already holds it.
PORTS_LOCK = "/tmp/combridge-ports.lock"
PORTS_LOCK_BOUND_S = 900.0


def lineage():
    """This process and its ancestors."""
    pids = set()
    pid = os.getpid()
    while pid > 1 and pid not in pids:
        pids.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as stat:
                text = stat.read()
        except OSError:
            break
        # After the command name in parentheses: the state, then the parent's pid.
        pid = int(text[text.rfind(")") + 1:].split()[1])
    return pids


class PortsLock:
    def __init__(self):
        self.fd = os.open(PORTS_LOCK, os.O_RDONLY | os.O_CREAT, 0o666)
        inode = str(os.fstat(self.fd).st_ino)
        pids = lineage()
        with open("/proc/locks") as locks:
            for line in locks:
                # "1: FLOCK  ADVISORY  WRITE 9033 fe:00:10954572 0 EOF"; a waiter's has "->".
                fields = line.split()
                if len(fields) > 5 and fields[1] == "FLOCK" and int(fields[4]) in pids \
                        and fields[5].rsplit(":", 1)[-1] == inode:
                    os.close(self.fd)
                    self.fd = -1
                    return
        # flock has no time-out of its own: asked again until the bound.
        deadline = time.monotonic() + PORTS_LOCK_BOUND_S
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    os.close(self.fd)
                    raise TimeoutError(f"{PORTS_LOCK} stayed held by another run")
                time.sleep(0.02)

    def release(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class HoldsThePorts:
    """For the classes whose tests use 8888 and 5555 (TOOLS_PORT_CLASSES in CMakeLists.txt)."""

    @classmethod
    def setUpClass(cls):
        cls.ports_lock = PortsLock()

    @classmethod
    def tearDownClass(cls):
        cls.ports_lock.release()


class Child:
    """A program started by the test, its output (stdout and stderr together) collected as it
    comes."""

    def __init__(self, args, stdin=subprocess.DEVNULL, env=None):
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=env)
        self.output = b""
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                self.output += chunk
                self._cond.notify_all()

    def text(self):
        with self._cond:
            return self.output.decode(errors="replace")

    def wait_for(self, pattern, bound_s=BOUND_S, start=0):
        """Waits until the output from offset `start` on matches the regular expression."""
        deadline = time.monotonic() + bound_s
        regex = re.compile(pattern.encode())
        with self._cond:
            while True:
                if regex.search(self.output, start):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return bool(regex.search(self.output, start))
                self._cond.wait(min(left, 0.1))

    def mark(self):
        with self._cond:
            return len(self.output)

    def end(self, sig=signal.SIGTERM, bound_s=BOUND_S):
        """Sends `sig` to this child's pid and waits for it; SIGKILL if it does not end in time.
        Returns its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(bound_s)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(BOUND_S)
        self._reader.join(BOUND_S)
        if not self._reader.is_alive():
            self.proc.stdout.close()
        if self.proc.stdin is not None:
            self.proc.stdin.close()
        return self.proc.returncode


def run_ctl(*args, bound_s=BOUND_S):
    return subprocess.run([*CTL_COMMAND, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=bound_s)


def udp_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    return sock


def receive(sock, bound_s=BOUND_S):
    """One datagram, or None when none came within the bound."""
    ready, _, _ = select.select([sock], [], [], bound_s)
    if not ready:
        return None
    return sock.recvfrom(2048)[0]


def open_line(path):
    """Opens the device's line as the bridge does: non-blocking, raw."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def read_bytes(fd, count, bound_s=BOUND_S):
    """Up to `count` bytes from `fd`, fewer if they do not come within the bound."""
    data = b""
    deadline = time.monotonic() + bound_s
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            data += os.read(fd, count - len(data))
    return data


def write_all(fd, data):
    written = 0
    while written < len(data):
        _, ready, _ = select.select([], [fd], [], BOUND_S)
        if not ready:
            raise AssertionError("the line took no bytes within %s s" % BOUND_S)
        written += os.write(fd, data[written:])


# Opens the device's line as the bridge does, as a program of its own (run as another user).
# "hold": takes the line for itself (TIOCEXCL), says "held", and closes it when its standard
# input ends. "open": opens the line, retrying until the bound (seconds) while it is refused.
OPENER = r"""
import fcntl, os, sys, termios, time
path, mode = sys.argv[1], sys.argv[2]
flags = os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK
if mode == "hold":
    fd = os.open(path, flags)
    fcntl.ioctl(fd, termios.TIOCEXCL)
    print("held", flush=True)
    sys.stdin.read()
    os.close(fd)
    sys.exit(0)
deadline = time.monotonic() + float(sys.argv[3])
while True:
    try:
        os.close(os.open(path, flags))
        sys.exit(0)
    except OSError as error:
        if time.monotonic() > deadline:
            print("cannot open the line again:", error)
            sys.exit(1)
        time.sleep(0.02)
"""


def read_frame(target, parameter):
    return bytes([1, target, parameter])


def set_frame(target, parameter, value):
    return bytes([0, target, parameter, value])


# A trace as the bridge writes it: both sides of a short session, the port lost and back in it.
REPLAYED_TRACE = """\
# combridge 0.1.0 trace of /dev/ttyS4, started 2026-12-22T08:30:00Z (SECONDS.MICROS TAG HEX [NOTE])
0.100000 ctl>dev 01 00 00 read L A
0.150000 dev>ctl 13 07 reply
0.200000 ctl-x a5 01 wrong checksum: calculated df, received a5
0.250000 ctl-x - no operation byte
0.300000 ctl-x 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ... more than 1024 bytes: 1100
0.310000 ctl-x df 01 00 00 sender not on loopback: 192.168.1.5
0.320000 ctl-x 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ... wrong checksum: calculated 3c, received 00
0.400000 dev>op 55
0.400500 dev>ctl b9 02 alert
0.450000 port-lost - error 5
0.500000 op>dev 00 00 00 05 set L A 5
0.500010 dev-x 00 00 00 05 port away
0.550000 port-back -
0.600000 ctl>dev 02 A
# end at 1.000000: datagrams 7 received, 2 forwarded, 5 not forwarded
"""


def with_wall_clock(trace):
    """The same trace as the bridge writes it from 0.1.0 on: each event line's wall clock first."""
    lines = []
    for line in trace.splitlines(keepends=True):
        if line.startswith("#"):
            lines.append(line.replace("08:30:00Z (SECONDS", "08:30:00.000000Z (UTC SECONDS"))
            continue
        seconds, micros = line.split(" ", 1)[0].split(".")
        lines.append("2026-12-22T08:30:%02d.%sZ %s" % (int(seconds), micros, line))
    return "".join(lines)


# Both forms, which the replay tools read alike.
REPLAYED_TRACES = {"without the wall clock": REPLAYED_TRACE, "with the wall clock": with_wall_clock(REPLAYED_TRACE)}

# A port's name as long as a chain of hubs makes a by-path name: 300 bytes.
LONG_PORT = ("/dev/serial/by-path/pci-0000:00:14.0-usb-0:" + ".".join(str(n % 7 + 1) for n in range(200)))[:294] \
    + "-port0"

# The end line of a busy run in which a read went unanswered and the socket lost datagrams: 600
# bytes, more than a line buffer of 512 holds.
END_OF_A_BUSY_RUN = (
    "# end at 2026-12-22T{hour:02d}:00:01.000000Z 1.000000: datagrams 234507 received, 234500 forwarded, "
    "7 not forwarded (wrong checksum 2, more than 1024 bytes 1, no operation byte 1, operation ignored 1, "
    "sender not on loopback 1); frames to the device 234504 (from the controller 234500, from the console 4); "
    "device bytes 234506 (replies 234499, alerts 7, printed 0); frames the line did not send 0 (port away 0, "
    "queue full 0, too old 0, write failed 0); port lost 0, back 0; console output dropped 0 bytes; "
    "datagrams that waited too long 1, dropped by the system 2500; controller reads with no answer in time 1")


def run_of_a_long_trace(hour, events):
    """One run of a bridge on LONG_PORT started at `hour` o'clock: its header, `events` (seconds
    since its start, the rest of the line) and END_OF_A_BUSY_RUN."""
    start = "2026-12-22T%02d:00:00.000000Z" % hour
    lines = ["# combridge 0.1.0 trace of %s, started %s (UTC SECONDS.MICROS TAG HEX [NOTE])" % (LONG_PORT, start)]
    for seconds, rest in events:
        lines.append("2026-12-22T%02d:00:%09.6fZ %.6f %s" % (hour, seconds, seconds, rest))
    lines.append(END_OF_A_BUSY_RUN.format(hour=hour))
    return "".join(line + "\n" for line in lines)


# Three runs of bridges that appended to one file: both sides of each, the runs one after the
# other on the replay's clock (0.05, 0.06; 0.08, 0.09; 0.13, 0.14).
THREE_LONG_RUNS = (run_of_a_long_trace(8, [(0.05, "ctl>dev 01 01 03 read R D"), (0.06, "dev>ctl 13 07 reply")])
                   + run_of_a_long_trace(9, [(0.02, "ctl>dev 02 A"), (0.03, "dev>ctl b9 02 alert")])
                   + run_of_a_long_trace(10, [(0.04, "dev>op 55"), (0.05, "ctl>dev 00 02 0b 64 set H L 100")]))

# The longest line the bridge writes (a header or an end line cut at 2048 bytes with its line end).
LONGEST_LINE = 2047
# What both replay tools refuse, and what they say: (case, trace, message, whether the controller's
# datagram of the first line is sent before the refusal).
GOOD_LINE = "0.100000 ctl>dev 02 A\n"
HEADER = ("# combridge 0.1.0 trace of /dev/ttyS4, started 2026-12-22T08:30:00.000000Z "
          "(UTC SECONDS.MICROS TAG HEX [NOTE])\n")
REFUSED_TRACES = [
    ("a line that is none", GOOD_LINE + "hello\n", "bad.trace:2: not a line of a trace: hello", True),
    ("the longest line, then one that is none", GOOD_LINE + "#" * LONGEST_LINE + "\nhello\n",
     "bad.trace:3: not a line of a trace: hello", True),
    ("a line longer than the longest", GOOD_LINE + "#" * (LONGEST_LINE + 1) + "\n" + GOOD_LINE,
     "bad.trace:2: not a line of a trace: longer than the 2047 characters", True),
    ("a time since start past the bridge's clock", GOOD_LINE + "99999999999999999999.000000 ctl>dev 02 A\n",
     "bad.trace:2: not a line of a trace: 99999999999999999999.000000", True),
    ("a line 3 000 years ahead", GOOD_LINE + "5026-12-22T08:30:00.100000Z 94672800000.100000 ctl>dev 02 A\n",
     "bad.trace:2: 94672800000.000000 s after the line before it; a replay waits 3600 s at most", True),
    ("a line more than an hour after the one before", GOOD_LINE + "3600.100001 ctl>dev 02 A\n",
     "bad.trace:2: 3600.000001 s after the line before it; a replay waits 3600 s at most", True),
    ("a first line more than an hour after its run's start", HEADER + "3600.000001 ctl>dev 02 A\n",
     "bad.trace:2: 3600.000001 s after the start of its run; a replay waits 3600 s at most", False),
]


class DeviceTest(unittest.TestCase):
    """combridge-device on its pseudo-terminal, the test in the bridge's place."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "device")
        self.device = None
        self.fd = None

    def tearDown(self):
        if self.fd is not None:
            os.close(self.fd)
        if self.device is not None:
            self.device.end()
        self.dir.cleanup()

    def start(self, *args):
        self.device = Child([DEVICE, *args, self.link])
        self.assertTrue(self.device.wait_for(r"combridge-device: device on "), self.device.text())
        self.assertTrue(os.path.islink(self.link))

    def open(self):
        self.fd = open_line(self.link)
        self.assertTrue(self.device.wait_for(r"line opened"), self.device.text())

    def close(self):
        mark = self.device.mark()
        os.close(self.fd)
        self.fd = None
        self.assertTrue(self.device.wait_for(r"line closed", start=mark), self.device.text())

    def test_every_value_stored_and_read_back(self):
        # Every byte value, the terminal's special characters (CR, NL, ^C, ^S, ^Q, DEL) among them,
        # must pass the line unchanged both ways.
        self.start()
        self.open()
        for value in range(256):
            write_all(self.fd, set_frame(2, 11, value) + read_frame(2, 11))
            self.assertEqual(read_bytes(self.fd, 1), bytes([value]), "value %d" % value)
        self.assertTrue(self.device.wait_for(r"set H L = 255 \(00 02 0b ff\): stored, no answer"))
        self.assertTrue(self.device.wait_for(r"read H L \(01 02 0b\): answered 255"))

    def test_parameters_are_separate_and_start_at_zero(self):
        self.start()
        self.open()
        write_all(self.fd, set_frame(0, 0, 7) + set_frame(1, 11, 9))
        cases = [((0, 0), 7), ((1, 11), 9), ((0, 11), 0), ((1, 0), 0), ((2, 0), 0), ((2, 11), 0)]
        for (target, parameter), expected in cases:
            write_all(self.fd, read_frame(target, parameter))
            self.assertEqual(read_bytes(self.fd, 1), bytes([expected]), "target %d parameter %d" % (target, parameter))

    def test_a_answers_the_alert_byte(self):
        self.start()
        self.open()
        write_all(self.fd, bytes([2]))
        self.assertEqual(read_bytes(self.fd, 1), b"\x02")
        self.assertTrue(self.device.wait_for(r"A \(02\): answered 2 \(alert byte\)"))

    def test_bad_input_rejected_without_answer_then_resynchronised(self):
        # Each bad input is followed by a good read: the only byte that comes back must be the
        # read's answer, so the bad input got no answer and did not swallow the read.
        self.start()
        self.open()
        write_all(self.fd, set_frame(0, 4, 42))
        cases = [
            ("set, target out of range", set_frame(3, 4, 99), r"set \(00 03 04 63\): rejected, target code 3"),
            ("set, parameter out of range", set_frame(0, 12, 99), r"set \(00 00 0c 63\): rejected, parameter code 12"),
            ("read, target out of range", read_frame(255, 0), r"read \(01 ff 00\): rejected, target code 255"),
            ("read, parameter out of range", read_frame(0, 200), r"read \(01 00 c8\): rejected, parameter code 200"),
            ("not an operation byte", b"\x07", r"byte 07: not an operation code"),
            ("several such bytes", b"\x03\xff\x80", r"byte 80: not an operation code"),
        ]
        for name, data, line in cases:
            mark = self.device.mark()
            write_all(self.fd, data + read_frame(0, 4))
            self.assertEqual(read_bytes(self.fd, 1), b"\x2a", name)
            self.assertTrue(self.device.wait_for(line, start=mark), name + ":\n" + self.device.text())
            self.assertTrue(self.device.wait_for(r"read L E \(01 00 04\): answered 42", start=mark), name)
        # Nothing else came back.
        self.assertEqual(read_bytes(self.fd, 1, bound_s=0.2), b"")

    def test_frame_cut_short_is_dropped(self):
        self.start()
        self.open()
        write_all(self.fd, b"\x00\x00")
        self.assertTrue(self.device.wait_for(r"frame cut short \(00 00\), no more bytes came"), self.device.text())
        write_all(self.fd, read_frame(0, 0))
        self.assertEqual(read_bytes(self.fd, 1), b"\x00")

    def test_line_closed_and_opened_again(self):
        self.start()
        self.open()
        write_all(self.fd, set_frame(1, 2, 77))
        # A read whose answer the closing side never takes: it must not reach the next opener.
        write_all(self.fd, read_frame(1, 2))
        self.assertTrue(self.device.wait_for(r"read R C \(01 01 02\): answered 77"))
        self.close()
        self.open()
        write_all(self.fd, read_frame(0, 0) + read_frame(1, 2))
        self.assertEqual(read_bytes(self.fd, 2), b"\x00\x4d")

    def test_alerts_sent_only_while_the_line_is_open(self):
        self.start("--alert-every", "0.1")
        self.assertTrue(self.device.wait_for(r"alert: not sent, no one has the line open"), self.device.text())
        self.open()
        self.assertEqual(read_bytes(self.fd, 2), b"\x02\x02")
        self.assertTrue(self.device.wait_for(r"alert: sent 2"))

    def test_ends_on_a_signal_and_removes_its_link(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.start()
                code = self.device.end(sig)
                self.assertEqual(code, 0, self.device.text())
                self.assertFalse(os.path.lexists(self.link))
                self.assertIn("stopped, link %s removed" % self.link, self.device.text())
                self.device = None

    def test_link_path_taken(self):
        with open(self.link, "w") as taken:
            taken.write("keep")
        result = subprocess.run([DEVICE, self.link], capture_output=True, text=True, timeout=BOUND_S)
        self.assertEqual(result.returncode, 1)
        self.assertIn("already exists", result.stderr)
        with open(self.link) as taken:
            self.assertEqual(taken.read(), "keep")
        os.unlink(self.link)
        # A dangling link, as a killed run leaves behind, is replaced.
        os.symlink(os.path.join(self.dir.name, "gone"), self.link)
        self.start()
        self.open()
        write_all(self.fd, bytes([2]))
        self.assertEqual(read_bytes(self.fd, 1), b"\x02")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the device and its opener as another user")
    def test_line_opens_again_after_a_bridge_took_it_for_itself(self):
        # Without root rights: the bridge takes its line for itself (TIOCEXCL) while it runs; once
        # it has closed the line, the next bridge must be able to open it.
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        os.chmod(self.dir.name, 0o777)
        device = os.path.join(self.dir.name, "combridge-device")
        shutil.copy(DEVICE, device)
        os.chmod(device, 0o755)
        self.device = Child([*nobody, device, self.link])
        self.assertTrue(self.device.wait_for(r"combridge-device: device on "), self.device.text())
        holder = Child([*nobody, sys.executable, "-c", OPENER, self.link, "hold"], stdin=subprocess.PIPE)
        try:
            self.assertTrue(holder.wait_for(r"held"), holder.text())
            self.assertTrue(self.device.wait_for(r"line opened"), self.device.text())
            mark = self.device.mark()
            holder.proc.stdin.close()
            self.assertEqual(holder.proc.wait(BOUND_S), 0, holder.text())
        finally:
            holder.end()
        self.assertTrue(self.device.wait_for(r"line closed", start=mark), self.device.text())
        again = subprocess.run([*nobody, sys.executable, "-c", OPENER, self.link, "open", str(BOUND_S)],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=2 * BOUND_S)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr + self.device.text())

    def test_replay_plays_the_device_bytes_at_their_times(self):
        for form, text in REPLAYED_TRACES.items():
            with self.subTest(form):
                if self.device is not None:
                    self.tearDown()
                    self.setUp()
                self.replay_plays_the_device_bytes_at_their_times(text)

    def replay_plays_the_device_bytes_at_their_times(self, text):
        trace = os.path.join(self.dir.name, "session.trace")
        with open(trace, "w") as out:
            out.write(text)
        self.start("--replay", trace)
        # Before the open: the device's clock starts when it sees the line opened, which may be
        # before open() has returned here, so that a time taken after it would be late.
        opened = time.monotonic()
        self.open()
        # A frame is taken but not answered: the trace holds the answers.
        write_all(self.fd, read_frame(0, 0))
        arrivals = []
        for _ in range(3):
            arrivals.append((read_bytes(self.fd, 1), time.monotonic() - opened))
        self.assertEqual(b"".join(byte for byte, _ in arrivals), b"\x07\x55\x02")
        # Each as long after the opening as it came after the bridge's start, or later.
        for (_, at), due in zip(arrivals, (0.15, 0.4, 0.4005)):
            self.assertGreaterEqual(at, due - 0.005)
        self.assertEqual(read_bytes(self.fd, 1, bound_s=0.2), b"")
        self.assertTrue(self.device.wait_for(r"frame \(01 00 00\): taken, not answered"), self.device.text())
        self.assertTrue(self.device.wait_for(r"replay: 55 \(dev>op at 0\.400000\)"), self.device.text())
        self.assertTrue(self.device.wait_for(r"replay: done, 3 bytes"), self.device.text())

    def test_replay_reads_every_line_the_bridge_writes(self):
        # Three runs appended to one file, each with a header of 400 bytes and an end line of 600:
        # the device bytes of all three, each run after the one before it.
        trace = os.path.join(self.dir.name, "long.trace")
        with open(trace, "w") as out:
            out.write(THREE_LONG_RUNS)
        self.start("--replay", trace)
        self.assertTrue(self.device.wait_for(r"replaying 3 device bytes of"), self.device.text())
        opened = time.monotonic()
        self.open()
        arrivals = [(read_bytes(self.fd, 1), time.monotonic() - opened) for _ in range(3)]
        self.assertEqual(b"".join(byte for byte, _ in arrivals), b"\x07\x02\x55")
        for (_, at), due in zip(arrivals, (0.06, 0.09, 0.13)):
            self.assertGreaterEqual(at, due - 0.005)
        self.assertTrue(self.device.wait_for(r"replay: 55 \(dev>op at 0\.130000\)"), self.device.text())
        self.assertTrue(self.device.wait_for(r"replay: done, 3 bytes"), self.device.text())

    def test_replay_plays_every_byte_of_a_printed_run(self):
        # A dev>op line of the bridge now holds a read's printed bytes, up to 512 of them; one of
        # an older trace holds one. Each byte is played at its line's time, in order.
        run = bytes((0x30 + i % 64) for i in range(512))
        trace = os.path.join(self.dir.name, "run.trace")
        with open(trace, "w") as out:
            out.write(HEADER + "0.100000 dev>op 07\n"
                      + "2026-12-22T08:30:00.200000Z 0.200000 dev>op " + " ".join("%02x" % b for b in run) + "\n"
                      + "0.300000 dev>ctl b9 02 alert\n")
        self.start("--replay", trace)
        self.assertTrue(self.device.wait_for(r"replaying 514 device bytes of"), self.device.text())
        opened = time.monotonic()
        self.open()
        first = read_bytes(self.fd, 1)
        first_at = time.monotonic() - opened
        played = read_bytes(self.fd, len(run))
        run_at = time.monotonic() - opened
        last = read_bytes(self.fd, 1)
        last_at = time.monotonic() - opened
        self.assertEqual(first + played + last, b"\x07" + run + b"\x02")
        for at, due in ((first_at, 0.1), (run_at, 0.2), (last_at, 0.3)):
            self.assertGreaterEqual(at, due - 0.005)
        self.assertTrue(self.device.wait_for(r"replay: 30 \(dev>op at 0\.200000\)"), self.device.text())
        self.assertTrue(self.device.wait_for(r"replay: done, 514 bytes"), self.device.text())

    def test_replay_waits_an_hour_at_most(self):
        # An hour to the first line and another to the next is within the bound: the trace is
        # taken (and would be played once the line opens).
        trace = os.path.join(self.dir.name, "slow.trace")
        with open(trace, "w") as out:
            out.write(HEADER + "3600.000000 dev>op 07\n7200.000000 dev>op 08\n")
        self.start("--replay", trace)
        self.assertTrue(self.device.wait_for(r"replaying 2 device bytes of"), self.device.text())

    def test_replay_refuses_what_is_not_a_trace(self):
        cases = [(name, text, message) for name, text, message, _ in REFUSED_TRACES]
        cases.append(("a file that is not there", None, "cannot read"))
        for name, text, message in cases:
            with self.subTest(name):
                trace = os.path.join(self.dir.name, "missing.trace" if text is None else "bad.trace")
                if text is not None:
                    with open(trace, "w") as out:
                        out.write(text)
                result = subprocess.run([DEVICE, "--replay", trace, self.link], capture_output=True, text=True,
                                        timeout=BOUND_S)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith("combridge-device: "), result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertFalse(os.path.lexists(self.link))

    def test_usage(self):
        # The options the device alone takes; those all three programs share are in
        # ConventionTest. Each refusal is one line, then the usage line, on standard error.
        cases = [
            (["--replay"], "--replay needs a value"),
            (["--replay", "x.trace", "--alert-every", "1"], "--replay and --alert-every exclude each other"),
            (["--alert-every"], "--alert-every needs a value"),
            (["--alert-every", "0", self.link], "--alert-every takes a number of seconds above 0"),
            (["--alert-every", "x", self.link], "--alert-every takes a number of seconds above 0"),
            (["--alert-every=x", self.link], "--alert-every takes a number of seconds above 0"),
            (["--unplug-after", "0", self.link], "--unplug-after takes a number of seconds above 0"),
            (["--replug-after"], "--replug-after needs a value"),
            (["--unplug-after", "1", "--unplug-after=2", self.link], "--unplug-after is given more than once"),
            (["--replay=a.trace", "--replay", "b.trace", self.link], "--replay is given more than once"),
            ([self.link, self.link], "one path only, '%s' is a second" % self.link),
            ([self.link, "--alert-every"], "--alert-every needs a value"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                result = subprocess.run([DEVICE, *args], capture_output=True, text=True, timeout=BOUND_S)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "combridge-device: %s\n%s" % (text, DEVICE_USAGE))
                self.assertFalse(os.path.lexists(self.link))

    def test_options_anywhere_and_after_equals(self):
        # PATH before its options, and each value after '=': the device starts as with spaces.
        self.device = Child([DEVICE, self.link, "--alert-every=0.1"])
        self.assertTrue(self.device.wait_for(r"combridge-device: device on .*, an alert every 0.1 s"),
                        self.device.text())
        self.open()
        self.assertEqual(read_bytes(self.fd, 1), b"\x02")


class ClientTest(HoldsThePorts, unittest.TestCase):
    """combridge-ctl against a stand-in bridge: the test's own socket on 127.0.0.1:8888."""

    def setUp(self):
        self.bridge = udp_socket(BRIDGE_PORT)

    def tearDown(self):
        self.bridge.close()

    def test_datagrams_on_the_wire(self):
        # The checksums are those the bridge's documentation works out: CRC-8 over 1023 bytes.
        cases = [
            (["read", "L", "A"], "df 01 00 00"),
            (["read", "r", "d"], "50 01 01 03"),
            (["set", "H", "L", "100"], "e0 00 02 0b 64"),
            (["set", "h", "l", "100"], "e0 00 02 0b 64"),
            (["a"], "b9 02"),
            (["A"], "b9 02"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                # Nothing answers a read here: it need not wait long.
                wait = ["--timeout", "0.2"] if args[0] == "read" else []
                ctl = subprocess.Popen([*CTL_COMMAND, *wait, *args], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                datagram = receive(self.bridge)
                ctl.wait(BOUND_S)
                self.assertIsNotNone(datagram)
                self.assertEqual(datagram.hex(" "), expected)

    def test_set_values_of_one_byte(self):
        cases = [("0", 0x00), ("255", 0xFF), ("-1", 0xFF), ("-128", 0x80), ("127", 0x7F), ("+5", 0x05)]
        for text, byte in cases:
            with self.subTest(value=text):
                result = run_ctl("set", "L", "A", text)
                self.assertEqual(result.returncode, 0, result.stderr)
                datagram = receive(self.bridge)
                self.assertEqual(datagram[1:], bytes([0, 0, 0, byte]))

    def test_refusals_send_nothing(self):
        cases = [
            ([], "no command given"),
            (["read", "X", "A"], "unknown target 'X': use L, R or H"),
            (["read", "LA", "A"], "unknown target 'LA'"),
            (["read", "L", "M"], "unknown parameter 'M': use a letter from A to L"),
            (["set", "H", "L", "256"], "value '256' does not fit one byte: use 0 to 255, or -128 to -1"),
            (["set", "H", "L", "-129"], "value '-129' does not fit one byte"),
            (["set", "H", "L", "1x"], "value '1x' does not fit one byte"),
            (["set", "H", "L", ""], "value '' does not fit one byte"),
            (["read", "L"], "read takes a target and a parameter"),
            (["set", "L", "A"], "set takes a target, a parameter and a value"),
            (["a", "L"], "a takes nothing after it"),
            (["replay"], "replay takes the trace file"),
            (["frob"], "unknown command frob"),
            (["--timeout", "0", "read", "L", "A"], "--timeout takes a number of seconds above 0"),
            (["--timeout", "read", "L", "A"], "--timeout takes a number of seconds above 0"),
            (["--timeout=x", "read", "L", "A"], "--timeout takes a number of seconds above 0, not x"),
            (["read", "L", "A", "--timeout"], "--timeout needs a value"),
            (["read", "L", "A", "--timeout", "1", "--timeout=2"], "--timeout is given more than once"),
            (["listen", "--count=2", "--count", "3"], "--count is given more than once"),
            (["--count", "2", "read", "L", "A"], "--count is for listen only"),
            (["--count=0", "listen"], "--count takes a whole number above 0, not 0"),
            (["--bogus", "a"], "unknown option '--bogus'"),
            (["-x", "a"], "unknown option '-x'"),
            (["--verbose=yes", "a"], "unknown option '--verbose=yes'"),
            # After "--" an option's form is a word, and so no command.
            (["--", "-v", "a"], "unknown command -v"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run_ctl(*args)
                self.assertEqual(result.returncode, 4)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.count("\n"), 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.endswith(CTL_USAGE), result.stderr)
        self.assertIsNone(receive(self.bridge, bound_s=0.1))

    def test_read_answers(self):
        cases = [
            ("13 07", 0, "7\n", ""),
            ("44 ff", 0, "255\n", ""),
            ("00 00", 0, "0\n", ""),
            ("14 07", 3, "", "bad answer 14 07: bad checksum, expected 13"),
            ("13 07 00", 3, "", "bad answer 13 07 00: length 3, not 2"),
            ("13", 3, "", "bad answer 13: length 1, not 2"),
        ]
        for answer, code, out, err in cases:
            with self.subTest(answer=answer):
                ctl = subprocess.Popen([*CTL_COMMAND, "read", "L", "A", "--timeout", str(BOUND_S)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
                request = receive(self.bridge)
                self.assertEqual(request.hex(" "), "df 01 00 00")
                self.bridge.sendto(bytes.fromhex(answer), ("127.0.0.1", REPLY_PORT))
                stdout, stderr = ctl.communicate(timeout=BOUND_S)
                self.assertEqual(ctl.returncode, code, stderr)
                self.assertEqual(stdout, out)
                self.assertIn(err, stderr)

    def test_read_times_out(self):
        result = run_ctl("read", "L", "A", "--timeout", "0.3")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "combridge-ctl: no answer within 0.3 s (is the bridge running?)\n")
        self.assertIsNotNone(receive(self.bridge))

    def test_reply_port_busy(self):
        holder = udp_socket(REPLY_PORT)
        try:
            for args in (["read", "L", "A"], ["listen", "--timeout", "0.2"]):
                with self.subTest(args=args):
                    result = run_ctl(*args)
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(result.stderr,
                                     "combridge-ctl: port 5555 of 127.0.0.1 is busy: another program listens there\n")
        finally:
            holder.close()
        # Refused before sending.
        self.assertIsNone(receive(self.bridge, bound_s=0.1))

    def test_listen(self):
        listen = Child([*CTL_COMMAND, "listen", "--count", "3", "--timeout", str(BOUND_S)])
        try:
            self.assertTrue(listen.wait_for(r"listening on 127.0.0.1:5555"), listen.text())
            for datagram in ("b9 02", "13 07", "13 08"):
                self.bridge.sendto(bytes.fromhex(datagram), ("127.0.0.1", REPLY_PORT))
            listen.proc.wait(BOUND_S)
        finally:
            code = listen.end()
        self.assertEqual(code, 3)  # one of them failed its checksum
        # Windows writes standard output in text mode: its lines end in "\r\n".
        text = listen.text().replace("\r\n", "\n")
        self.assertIn("b9 02  checksum ok  byte 2 (alert, or an answer of 2)\n", text)
        self.assertIn("13 07  checksum ok  byte 7\n", text)
        self.assertIn("13 08  bad checksum, expected ea\n", text)

    def test_replay_sends_the_controllers_datagrams_again(self):
        for form, text in REPLAYED_TRACES.items():
            with self.subTest(form):
                self.replay_sends_the_controllers_datagrams_again(text)

    def replay_sends_the_controllers_datagrams_again(self, text):
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "session.trace")
            with open(trace, "w") as out:
                out.write(text)
            started = time.monotonic()
            replay = subprocess.Popen([*CTL_COMMAND, "-v", "replay", trace], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            got = []
            for _ in range(5):
                datagram = receive(self.bridge)
                self.assertIsNotNone(datagram, got)
                got.append((datagram, time.monotonic() - started))
            stdout, stderr = replay.communicate(timeout=BOUND_S)
        self.assertEqual(replay.returncode, 0, stderr)
        self.assertEqual([datagram[:16].hex(" ") for datagram, _ in got],
                         ["df 01 00 00", "a5 01", "", "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", "b9 02"])
        # The long one is long again; the rest past its first bytes were not recorded.
        self.assertEqual(len(got[3][0]), 1025)
        # At their recorded times since the bridge started, on the clock the device's side keeps:
        # the first 0.1 s after the start, the last at 0.6 s. Only how early each may come is
        # checked: how late it comes, and so the gap between two, is the machine's load as much
        # as the replay's.
        self.assertGreaterEqual(got[0][1], 0.1 - 0.005)
        self.assertGreaterEqual(got[4][1], 0.6 - 0.005)
        self.assertIn("session.trace:7: not sent: it came from outside 127.0.0.0/8", stderr)
        self.assertIn("session.trace:8: not sent: the trace holds only its first bytes", stderr)
        self.assertIn("replayed 5 datagrams of %s, 2 not sent" % trace, stderr)
        self.assertIsNone(receive(self.bridge, bound_s=0.1))

    def test_replay_takes_a_name_in_any_letters(self):
        # Letters of two alphabets, of no one ANSI code page: on Windows the name reaches the
        # client's narrow calls as typed through its manifest's UTF-8 code page.
        text = next(iter(REPLAYED_TRACES.values()))
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "\u0141\u00f3d\u017a-\u65e5\u672c.trace")
            with open(trace, "w") as out:
                out.write(text)
            result = run_ctl("replay", trace)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(None, [receive(self.bridge) for _ in range(5)])
        self.assertIn("replayed 5 datagrams of %s, 2 not sent" % trace, result.stderr)

    def test_replay_reads_every_line_the_bridge_writes(self):
        # Three runs appended to one file, each with a header of 400 bytes and an end line of 600:
        # the controller's datagrams of all three, each run after the one before it.
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "long.trace")
            with open(trace, "w") as out:
                out.write(THREE_LONG_RUNS)
            started = time.monotonic()
            replay = subprocess.Popen([*CTL_COMMAND, "replay", trace], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            got = []
            for _ in range(3):
                datagram = receive(self.bridge)
                self.assertIsNotNone(datagram, got)
                got.append((datagram.hex(" "), time.monotonic() - started))
            _, stderr = replay.communicate(timeout=BOUND_S)
        self.assertEqual(replay.returncode, 0, stderr)
        self.assertEqual([datagram for datagram, _ in got], ["50 01 01 03", "b9 02", "e0 00 02 0b 64"])
        for (_, at), due in zip(got, (0.05, 0.08, 0.14)):
            self.assertGreaterEqual(at, due - 0.005)
        self.assertIn("replayed 3 datagrams of %s, 0 not sent" % trace, stderr)

    def test_replay_refuses_what_is_not_a_trace(self):
        cases = REFUSED_TRACES + [("a file that is not there", None, "cannot read", False)]
        with tempfile.TemporaryDirectory() as folder:
            for name, text, message, sent_before in cases:
                with self.subTest(name):
                    trace = os.path.join(folder, "missing.trace" if text is None else "bad.trace")
                    if text is not None:
                        with open(trace, "w") as out:
                            out.write(text)
                    # Refused as soon as the line is reached, never slept on: well within the bound.
                    result = run_ctl("replay", trace)
                    self.assertEqual(result.returncode, 6, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    # The good line before the bad one was sent; nothing after it.
                    if sent_before:
                        self.assertEqual(receive(self.bridge).hex(" "), "b9 02")
                    self.assertIsNone(receive(self.bridge, bound_s=0.1))

    def test_listen_short_of_its_count(self):
        result = run_ctl("listen", "--count", "2", "--timeout", "0.3")
        self.assertEqual(result.returncode, 1)
        self.assertIn("combridge-ctl: 0 of 2 datagrams within 0.3 s", result.stderr)


class ThroughBridgeTest(HoldsThePorts, unittest.TestCase):
    """The three real programs: combridge-ctl, the bridge and combridge-device."""

    def setUp(self):
        self.children = []

    def tearDown(self):
        for child in reversed(self.children):
            child.end()

    def start_device(self, *args):
        device = Child([DEVICE, *args, SIM_PORT])
        self.children.append(device)
        self.assertTrue(device.wait_for(r"combridge-device: device on "), device.text())
        return device

    def start_bridge(self):
        # The simulated device's link named as the bridge's PORT, as scripts/run names it.
        bridge = Child([BRIDGE, SIM_PORT])
        self.children.append(bridge)
        self.assertTrue(bridge.wait_for(r"Serial port .* successfully reconfigured"), bridge.text())
        return bridge

    def read(self, target, parameter):
        result = run_ctl("read", target, parameter, "--timeout", str(BOUND_S), bound_s=2 * BOUND_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_set_then_read(self):
        device = self.start_device()
        bridge = self.start_bridge()
        self.assertEqual(run_ctl("set", "H", "L", "100").returncode, 0)
        self.assertEqual(run_ctl("set", "l", "a", "-1").returncode, 0)
        self.assertEqual(self.read("H", "L"), "100\n")
        self.assertEqual(self.read("L", "A"), "255\n")
        self.assertEqual(self.read("R", "K"), "0\n")
        self.assertTrue(device.wait_for(r"set H L = 100 \(00 02 0b 64\): stored, no answer"), device.text())
        self.assertTrue(device.wait_for(r"read H L \(01 02 0b\): answered 100"), device.text())

        # A bridge that ends and starts again finds the device as it left it.
        bridge.end()
        self.assertTrue(device.wait_for(r"line closed"), device.text())
        self.start_bridge()
        self.assertEqual(self.read("H", "L"), "100\n")

    def test_alert_reaches_listen(self):
        cases = [("from the device's timer", ["--alert-every", "0.2"], None), ("answering A", [], ["a"])]
        for name, device_args, command in cases:
            with self.subTest(name):
                self.start_device(*device_args)
                bridge = self.start_bridge()
                listen = Child([*CTL_COMMAND, "listen", "--count", "1", "--timeout", str(BOUND_S)])
                self.children.append(listen)
                self.assertTrue(listen.wait_for(r"listening on"), listen.text())
                if command is not None:
                    self.assertEqual(run_ctl(*command).returncode, 0)
                listen.proc.wait(BOUND_S)
                self.assertEqual(listen.end(), 0, listen.text())
                self.assertIn("b9 02  checksum ok  byte 2", listen.text())
                self.assertTrue(bridge.wait_for(r"Alert!!!"), bridge.text())
                for child in reversed(self.children):
                    child.end()
                self.children = []


    def test_device_pulled_out_and_put_back(self):
        # Pulled out and put back on signals, then on its own timer: the bridge reports the loss
        # once, finds the fresh line at the same path and sets it up again, and the device's
        # parameters are as they were.
        cases = [("on signals", [], True), ("on a timer", ["--unplug-after", "1", "--replug-after", "0.5"], False)]
        for name, device_args, by_signal in cases:
            with self.subTest(name):
                device = self.start_device(*device_args)
                bridge = self.start_bridge()
                if by_signal:
                    self.assertEqual(run_ctl("set", "R", "D", "42").returncode, 0)
                    self.assertEqual(self.read("R", "D"), "42\n")
                    device.proc.send_signal(signal.SIGUSR1)
                self.assertTrue(device.wait_for(r"unplugged: .* hung up, link .* removed"), device.text())
                self.assertTrue(bridge.wait_for(r"ReadFile\(\) failed\. Error code = 5"), bridge.text())
                self.assertFalse(os.path.lexists(SIM_PORT))
                if by_signal:
                    device.proc.send_signal(signal.SIGUSR2)
                self.assertTrue(device.wait_for(r"replugged: .* now links to /dev/pts/"), device.text())
                self.assertTrue(bridge.wait_for(r"successfully reconfigured(.|\n)*successfully reconfigured"),
                                bridge.text())
                self.assertEqual(self.read("R", "D"), "42\n" if by_signal else "0\n")
                self.assertEqual(bridge.text().count("ReadFile() failed"), 1, bridge.text())
                for child in reversed(self.children):
                    child.end()
                self.children = []

# The programs whose command lines ConventionTest reads: all three here, the client alone under
# wine (the others are not built for Windows).
def convention_programs():
    programs = [("combridge-ctl", CTL_COMMAND, CTL_USAGE)]
    if BRIDGE:
        programs.append(("combridge", [BRIDGE], BRIDGE_USAGE))
    if DEVICE:
        programs.append(("combridge-device", [DEVICE], DEVICE_USAGE))
    return programs


class ConventionTest(unittest.TestCase):
    """One command-line convention for the bridge and both tools: the same table over each.

    Every line here is answered before anything is bound, opened or sent, so no port is used."""

    def run_program(self, command, args):
        return subprocess.run([*command, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=BOUND_S)

    def check_refused(self, name, command, usage, args, message):
        result = self.run_program(command, args)
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "%s: %s\n%s" % (name, message, usage))

    def test_help_and_version(self):
        # Each form alone, and ahead of what would be refused after it.
        cases = [(["-h"], "help"), (["--help"], "help"), (["-h", "--bogus"], "help"),
                 (["-V"], "version"), (["--version"], "version"), (["--version", "--bogus"], "version")]
        for name, command, usage in convention_programs():
            for args, asked in cases:
                with self.subTest(program=name, args=args):
                    result = self.run_program(command, args)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")
                    if asked == "help":
                        self.assertTrue(result.stdout.startswith(usage), result.stdout)
                        for option in ("-h, --help", "-V, --version"):
                            self.assertIn(option, result.stdout)
                    else:
                        self.assertEqual(result.stdout, "%s %s\n" % (name, VERSION))

    def test_refusals(self):
        # The option that takes a value in each program, for the cases that need one.
        valued = {"combridge-ctl": ("--timeout", "1"), "combridge": ("--trace", "x.trace"),
                  "combridge-device": ("--alert-every", "1")}
        for name, command, usage in convention_programs():
            option, value = valued[name]
            cases = [
                (["--bogus"], "unknown option '--bogus'"),
                (["-Z"], "unknown option '-Z'"),
                (["--help=yes"], "unknown option '--help=yes'"),
                (["--version=1"], "unknown option '--version=1'"),
                (["-V=1"], "unknown option '-V=1'"),
                ([option], "%s needs a value" % option),
                ([option, value, option, value], "%s is given more than once" % option),
                (["%s=%s" % (option, value), option, value], "%s is given more than once" % option),
                ([option, value, "%s=%s" % (option, value)], "%s is given more than once" % option),
                # Refused before a --help that comes after it.
                (["--bogus", "--help"], "unknown option '--bogus'"),
            ]
            for args, message in cases:
                with self.subTest(program=name, args=args):
                    self.check_refused(name, command, usage, args, message)

    def test_port_options_shared_by_the_bridge_and_the_client(self):
        # The bridge's --listen-port and --reply-port, and the client's, which name the same two
        # ports: the same values are taken and refused by both, with the same words.
        cases = [
            (["--listen-port", "0"], "--listen-port takes a UDP port from 1 to 65535, not '0'"),
            (["--reply-port=65536"], "--reply-port takes a UDP port from 1 to 65535, not '65536'"),
            (["--reply-port="], "--reply-port takes a UDP port from 1 to 65535, not ''"),
            (["--listen-port", "-1"], "--listen-port takes a UDP port from 1 to 65535, not '-1'"),
            (["--listen-port=9x"], "--listen-port takes a UDP port from 1 to 65535, not '9x'"),
            (["--reply-port"], "--reply-port needs a value"),
            (["--listen-port", "9000", "--listen-port=9001"], "--listen-port is given more than once"),
            (["--reply-port=9000", "--reply-port", "9000"], "--reply-port is given more than once"),
            (["--listen-port", "9000", "--reply-port=9000"], "the listen port and the reply port must differ"),
            (["--listen-port", "5555"], "the listen port and the reply port must differ"),
            (["--reply-port=8888"], "the listen port and the reply port must differ"),
        ]
        for name, command, usage in convention_programs():
            if name == "combridge-device":
                continue
            # The client needs a command (before the options: they may stand anywhere); the bridge
            # takes none.
            command_words = ["a"] if name == "combridge-ctl" else []
            for args, message in cases:
                with self.subTest(program=name, args=args):
                    self.check_refused(name, command, usage, [*command_words, *args], message)


def free_udp_ports(count):
    """`count` UDP ports of 127.0.0.1 that are free now, none of them 8888 or 5555: bound at once
    to port 0, so the system picks them, and released."""
    socks = []
    try:
        while len(socks) < count:
            sock = udp_socket(0)
            if sock.getsockname()[1] in (BRIDGE_PORT, REPLY_PORT):
                sock.close()
                continue
            socks.append(sock)
        return [sock.getsockname()[1] for sock in socks]
    finally:
        for sock in socks:
            sock.close()


class OtherPortsTest(unittest.TestCase):
    """A bridge on ports other than 8888 and 5555, found free at run time, and combridge-ctl given
    the same pair of options: it reaches that bridge, and only that one. Neither fixed port is
    used, so this runs beside the tests that hold them."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "device")
        self.children = []

    def tearDown(self):
        for child in reversed(self.children):
            child.end()
        self.dir.cleanup()

    def start(self, args):
        child = Child(args)
        self.children.append(child)
        return child

    def test_one_pair_of_port_options_for_the_bridge_and_the_client(self):
        listen_port, reply_port = free_udp_ports(2)
        ports = ["--listen-port", str(listen_port), "--reply-port=%d" % reply_port]
        device = self.start([DEVICE, self.link])
        self.assertTrue(device.wait_for(r"combridge-device: device on "), device.text())
        bridge = self.start([BRIDGE, *ports, self.link])
        self.assertTrue(bridge.wait_for(r"Serial port .* successfully reconfigured"), bridge.text())

        result = run_ctl(*ports, "-v", "set", "H", "L", "100")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "sent e0 00 02 0b 64 to 127.0.0.1:%d\n" % listen_port)
        self.assertTrue(device.wait_for(r"set H L = 100 \(00 02 0b 64\): stored"), device.text())
        # The options in either form and anywhere on the line.
        result = run_ctl("read", "--reply-port", str(reply_port), "H", "L", "--listen-port=%d" % listen_port,
                         "--timeout", str(BOUND_S), bound_s=2 * BOUND_S)
        self.assertEqual((result.returncode, result.stdout), (0, "100\n"), result.stderr)

        # listen takes the bridge's datagrams on the reply port named: the device's alert.
        listen = self.start([*CTL_COMMAND, *ports, "listen", "--count", "1", "--timeout", str(BOUND_S)])
        self.assertTrue(listen.wait_for(r"listening on 127.0.0.1:%d" % reply_port), listen.text())
        self.assertEqual(run_ctl(*ports, "a").returncode, 0)
        listen.proc.wait(BOUND_S)
        self.assertEqual(listen.end(), 0, listen.text())
        self.assertIn("b9 02  checksum ok  byte 2", listen.text())
        self.assertTrue(bridge.wait_for(r"Alert!!!"), bridge.text())


class CompletionTest(unittest.TestCase):
    """The bash completions the package installs, sourced into a plain bash (no bash-completion
    package needed) and asked as bash asks them: COMP_WORDS split as bash splits a line, '='
    a word of its own, the cursor at the end of the last word."""

    FUNCTIONS = {"combridge": "_combridge", "combridge-ctl": "_combridge_ctl", "combridge-device": "_combridge_device"}
    PROGRAMS = {"combridge": BRIDGE, "combridge-ctl": CTL, "combridge-device": DEVICE}

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        for name in ("run.trace", "run-2.trace", "other"):
            with open(os.path.join(self.dir.name, name), "w"):
                pass
        self.prefix = os.path.join(self.dir.name, "ru")
        self.files = {os.path.join(self.dir.name, name) for name in ("run.trace", "run-2.trace")}

    def tearDown(self):
        self.dir.cleanup()

    def complete(self, program, *words):
        script = os.path.join(SOURCE_DIR, "packaging", "bash-completion", program)
        # The program's first word is the built program, as if found on PATH: the bridge's PORT
        # is completed from what that program lists.
        result = subprocess.run(
            ["bash", "--norc", "--noprofile", "-c",
             'source "$1"; f=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
             'COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; "$f"; '
             '[ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\\n" "${COMPREPLY[@]}"',
             "bash", script, self.FUNCTIONS[program], self.PROGRAMS[program], *words],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=BOUND_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return set(result.stdout.splitlines())

    def check(self, program, cases):
        for words, expected in cases:
            with self.subTest(program=program, words=words):
                self.assertEqual(self.complete(program, *words), set(expected))

    def test_bridge(self):
        listed = subprocess.run([BRIDGE, "--list"], capture_output=True, text=True, timeout=BOUND_S).stdout
        ports = {line.split("\t")[0] for line in listed.splitlines()}
        self.check("combridge", [
            (["--li"], {"--listen-port", "--list", "--live"}),
            (["--ver"], {"--version"}),
            (["-"], {"--rtscts", "--wait", "--listen-port", "--reply-port", "--trace", "--capture", "--live", "--list",
                     "-h", "--help", "-V", "--version"}),
            (["--capture", self.prefix], self.files),
            (["--live", self.prefix], self.files),
            # An option that takes a value is not offered again; one without may be repeated.
            (["--trace", "x", "--tr"], set()),
            (["--trace=x", "--tr"], set()),
            (["--rtscts", "--rt"], {"--rtscts"}),
            (["--trace", self.prefix], self.files),
            (["--trace", "=", self.prefix], self.files),
            (["--trace=" + self.prefix], self.files),
            (["--listen-port", ""], set()),
            (["--reply-port", "=", ""], set()),
            # PORT: the machine's ports as the bridge lists them, or a path once begun.
            ([""], ports),
            (["--rtscts", self.prefix], self.files),
            # After "--" a name may begin with '-': no options are offered.
            (["--", "--li"], set()),
        ])

    def test_client(self):
        letters = set("ABCDEFGHIJKL")
        self.check("combridge-ctl", [
            ([""], {"read", "set", "a", "listen", "replay"}),
            (["re"], {"read", "replay"}),
            (["read", ""], {"L", "R", "H"}),
            (["SET", "h"], {"H"}),
            (["read", "L", ""], letters),
            (["set", "H", "L", ""], set()),
            (["set", "H", "L", "-1"], set()),
            (["listen", ""], set()),
            (["replay", self.prefix], self.files),
            # Options and their values, in either form, are no words of the command.
            (["--timeout", "1", "read", "l"], {"L"}),
            (["--listen-port", "=", "9888", "-v", "read", "L", "--reply-port", "6555", ""], letters),
            (["--listen-port", "9888", "--l"], set()),
            (["--rep"], {"--reply-port"}),
            (["-"], {"--listen-port", "--reply-port", "--timeout", "--count", "-v", "--verbose", "-h", "--help",
                     "-V", "--version"}),
            (["--timeout", ""], set()),
            (["--count", "=", ""], set()),
        ])

    def test_device(self):
        self.check("combridge-device", [
            (["--re"], {"--replay", "--replug-after"}),
            (["--replay", self.prefix], self.files),
            (["--replay=" + self.prefix], self.files),
            (["--replay", "x", "--re"], {"--replug-after"}),
            (["--alert-every", ""], set()),
            ([self.prefix], self.files),
            (["-"], {"--alert-every", "--replay", "--unplug-after", "--replug-after", "-h", "--help", "-V",
                     "--version"}),
        ])

    def test_every_option_of_the_help_is_completed(self):
        # The options each program's --help explains, one a line, are those its completion offers.
        for program, path in self.PROGRAMS.items():
            with self.subTest(program=program):
                text = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=BOUND_S).stdout
                explained = set()
                for line in text.splitlines():
                    match = re.match(r"  (-[-\w]+)(?:, (-[-\w]+))?", line)
                    if match:
                        explained.update(option for option in match.groups() if option)
                self.assertEqual(self.complete(program, "-"), explained, text)


class RunCommandTest(HoldsThePorts, unittest.TestCase):
    """scripts/run as a user starts it, lines typed on its console, ended from outside."""

    def test_console_read_through_the_run_command(self):
        env = dict(os.environ, COMBRIDGE_BUILD_DIR=RUN_BUILD_DIR)
        run = Child([os.path.join(SOURCE_DIR, "scripts", "run")], stdin=subprocess.PIPE, env=env)
        try:
            run.proc.stdin.write(b"H\nSLA 100\nRLA\n")
            run.proc.stdin.flush()
            self.assertTrue(run.wait_for(r"UDP socket binded", bound_s=RUN_BUILD_BOUND_S), run.text())
            self.assertTrue(run.wait_for(r"BaudRate = 115200, ByteSize = 8, Parity = 0, StopBits = 0"), run.text())
            self.assertTrue(run.wait_for(r"Serial port .*/sim/device successfully reconfigured"), run.text())
            self.assertTrue(run.wait_for(r"Help menu"), run.text())
            self.assertTrue(run.wait_for(r" +100 +"), run.text())
            # And the controller in a second terminal.
            result = subprocess.run([os.path.join(RUN_BUILD_DIR, "combridge-ctl"), "read", "L", "A",
                                     "--timeout", str(BOUND_S)],
                                    capture_output=True, text=True, timeout=2 * BOUND_S)
            self.assertEqual(result.stdout, "100\n", result.stderr)
        finally:
            code = run.end()
        self.assertEqual(code, 143, run.text())  # ended by SIGTERM, as its trap reports
        # The bridge and the device went with it: the device's link is gone, port 8888 is free.
        self.assertFalse(os.path.lexists(os.path.join(RUN_BUILD_DIR, "sim", "device")))
        udp_socket(BRIDGE_PORT).close()
        with open(os.path.join(RUN_BUILD_DIR, "sim", "device.log")) as log:
            text = log.read()
        self.assertIn("read L A (01 00 00): answered 100", text)
        self.assertIn("stopped, link", text)


if __name__ == "__main__":
    unittest.main()
