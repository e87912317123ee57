"""ombrixd's own announcements, as a lab finds a server with two
instruments: a zeroconf browser sees each instrument's raw socket, the
VXI-11 service and the web page (LXI, HTTP) with the server's identity, and lxi discover's
VXI-11 broadcast finds the first instrument by its *IDN?. The server runs
in one network namespace (its own system bus and avahi-daemon, listening on
10.77.0.1), the clients in a second. Root only."""

import os
import re
import shutil
import socket
import subprocess

import pytest

import netns
from ombrix_sim import Simulator, write_image
from test_mdns import Browser

# lxi asks again, one second each, until the server answers.
ATTEMPTS = 10


def ombrixd():
    program = os.environ.get("OMBRIXD")
    if not program:
        pytest.fail("OMBRIXD names no server program (CTest sets it)")
    return program


def test_ombrixd_is_found_by_a_browser_and_by_lxi_discover(tmp_path):
    netns.require()
    version = subprocess.run([ombrixd(), "--version"], check=True, stdout=subprocess.PIPE,
                             text=True).stdout.split()[-1]
    # The web page on the link too, as a lab would have it: with a password.
    password = tmp_path / "password"
    password.write_text(subprocess.run([ombrixd(), "--hash-password"], input="lab\n", check=True,
                                       stdout=subprocess.PIPE, text=True).stdout)
    image = write_image(str(tmp_path / "image.fpga"))
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"), XDG_STATE_HOME=str(tmp_path / "state"))
    with Simulator(tmp_path / "inst0") as first, Simulator(tmp_path / "inst1") as second, \
            netns.Network() as network:
        server = network.namespace("server", private_run=True)
        client = network.namespace("client", private_run=True)
        server_if, _ = network.link(server, client)
        server.system_bus()
        server.avahi_daemon("ombrix-server", [server_if])
        browser = Browser(client)
        process = server.start([ombrixd(), "--port", first.link, "--port", second.link, "--cfg-file", image,
                                "--listen", "10.77.0.1:5025", "--allow", "10.77.0.0/24", "--portmap", "own",
                                "--http", "10.77.0.1:8080", "--password-file", str(password)],
                               env=env, stdout=subprocess.DEVNULL)
        try:
            name = "Ombrix-5 on " + socket.gethostname()
            txt = ["txtvers=1", "Manufacturer=Ombrix", "Model=Ombrix-5", "SerialNumber=0",
                   "FirmwareVersion=" + version]
            browser.wait_for({("_scpi-raw._tcp", name + " inst0"): (5025, txt),
                              ("_scpi-raw._tcp", name + " inst1"): (5026, txt),
                              ("_vxi-11._tcp", name): (111, txt),
                              ("_lxi._tcp", name): (8080, txt),
                              ("_http._tcp", name): (8080, txt)}, "ombrixd's services")

            if not shutil.which("lxi"):
                pytest.skip("lxi is missing (Debian: lxi-tools)")
            said = ""
            for _ in range(ATTEMPTS):
                assert process.poll() is None, "ombrixd ended (exit status %s)" % process.returncode
                done = client.run(["lxi", "discover", "--timeout", 1], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
                said = done.stdout.decode(errors="replace")
                if "Found" in said:
                    break
            assert re.search(r'Found "Ombrix,Ombrix-5,0,%s" on address 10\.77\.0\.1' % re.escape(version), said), said
        finally:
            process.terminate()
            assert process.wait(timeout=netns.DEADLINE) == 0
