"""What a lab's network browser sees of a server's mDNS announcements: the
server in one network namespace with a private system bus and avahi-daemon,
a zeroconf browser in a second one, joined by a veth pair. Root only (the
tests skip, saying why, elsewhere).

The announcing program is a parameter: OMBRIX_MDNS_PUBLISHER names it (CTest
sets the test program discovery-publish); publisher_command() gives its
arguments and expected_services() what a browser must find for them."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import netns

BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mdns_browser.py")
TYPES = ["_scpi-raw._tcp", "_vxi-11._tcp", "_lxi._tcp", "_http._tcp"]
SERIAL = "1234"
FIRMWARE = "1.0.0"
TXT = ["txtvers=1", "Manufacturer=Ombrix", "Model=Ombrix-5", "SerialNumber=" + SERIAL, "FirmwareVersion=" + FIRMWARE]
WEB_PORT = 8080


def publisher_command(name, raw_port, instruments):
    """The program announcing `instruments` instruments on raw ports from
    `raw_port` on, VXI-11 and a web page, as `name`."""
    program = os.environ.get("OMBRIX_MDNS_PUBLISHER")
    if not program:
        pytest.fail("OMBRIX_MDNS_PUBLISHER names no program that announces (CTest sets it)")
    return [os.path.abspath(program), "--name", name, "--instruments", instruments, "--raw-port", raw_port,
            "--vxi11-port", 111, "--web-port", WEB_PORT, "--serial", SERIAL, "--firmware", FIRMWARE]


def expected_services(name, raw_port, instruments):
    """{(type, instance name): (port, TXT strings)} of publisher_command()."""
    services = {}
    for k in range(instruments):
        services[("_scpi-raw._tcp", name + (" inst%d" % k if instruments > 1 else ""))] = (raw_port + k, TXT)
    services[("_vxi-11._tcp", name)] = (111, TXT)
    services[("_lxi._tcp", name)] = (WEB_PORT, TXT)
    services[("_http._tcp", name)] = (WEB_PORT, TXT)
    return services


class Browser:
    """mdns_browser.py in a namespace, with what it has found so far."""

    def __init__(self, namespace):
        self.namespace = namespace
        self.process = namespace.start([sys.executable, BROWSER, *TYPES], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.found = {}  # {(type, name): event}
        assert self._event()["event"] == "browsing"

    def _event(self):
        return json.loads(netns.read_line(self.process, "the zeroconf browser"))

    def wait_until(self, done, what):
        """Reads events until done(self.found) holds (each read bounded)."""
        while not done(self.found):
            try:
                event = self._event()
            except netns.NetnsError as error:
                found = "\n".join(json.dumps(event) for _, event in sorted(self.found.items()))
                raise AssertionError("%s: %s; found so far:\n%s" % (what, error, found)) from None
            key = (event.get("type"), event.get("name"))
            if event["event"] == "found":
                self.found[key] = event
            elif event["event"] == "gone":
                self.found.pop(key, None)

    def wait_for(self, services, what):
        """Waits until every one of `services` (as expected_services gives
        them) is found with its port and TXT, then checks them."""
        self.wait_until(lambda found: all(key in found and (found[key]["port"], found[key]["txt"]) == value
                                          for key, value in services.items()), what)

    def wait_gone(self, keys, what):
        self.wait_until(lambda found: not any(key in found for key in keys), what)


class Publisher:
    """The announcing program in a namespace; its log lines on demand. What
    it says on standard error (a sanitizer's report) shows with a failure."""

    def __init__(self, namespace, name, raw_port, instruments):
        self.namespace = namespace
        self.process = namespace.start(publisher_command(name, raw_port, instruments), stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE)

    def mdns_line(self, what, saying=""):
        """Its next log line about mDNS (that says `saying`)."""
        while True:
            line = netns.read_line(self.process, what)
            if "mDNS: " in line and saying in line:
                return line

    def stop(self):
        """Closes its standard input, the way to end it; its exit status."""
        if self.process.stdin is None:
            return self.process.returncode
        self.process.stdin.close()
        self.process.stdin = None
        try:
            self.process.wait(timeout=netns.DEADLINE)
        finally:
            status = self.namespace.stop(self.process)
        return status


class Lab:
    """Two hosts on one link: the server's namespace with its system bus
    (no avahi-daemon yet) and a client's, each with its own /run."""

    def __init__(self, network):
        self.server = network.namespace("server", private_run=True)
        self.client = network.namespace("client", private_run=True)
        self.server_if, self.client_if = network.link(self.server, self.client)
        self.server.system_bus()
        self.publishers = []

    def publisher(self, name, raw_port=5025, instruments=1, namespace=None):
        """Starts the announcing program (on the server unless told)."""
        publisher = Publisher(namespace or self.server, name, raw_port, instruments)
        self.publishers.append(publisher)
        return publisher


@pytest.fixture
def lab():
    netns.require()
    with netns.Network() as network:
        lab = Lab(network)
        yield lab
        # Every program ends well when asked, or its report shows.
        assert [publisher.stop() for publisher in lab.publishers] == [0] * len(lab.publishers)


def test_browser_finds_every_service_with_its_txt_once_the_daemon_runs(lab):
    publisher = lab.publisher("Ombrix Lab", instruments=2)
    # No daemon yet: one line says so, and the program carries on.
    assert "avahi-daemon" in publisher.mdns_line("the line about the missing daemon")
    browser = Browser(lab.client)
    lab.server.avahi_daemon("ombrix-server", [lab.server_if])
    browser.wait_for(expected_services("Ombrix Lab", 5025, 2), "services announced once the daemon came")
    for line in (publisher.mdns_line("announcement %d" % n) for n in range(2)):
        assert "announced" in line, line
    for event in browser.found.values():
        assert event["addresses"] == ["10.77.0.1"], event


@pytest.mark.parametrize("where", ["same host", "another host"])
def test_a_second_server_of_the_same_name_becomes_name_2(lab, where):
    lab.server.avahi_daemon("ombrix-server", [lab.server_if])
    browser = Browser(lab.client)
    first = lab.publisher("Twin", 5025)
    browser.wait_for(expected_services("Twin", 5025, 1), "the first server's services")

    if where == "another host":
        # A second host on the link, with a daemon of its own, probes and loses.
        lab.client.system_bus()
        lab.client.avahi_daemon("ombrix-other", [lab.client_if])
        second = lab.publisher("Twin", 6025, namespace=lab.client)
    else:
        second = lab.publisher("Twin", 6025)
    browser.wait_for({**expected_services("Twin", 5025, 1), **expected_services("Twin (2)", 6025, 1)},
                     "both servers, the second renamed")
    second.mdns_line("the line about the rename", saying="announcing as 'Twin (2)'")
    assert first.process.poll() is None


def test_announcements_come_back_after_a_daemon_restart_and_go_with_the_program(lab):
    daemon = lab.server.avahi_daemon("ombrix-server", [lab.server_if])
    browser = Browser(lab.client)
    publisher = lab.publisher("Phoenix", 5025)
    services = expected_services("Phoenix", 5025, 1)
    browser.wait_for(services, "the services")

    lab.server.stop(daemon)
    browser.wait_gone(services, "the goodbyes of the stopping daemon")
    publisher.mdns_line("the line about the lost daemon", saying="avahi-daemon")
    lab.server.avahi_daemon("ombrix-server", [lab.server_if])
    browser.wait_for(services, "the services, announced again")

    assert publisher.stop() == 0
    browser.wait_gone(services, "the goodbyes of the ended program")


# lxi discover --mdns: 'Found "NAME" on address A' then '    TYPE service on port P'.
LXI_FOUND = re.compile(r'^\s*Found "(.*)" on address (\S+)$')
LXI_SERVICE = re.compile(r"^\s*(\S+) service on port (\d+)$")


def test_lxi_discover_over_mdns_finds_the_server(lab):
    """lxi-tools' own mDNS search, from a second host with its daemon."""
    if not shutil.which("lxi"):
        pytest.skip("lxi is missing (Debian: lxi-tools)")
    lab.server.avahi_daemon("ombrix-server", [lab.server_if])
    lab.client.system_bus()
    lab.client.avahi_daemon("ombrix-client", [lab.client_if])
    publisher = lab.publisher("Ombrix Lab", instruments=2)
    publisher.mdns_line("the announcement", saying="announced 'Ombrix Lab'")
    # The search lasts its time-out: long enough for the answers to a new browser.
    done = lab.client.run(["lxi", "discover", "--mdns", "--timeout", 3], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    found = set()
    name = address = None
    for line in done.stdout.decode(errors="replace").splitlines():
        match = LXI_FOUND.match(line)
        if match:
            name, address = match.groups()
        match = LXI_SERVICE.match(line)
        if match:
            found.add((match.group(1), name, address, int(match.group(2))))
    # lxi lists the kinds of service it knows: web pages it leaves out.
    expected = {(kind[1:-len("._tcp")], name, "10.77.0.1", port)
                for (kind, name), (port, _) in expected_services("Ombrix Lab", 5025, 2).items() if kind != "_http._tcp"}
    assert found == expected, done.stdout.decode(errors="replace")
