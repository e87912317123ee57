"""Two simulated instruments behind one ombrixd, reached as a lab reaches
network instruments: raw sockets on ports P and P+1, VXI-11 through PyVISA
(TCPIP::127.0.0.1::INSTR, TCPIP::127.0.0.1::inst1::INSTR) and lxi-tools, and
a VXI-11 lock that holds an instrument against every other client.

VXI-11 clients ask the portmapper on 127.0.0.1:111 for the server's port.
So that the machine's own port 111 is never touched, everything here runs
in a private network namespace, where ombrixd answers the portmapper
itself; creating one needs root, and the tests say so when they cannot."""

import ctypes
import os
import socket
import subprocess

import pytest
import pyvisa

from conftest import DEADLINE, LineReader, Server, read_line, wait_until
from ombrix_sim import Simulator, write_image

CLONE_NEWNET = 0x40000000
RAW_PORT = 5025  # free in a namespace of our own


class PrivateNetwork:
    """This thread (and what it starts) in a network namespace of its own,
    loopback up, until leave()."""

    def __init__(self):
        if os.geteuid() != 0:
            pytest.skip("needs root: VXI-11 clients ask the portmapper on port 111, so these tests run in a "
                        "private network namespace, which only root may create")
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        if self.libc.unshare(CLONE_NEWNET) != 0:
            os.close(self.home)
            pytest.skip("cannot create a network namespace: " + os.strerror(ctypes.get_errno()))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=DEADLINE)

    def leave(self):
        if self.libc.setns(self.home, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "cannot return to the machine's network namespace")
        os.close(self.home)


class Pair:
    """Two simulators and the server on them."""

    def __init__(self, folder):
        self.folder = folder
        self.sims = [Simulator(os.path.join(folder, f"instrument{k}"), log=os.path.join(folder, f"sim{k}.log"))
                     for k in range(2)]
        image = write_image(os.path.join(folder, "image.fpga"))
        # No portmapper runs in the namespace: the server is the one.
        args = ["--cfg-file", image, "--listen", f"127.0.0.1:{RAW_PORT}", "--portmap", "own"]
        for sim in self.sims:
            args += ["--port", sim.link]
        self.server = Server(folder, args, expect_start=False)
        out = LineReader(self.server.process.stdout)
        self.started = [out.line() for _ in range(4)]
        self.vxi11 = self.started[3].startswith("VXI-11 on port")

    def raw(self, k):
        s = socket.create_connection(("127.0.0.1", RAW_PORT + k), timeout=DEADLINE)
        return s

    def state_files(self):
        folder = os.path.join(self.folder, "state", "Ombrix")
        return sorted(name for name in os.listdir(folder) if name.endswith(".ini")) if os.path.isdir(folder) else []


def ask(sock, line):
    sock.sendall(line.encode() + b"\n")
    return read_line(sock)


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    network = PrivateNetwork()
    try:
        pair = Pair(str(tmp_path_factory.mktemp("pair")))
        for k in range(2):
            with pair.raw(k) as s:
                wait_until(lambda: ask(s, "SYST:CONN?") == "1", what=f"inst{k} online")
        yield pair
        if pair.server.process.poll() is None:
            assert pair.server.stop() == 0
        for sim in pair.sims:
            sim.stop()
    finally:
        network.leave()


@pytest.fixture
def vxi11(pair, visa):
    """PyVISA's resource manager (one per process, shared with the other modules)."""
    if not pair.vxi11:
        pytest.skip("this ombrixd serves no VXI-11: " + pair.started[3])
    return visa


def test_the_instruments_on_their_ports(pair):
    assert "inst0 on " + pair.sims[0].link in pair.started[0]
    assert "inst1 on " + pair.sims[1].link in pair.started[1]
    assert f"127.0.0.1:{RAW_PORT} (inst0), 127.0.0.1:{RAW_PORT + 1} (inst1)" in pair.started[2]
    with pair.raw(0) as first, pair.raw(1) as second:
        assert ask(first, "CHAN1:DEL 1.5US;*OPC?") == "1"
        assert ask(second, "CHAN1:DEL 2.5US;*OPC?") == "1"
        assert float(ask(first, "CHAN1:DEL?")) == pytest.approx(1.5e-6)
        assert float(ask(second, "CHAN1:DEL?")) == pytest.approx(2.5e-6)


@pytest.mark.parametrize("k, resource", [(0, "TCPIP::127.0.0.1::INSTR"), (1, "TCPIP::127.0.0.1::inst1::INSTR")])
def test_pyvisa_over_vxi11(pair, vxi11, k, resource):
    inst = vxi11.open_resource(resource, timeout=int(DEADLINE * 1000), read_termination="\n",
                               write_termination="\n")
    try:
        assert inst.query("*IDN?").startswith("Ombrix")
        inst.write(f"CHAN2:WIDT {k + 3}US")
        assert float(inst.query("CHAN2:WIDT?")) == pytest.approx((k + 3) * 1e-6)
        with pair.raw(k) as raw:  # the same instrument
            assert float(ask(raw, "CHAN2:WIDT?")) == pytest.approx((k + 3) * 1e-6)
        # An error: this link's own queue, told by the status byte.
        inst.write("CHAN2:BOGUS 1")
        assert inst.read_stb() & 0x04
        assert inst.query("SYST:ERR?").startswith("-113")
        assert inst.read_stb() & 0x04 == 0
        # A device clear drops the reply nobody read.
        inst.write("*IDN?")
        inst.clear()
        assert inst.query("*OPC?") == "1"
    finally:
        inst.close()


def test_lxi_scpi(pair, vxi11):
    inst = vxi11.open_resource("TCPIP::127.0.0.1::INSTR", read_termination="\n", write_termination="\n")
    idn = inst.query("*IDN?")
    inst.close()
    done = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "*IDN?"], capture_output=True, text=True,
                          timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    assert idn in done.stdout


def test_a_lock_holds_the_instrument_against_every_other_client(pair, vxi11):
    def open_link():
        return vxi11.open_resource("TCPIP::127.0.0.1::inst0::INSTR", timeout=int(DEADLINE * 1000),
                                   read_termination="\n", write_termination="\n")

    holder, other = open_link(), open_link()
    raw = pair.raw(0)
    try:
        holder.lock_excl()
        with pytest.raises(pyvisa.errors.VisaIOError) as refused:
            other.lock_excl()
        assert refused.value.error_code == pyvisa.constants.StatusCode.error_resource_locked
        with pytest.raises(pyvisa.errors.VisaIOError):
            other.write("*ESR?")  # refused at once: PyVISA-py asks not to wait for the lock
        raw.sendall(b"*OPC?\n")
        assert holder.query("*OPC?") == "1"  # the holder goes on
        raw.settimeout(0.3)
        with pytest.raises(socket.timeout):
            raw.recv(16)  # the raw client's line waits
        raw.settimeout(DEADLINE)
        holder.unlock()
        assert read_line(raw) == "1"
        assert other.query("*ESR?") == "0"
    finally:
        raw.close()
        holder.close()
        other.close()


def test_a_state_file_each(pair):
    assert pair.server.stop() == 0
    assert pair.state_files() == sorted(
        "ombrixd-" + sim.link.lstrip("/").replace("/", "_") + ".ini" for sim in pair.sims)
