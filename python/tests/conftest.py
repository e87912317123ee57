"""The simulated instrument as the tests drive it: the ombrix-sim program on
a pseudo-terminal, steered through its standard input."""

import os
import selectors
import subprocess
import time

import pytest

import ombrix

# Every wait on the simulator ends by this many seconds.
DEADLINE = 10.0


def _simulator():
    path = os.environ.get("OMBRIX_SIM")
    if not path:
        pytest.skip("OMBRIX_SIM names no ombrix-sim program (CTest sets it)")
    return path


class Sim:
    """One ombrix-sim serving a symbolic link `link`."""

    def __init__(self, program, link):
        self.link = str(link)
        self.process = subprocess.Popen([program, "--link", self.link], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self._pending = b""
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.process.stdout, selectors.EVENT_READ)
        while not self._line().startswith("link "):
            pass

    def _line(self):
        """The next line the simulator prints; fails the test at the deadline."""
        deadline = time.monotonic() + DEADLINE
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not self._selector.select(left):
                raise AssertionError("ombrix-sim said nothing for %g s" % DEADLINE)
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("ombrix-sim ended (exit status %s)" % self.process.poll())
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def _send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def command(self, line):
        """Runs a command ("fault busy 1", "clear"); returns once it took effect."""
        self._send(line)
        reply = self._line()
        assert reply == "ok", "%s: %s" % (line, reply)

    def registers(self):
        """The 20 registers as the simulated instrument holds them now."""
        self._send("regs")
        assert self._line().startswith("fpga ")
        return [int(self._line().split()[3]) for _ in range(20)]

    def stop(self):
        if self.process.poll() is None:
            self._send("quit")
            try:
                self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._selector.close()
        self.process.stdin.close()
        self.process.stdout.close()


@pytest.fixture(scope="session")
def image(tmp_path_factory):
    """The FPGA image the simulated instrument expects, as a file."""
    path = tmp_path_factory.mktemp("image") / "Ombrix.fpga"
    subprocess.run([_simulator(), "--write-image", str(path)], check=True, timeout=DEADLINE)
    return path


@pytest.fixture
def start_sim(tmp_path):
    """Starts simulators on links in the test's folder; stops them after it."""
    program = _simulator()
    started = []

    def start():
        sim = Sim(program, tmp_path / ("port%d" % len(started)))
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    """One simulated instrument."""
    return start_sim()


@pytest.fixture
def open_generator(image):
    """Opens a Generator on a simulator and loads its FPGA; closes them all
    after the test."""
    opened = []

    def open_on(sim):
        gen = ombrix.Generator(sim.link)
        opened.append(gen)
        gen.load_fpga(image)
        return gen

    yield open_on
    for gen in opened:
        gen.close()


@pytest.fixture
def gen(sim, open_generator):
    """A Generator on one simulator, its FPGA loaded."""
    return open_generator(sim)
