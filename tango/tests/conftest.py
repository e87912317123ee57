"""Fixtures for driving OmbrixDS with PyTango: simulated instruments
(testing/ombrix_sim.py) and the server as processes of their own, on
loopback, every wait bounded.

The programs come from the environment (CTest sets them):
OMBRIX_DS (build/bin/OmbrixDS) and OMBRIX_SIM (build/bin/ombrix-sim).
"""
import os
import queue
import signal
import socket
import subprocess
import threading
import time

import pytest
import tango

from ombrix_sim import Simulator, write_image

DS = os.environ.get("OMBRIX_DS", "")
# Time allowed for anything the tests wait for: far above what it takes.
DEADLINE = 15.0


def start(command, **kwargs):
    """Starts a program that ends with SIGTERM when the test process goes,
    however it goes (util-linux's setpriv sets the parent-death signal)."""
    return subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", *command], **kwargs)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """OmbrixDS without a Tango database: a property file names its devices,
    or, with `nodb`, the command line does (-nodb -dlist) and they have no
    properties.

    `devices` maps device names to their properties. The server keeps its
    state under `home` (XDG_STATE_HOME, XDG_CONFIG_HOME and HOME point
    there), so a restart with the same home finds the same state.
    """

    def __init__(self, home, devices, program=DS, nodb=False):
        self.home = home
        self.port = free_port()
        if nodb:
            assert not any(devices.values()), "no properties without a database"
            where = ["-nodb", "-dlist", ",".join(devices)]
        else:
            self.props = os.path.join(home, "ombrix.res")
            with open(self.props, "w") as f:
                f.write('OmbrixDS/lab/DEVICE/Ombrix5: %s\n' % ", ".join('"%s"' % d for d in devices))
                for device, properties in devices.items():
                    for key, value in properties.items():
                        f.write('%s->%s: "%s"\n' % (device, key, value))
            where = ["-file=" + self.props]
        env = dict(os.environ, HOME=home, XDG_STATE_HOME=os.path.join(home, "state"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        self.proc = start([program, "lab", "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.port, *where],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        # Read all along, so that the server never blocks on a full pipe. Its
        # standard output and error share the pipe, so the ready line can
        # arrive inside a line of the device's log.
        self.output = []
        ready = threading.Event()

        def drain():
            for line in self.proc.stdout:
                line = line.decode(errors="replace").rstrip("\n")
                self.output.append(line)
                if "Ready to accept request" in line:
                    ready.set()

        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()
        if not ready.wait(DEADLINE):
            self.stop()
            raise AssertionError("OmbrixDS did not start:\n" + "\n".join(self.output))

    def proxy(self, device):
        return tango.DeviceProxy("tango://127.0.0.1:%d/%s#dbase=no" % (self.port, device))

    def admin(self):
        return self.proxy("dserver/OmbrixDS/lab")

    def stop(self):
        # A subscription must not outlive its server: the client library's
        # unsubscribe from a server that is gone has crashed the process.
        close_subscriptions(self.port)
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=DEADLINE)
        self.reader.join(DEADLINE)
        self.proc.stdout.close()
        return code


# How long a subscription may live. Against a server without a Tango
# database the client library (Tango 9.3.4) gets no heartbeat for it: after
# its keep-alive period (10 s) it takes the subscription for lost (an
# API_EventTimeout event at about 12 s) and reconnects it, and that
# reconnection crashes the process, in its keep-alive thread or in a later
# unsubscribe_event. So every wait for an event ends before then with a
# failure of its own, and the tests close each subscription (the fixtures
# in finally; a server's stop closes what is left) before that thread's turn.
SUBSCRIPTION_LIFE = 9.0

# The subscriptions open, by the port of their server.
_subscriptions = {}


def close_subscriptions(port=None):
    """Ends every subscription still open to the server on `port` (to any
    server without it), before that server stops."""
    for events in [e for key, group in _subscriptions.items() if port is None or key == str(port) for e in group]:
        events.close()


class Events:
    """Change (or other) events of one attribute, collected as they arrive:
    their values, and their qualities in `qualities`. Ended by close(), or by
    its server's stop at the latest."""

    def __init__(self, proxy, attribute, kind=tango.EventType.CHANGE_EVENT):
        self.proxy = proxy
        self.port = proxy.get_dev_port()
        self.values = queue.Queue()
        self.qualities = []
        self.closed = False
        self.ends = time.monotonic() + SUBSCRIPTION_LIFE
        self.id = proxy.subscribe_event(attribute, kind, self._push)
        _subscriptions.setdefault(self.port, []).append(self)

    def _push(self, event):
        if not self.closed and not event.err:
            self.qualities.append(event.attr_value.quality)
            self.values.put(event.attr_value.value)

    def next(self, timeout=DEADLINE):
        left = self.ends - time.monotonic()
        try:
            return self.values.get(timeout=max(0.0, min(timeout, left)))
        except queue.Empty:
            if left < timeout:
                raise AssertionError("no event while the subscription lives (%.0f s)" % SUBSCRIPTION_LIFE) from None
            raise AssertionError("no event within %.0f s" % timeout) from None

    def until(self, wanted, timeout=DEADLINE):
        """The values that arrive up to and including the first that is
        `wanted` (a value, or a test of one)."""
        matches = wanted if callable(wanted) else (lambda value: value == wanted)
        seen = []
        deadline = time.monotonic() + timeout
        while not seen or not matches(seen[-1]):
            seen.append(self.next(max(0.0, deadline - time.monotonic())))
        return seen

    def close(self):
        if self.closed:
            return
        self.closed = True
        _subscriptions[self.port].remove(self)
        self.proxy.unsubscribe_event(self.id)


