"""lxi discover over VXI-11, as a lab finds its instruments: the client
broadcasts the portmapper's GETPORT for the VXI-11 core channel on its link,
then asks every host that answered *IDN? over VXI-11. From a second network
namespace, with the server's own portmapper and with a system portmapper
(rpcbind) in the server's namespace. Root only.

The server is a parameter: OMBRIX_VXI11_SERVER is its command line, run in
the server's namespace (10.77.0.1, a /run of its own). It must serve VXI-11
device inst0 and register with the portmapper of its namespace, or answer
the portmapper's calls on port 111 itself when none runs. OMBRIX_VXI11_IDN,
a regular expression, is what *IDN? must answer (by default the server's
identity). The test skips when no server is named."""

import os
import re
import shlex
import shutil
import subprocess

import pytest

import netns

# 'Found "<*IDN? answer>" on address <address>'
LXI_FOUND = re.compile(r'^\s*Found "(.*)" on address (\S+)\s*$', re.MULTILINE)
IDN = os.environ.get("OMBRIX_VXI11_IDN", r"Ombrix,Ombrix-5,[^,]+,[^,]+")
# The server says nothing when it is ready: lxi asks again, at most this
# many times, one second each.
ATTEMPTS = 10


@pytest.mark.parametrize("portmapper", ["the server's own", "rpcbind"])
def test_lxi_discover_finds_the_server_by_broadcast(portmapper):
    command = os.environ.get("OMBRIX_VXI11_SERVER")
    if not command:
        pytest.skip("OMBRIX_VXI11_SERVER names no VXI-11 server to discover")
    if not shutil.which("lxi"):
        pytest.skip("lxi is missing (Debian: lxi-tools)")
    netns.require()
    with netns.Network() as network:
        server = network.namespace("server", private_run=True)
        client = network.namespace("client")
        network.link(server, client)
        if portmapper == "rpcbind":
            server.rpcbind()
        process = server.start(shlex.split(command), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        said = ""
        for _ in range(ATTEMPTS):
            assert process.poll() is None, "the server ended (exit status %s)" % process.returncode
            done = client.run(["lxi", "discover", "--timeout", 1], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            said = done.stdout.decode(errors="replace")
            found = LXI_FOUND.findall(said)
            if found:
                break
        assert len(found) == 1, said
        identity, address = found[0]
        assert address == "10.77.0.1", said
        assert re.fullmatch(IDN, identity), said
        if portmapper == "rpcbind":
            # Registered with the system's portmapper, not answering beside it.
            listing = server.run(["rpcinfo", "-p", "127.0.0.1"], stdout=subprocess.PIPE).stdout.decode()
            assert re.search(r"^\s*395183\s+1\s+tcp\s+\d+", listing, re.MULTILINE), listing
        process.stdin.close()
        process.stdin = None
        assert server.stop(process) == 0
        if portmapper == "rpcbind":
            listing = server.run(["rpcinfo", "-p", "127.0.0.1"], stdout=subprocess.PIPE).stdout.decode()
            assert not re.search(r"^\s*395183\s", listing, re.MULTILINE), "left registered:\n" + listing
