"""The VXI-11 server against the field's own clients: PyVISA-py, lxi scpi,
lxi discover and rpcinfo with the system's rpcbind.

Those clients ask the portmapper on 127.0.0.1:111, so every scenario runs in
private namespaces (network, mount, PID) made for it: the host's port 111 and
/run stay untouched, and every process started inside ends with the
namespace. Discovery from a second machine is a second network namespace
on a veth pair, inside the first. Without root (or namespaces) the tests skip and say why.

Run as a script with a scenario's name, this file is the inside of one.
"""

import os
import select
import shutil
import socket
import subprocess
import sys
import time

SERVER = os.environ.get("VXI11_TEST_SERVER", "")
IDN0 = "Ombrix,Fake Ombrix-5,0,1.0"
IDN1 = "Ombrix,Fake Ombrix-5,1,1.0"
CORE_PROGRAM = 395183  # 0x0607AF


# ---- outside: pytest ------------------------------------------------------

def _namespaces_missing():
    if os.geteuid() != 0:
        return "needs root to make private network namespaces"
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "needs unshare and ip (util-linux, iproute2)"
    probe = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc",
                            "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot make namespaces here: " + probe.stderr.strip()
    return None


# Each scenario runs in namespaces of its own: network (port 111 and the
# interfaces), mount (/run) and PID, with a /proc of that PID namespace so
# that a sanitizer's leak check inside can read its threads.
def _inside(scenario):
    import pytest

    why = _namespaces_missing()
    if why:
        pytest.skip(why)
    if not SERVER:
        pytest.skip("VXI11_TEST_SERVER is not set")
    result = subprocess.run(
        ["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "--",
         sys.executable, os.path.abspath(__file__), scenario],
        capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stdout + result.stderr


def test_pyvisa_queries_two_instruments_reads_status_and_clears():
    _inside("pyvisa")


def test_pyvisa_lock_holds_off_another_session_until_unlock():
    _inside("pyvisa_lock")


def test_lxi_scpi_and_discover_find_the_server_here_and_from_a_second_namespace():
    _inside("lxi")


def test_system_rpcbind_sees_the_registration_until_close():
    _inside("rpcbind")


# ---- inside: one scenario per private namespace ---------------------------

class Served:
    """The test server, ended by closing its standard input."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([SERVER, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        assert ready, "the server did not start"
        self.banner = self.proc.stdout.readline().strip()
        assert self.banner.startswith("core "), self.banner

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(10) == 0


def run(*argv):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=20)
    return result.stdout + result.stderr


def pyvisa():
    import pyvisa as visa

    served = Served("--portmap", "own")
    rm = visa.ResourceManager("@py")
    inst0 = rm.open_resource("TCPIP::127.0.0.1::INSTR", timeout=2000)
    inst1 = rm.open_resource("TCPIP::127.0.0.1::inst1::INSTR", timeout=2000)
    assert inst0.query("*IDN?").strip() == IDN0
    assert inst1.query("*IDN?").strip() == IDN1
    inst0.write("ECHO? waiting")
    assert inst0.read_stb() & 0x10, "MAV once a reply waits"
    inst0.clear()
    assert not inst0.read_stb() & 0x10, "device clear drops the reply"
    assert inst0.query("ECHO? a,b,c").strip() == "a,b,c"
    try:
        rm.open_resource("TCPIP::127.0.0.1::inst9::INSTR")
        raise AssertionError("inst9 does not exist")
    except Exception as e:  # this PyVISA-py raises a bare Exception here
        assert "3" in str(e), e  # VXI-11's "device not accessible"
    rm.close()
    served.close()


def pyvisa_lock():
    import pyvisa as visa

    served = Served("--portmap", "own")
    rm = visa.ResourceManager("@py")
    holder = rm.open_resource("TCPIP::127.0.0.1::INSTR", timeout=2000)
    other = rm.open_resource("TCPIP::127.0.0.1::INSTR", timeout=200)
    holder.lock_excl()
    # PyVISA-py reports any write error as an I/O error; its lock call
    # tells the cause.
    try:
        other.query("*IDN?")
        raise AssertionError("the lock did not hold")
    except visa.VisaIOError:
        pass
    try:
        other.lock_excl(timeout=100)
        raise AssertionError("the lock was taken twice")
    except visa.VisaIOError as e:
        assert e.error_code == visa.constants.StatusCode.error_resource_locked
    holder.unlock()
    other.timeout = 2000
    assert other.query("*IDN?").strip() == IDN0
    rm.close()
    served.close()


def second_namespace():
    """A network namespace "client" joined to this one by a veth pair:
    10.77.0.1 here, 10.77.0.2 there, both private to the scenario."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    for command in (
            "ip netns add client",
            "ip link add v0 type veth peer name v1 netns client",
            "ip addr add 10.77.0.1/24 brd + dev v0",
            "ip link set v0 up",
            "ip -n client addr add 10.77.0.2/24 brd + dev v1",
            "ip -n client link set v1 up",
            "ip -n client link set lo up"):
        subprocess.run(command.split(), check=True)
    return ["ip", "netns", "exec", "client"]


def lxi():
    # lxi discover broadcasts on every interface: the server listens on
    # every address of this namespace, lo and the veth's.
    client = second_namespace()
    served = Served("--portmap", "own", "--listen", "0.0.0.0")
    assert IDN0 in run("lxi", "scpi", "-a", "127.0.0.1", "*IDN?")
    found = run("lxi", "discover", "-t", "3")
    assert IDN0 in found and "127.0.0.1" in found, found
    found = run(*client, "lxi", "discover", "-t", "3")
    assert IDN0 in found and "10.77.0.1" in found, found
    assert IDN0 in run(*client, "lxi", "scpi", "-a", "10.77.0.1", "*IDN?")
    served.close()


def start_rpcbind():
    """rpcbind on a private /run, waited for through its readiness
    notification."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    os.mkdir("/run/rpcbind")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind("/run/notify.sock")
    os.chmod("/run/notify.sock", 0o777)  # rpcbind tells it as _rpc
    notify.settimeout(10)
    env = dict(os.environ, NOTIFY_SOCKET="/run/notify.sock")
    daemon = subprocess.Popen(["/usr/sbin/rpcbind", "-f"], env=env)
    deadline = time.monotonic() + 10
    while b"READY=1" not in notify.recv(4096):
        assert time.monotonic() < deadline, "rpcbind did not start"
    return daemon


def rpcbind():
    daemon = start_rpcbind()
    served = Served("--portmap", "auto")
    assert served.banner.endswith("portmap system portmapper"), served.banner
    port = served.banner.split()[1]
    mappings = run("rpcinfo", "-p", "127.0.0.1")
    assert f"{CORE_PROGRAM}    1   tcp  {port}" in mappings, mappings
    assert IDN0 in run("lxi", "scpi", "-a", "127.0.0.1", "*IDN?")
    served.close()
    mappings = run("rpcinfo", "-p", "127.0.0.1")
    assert str(CORE_PROGRAM) not in mappings and "portmapper" in mappings, mappings
    daemon.terminate()
    daemon.wait(10)


if __name__ == "__main__":
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    {"pyvisa": pyvisa, "pyvisa_lock": pyvisa_lock, "lxi": lxi,
     "rpcbind": rpcbind}[sys.argv[1]]()
    print("ok")
