"""The private networks of netns.py: linked namespaces reach each other and
nothing else, /run stays private, and nothing is left behind, not even by
a test process that was killed. Root only (skipped, saying why, elsewhere)."""

import os
import select
import signal
import subprocess
import sys
import textwrap

import netns

# A TCP server for one client, in a namespace: says "ready" once it listens.
SERVER = textwrap.dedent("""
    import socket, sys
    with socket.create_server((sys.argv[1], 7000)) as listener:
        print("ready", flush=True)
        connection, _ = listener.accept()
        connection.sendall(b"hello")
        connection.close()
""")
CLIENT = "import socket, sys; print(socket.create_connection((sys.argv[1], 7000), timeout=5).recv(5).decode())"


def wait_ended(pids, deadline=netns.DEADLINE):
    """Waits until every one of `pids` has ended; those still running."""
    fds = {}
    for pid in pids:
        try:
            fds[os.pidfd_open(pid)] = pid
        except ProcessLookupError:
            pass  # already gone
    try:
        running = set(fds)
        while running:
            ready, _, _ = select.select(list(running), [], [], deadline)
            if not ready:
                break
            running -= set(ready)
        return sorted(fds[fd] for fd in running)
    finally:
        for fd in fds:
            os.close(fd)


def test_linked_namespaces_talk_over_their_link_only():
    netns.require()
    with netns.Network() as net:
        a = net.namespace("a")
        b = net.namespace("b")
        c = net.namespace("c")
        net.link(a, b)
        server = a.start([sys.executable, "-c", SERVER, "10.77.0.1"], stdout=subprocess.PIPE)
        assert netns.read_line(server, "the server") == "ready"
        reply = b.run([sys.executable, "-c", CLIENT, "10.77.0.1"], stdout=subprocess.PIPE)
        assert reply.stdout.decode().strip() == "hello"
        # Not linked: no route to a.
        stranger = c.run([sys.executable, "-c", CLIENT, "10.77.0.1"], check=False, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
        assert stranger.returncode != 0
        assert "unreachable" in stranger.stderr.decode()


def test_private_run_is_seen_inside_only():
    netns.require()
    probe = "/run/ombrix-netns-probe-%d" % os.getpid()
    with netns.Network() as net:
        inside = net.namespace("inside", private_run=True)
        inside.run(["touch", probe])
        assert os.path.exists(inside.path(probe))
        assert not os.path.exists(probe)
        # The host's /run is not there either: an empty tmpfs and our folders.
        listing = inside.run(["ls", "/run"], stdout=subprocess.PIPE).stdout.decode().split()
        assert sorted(listing) == sorted(["avahi-daemon", "dbus", "lock", os.path.basename(probe)])
    # Gone with the namespace.
    assert not os.path.exists(inside.path(probe))


# A test that sets up a network with a daemon in it, says the process ids, and waits to be killed.
KILLED = textwrap.dedent("""
    import subprocess, sys
    import netns
    net = netns.Network()
    a = net.namespace("a", private_run=True)
    b = net.namespace("b")
    net.link(a, b)
    bus = a.system_bus()
    print(a.pid, b.pid, bus.pid, flush=True)
    sys.stdin.read()
""")


def test_a_killed_test_leaves_nothing_behind():
    netns.require()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(netns.__file__)))
    test = subprocess.Popen([sys.executable, "-c", KILLED], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=env)
    try:
        words = netns.read_line(test, "the test process").split()
        pids = [int(word) for word in words]
        namespaces = {os.readlink("/proc/%d/ns/net" % pid) for pid in pids[:2]}
    finally:
        test.send_signal(signal.SIGKILL)
        test.wait()
        test.stdin.close()
        test.stdout.close()
    assert wait_ended(pids) == []
    # The namespaces went with their holders: no process is left in them.
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                assert os.readlink("/proc/%s/ns/net" % entry) not in namespaces, "process %s is left" % entry
            except (FileNotFoundError, PermissionError):
                pass
