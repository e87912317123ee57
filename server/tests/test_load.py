"""ombrixd under load, its instrument online: many connections that come and
go, and sixteen clients asking at once, with every reply checked against its
query; descriptors and resident memory stay flat.

A query is identified by its reply: each client's error queue is its own, so
"BAD<client>Q<k>;:SYST:ERR?" is answered with that very header, and a lost,
mixed or duplicated reply shows. The figures print with `pytest -s`."""

import socket
import threading

from conftest import DEADLINE, read_line, rss_kib, sanitized, wait_until

CLIENTS = 16
QUERIES = 1000
CYCLES = 1000
BATCH = 50  # queries a client sends before it reads their replies
RSS_GROWTH_KIB = 1024


def reply_lines(sock, count):
    """`count` reply lines, however the server splits them into packets."""
    data = b""
    while data.count(b"\n") < count:
        chunk = sock.recv(65536)
        assert chunk, "the server closed the connection"
        data += chunk
    lines = data.decode().split("\n")
    assert lines[count:] == [""], "more replies than queries"
    return lines[:count]


def ask(sock, line):
    sock.sendall(line.encode() + b"\n")
    return read_line(sock)


def expected(client, k):
    return f'-113,"Undefined header;BAD{client}Q{k}"'


def test_connections_that_come_and_go_leave_nothing_behind(rig, inst):
    server = rig.server
    pid = server.process.pid

    def cycles(count):
        for k in range(count):
            with socket.create_connection((server.host, server.port), timeout=DEADLINE) as s:
                if k % 2 == 0:  # every other one asks first; the rest leave at once
                    s.sendall(b"*OPC?\n")
                    assert read_line(s) == "1"

    cycles(100)  # warm-up: the allocator's pools reach their size
    fds, rss = server.open_fds(), rss_kib(pid)
    cycles(CYCLES)
    wait_until(lambda: server.open_fds() <= fds, what="every connection closed")
    after = rss_kib(pid)
    print(f"\n{CYCLES} connect/disconnect cycles: descriptors {fds} -> {server.open_fds()}, "
          f"VmRSS {rss} -> {after} KiB")
    if not sanitized(pid):
        assert after - rss <= RSS_GROWTH_KIB
    assert inst.query("SYST:CONN?;:SYST:ERR?") == '1;0,"No error"'


def test_sixteen_clients_each_get_their_own_replies(rig):
    # As many clients as the server takes by default: no other session here.
    server = rig.server
    pid = server.process.pid

    def join():
        # A client that an earlier test closed may still hold its place for a moment.
        sock = server.connect()
        if ask(sock, "*OPC?") == "1":
            return sock
        sock.close()
        return None

    socks = [wait_until(join, what="a place for each client") for _ in range(CLIENTS)]
    wait_until(lambda: ask(socks[0], "SYST:CONN?") == "1", what="the instrument online")
    failures = []
    counts = [0] * CLIENTS

    def work(client, sock, first):
        try:
            for base in range(first, first + QUERIES, BATCH):
                sock.sendall("".join(f"BAD{client}Q{k};:SYST:ERR?\n" for k in range(base, base + BATCH)).encode())
                got = reply_lines(sock, BATCH)
                want = [expected(client, k) for k in range(base, base + BATCH)]
                if got != want:
                    failures.append((client, next(g for g, w in zip(got, want) if g != w)))
                    return
                counts[client] += BATCH
        except (OSError, AssertionError) as e:
            failures.append((client, repr(e)))

    def round_of(first):
        threads = [threading.Thread(target=work, args=(c, s, first)) for c, s in enumerate(socks)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(DEADLINE * 6)
        assert not any(t.is_alive() for t in threads), "a client is still waiting"

    try:
        round_of(0)  # warm-up: buffers grow to their size
        assert not failures, failures
        fds, rss = server.open_fds(), rss_kib(pid)
        round_of(QUERIES)
        assert not failures, failures
        assert counts == [2 * QUERIES] * CLIENTS
        after = rss_kib(pid)
        print(f"\n{CLIENTS} clients x {QUERIES} queries checked: descriptors {fds} -> {server.open_fds()}, "
              f"VmRSS {rss} -> {after} KiB")
        assert server.open_fds() == fds
        if not sanitized(pid):
            assert after - rss <= RSS_GROWTH_KIB
        for s in socks:
            s.sendall(b"SYST:ERR?\n")
            assert read_line(s) == '0,"No error"', "no reply left over"
        assert ask(socks[0], "SYST:CONN?") == "1"
    finally:
        for s in socks:
            s.close()
