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
    return [program, "--name", name, "--instruments", instruments, "--raw-port", raw_port, "--vxi11-port", 111,
            "--web-port", WEB_PORT, "--serial", SERIAL, "--firmware", FIRMWARE]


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
    """The announcing program in a namespace; its log lines on demand."""

    def __init__(self, namespace, command):
        self.namespace = namespace
        self.process = namespace.start(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def mdns_line(self, what, saying=""):
        """Its next log line about mDNS (that says `saying`)."""
        while True:
            line = netns.read_line(self.process, what)
            if "mDNS: " in line and saying in line:
                return line

    def stop(self):
        """Closes its standard input, the way to end it; its exit status."""
        self.process.stdin.close()
        self.process.stdin = None
        try:
            self.process.wait(timeout=netns.DEADLINE)
        finally:
            status = self.namespace.stop(self.process)
        return status


@pytest.fixture
def lab():
    """A server namespace with its own /run and system bus, a browser
    namespace, and the link between them: (network, server, browser, the
    server's interface)."""
    netns.require()
    with netns.Network() as network:
        server = network.namespace("server", private_run=True)
        browser = network.namespace("browser", private_run=True)
        server_if, browser_if = network.link(server, browser)
        server.system_bus()
        yield network, server, browser, server_if, browser_if


def test_browser_finds_every_service_with_its_txt_once_the_daemon_runs(lab):
    _, server, browser_ns, server_if, _ = lab
    publisher = Publisher(server, publisher_command("Ombrix Lab", 5025, 2))
    # No daemon yet: one line says so, and the program carries on.
    assert "avahi-daemon" in publisher.mdns_line("the line about the missing daemon")
    browser = Browser(browser_ns)
    server.avahi_daemon("ombrix-server", [server_if])
    browser.wait_for(expected_services("Ombrix Lab", 5025, 2), "services announced once the daemon came")
    for line in (publisher.mdns_line("announcement %d" % n) for n in range(2)):
        assert "announced" in line, line
    for event in browser.found.values():
        assert event["addresses"] == ["10.77.0.1"], event


@pytest.mark.parametrize("where", ["same host", "another host"])
def test_a_second_server_of_the_same_name_becomes_name_2(lab, where):
    _, server, browser_ns, server_if, browser_if = lab
    server.avahi_daemon("ombrix-server", [server_if])
    browser = Browser(browser_ns)
    first = Publisher(server, publisher_command("Twin", 5025, 1))
    browser.wait_for(expected_services("Twin", 5025, 1), "the first server's services")

    if where == "another host":
        # A second host on the link, with a daemon of its own, probes and loses.
        browser_ns.system_bus()
        browser_ns.avahi_daemon("ombrix-other", [browser_if])
        second = Publisher(browser_ns, publisher_command("Twin", 6025, 1))
    else:
        second = Publisher(server, publisher_command("Twin", 6025, 1))
    browser.wait_for({**expected_services("Twin", 5025, 1), **expected_services("Twin (2)", 6025, 1)},
                     "both servers, the second renamed")
    second.mdns_line("the line about the rename", saying="announcing as 'Twin (2)'")
    assert first.process.poll() is None


def test_announcements_come_back_after_a_daemon_restart_and_go_with_the_program(lab):
    _, server, browser_ns, server_if, _ = lab
    daemon = server.avahi_daemon("ombrix-server", [server_if])
    browser = Browser(browser_ns)
    publisher = Publisher(server, publisher_command("Phoenix", 5025, 1))
    services = expected_services("Phoenix", 5025, 1)
    browser.wait_for(services, "the services")

    server.stop(daemon)
    browser.wait_gone(services, "the goodbyes of the stopping daemon")
    publisher.mdns_line("the line about the lost daemon", saying="avahi-daemon")
    server.avahi_daemon("ombrix-server", [server_if])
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
    _, server, client, server_if, client_if = lab
    server.avahi_daemon("ombrix-server", [server_if])
    client.system_bus()
    client.avahi_daemon("ombrix-client", [client_if])
    publisher = Publisher(server, publisher_command("Ombrix Lab", 5025, 2))
    publisher.mdns_line("the announcement", saying="announced 'Ombrix Lab'")
    # The search lasts its time-out: long enough for the answers to a new browser.
    done = client.run(["lxi", "discover", "--mdns", "--timeout", 3], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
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
