"""Helpers for driving ombrixd as a program on a simulated instrument
(testing/ombrix_sim.py): the server on a free loopback port, PyVISA
sessions, and bounded waits.

Run by CTest with OMBRIXD and OMBRIX_SIM naming the two programs."""

import os
import re
import select
import signal
import socket
import subprocess
import time

import pytest
import pyvisa

from ombrix_sim import Simulator, wait_until, write_image

DEADLINE = 10.0  # seconds any single wait may take, even under a sanitizer


def rss_kib(pid, field="VmRSS"):
    """A memory figure of the process in KiB: resident (VmRSS) or its peak (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def sanitized(pid):
    """Whether the server runs under a sanitizer, whose quarantine and shadow
    memory make resident memory say nothing about leaks."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return any(name in maps for name in ("libasan", "libtsan", "libubsan"))


class LineReader:
    """Lines from a pipe, each read with a deadline."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.buffer = b""

    def line(self, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError("no line in time")
            chunk = os.read(self.fd, 65536)
            if not chunk:
                raise AssertionError("the program ended: " + self.buffer.decode(errors="replace"))
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


class Server:
    """ombrixd with `args`, listening on a free loopback port unless told
    otherwise; its configuration and state under `folder`."""

    def __init__(self, folder, args, expect_start=True):
        self.folder = folder
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                        XDG_STATE_HOME=os.path.join(folder, "state"))
        if not any(a.startswith("--listen") for a in args):
            args = args + ["--listen", "127.0.0.1:0"]
        # The machine's portmapper and port 111 are not the tests' to use.
        if not any(a.startswith("--portmap") or a == "--no-vxi11" for a in args):
            args = args + ["--portmap", "none"]
        # Nor is port 8080: the web page on a free port unless told.
        if not any(a.startswith("--http") or a == "--no-http" for a in args):
            args = args + ["--http", "127.0.0.1:0"]
        self.log_path = os.path.join(folder, "ombrixd.log")
        with open(self.log_path, "ab") as err:
            self.process = subprocess.Popen([os.environ["OMBRIXD"]] + args, stdout=subprocess.PIPE, stderr=err,
                                            env=self.env)
        self.host = self.port = None
        if expect_start:
            out = LineReader(self.process.stdout)
            out.line()
            match = re.match(r"listening on \[?([0-9a-f.:]+?)\]?:(\d+) ", out.line())
            assert match, "no listening address"
            self.host, self.port = match.group(1), int(match.group(2))

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def connect(self, family=socket.AF_INET, rcvbuf=None):
        """A raw socket client."""
        s = socket.socket(family, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(DEADLINE)
        s.connect((self.host, self.port))
        return s

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def wait(self, timeout=DEADLINE):
        return self.process.wait(timeout=timeout)

    def stop(self):
        """SIGTERM; the exit status. A sanitizer's report fails the test."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=DEADLINE * 3)
        self.process.stdout.close()
        assert "Sanitizer" not in self.log(), self.log()
        return status


def read_line(sock):
    """One reply line from a raw socket ('' when the server closed it)."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace").rstrip("\n")


@pytest.fixture(scope="session")
def visa():
    rm = pyvisa.ResourceManager("@py")
    yield rm
    rm.close()


def open_session(visa, server):
    inst = visa.open_resource(f"TCPIP0::{server.host}::{server.port}::SOCKET", read_termination="\n",
                              write_termination="\n", timeout=int(DEADLINE * 1000))
    return inst


class Rig:
    """The simulator and the server on it, shared by a module's tests."""

    def __init__(self, folder, visa):
        self.folder = folder
        self.visa = visa
        self.sim = Simulator(os.path.join(folder, "instrument"), log=os.path.join(folder, "sim.log"))
        self.image = write_image(os.path.join(folder, "image.fpga"))
        self.server = Server(folder, ["--port", self.sim.link, "--cfg-file", self.image,
                                      "--state", os.path.join(folder, "state.ini")])
        self.store = os.path.join(folder, "config", "Ombrix", "setups")

    def session(self):
        return open_session(self.visa, self.server)

    def online(self, inst):
        try:
            wait_until(lambda: inst.query("SYST:CONN?") == "1", what="the instrument online")
        except AssertionError as e:
            # What the server said about the instrument tells why.
            raise AssertionError(f"{e}; the server's log:\n{self.server.log()}") from None


@pytest.fixture(scope="module")
def rig(tmp_path_factory, visa):
    rig = Rig(str(tmp_path_factory.mktemp("rig")), visa)
    yield rig
    assert rig.server.stop() == 0
    rig.sim.stop()


@pytest.fixture
def inst(rig):
    """A fresh client of the shared server, the instrument online."""
    session = rig.session()
    rig.online(session)
    yield session
    session.close()
