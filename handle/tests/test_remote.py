"""An instrument that ombrixd serves, reached through the server by resource
name: ombrixctl and Python while the server holds the instrument's port.

Run by CTest with OMBRIXD, OMBRIXCTL, OMBRIX_SIM and OMBRIX_LIBRARY set; the
server's test kit (server/tests/conftest.py) starts ombrixd."""

import ctypes
import os
import socket
import subprocess

import pytest
import pyvisa

import ombrix
from conftest import DEADLINE, LineReader, Server, read_line, wait_until
from ombrix_sim import Simulator, write_image

# Register numbers (see the library's header): 3n+1 delay of channel n.
DELAY_A, DELAY_B = 4, 7


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("remote"))
    sim = Simulator(os.path.join(folder, "instrument"), log=os.path.join(folder, "sim.log"))
    image = write_image(os.path.join(folder, "image.fpga"))
    server = Server(folder, ["--port", sim.link, "--cfg-file", image, "--state", os.path.join(folder, "state.ini")])
    probe = server.connect()

    def online():
        probe.sendall(b"SYST:CONN?\n")
        return read_line(probe) == "1"

    try:
        wait_until(online, what="the instrument online")
    except AssertionError as e:
        raise AssertionError(f"{e}; the server's log:\n{server.log()}") from None
    probe.close()
    server.sim = sim
    server.resource = f"TCPIP::{server.host}::{server.port}::SOCKET"
    yield server
    assert server.stop() == 0
    sim.stop()


def ombrixctl(*args):
    env = dict(os.environ, OMBRIX_PORT="")
    return subprocess.run([os.environ["OMBRIXCTL"]] + list(args), capture_output=True, text=True, env=env,
                          timeout=DEADLINE)