@pytest.fixture(scope="session", autouse=True)
def subscriptions_end_with_the_session():
    """Ends what is left open, then the client library's threads, while the
    interpreter and every callback are still there."""
    yield
    close_subscriptions()
    tango.ApiUtil.cleanup()


def await_on(proxy, timeout=DEADLINE, state=tango.DevState.ON):
    """Waits for the device to be ON (the instrument recognised, its setup sent),
    or in `state`; a device that does not answer yet (its server restarting)
    is asked again.

    It reads State rather than subscribing: a wait this long would outlive
    a subscription (SUBSCRIPTION_LIFE)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if proxy.state() == state:
                return
        except tango.DevFailed:
            pass
        if time.monotonic() > deadline:
            raise AssertionError("the device is not %s after %.0f s: %s" % (state, timeout, proxy.status()))
        time.sleep(0.01)


def made_again(output, proxies, command, told="instrument online", state=tango.DevState.ON):
    """Runs `command` (an admin command that makes devices again: RestartServer
    answers first and restarts afterwards) and waits until each device of
    `proxies` (names to proxies) was made again, which it tells once more in
    the server's `output` (its instrument found online, or the line `told`),
    and is ON (or in `state`)."""
    def count(name):
        return sum(1 for line in list(output) if line.startswith("%s: %s" % (name, told)))

    before = {name: count(name) for name in proxies}
    command()
    deadline = time.monotonic() + DEADLINE
    while any(count(name) == before[name] for name in proxies):
        missing = [name for name in proxies if count(name) == before[name]]
        assert time.monotonic() < deadline, "not made again: %s\n%s" % (missing, "\n".join(output))
        time.sleep(0.01)
    for proxy in proxies.values():
        await_on(proxy, state=state)


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    return write_image(str(tmp_path_factory.mktemp("image") / "Ombrix.fpga"))


@pytest.fixture(scope="module")
def rig(tmp_path_factory, image):
    """One server with four devices: lab/ombrix/1 on a simulated Ombrix-5,
    lab/ombrix/2 on an instrument that answers as something else,
    lab/ombrix/3 on an Ombrix-5 whose FPGA image file is missing, and
    lab/ombrix/4 with no port."""
    home = str(tmp_path_factory.mktemp("home"))
    sim = Simulator(os.path.join(home, "ombrix"))
    other = Simulator(os.path.join(home, "other"), options=["--info", "Generic pulser v1"])
    imageless = Simulator(os.path.join(home, "imageless"))
    devices = {
        "lab/ombrix/1": {"Port": sim.link, "CfgFile": image, "PollPeriodMs": 50},
        "lab/ombrix/2": {"Port": other.link, "CfgFile": image, "PollPeriodMs": 50},
        "lab/ombrix/3": {"Port": imageless.link, "CfgFile": os.path.join(home, "missing.fpga"),
                         "PollPeriodMs": 50},
        "lab/ombrix/4": {},
    }
    server = Server(home, devices)
    rig = type("Rig", (), {})()
    rig.home, rig.image, rig.sim, rig.other, rig.devices, rig.server = home, image, sim, other, devices, server
    rig.imageless = imageless
    rig.dev = server.proxy("lab/ombrix/1")
    await_on(rig.dev)
    yield rig
    rig.server.stop()
    # Shown with a failure's report.
    print("\n".join(rig.server.output))
    for simulator in (sim, other, imageless):
        simulator.stop()


@pytest.fixture
def state(rig):
    """State change events of lab/ombrix/1, starting from ON."""
    events = Events(rig.dev, "State")
    try:
        assert events.until(tango.DevState.ON)[-1] == tango.DevState.ON
        yield events
    finally:
        events.close()
