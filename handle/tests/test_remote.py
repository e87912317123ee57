"""An instrument that ombrixd serves, reached through the server by resource
name: ombrixctl and Python while the server holds the instrument's port.

Run by CTest with OMBRIXD, OMBRIXCTL, OMBRIX_SIM and OMBRIX_LIBRARY set; the
server's test kit (server/tests/conftest.py) starts ombrixd."""

import os
import socket
import subprocess

import pytest

import ombrix
from conftest import DEADLINE, Server, read_line, wait_until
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


def test_vxi11_through_the_server(rig):
    usage = subprocess.run([os.environ["OMBRIXD"], "--help"], capture_output=True, text=True, timeout=DEADLINE)
    if "vxi-11" not in usage.stdout.lower():
        pytest.skip("this ombrixd serves no VXI-11 (its --help does not mention it)")
    try:
        gen = ombrix.Generator(f"TCPIP::{rig.host}::inst0::INSTR")
    except ombrix.OmbrixError as e:
        if "no VXI-11 client" in str(e):
            pytest.skip("this build of the library has no VXI-11 client")
        raise
    with gen:
        gen.channel["A"].delay = 3e-6
        assert rig.sim.registers()[DELAY_A] == 300
        assert gen.get("delayA") == 3e-6
