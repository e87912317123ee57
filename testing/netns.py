"""Private networks for tests: network namespaces, joined by veth pairs,
each with its own /run where asked (so that a dbus-daemon, avahi-daemon or
rpcbind started inside keeps its sockets and pid files to itself),
processes run inside, and everything gone at the end, however the test ends.

    netns.require()                       # pytest: skips, saying why, without root
    with netns.Network() as net:
        server = net.namespace("server", private_run=True)
        client = net.namespace("client")
        server_if, client_if = net.link(server, client)   # 10.77.0.1/24 <-> 10.77.0.2/24
        server.system_bus()                               # a dbus-daemon of its own
        server.avahi_daemon("ombrix-server", [server_if])
        program = server.start(["ombrixd", ...], stdout=subprocess.PIPE)
        client.run(["lxi", "discover"], stdout=subprocess.PIPE)

A namespace is held by one small process of its own and has a name only for
messages: the kernel keeps it anonymous, so that nothing outlives the test,
not even a test that was killed (the holder and every process started in
it die with the test's process, and the namespace, its links and its /run
with them; the daemons' configuration files are written to that /run).
Processes started here die with the thread that started them (the parent
death signal), so a Network belongs to the thread that uses it. Everything
here runs as root; the processes inside see the host's file system except
/run."""

import os
import selectors
import shutil
import signal
import subprocess
import time

# Seconds any one wait may take, even under a sanitizer.
DEADLINE = 15.0
# The subnet of the n-th link of a network: 10.77.n.0/24.
_SUBNET = "10.77.%d.%d/24"

_TOOLS = ("ip", "nsenter", "unshare", "setpriv", "mount")


class NetnsError(AssertionError):
    """A namespace, a link or a daemon in one could not be set up. An
    AssertionError, so that a test fails on it."""


def skip_reason():
    """Why network namespaces cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root (this test runs as uid %d)" % os.geteuid()
    missing = [tool for tool in _TOOLS if not shutil.which(tool)]
    if missing:
        return "missing %s (Debian: iproute2, util-linux, mount)" % ", ".join(missing)
    try:
        probe = subprocess.run(["unshare", "--net", "--mount", "--", "true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=DEADLINE)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "cannot make namespaces: %s" % error
    if probe.returncode != 0:
        return "cannot make namespaces here: %s" % probe.stderr.decode(errors="replace").strip()
    return None


def require():
    """Skips the calling pytest test, with the reason, where namespaces
    cannot be made."""
    reason = skip_reason()
    if reason:
        import pytest
        pytest.skip(reason)


def _parent_death(signal_name, command):
    """`command` run so that it gets `signal_name` when this process ends."""
    return ["setpriv", "--pdeathsig", signal_name, "--", *command]


def _stop(process, deadline=DEADLINE):
    """Ends `process`: SIGTERM, SIGKILL after the deadline; its exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream:
            stream.close()
    return process.returncode


def read_line(process, what, deadline=DEADLINE, stream=None):
    """The next line of `process`'s standard output (or of `stream`), as
    text; fails when it ends or says nothing for `deadline` seconds."""
    stream = stream or process.stdout
    end = time.monotonic() + deadline
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        line = b""
        while not line.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or not selector.select(left):
                raise NetnsError("%s: nothing in %g s" % (what, deadline))
            # One byte at a time: nothing is read past the line.
            byte = os.read(stream.fileno(), 1)
            if not byte:
                raise NetnsError("%s: the output ended (exit status %s)" % (what, process.poll()))
            line += byte
    return line.decode(errors="replace").rstrip("\n")