def closed_port():
    """A loopback port where nothing listens (bound, never listening)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


def test_ombrixctl_through_the_server(rig):
    done = ombrixctl("--port", rig.resource, "set", "delayA=1.5us")
    assert done.returncode == 0, done.stderr
    assert rig.sim.registers()[DELAY_A] == 150
    done = ombrixctl("--port", rig.resource.replace("TCPIP::", "tcpip0::").lower(), "get", "delayA")
    assert (done.returncode, done.stdout) == (0, "delayA = 1.50 us\n"), done.stderr
    done = ombrixctl("--port", rig.resource, "--json", "info")
    assert done.returncode == 0 and '"Ombrix-5' in done.stdout, done.stderr

    # The server holds the port: a local open is refused, the remote one works.
    local = ombrixctl("--port", rig.sim.link, "get", "delayA")
    assert local.returncode == 3 and "in use by another program" in local.stderr, local.stderr

    # The exit statuses a local handle gives: out of range 2 (nothing sent),
    # no such resource 2, nothing there 3.
    refused = ombrixctl("--port", rig.resource, "set", "delayA=20s")
    assert refused.returncode == 2 and "above" in refused.stderr, refused.stderr
    assert rig.sim.registers()[DELAY_A] == 150
    bad = ombrixctl("--port", f"TCPIP::{rig.host}::SOCKET", "get", "delayA")
    assert bad.returncode == 2 and "needs a port" in bad.stderr, bad.stderr
    holder, port = closed_port()
    with holder:
        gone = ombrixctl("--port", f"TCPIP::127.0.0.1::{port}::SOCKET", "get", "delayA")
    assert gone.returncode == 3 and "refused" in gone.stderr, gone.stderr


def test_python_through_the_server(rig):
    with ombrix.Generator(rig.resource) as gen:
        assert gen.info.startswith("Ombrix-5")
        gen.channel["B"].delay = 2.5e-6
        assert rig.sim.registers()[DELAY_B] == 250
        assert gen.get("delayB") == 2.5e-6
        gen.set("sourceC", "ext2-fall")
        assert gen.channel["C"].source == "ext2-fall"
        setup = gen.setup
        assert setup["delayB"] == 2.5e-6 and setup["sourceC"] == "ext2-fall"

        # As a local handle refuses, and nothing is sent.
        with pytest.raises(ValueError, match="delayA: 20000000 us is above 10000000 us"):
            gen.channel["A"].delay = 20.0
        with pytest.raises(ValueError, match="the server loads its own"):
            gen.load_fpga(b"image")
        assert rig.sim.registers()[DELAY_B] == 250

    # A second client sees what the first one set.
    with ombrix.Generator(rig.resource) as other:
        assert other.get("delayB") == 2.5e-6

    holder, port = closed_port()
    with holder, pytest.raises(ombrix.OmbrixNoDeviceError, match="refused"):
        ombrix.Generator(f"TCPIP::127.0.0.1::{port}::SOCKET")


class PrivateNetwork:
    """This thread (and the programs it starts) in a network namespace of its
    own with loopback up, so that ombrixd may answer the portmapper on port
    111 there; skips when that cannot be made (it needs root)."""

    CLONE_NEWNET = 0x40000000

    def __init__(self):
        if os.geteuid() != 0:
            pytest.skip("needs root: VXI-11 clients ask the portmapper on port 111, so this runs in a private "
                        "network namespace, which only root may create")
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        if self.libc.unshare(self.CLONE_NEWNET) != 0:
            os.close(self.home)
            pytest.skip("cannot create a network namespace: " + os.strerror(ctypes.get_errno()))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=DEADLINE)

    def leave(self):
        if self.libc.setns(self.home, self.CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "cannot return to the machine's network namespace")
        os.close(self.home)


@pytest.fixture
def vxi11_rig(tmp_path):
    usage = subprocess.run([os.environ["OMBRIXD"], "--help"], capture_output=True, text=True, timeout=DEADLINE)
    if "--portmap" not in usage.stdout:
        pytest.skip("this ombrixd serves no VXI-11 (its --help names no --portmap)")
    network = PrivateNetwork()
    folder = str(tmp_path)
    sim = Simulator(os.path.join(folder, "instrument"), log=os.path.join(folder, "sim.log"))
    image = write_image(os.path.join(folder, "image.fpga"))
    server = Server(folder, ["--port", sim.link, "--cfg-file", image, "--listen", "127.0.0.1:5025", "--portmap",
                             "auto"], expect_start=False)
    try:
        out = LineReader(server.process.stdout)
        line = ""
        for _ in range(10):  # the lines it starts with, up to the one about VXI-11
            text = out.line()
            if text.startswith("VXI-11"):
                line = text
                break
        if not line.startswith("VXI-11 on port"):
            pytest.skip("ombrixd serves no VXI-11 here: " + (line or "it said nothing of it"))
        probe = socket.create_connection(("127.0.0.1", 5025), timeout=DEADLINE)
        wait_until(lambda: probe.sendall(b"SYST:CONN?\n") or read_line(probe) == "1", what="the instrument online")
        probe.close()
        server.sim = sim
        yield server
    finally:
        assert server.stop() == 0
        sim.stop()
        network.leave()


def test_vxi11_through_the_server(vxi11_rig):
    try:
        gen = ombrix.Generator("TCPIP0::127.0.0.1::inst0::INSTR")
    except ombrix.OmbrixError as e:
        if "no VXI-11 client" in str(e):
            pytest.skip("this build of the library has no VXI-11 client")
        raise
    with gen:
        gen.channel["A"].delay = 3e-6
        assert vxi11_rig.sim.registers()[DELAY_A] == 300
        assert gen.get("delayA") == 3e-6
        with pytest.raises(ValueError, match="delayA: 20000000 us is above 10000000 us"):
            gen.channel["A"].delay = 20.0

        # Another client's lock: busy, and nothing changes until it ends.
        visa = pyvisa.ResourceManager("@py")
        other = visa.open_resource("TCPIP::127.0.0.1::inst0::INSTR", timeout=int(DEADLINE * 1000))
        try:
            other.lock_excl()
            with pytest.raises(ombrix.OmbrixBusyError):
                gen.channel["A"].delay = 4e-6
            other.unlock()
            assert vxi11_rig.sim.registers()[DELAY_A] == 300
            gen.channel["A"].delay = 4e-6
            assert vxi11_rig.sim.registers()[DELAY_A] == 400
        finally:
            other.close()
            visa.close()
    done = ombrixctl("--port", "TCPIP::127.0.0.1::INSTR", "get", "delayA")
    assert (done.returncode, done.stdout) == (0, "delayA = 4.00 us\n"), done.stderr
    missing = ombrixctl("--port", "TCPIP::127.0.0.1::inst7::INSTR", "get", "delayA")
    assert missing.returncode == 3, missing.stderr