class Namespace:
    """A network namespace (lo up), with a private /run when asked. Made by
    Network.namespace()."""

    def __init__(self, name, private_run):
        self.name = name
        self.private_run = private_run
        self._processes = []
        self._links = 0
        setup = ["ip link set lo up"]
        if private_run:
            # A fresh /run, with the folders the daemons expect in it.
            setup += ["mount -t tmpfs -o mode=0755 ombrix-run /run",
                      "mkdir -p /run/dbus /run/avahi-daemon /run/lock"]
        script = "set -e; %s; echo ready; exec cat >/dev/null" % "; ".join(setup)
        unshare = ["unshare", "--net"] + (["--mount", "--propagation", "private"] if private_run else [])
        # The holder lives until its standard input closes, or this process ends.
        self._holder = subprocess.Popen(_parent_death("KILL", [*unshare, "--", "/bin/sh", "-c", script]),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            said = read_line(self._holder, "namespace %s" % name)
        except NetnsError as error:
            self._holder.kill()
            err = self._holder.stderr.read().decode(errors="replace").strip()
            self._holder.wait()
            raise NetnsError("%s (%s)" % (error, err)) from None
        if said != "ready":
            raise NetnsError("namespace %s: its holder said %r" % (name, said))

    @property
    def pid(self):
        """The process that holds the namespace."""
        return self._holder.pid

    def argv(self, command):
        """`command` as it runs inside this namespace (and its /run), ended
        by SIGTERM when this process ends."""
        enter = ["nsenter", "--target", str(self.pid), "--net"] + (["--mount"] if self.private_run else [])
        return _parent_death("TERM", [*enter, "--", *[str(word) for word in command]])

    def path(self, path):
        """Where this process finds `path` (an absolute path) as the
        namespace sees it: /run differs when it is private."""
        return "/proc/%d/root%s" % (self.pid, path)

    def start(self, command, **popen):
        """Starts `command` inside; the Popen. It is ended (SIGTERM, then
        SIGKILL) when the namespace is closed, if it has not ended before."""
        process = subprocess.Popen(self.argv(command), **popen)
        self._processes.append(process)
        return process

    def run(self, command, timeout=DEADLINE, check=True, **popen):
        """Runs `command` inside to its end; the CompletedProcess."""
        return subprocess.run(self.argv(command), timeout=timeout, check=check, **popen)

    def stop(self, process):
        """Ends a process started here (SIGTERM, SIGKILL after the deadline);
        its exit status."""
        if process in self._processes:
            self._processes.remove(process)
        return _stop(process)

    # ---- Daemons that keep their sockets in /run

    def system_bus(self):
        """Starts a dbus-daemon as this namespace's system bus (on
        /run/dbus/system_bus_socket, where libdbus looks by default), open to
        every name; returns its Popen once it listens. Needs private_run."""
        self._need_private_run("a system bus")
        config = self._write("/run/ombrix-system-bus.conf", _BUS_CONFIG)
        bus = self.start(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        read_line(bus, "dbus-daemon in %s" % self.name)
        return bus

    def avahi_daemon(self, host_name, interfaces):
        """Starts avahi-daemon on the namespace's system bus, as `host_name`
        on `interfaces` (IPv4 only, nothing of its own announced); returns its
        Popen once it runs. Its log is on its standard error; read_line(
        daemon, ..., stream=daemon.stderr) reads on. Needs private_run and
        system_bus()."""
        self._need_private_run("avahi-daemon")
        config = self._write("/run/ombrix-avahi-daemon.conf",
                             _AVAHI_CONFIG % {"host": host_name, "interfaces": ",".join(interfaces)})
        daemon = self.start(["avahi-daemon", "--file", config, "--no-drop-root", "--no-chroot", "--no-rlimits",
                             "--no-proc-title"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
        while True:
            line = read_line(daemon, "avahi-daemon in %s" % self.name, stream=daemon.stderr)
            if line.startswith("Server startup complete."):
                return daemon

    def rpcbind(self):
        """Starts rpcbind (the portmapper, port 111 of every address here);
        returns its Popen once it answers. Needs private_run."""
        self._need_private_run("rpcbind")
        daemon = self.start(["rpcbind", "-f", "-w"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
        # rpcbind says nothing when it is ready: ask it, a bounded number of times.
        end = time.monotonic() + DEADLINE
        while True:
            probe = self.run(["rpcinfo", "-p", "127.0.0.1"], check=False, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                return daemon
            if daemon.poll() is not None or time.monotonic() > end:
                err = daemon.stderr.read().decode(errors="replace").strip()
                raise NetnsError("rpcbind in %s did not answer (exit status %s) %s" % (self.name, daemon.poll(), err))
            try:
                daemon.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass

    def _write(self, path, text):
        """Writes `text` to `path` in the private /run (where a killed test
        leaves nothing); the path as the namespace sees it."""
        with open(self.path(path), "w") as out:
            out.write(text)
        return path

    def _need_private_run(self, what):
        if not self.private_run:
            raise NetnsError("%s needs a namespace with private_run=True" % what)

    def close(self):
        """Ends every process started here, then the holder: the namespace
        goes, and its links and /run with it."""
        for process in reversed(self._processes):
            _stop(process)
        self._processes = []
        if self._holder.poll() is None:
            self._holder.stdin.close()
            try:
                self._holder.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self._holder.kill()
                self._holder.wait()
        for stream in (self._holder.stdout, self._holder.stderr):
            stream.close()


class Network:
    """The namespaces of one test and the links between them; a context
    manager that removes them all."""

    def __init__(self):
        self.namespaces = []
        self._links = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def namespace(self, name, private_run=False):
        """A new namespace; `private_run` gives it a /run of its own."""
        namespace = Namespace(name, private_run)
        self.namespaces.append(namespace)
        return namespace

    def link(self, a, b, address_a=None, address_b=None):
        """Joins namespaces `a` and `b` by a veth pair, each end up with its
        address (CIDR; by default 10.77.n.1/24 and 10.77.n.2/24 for the n-th
        link) and broadcast address; returns the two interface names."""
        n = self._links
        self._links += 1
        address_a = address_a or _SUBNET % (n, 1)
        address_b = address_b or _SUBNET % (n, 2)
        name_a = "veth%d" % a._links
        name_b = "veth%d" % b._links
        a._links += 1
        b._links += 1
        # Made inside `a`, its peer sent straight to `b`: no name on the host.
        self._ip(a, "link", "add", name_a, "type", "veth", "peer", "name", name_b, "netns", str(b.pid))
        for namespace, name, address in ((a, name_a, address_a), (b, name_b, address_b)):
            self._ip(namespace, "addr", "add", address, "brd", "+", "dev", name)
            self._ip(namespace, "link", "set", name, "up")
        return name_a, name_b

    @staticmethod
    def _ip(namespace, *words):
        done = namespace.run(["ip", *words], check=False, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise NetnsError("ip %s in %s: %s" % (" ".join(words), namespace.name,
                                                  done.stderr.decode(errors="replace").strip()))

    def close(self):
        """Ends every namespace, last made first."""
        while self.namespaces:
            self.namespaces.pop().close()


_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""

_AVAHI_CONFIG = """[server]
host-name=%(host)s
use-ipv4=yes
use-ipv6=no
allow-interfaces=%(interfaces)s
enable-dbus=yes

[wide-area]
enable-wide-area=no

[publish]
publish-addresses=yes
publish-hinfo=no
publish-aaaa-on-ipv4=no
publish-workstation=no
publish-domain=no
"""
